// The JSON checks that allocate nothing: which texts the parser takes, with
// a depth limit of the caller's, and how deep a text's brackets nest.
#include <gtest/gtest.h>

#include <string>

#include "JsonCheck.h"

namespace {

// The text is a std::string because the rows of 63 and 64 digits build theirs by length.
struct JsonCase {
    std::string text;
    int limit;
    bool json;
};

TEST(JsonCheck, TellsTheTextsThatParseFromThoseThatDoNot) {
    // Limit 2 takes [[1]] and refuses [[[1]]], yet an empty {} passes at limit 0. Text after a
    // complete value is ignored, a lone half of a surrogate pair is refused, and a number may run
    // to 63 characters but not 64.
    const JsonCase cases[] = {
        {"{}", 0, true},
        {"\xef\xbb\xbf {\"a\": [1, -0.5E+3, true, false, null]}", 2, true},
        {"{} and whatever follows", 0, true},
        {"[[1]]", 2, true},
        {"[[[1]]]", 2, false},
        {"{\"a\":1,}", 1, false},
        {"{\"a\" 1}", 1, false},
        {"\"\\ud83d\\ude00\"", 0, true},
        {"\"\\ud800\"", 0, false},
        {"\"\\ude00\"", 0, false},
        {"\"\\q\"", 0, false},
        {"\"open", 0, false},
        {"1e", 0, false},
        {"1.", 0, false},
        {std::string(63, '1'), 0, true},
        {std::string(64, '1'), 0, false},
        {"nul", 0, false},
        {"", 0, false},
    };
    for (const JsonCase& c : cases)
        EXPECT_EQ(Filter::isJsonText(c.text.c_str(), c.limit), c.json)
            << c.text << " (limit " << c.limit << ")";
}

struct NestingCase {
    const char* text;
    // Nesting equal to the limit is not deeper: [[]] exceeds 1 but not 2.
    int limit;
    bool deeper;
};

TEST(JsonCheck, CountsTheNestingOfBracketsOutsideStrings) {
    // Siblings do not add up, so [{}, {}, {}] stays at 2. An escaped quote does not end a string,
    // so the brackets after it still do not count.
    const NestingCase cases[] = {
        {"[]", 0, true},       {"[[]]", 1, true},
        {"[[]]", 2, false},    {"[{}, {}, {}]", 2, false},
        {"\"[[[\"", 0, false}, {"{\"a\\\"[[\": []}", 2, false},
        {"]]]][[", 2, false},
    };
    for (const NestingCase& c : cases)
        EXPECT_EQ(Filter::nestsDeeperThan(c.text, c.limit), c.deeper)
            << c.text << " (limit " << c.limit << ")";
}

}  // namespace
