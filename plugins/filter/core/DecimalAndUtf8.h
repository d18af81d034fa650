// What the module's readers and writers of text share below the locale: the
// value of a decimal number's digits and a character's UTF-8 bytes. Header
// only, with no dependencies: the samplers, the feedback store and the dumps
// include it.
#ifndef FC_PLUGINS_FILTER_DECIMAL_AND_UTF8_H
#define FC_PLUGINS_FILTER_DECIMAL_AND_UTF8_H

#include <cstddef>
#include <cstdint>

namespace Filter {

// The value of the decimal digits that begin [begin, end), up to the first
// other byte; `limit` when it would be larger. `begin` is left after them.
inline uint64_t decimalValue(const char*& begin, const char* end, uint64_t limit) {
    uint64_t value = 0;
    bool over = false;
    for (; begin < end && *begin >= '0' && *begin <= '9'; ++begin) {
        const uint64_t digit = static_cast<uint64_t>(*begin - '0');
        if (over || value > (limit - digit) / 10)
            over = true;
        else
            value = value * 10 + digit;
    }
    return over ? limit : value;
}

// Writes the code `c` at `out` in UTF-8's form extended to 31 bits (one to
// six bytes; a code above 0x7FFFFFFF takes seven, after all others, so that
// byte order stays code order); the number of bytes written.
inline size_t putUtf8(uint32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    const int tail = c < 0x800         ? 1
                     : c < 0x10000     ? 2
                     : c < 0x200000    ? 3
                     : c < 0x4000000   ? 4
                     : c < 0x80000000u ? 5
                                       : 6;
    static const unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    size_t n = 0;
    out[n++] = static_cast<char>(kLead[tail] | (tail < 6 ? c >> (6 * tail) : 0));
    for (int k = tail - 1; k >= 0; --k)
        out[n++] = static_cast<char>(0x80 | ((uint64_t(c) >> (6 * k)) & 0x3F));
    return n;
}

}  // namespace Filter

#endif
