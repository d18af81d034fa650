// What fc expects of the agent core library (zqa_core.so, namespace ZqaCore).
//
// Declarations only: the agent owns these classes. fc borrows a CDom and a
// CZipOutputStream for the length of one Lua call and never creates, copies or
// destroys one, so their data stays private to the library.
#ifndef FC_INCLUDE_ZQACORE_H
#define FC_INCLUDE_ZQACORE_H

#include <string>

#include <wx/stream.h>
#include <wx/string.h>
#include <wx/strvararg.h>

namespace ZqaCore {

// Whether the trace component is switched on now. Callable from any thread.
bool LogTraceIsEnabled(const wchar_t* component);
bool LogTraceIsEnabled(const wxString& component);

// Writes one finished trace record. Callable from any thread.
void LogTrace(const wxString& component, const char* file, int line, const char* function,
              const wxString& message);

// The agent configuration object (SLB class "SLB.Dom").
class CDom {
public:
    // Sets an agent setting.
    bool Set(const std::string& name, bool value);

    // Writes an agent event. AgentEventWrite(id, format, ...) is the wx
    // variadic front: it picks the wide or the UTF-8 form the way every wx
    // printf-like call does.
    WX_DEFINE_VARARG_FUNC_VOID(AgentEventWrite, 2, (int, const wxFormatString&), DoAgentEventWrite,
                               DoAgentEventWriteUtf8)
    void DoAgentEventWrite(int id, const wchar_t* format, ...);
    void DoAgentEventWriteUtf8(int id, const char* format, ...);

protected:
    CDom() = default;
    ~CDom() = default;
    CDom(const CDom&) = delete;
    CDom& operator=(const CDom&) = delete;
};

// The diagnostic package writer (SLB class "SLB.wx.ZipOutputStream").
class CZipOutputStream {
public:
    // Adds one member with the bytes of `in`. `text` marks a text member;
    // `last` is the agent's own extra argument (fc passes an empty string).
    // True when the member was added.
    bool AddFromStream(wxInputStream& in, bool text, const wxString& name, const wxString& last);

protected:
    CZipOutputStream() = default;
    ~CZipOutputStream() = default;
    CZipOutputStream(const CZipOutputStream&) = delete;
    CZipOutputStream& operator=(const CZipOutputStream&) = delete;
};

}  // namespace ZqaCore

#endif
