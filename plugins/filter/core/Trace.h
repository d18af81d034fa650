// Tracing through the agent core library and logging through the wx log,
// shared by the module's sources.
//
// The texts are formatted by fc itself: vsnprintf into blocks fc owns, wx
// text arguments taken as their UTF-8 bytes and the result made wide by fc's
// own decoder, so that no wx formatting or conversion runs on the way (both
// write through a null buffer when their own allocation fails). A record or
// line whose text cannot be had is dropped: fc's tracing and logging never
// fail the work they describe.
#ifndef FC_PLUGINS_FILTER_TRACE_H
#define FC_PLUGINS_FILTER_TRACE_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include <wx/log.h>
#include <wx/string.h>
#include <wx/time.h>

#include "DecimalAndUtf8.h"
#include "ZqaCore.h"

namespace Filter {

// The arguments of one text, as vsnprintf takes them: numbers and narrow
// texts as they are, wide and wx texts as their UTF-8 bytes in blocks that
// this object owns until it is destroyed.
class TextArgs {
public:
    TextArgs() = default;
    TextArgs(const TextArgs&) = delete;
    TextArgs& operator=(const TextArgs&) = delete;
    ~TextArgs() {
        for (int i = 0; i < count_; ++i) std::free(blocks_[i]);
    }

    template <class T>
    T arg(T value) {
        static_assert(std::is_arithmetic<T>::value || std::is_same<T, const char*>::value ||
                          std::is_same<T, char*>::value,
                      "a trace or log argument is a number, a narrow text or wx text");
        return value;
    }
    const char* arg(const wxString& text) { return utf8(text.wc_str(), text.length()); }
    const char* arg(const wchar_t* text) { return text ? utf8(text, std::wcslen(text)) : "(null)"; }

    // The text of `format` with the arguments (those of arg() above) as wx
    // text in `out`; false, `out` untouched, when memory for it or for an
    // argument could not be had.
    bool format(wxString& out, const char* format, ...) noexcept {
        va_list args;
        va_start(args, format);
        bool made = !failed_ && formatV(out, format, args);
        va_end(args);
        return made;
    }

private:
    enum { kBlocks = 8 };

    // A block of `size` bytes owned by this object; null when none can be had.
    char* block(size_t size) {
        if (count_ == kBlocks) return nullptr;
        char* b = static_cast<char*>(std::malloc(size));
        if (b) blocks_[count_++] = b;
        return b;
    }

    // `length` wide characters as UTF-8, zero-terminated; "" and the object
    // marked failed when no block can be had.
    const char* utf8(const wchar_t* text, size_t length) {
        char* out = length < (size_t(-1) - 1) / 7 ? block(length * 7 + 1) : nullptr;
        if (!out) {
            failed_ = true;
            return "";
        }
        char* p = out;
        for (size_t i = 0; i < length; ++i) p += putUtf8(static_cast<uint32_t>(text[i]), p);
        *p = '\0';
        return out;
    }

    // Decodes the UTF-8 that utf8() makes, in a text whose other bytes are
    // ASCII; a byte that starts no whole sequence stands for itself.
    static size_t decodeUtf8(const unsigned char* s, size_t n, wchar_t* out) {
        size_t count = 0;
        for (size_t i = 0; i < n;) {
            const unsigned c = s[i];
            const size_t extra = c >= 0xfe   ? 6
                                 : c >= 0xfc ? 5
                                 : c >= 0xf8 ? 4
                                 : c >= 0xf0 ? 3
                                 : c >= 0xe0 ? 2
                                 : c >= 0xc0 ? 1
                                             : 0;
            uint32_t v = c & (0x3fu >> extra);
            size_t k = 1;
            for (; extra && k <= extra && i + k < n && (s[i + k] & 0xc0) == 0x80; ++k)
                v = (v << 6) | (s[i + k] & 0x3f);
            if (extra == 0 || k != extra + 1) {
                out[count++] = wchar_t(c);
                ++i;
            } else {
                out[count++] = wchar_t(v);
                i += extra + 1;
            }
        }
        return count;
    }

    bool formatV(wxString& out, const char* format, va_list args) noexcept {
        char small[512];
        va_list again;
        va_copy(again, args);
        const int length = std::vsnprintf(small, sizeof small, format, args);
        char* narrow = length >= int(sizeof small) ? block(size_t(length) + 1) : small;
        if (narrow && narrow != small) std::vsnprintf(narrow, size_t(length) + 1, format, again);
        va_end(again);
        if (length < 0 || !narrow) return false;
        wchar_t* wide = reinterpret_cast<wchar_t*>(block(sizeof(wchar_t) * (size_t(length) + 1)));
        if (!wide) return false;
        const size_t n =
            decodeUtf8(reinterpret_cast<const unsigned char*>(narrow), size_t(length), wide);
        try {
            out.assign(wide, n);
        } catch (...) {
            return false;
        }
        return true;
    }

    char* blocks_[kBlocks];
    int count_ = 0;
    bool failed_ = false;
};

// The text of `format` with `args` in `out`; false when memory for it could
// not be had. Throws nothing of its own (an argument's exception is thrown
// where the argument is made, before the call).
template <class... A>
bool formatText(wxString& out, const char* format, const A&... args) noexcept {
    TextArgs text;
    return text.format(out, format, text.arg(args)...);
}

// Makes the line's record info as wxLogError and wxLogVerbose make theirs
// (the time of the line, wx's default component).
inline wxLogRecordInfo logRecordInfo(const char* file, int line, const char* function) {
    wxLogRecordInfo info(file, line, function, wxLOG_COMPONENT);
    info.timestampMS = wxGetUTCTimeMillis().GetValue();
#if WXWIN_COMPATIBILITY_3_0
    info.timestamp = info.timestampMS / 1000;
#endif
    return info;
}

}  // namespace Filter

// Writes one trace record on `component` (a const wchar_t*) when that
// component is traced now; only then is the message formatted, from the
// printf-style format and arguments that follow (numbers, narrow texts, wx
// texts). The record names `file` (the source file's own name,
// "plugins/filter/...") and `function`. A record whose text cannot be made
// (an argument or the text itself for want of memory) is dropped; what the
// agent's trace calls throw passes on.
#define FC_TRACE_IN(function, component, file, ...)                                \
    do {                                                                           \
        if (ZqaCore::LogTraceIsEnabled(component)) {                               \
            wxString fcTraceComponent_, fcTraceMessage_;                           \
            bool fcTraceMade_ = false;                                             \
            try {                                                                  \
                fcTraceComponent_ = (component);                                   \
                fcTraceMade_ = Filter::formatText(fcTraceMessage_, __VA_ARGS__);   \
            } catch (...) {}                                                       \
            if (fcTraceMade_)                                                      \
                ZqaCore::LogTrace(fcTraceComponent_, (file), __LINE__, (function), \
                                  fcTraceMessage_);                                \
        }                                                                          \
    } while (0)

// FC_TRACE_IN naming the calling function's plain name.
#define FC_TRACE(component, file, ...) FC_TRACE_IN(__func__, component, file, __VA_ARGS__)

// wxLogError and wxLogVerbose (the latter only while verbose logging is on),
// the line formatted as FC_TRACE formats its records and dropped, as a
// record is, when it cannot be made.
#define FC_LOG_AT(level, enabled, ...)                                             \
    do {                                                                           \
        if (enabled) {                                                             \
            wxString fcLogMessage_;                                                \
            bool fcLogMade_ = false;                                               \
            try {                                                                  \
                fcLogMade_ = Filter::formatText(fcLogMessage_, __VA_ARGS__);       \
            } catch (...) {}                                                       \
            if (fcLogMade_)                                                        \
                wxLog::OnLog((level), fcLogMessage_,                               \
                             Filter::logRecordInfo(__FILE__, __LINE__, __func__)); \
        }                                                                          \
    } while (0)
#define FC_LOG_ERROR(...) FC_LOG_AT(wxLOG_Error, wxLOG_IS_ENABLED(Error), __VA_ARGS__)
#define FC_LOG_VERBOSE(...) \
    FC_LOG_AT(wxLOG_Info, wxLOG_IS_ENABLED(Info) && wxLog::GetVerbose(), __VA_ARGS__)

#endif
