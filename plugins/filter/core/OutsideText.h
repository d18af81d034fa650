// The one conversion of narrow outside text (driver texts, Lua strings,
// command output) into wx text for a trace, a log line or an event, and the
// one read of the driver's error text. Header only: every source of the
// module that writes such text includes it.
#ifndef FC_PLUGINS_FILTER_OUTSIDE_TEXT_H
#define FC_PLUGINS_FILTER_OUTSIDE_TEXT_H

#include <cstddef>
#include <cstring>
#include <cwchar>

#include <wx/string.h>

#include "zqi.h"

// The bytes of `text` with every byte above 0x7f written as the four
// characters "\xNN" (two lower-case hex digits), in at most `max_chars`
// characters: the text ends before the first byte that would not fit whole.
inline wxString escapedText(const unsigned char* text, size_t length, size_t max_chars) {
    static const char kHexDigits[] = "0123456789abcdef";
    wxString out;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char byte = text[i];
        if (byte < 0x80) {
            if (out.length() + 1 > max_chars) break;
            out += wxUniChar(byte);
            continue;
        }
        if (out.length() + 4 > max_chars) break;
        out += wxT("\\x");
        out += wxUniChar(kHexDigits[byte >> 4]);
        out += wxUniChar(kHexDigits[byte & 0x0f]);
    }
    return out;
}

// The first `length` bytes of `text` as wx text in at most `max_chars`
// characters: the system's multibyte conversion in the current locale
// (mbrtowc) when every byte converts (then cut after `max_chars`
// characters), otherwise the escaped bytes above, so that nothing is lost.
// Null or empty: empty. The text is built by fc itself (wx's conversion
// writes through a null buffer when its own allocation fails); memory that
// cannot be had throws std::bad_alloc, never taken for text that does not
// convert.
inline wxString readableText(const char* text, size_t length, size_t max_chars) {
    if (!text || length == 0) return wxString();
    wxString converted;
    converted.reserve(length < max_chars ? length : max_chars);
    std::mbstate_t state = std::mbstate_t();
    for (size_t i = 0; i < length;) {
        wchar_t wide = 0;
        size_t used = std::mbrtowc(&wide, text + i, length - i, &state);
        if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2))
            return escapedText(reinterpret_cast<const unsigned char*>(text), length, max_chars);
        if (used == 0) used = 1;  // a NUL byte, converted to a NUL character
        if (converted.length() < max_chars) converted += wide;
        i += used;
    }
    return converted;
}

// The whole zero-terminated `text` (null: empty), converted or escaped.
inline wxString readableText(const char* text) {
    return text ? readableText(text, std::strlen(text), static_cast<size_t>(-1)) : wxString();
}

// Reads the driver's description of its last error into `text` (`size`
// bytes, zeroed first); the length of the text, never beyond the buffer.
inline size_t driverErrorText(zqi_handle_ops_s* handle, char* text, size_t size) {
    std::memset(text, 0, size);
    zqi_get_error(handle, text, static_cast<unsigned int>(size));
    return strnlen(text, size);
}

#endif
