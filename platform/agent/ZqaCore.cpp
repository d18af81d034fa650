// The stand-in agent core library: trace log, agent events, agent settings
// and the package writer's entry point, with the read-back of the control
// surface.
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "ZqaInternal.h"
#include "ZqaStandIn.h"

namespace {

const char kTraceFileVariable[] = "ZQA_TRACE_FILE";
const char kTraceToStderr[] = "-";
// The driver stand-in, looked up by its soname, and its call log's reset.
const char kDriverLibrary[] = "libzqi.so";
const char kDriverClearCalls[] = "zqi_standin_clear_calls";

// Everything the trace log and the event log hold. Made once and never
// destroyed, so that a trace written while the process ends still finds it.
struct Records {
    std::mutex mutex;
    std::set<std::string> enabled;
    std::vector<ZqaStandIn::Trace> traces;
    std::vector<ZqaStandIn::Event> events;
    bool sinkChecked = false;
    FILE* sink = nullptr;  // ZQA_TRACE_FILE: a file, stderr for "-", or none
    int throwCount = 0;    // ThrowFromTraces: traces left to throw
    std::exception_ptr throwError;
    std::string throwMessage;  // ThrowFromTrace: the message of the trace to throw
    std::exception_ptr throwMessageError;
};

// The one Records of the process.
Records& TheRecords() {
    static Records* records = new Records;
    return *records;
}

// The trace file named by the environment, opened on first use (mutex held).
FILE* TraceSink(Records& r) {
    if (!r.sinkChecked) {
        r.sinkChecked = true;
        const char* path = std::getenv(kTraceFileVariable);
        if (path && std::strcmp(path, kTraceToStderr) == 0) {
            r.sink = stderr;
        } else if (path && *path) {
            r.sink = std::fopen(path, "a");
        }
    }
    return r.sink;
}

// Whether the component (UTF-8) is switched on now.
bool IsEnabled(const std::string& component) {
    Records& r = TheRecords();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.enabled.count(component) != 0;
}

// What a trace of `message` (UTF-8) is to throw (ThrowFromTraces,
// ThrowFromTrace), or null.
std::exception_ptr TakeTraceError(const std::string& message) {
    Records& r = TheRecords();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.throwMessageError && message == r.throwMessage) {
        std::exception_ptr error = r.throwMessageError;
        r.throwMessageError = nullptr;
        return error;
    }
    if (r.throwCount <= 0) return nullptr;
    --r.throwCount;
    return r.throwError;
}

// Formats a narrow printf-style text; empty when the format is unusable.
std::string FormatNarrow(const char* format, va_list args) {
    va_list sizing;
    va_copy(sizing, args);
    int length = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    if (length < 0) return std::string();
    std::string text(size_t(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(size_t(length));
    return text;
}

// Formats a wide printf-style text; empty when the format is unusable.
std::wstring FormatWide(const wchar_t* format, va_list args) {
    std::vector<wchar_t> text(256);
    for (;;) {
        va_list again;
        va_copy(again, args);
        const int length = std::vswprintf(text.data(), text.size(), format, again);
        va_end(again);
        if (length >= 0) return std::wstring(text.data(), size_t(length));
        if (text.size() >= (size_t(1) << 24)) return std::wstring();
        text.resize(text.size() * 2);
    }
}

// The driver stand-in's recorded calls are forgotten when it is loaded in the
// process (by fc.so, the driver's Lua face or the program); this library does
// not link it, so it is looked up and never loaded here.
void ClearDriverCalls() {
    void* driver = dlopen(kDriverLibrary, RTLD_NOW | RTLD_NOLOAD);
    if (!driver) return;
    if (void* clear = dlsym(driver, kDriverClearCalls)) reinterpret_cast<void (*)()>(clear)();
    dlclose(driver);
}

// The UTF-8 bytes of `text`; throws std::bad_alloc when wx's conversion
// comes back empty for want of memory (it reports that as an empty text).
std::string Utf8(const wxString& text) {
    const wxScopedCharBuffer bytes = text.utf8_str();
    if (!text.empty() && bytes.length() == 0) throw std::bad_alloc();
    return std::string(bytes.data(), bytes.length());
}

// Appends one agent event.
void RecordEvent(int id, std::string text) {
    Records& r = TheRecords();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.events.push_back(ZqaStandIn::Event{id, std::move(text)});
}

}  // namespace

namespace ZqaCore {

// False for a null name and on any failure.
bool LogTraceIsEnabled(const wchar_t* component) {
    if (!component) return false;
    try {
        return IsEnabled(std::string(wxString(component).utf8_str()));
    } catch (...) {
        return false;
    }
}

// False on any failure.
bool LogTraceIsEnabled(const wxString& component) {
    try {
        return IsEnabled(std::string(component.utf8_str()));
    } catch (...) {
        return false;
    }
}

// Keeps the record (whatever the component's switch says: the caller asks
// first) and writes it to the trace file when one is set; a record that cannot
// be stored is dropped. Throws only what ThrowFromTraces or ThrowFromTrace
// armed.
void LogTrace(const wxString& component, const char* file, int line, const char* function,
              const wxString& message) {
    std::exception_ptr error;
    try {
        ZqaStandIn::Trace trace{Utf8(component), file ? file : "", line, function ? function : "",
                                Utf8(message)};
        error = TakeTraceError(trace.message);
        if (!error) {
            Records& r = TheRecords();
            std::lock_guard<std::mutex> lock(r.mutex);
            if (FILE* sink = TraceSink(r)) {
                std::fprintf(sink, "[%s] %s:%d %s: %s\n", trace.component.c_str(),
                             trace.file.c_str(), trace.line, trace.function.c_str(),
                             trace.message.c_str());
                std::fflush(sink);
            }
            r.traces.push_back(std::move(trace));
        }
    } catch (...) {}
    if (error) std::rethrow_exception(error);
}

// True when the setting is stored on this object.
bool CDom::Set(const std::string& name, bool value) {
    try {
        static_cast<ZqaStandIn::Dom*>(this)->StoreSetting(name, value);
        return true;
    } catch (...) {
        return false;
    }
}

// Records {id, text}; the text is formatted as wx formats its own wide
// printf-style calls (the C library's vswprintf), into memory of its own
// (wx's formatting writes through a null buffer when its allocation fails).
void CDom::DoAgentEventWrite(int id, const wchar_t* format, ...) {
    try {
        va_list args;
        va_start(args, format);
        std::wstring text = FormatWide(format ? format : L"", args);
        va_end(args);
        RecordEvent(id, Utf8(wxString(text)));
    } catch (...) {}
}

// Records {id, text}; format and arguments are UTF-8.
void CDom::DoAgentEventWriteUtf8(int id, const char* format, ...) {
    try {
        va_list args;
        va_start(args, format);
        std::string text = FormatNarrow(format ? format : "", args);
        va_end(args);
        RecordEvent(id, std::move(text));
    } catch (...) {}
}

// The text flag marks a text member; `last` selects nothing here.
bool CZipOutputStream::AddFromStream(wxInputStream& in, bool text, const wxString& name,
                                     const wxString& /*last*/) {
    return static_cast<ZqaStandIn::Zip*>(this)->Add(in, text, name);
}

}  // namespace ZqaCore

namespace ZqaStandIn {

// Switches one component; takes effect for the next LogTraceIsEnabled call.
void SetTrace(const std::string& component, bool on) {
    Records& r = TheRecords();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (on) {
        r.enabled.insert(component);
    } else {
        r.enabled.erase(component);
    }
}

// Arms the next `count` traces to throw `error`.
void ThrowFromTraces(int count, std::exception_ptr error) {
    Records& r = TheRecords();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.throwCount = count;
    r.throwError = error;
}

// Arms the next trace of `message` to throw `error`, once.
void ThrowFromTrace(const std::string& message, std::exception_ptr error) {
    Records& r = TheRecords();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.throwMessage = message;
    r.throwMessageError = error;
}

// A copy of the trace records, in the order written.
std::vector<Trace> Traces() {
    Records& r = TheRecords();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.traces;
}

// A copy of the agent events, in the order written.
std::vector<Event> Events() {
    Records& r = TheRecords();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.events;
}

// Forgets traces, events, log lines and the driver's recorded calls; the
// trace switches stay as they are.
void Clear() {
    {
        Records& r = TheRecords();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.traces.clear();
        r.events.clear();
        r.throwCount = 0;
        r.throwError = nullptr;
        r.throwMessageError = nullptr;
    }
    ZqaSim::ClearLog();
    ClearDriverCalls();
}

Dom::Dom() = default;

Dom::~Dom() = default;

// The value last stored under `name` on this object.
std::optional<bool> Dom::Setting(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = settings_.find(name);
    if (it == settings_.end()) return std::nullopt;
    return it->second;
}

// Stores the value under `name`, replacing an earlier one.
void Dom::StoreSetting(const std::string& name, bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_[name] = value;
}

}  // namespace ZqaStandIn
