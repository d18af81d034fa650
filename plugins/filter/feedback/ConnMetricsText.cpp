// Codesets and text conversion of the feedback store: which LC_CTYPE codeset
// the calling thread reads text in, the conversions of a script's strings to
// text and back (the C library's mbrtowc and wcrtomb, into buffers of ours),
// and the UTF-8 form that keys are kept and ordered in.
//
// A conversion that cannot get its memory says so (false), so that the caller
// reports no memory; it never takes that for text the locale cannot convert.
#include <langinfo.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "ConnMetricsInternal.h"
#include "core/DecimalAndUtf8.h"

static_assert(sizeof(wchar_t) == 4, "a character is a 32-bit code");

namespace ConnMetrics {

namespace {

// Bytes the locale cannot convert become U+DC80..U+DCFF (lone surrogates,
// which no conversion ever yields), one character per byte.
const wchar_t kEscapedByteBase = 0xDC00;

// Grows `out` to `size` elements; false when memory ran out.
template <class Text>
bool sizeTo(Text& out, size_t size) {
    try {
        out.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

}  // namespace

// The name of the calling thread's LC_CTYPE codeset, as the C library holds it.
const char* codesetName() { return nl_langinfo(CODESET); }

void currentCodeset(Codeset& out) {
    const char* name = codesetName();
    size_t len = strnlen(name, kCodesetNameSize);
    if (len == kCodesetNameSize) len = 0;
    memcpy(out.name, name, len);
    out.name[len] = '\0';
    out.ascii = isAsciiCodeset(out.name);
}

// Whether the codeset is still the one read before: only then may a
// conversion's result be indexed under it.
bool sameCodeset(const Codeset& before) {
    Codeset now;
    currentCodeset(now);
    return strcmp(now.name, before.name) == 0;
}

// Whether every byte of s[0, len) is in 0x01..0x7F.
bool isPlainAscii(const char* s, size_t len) {
    const uint64_t high = 0x8080808080808080ull;
    const uint64_t ones = 0x0101010101010101ull;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, s + i, 8);
        if ((w & high) || ((w - ones) & ~w & high)) return false;
    }
    for (; i < len; ++i)
        if (static_cast<unsigned char>(s[i]) - 1u >= 0x7Fu) return false;
    return true;
}

// Whether every character of text[0, len) is in U+0001..U+007F.
bool isPlainAscii(const wchar_t* text, size_t len) {
    for (size_t i = 0; i < len; ++i)
        if (static_cast<uint32_t>(text[i]) - 1u >= 0x7Fu) return false;
    return true;
}

namespace {

// Converts s[0, len) in the locale into out (room for len characters), from
// the initial shift state; the number of characters, or SIZE_MAX when some
// byte cannot be converted.
size_t convertBytes(const char* s, size_t len, wchar_t* out) {
    mbstate_t state{};
    size_t n = 0;
    for (size_t i = 0; i < len;) {
        wchar_t c = 0;
        size_t used = mbrtowc(&c, s + i, len - i, &state);
        if (used == 0) {
            used = 1;  // the NUL character
        } else if (used == size_t(-1) || used == size_t(-2)) {
            return SIZE_MAX;
        }
        out[n++] = c;
        i += used;
    }
    return n;
}

// s[0, len) into out as its ASCII bytes and every other byte as one escaped
// character; the number of characters (len).
size_t escapeBytes(const char* s, size_t len, wchar_t* out) {
    for (size_t k = 0; k < len; ++k) {
        unsigned char byte = static_cast<unsigned char>(s[k]);
        out[k] = byte < 0x80 ? wchar_t(byte) : wchar_t(kEscapedByteBase + byte);
    }
    return len;
}

// s[0, len) converted into out, or escaped when it cannot be.
size_t convertOrEscape(const char* s, size_t len, wchar_t* out) {
    size_t n = convertBytes(s, len, out);
    return n != SIZE_MAX ? n : escapeBytes(s, len, out);
}

}  // namespace

// `out` = the text of the Lua string s[0, len) in the locale (a NUL is the
// character 0). A string the locale cannot convert keeps its ASCII bytes and
// gets every other byte as one escaped character, so different strings never
// become the same text (and its lines, TABs and numbers still read as such).
bool fromLua(const char* s, size_t len, std::wstring& out) {
    if (!sizeTo(out, len)) return false;
    out.resize(convertOrEscape(s, len, &out[0]));
    return true;
}

// The same, line by line: each line (up to and with its LF) is converted on
// its own, so that a line the locale cannot convert is escaped alone. (A LF
// byte is the line feed in every codeset a locale may have, and none of
// them carries a shift state past it.)
bool linesFromLua(const char* s, size_t len, std::wstring& out) {
    if (!sizeTo(out, len)) return false;
    size_t n = 0;
    for (size_t at = 0; at < len;) {
        const char* lf = static_cast<const char*>(memchr(s + at, '\n', len - at));
        size_t end = lf ? size_t(lf - s) + 1 : len;
        n += convertOrEscape(s + at, end - at, &out[n]);
        at = end;
    }
    out.resize(n);
    return true;
}

// `out` = the UTF-8 form of text[0, len): every character as its code point
// in one to six bytes (conversions yield none above 0x7FFFFFFF; a larger
// code takes seven, after all others), so that byte order is code point
// order and different texts stay different.
bool utf8Form(const wchar_t* text, size_t len, std::string& out) {
    if (len > SIZE_MAX / 7 || !sizeTo(out, len * 7)) return false;
    size_t n = 0;
    for (size_t i = 0; i < len; ++i) n += Filter::putUtf8(static_cast<uint32_t>(text[i]), &out[n]);
    out.resize(n);
    return true;
}

// `out` = the narrow form of text[0, len) in the locale (`codeset` is the
// calling thread's; the character 0 is a NUL), or the empty string when the
// locale cannot convert it.
bool toNarrow(const wchar_t* text, size_t len, const Codeset& codeset, std::string& out) {
    out.clear();
    if (len == 0) return true;
    if (codeset.ascii && isPlainAscii(text, len)) {
        if (!sizeTo(out, len)) return false;
        narrowAscii(text, len, &out[0]);
        return true;
    }
    size_t most = MB_CUR_MAX;
    if (len > SIZE_MAX / most || !sizeTo(out, len * most)) return false;
    mbstate_t state{};
    size_t n = 0;
    for (size_t i = 0; i < len; ++i) {
        size_t put = wcrtomb(&out[n], text[i], &state);
        if (put == size_t(-1)) {
            out.clear();
            return true;
        }
        n += put;
    }
    out.resize(n);
    return true;
}

}  // namespace ConnMetrics
