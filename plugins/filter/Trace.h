// Tracing through the agent core library, shared by the module's sources.
#ifndef FC_PLUGINS_FILTER_TRACE_H
#define FC_PLUGINS_FILTER_TRACE_H

#include <wx/string.h>

#include "ZqaCore.h"

// Writes one trace record on `component` (a const wchar_t*) when that
// component is traced now; only then is the message formatted, with
// wxString::Format and the printf-style arguments that follow. The record
// names `file` (the source file's own name, "plugins/filter/...") and
// `function`.
#define FC_TRACE_IN(function, component, file, ...)                      \
    do {                                                                 \
        if (ZqaCore::LogTraceIsEnabled(component))                       \
            ZqaCore::LogTrace((component), (file), __LINE__, (function), \
                              wxString::Format(__VA_ARGS__));            \
    } while (0)

// FC_TRACE_IN naming the calling function's plain name.
#define FC_TRACE(component, file, ...) FC_TRACE_IN(__func__, component, file, __VA_ARGS__)

#endif
