// Narrow outside text in traces, log lines and events: what the locale
// converts comes out converted, anything else with its ASCII bytes kept and
// every other byte as "\xNN". Each case runs in the C locale (the plain
// interpreter's) and in C.UTF-8.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "FilterExports.h"
#include "OutsideText.h"
#include "SystemHealthInternal.h"
#include "ZqaStandIn.h"
#include "ZqiStandIn.h"

namespace {

using Texts = std::vector<std::string>;

const char* const kLocales[] = {"C", "C.UTF-8"};

// Runs the test body with LC_ALL set to one locale, and back to "C" after.
class InLocale : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ASSERT_NE(setlocale(LC_ALL, kLocales[GetParam()]), nullptr) << kLocales[GetParam()];
        ZqiStandIn::Reset();
        ZqaStandIn::Clear();
    }
    void TearDown() override {
        setlocale(LC_ALL, "C");
        ZqiStandIn::Reset();
        ZqaStandIn::Clear();
    }
    // The expected text of this locale: `c` in C, `utf8` in C.UTF-8.
    static std::string Pick(const std::string& c, const std::string& utf8) {
        return GetParam() == 0 ? c : utf8;
    }
};

std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

std::string LocaleName(const ::testing::TestParamInfo<int>& info) {
    return info.param == 0 ? "C" : "C_UTF_8";
}

struct TextCase {
    const char* what;
    std::string bytes;
    std::string inC;     // as UTF-8
    std::string inUtf8;  // as UTF-8
};

const TextCase kTextCases[] = {
    {"plain ASCII", "load average: 1.25, x", "load average: 1.25, x", "load average: 1.25, x"},
    {"ASCII controls and a backslash stay", "a\tb\\x41\x7f\n", "a\tb\\x41\x7f\n",
     "a\tb\\x41\x7f\n"},
    {"UTF-8 word", "Akt\xc3\xa4", "Akt\\xc3\\xa4", "Akt\xc3\xa4"},
    {"lone Latin-1 byte", "s\xe9rc", "s\\xe9rc", "s\\xe9rc"},
    {"valid UTF-8 with one invalid byte: all escaped", "caf\xc3\xa9 \xff msg",
     "caf\\xc3\\xa9 \\xff msg", "caf\\xc3\\xa9 \\xff msg"},
    {"sequence cut at the end", "ok\xc3", "ok\\xc3", "ok\\xc3"},
    {"only high bytes", "\xff\xfe", "\\xff\\xfe", "\\xff\\xfe"},
    {"empty", "", "", ""},
};

TEST_P(InLocale, ConvertsWhatTheLocaleConvertsAndEscapesTheRest) {
    for (const TextCase& c : kTextCases) {
        EXPECT_EQ(Utf8(readableText(c.bytes.c_str())), Pick(c.inC, c.inUtf8)) << c.what;
        EXPECT_EQ(Utf8(readableText(c.bytes.c_str(), c.bytes.size(), 1000)), Pick(c.inC, c.inUtf8))
            << c.what;
    }
    EXPECT_EQ(Utf8(readableText(nullptr)), "");
    EXPECT_EQ(Utf8(readableText(nullptr, 5, 10)), "");
}

TEST_P(InLocale, ALimitCountsCharactersAndNeverCutsAnEscape) {
    std::string e_acute;
    for (int i = 0; i < 130; ++i) e_acute += "\xc3\xa9";
    std::string shown_e;
    for (int i = 0; i < 128; ++i) shown_e += "\xc3\xa9";
    std::string escaped_e;
    for (int i = 0; i < 128 / 4; ++i) escaped_e += "\\xc3\\xa9";
    escaped_e.resize(128);
    EXPECT_EQ(Utf8(readableText(e_acute.c_str(), e_acute.size(), 128)), Pick(escaped_e, shown_e));

    const std::string latin1 = "a" + std::string(40, '\xe9');
    std::string shown = "a";
    for (int i = 0; i < 31; ++i) shown += "\\xe9";  // 125 characters: a 32nd would need 129
    EXPECT_EQ(Utf8(readableText(latin1.c_str(), latin1.size(), 128)), shown);
    EXPECT_EQ(Utf8(readableText("abcdef", 4, 3)), "abc") << "length, then limit";
}

// Event 1001 of a failed driver call: "%.64s|%08x (%.128s)", the precision
// counting characters of the shown text.
TEST_P(InLocale, DriverErrorTextInEvent1001) {
    std::string escapes;  // 79 bytes give 316 characters; 32 whole escapes fit in 128
    for (int i = 0; i < 32; ++i) escapes += "\\xff";
    struct Row {
        std::string driverText, inC, inUtf8;
    };
    const Row rows[] = {
        {"caf\xc3\xa9", "GET_STATS|00000001 (caf\\xc3\\xa9)", "GET_STATS|00000001 (caf\xc3\xa9)"},
        {"caf\xe9", "GET_STATS|00000001 (caf\\xe9)", "GET_STATS|00000001 (caf\\xe9)"},
        {std::string(79, '\xff'), "GET_STATS|00000001 (" + escapes + ")",
         "GET_STATS|00000001 (" + escapes + ")"},
        {"100% \xff %s", "GET_STATS|00000001 (100% \\xff %s)",
         "GET_STATS|00000001 (100% \\xff %s)"},
    };
    ZqaStandIn::Dom dom;
    zqi_handle_ops_s* handle = zqi_open();
    ASSERT_NE(handle, nullptr);
    for (const Row& row : rows) {
        ZqaStandIn::Clear();
        ZqiStandIn::SetErrorText(row.driverText);
        EXPECT_FALSE(Filter::Diagnostics::ShowErrors(&dom, handle, L"GET_STATS", 1));
        ASSERT_EQ(ZqaStandIn::Events().size(), 1u);
        EXPECT_EQ(ZqaStandIn::Events()[0].id, 1001);
        EXPECT_EQ(ZqaStandIn::Events()[0].text, Pick(row.inC, row.inUtf8));
    }
    zqi_close(handle);
}

// The error logs of the scan step carry the driver's error text.
TEST_P(InLocale, DriverErrorTextInTheScanLogs) {
    zqi_handle_ops_s* handle = zqi_open();
    ASSERT_NE(handle, nullptr);
    ZqiStandIn::SetErrorText("port \xc3\xa9 \xff busy");
    ZqiStandIn::FailNext("zqi_set_scan_monitoring", -13);
    set_scan_metrics_config(handle, 80, 0);
    ZqiStandIn::FailNext("zqi_get_scan_metrics", -5);
    zqa_get_scan_metric_s metrics;
    EXPECT_EQ(get_scan_metrics(handle, 80, 0, &metrics), -5);
    ZqiStandIn::SetErrorText("port \xc3\xa9 busy");
    ZqiStandIn::FailNext("zqi_set_scan_monitoring", -13);
    set_scan_metrics_config(handle, 80, 0);
    zqi_close(handle);
    Texts lines;
    for (const ZqaStandIn::LogLine& line : ZqaStandIn::Log())
        lines.push_back(line.level + ": " + line.text);
    EXPECT_EQ(lines,
              (Texts{
                  "error: zqi_set_scan_monitoring failed rc= -13 buf{port \\xc3\\xa9 \\xff busy}",
                  "error: zqi_get_scan_metrics failed rc= -5, buf{port \\xc3\\xa9 \\xff busy}",
                  Pick("error: zqi_set_scan_monitoring failed rc= -13 buf{port \\xc3\\xa9 busy}",
                       "error: zqi_set_scan_monitoring failed rc= -13 buf{port \xc3\xa9 busy}"),
              }));
}

INSTANTIATE_TEST_SUITE_P(Locales, InLocale, ::testing::Values(0, 1), LocaleName);

}  // namespace
