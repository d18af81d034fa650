// The one conversion of narrow outside text (driver texts, Lua strings,
// command output) into wx text for a trace, a log line or an event. Header
// only: every source of the module that writes such text includes it.
#ifndef FC_PLUGINS_FILTER_TEXTCONV_H
#define FC_PLUGINS_FILTER_TEXTCONV_H

#include <cstddef>
#include <cstring>

#include <wx/string.h>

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
// characters: the system's multibyte conversion in the current locale when
// every byte converts (then cut after `max_chars` characters), otherwise the
// escaped bytes above, so that nothing is lost. Null or empty: empty.
inline wxString readableText(const char* text, size_t length, size_t max_chars) {
    if (!text || length == 0) return wxString();
    wxString converted(text, wxConvLibc, length);  // empty when a byte does not convert
    if (converted.empty())
        return escapedText(reinterpret_cast<const unsigned char*>(text), length, max_chars);
    if (converted.length() > max_chars) converted.Truncate(max_chars);
    return converted;
}

// The whole zero-terminated `text` (null: empty), converted or escaped.
inline wxString readableText(const char* text) {
    return text ? readableText(text, std::strlen(text), static_cast<size_t>(-1)) : wxString();
}

#endif
