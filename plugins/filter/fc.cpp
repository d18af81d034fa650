// Module entry of fc: start-up, the function registry of "SLB.filter" and the
// Lua functions that belong to the module itself.
#include "FilterExports.h"

#include <wx/dynlib.h>
#include <wx/thread.h>

#include "SLB3.h"
#include "core/LuaEntry.h"
#include "core/OutsideText.h"
#include "core/ScopedLock.h"
#include "core/Trace.h"
#include "health/SystemHealthInternal.h"

namespace {

// Loads fc once more from inside itself. The name has no suffix, so the
// loader appends ".so" and finds the module already being loaded by its
// soname: the call adds a reference that is never released, and fc stays
// mapped until the process ends, also after every Lua state that required it
// is closed (the driver library keeps pointers into it). The object is
// deliberately neither stored nor deleted; a failure is reported by wx itself.
bool takeSelfReference() {
    (new wxDynamicLibrary())->Load(wxT("fc"), wxDL_NOW);
    return true;
}

const bool s_selfReference = takeSelfReference();

// Guards the once-per-process part of luaopen_fc.
wxCriticalSection initFcCS;

// Stores `function` as a closure without upvalues under `name`.
void setCFunction(SLB3::Table& table, const char* name, lua_CFunction function) {
    lua_pushcclosure(table.state(), function, 0);
    table.rawSet(name);
}

// ---- the driver trace bridge and the diagnostics entry (rows 3 and 4)

const char kSource[] = "plugins/filter/fc";
const char kZqiHandleType[] = "zqi_handle_t*";
const wchar_t kZqiComponent[] = L"ZQI";
const int kZqiTraceOn = 3;
const int kZqiTraceOff = 0;

// The open driver handle at `index`; raises the argument error otherwise.
zqi_handle_ops_s* checkHandle(lua_State* L, int index) {
    void* block = luaL_testudata(L, index, kZqiHandleType);
    if (!block) {
        luaL_argerror(L, index, "zqi handle expected");
        return nullptr;
    }
    zqi_handle_ops_s* handle = *static_cast<zqi_handle_ops_s**>(block);
    if (!handle) luaL_argerror(L, index, "zqi handle already closed");
    return handle;
}

// The agent object of class T at `index`; raises the argument error with
// `expected` unless SLB3 gives a pointer without the flag.
template <class T>
T* checkAgentObject(lua_State* L, int index, const char* expected) {
    std::pair<T*, bool> object = SLB3::internal::GetOrConvertPtr<T>(L, index);
    if (!object.first || object.second) {
        luaL_argerror(L, index, expected);
        return nullptr;
    }
    return object.first;
}

// Writes one driver trace record as a line of the "ZQI" trace while that
// component is traced; the message is a value, never a format. Always 0.
int tb_trace_handler(int number, const char* origin, const char* where, int line, char* message) {
    try {
        FC_TRACE(kZqiComponent, kSource, "%s/%d  | %s | %s:%d\n", readableText(origin), number,
                 readableText(message), readableText(where), line);
    } catch (...) {
        // Nothing may unwind into the driver library.
    }
    return 0;
}

// setup_tbtrace(handle): level 3 and the handler when "ZQI" is traced, else
// level 0 only. No results.
int setup_tbtrace(lua_State* L) {
    zqi_handle_ops_s* handle = checkHandle(L, 1);
    if (ZqaCore::LogTraceIsEnabled(kZqiComponent)) {
        zqi_set_trace_level(handle, kZqiTraceOn);
        zqi_set_trace_handler(handle, &tb_trace_handler);
    } else {
        zqi_set_trace_level(handle, kZqiTraceOff);
    }
    return 0;
}

// The package assembly, with nothing thrown past it: false when it could not
// finish.
bool runDriverContent(ZqaCore::CDom* dom, zqi_handle_ops_s* handle,
                      ZqaCore::CZipOutputStream& zip) {
    try {
        return Filter::Diagnostics::AddDriverContent(dom, handle, zip);
    } catch (...) {
        return false;
    }
}

// AddDriverDiagnostics(dom, handle, zip): the driver's diagnostics into the
// package; one boolean. Arguments are checked in order, the first bad one
// raising its argument error.
int AddDriverDiagnostics(lua_State* L) {
    FC_TRACE(s_Trace, kSource, "AddDriverDiagnostics");
    ZqaCore::CDom* dom = checkAgentObject<ZqaCore::CDom>(L, 1, "CDom object expected");
    zqi_handle_ops_s* handle = checkHandle(L, 2);
    ZqaCore::CZipOutputStream* zip =
        checkAgentObject<ZqaCore::CZipOutputStream>(L, 3, "CZipOutputStream object expected");
    bool result = runDriverContent(dom, handle, *zip);
    FC_TRACE(s_Trace, kSource, "AddDriverContent returned %d", int(result));
    lua_pushboolean(L, result);
    return 1;
}

// ---- what a function returns when an exception other than std::bad_alloc
// escapes it: its documented result

int resultNone(lua_State*) { return 0; }

int resultTrue(lua_State* L) {
    lua_pushboolean(L, 1);
    return 1;
}

int resultFalse(lua_State* L) {
    lua_pushboolean(L, 0);
    return 1;
}

int resultNoRecords(lua_State* L) {
    lua_createtable(L, 0, 0);
    return 1;
}

int resultNoPort(lua_State* L) {
    lua_pushboolean(L, 0);
    lua_pushinteger(L, 0);
    return 2;
}

}  // namespace

namespace Filter {

const LuaEntryRow kLuaEntries[] = {
    {"AddDriverDiagnostics", &luaEntry<&AddDriverDiagnostics, &resultTrue>},
    {"setup_tbtrace", &luaEntry<&setup_tbtrace, &resultNone>},
    {"AddToConnMetrics", &luaEntry<&AddToConnMetrics, &resultNone>},
    {"UpdateConnMetrics", &luaEntry<&UpdateConnMetrics, &resultNone>},
    {"GetConnMetrics", &luaEntry<&GetConnMetrics, &resultNoRecords>},
    {"CheckSystemHealthMetrics", &luaEntry<&CheckSystemHealthMetrics, &pushUnmadeCheckResult>},
    {"GetSysHealthMetrics", &luaEntry<&GetSysHealthMetrics, &resultFalse>},
    {"GetSysHealthEnabled", &luaEntry<&GetSysHealthEnabled, &resultFalse>},
    {"GetScanMetricPort", &luaEntry<&GetScanMetricPort, &resultNoPort>},
};
const size_t kLuaEntryCount = sizeof kLuaEntries / sizeof kLuaEntries[0];

}  // namespace Filter

const wchar_t* s_Trace = L"filter";

int EnableNativeFirewall() { return 0; }

int DisableNativeFirewall() { return 0; }

extern "C" int luaopen_fc(lua_State* L) {
    static bool init = false;
    {
        Filter::ScopedLock lock(initFcCS);
        if (!init) {
            zqi_set_profiler(profiler_blockfilter, profiler_running);
            init = true;
        }
    }

    SLB3::Namespace filter(L, "SLB.filter");
    SLB3::PushFunc(L, &EnableNativeFirewall);
    filter.rawSet("EnableNativeFirewall");
    SLB3::PushFunc(L, &DisableNativeFirewall);
    filter.rawSet("DisableNativeFirewall");

    // Rows 3 to 11: plain C functions, in registry order, each through luaEntry.
    for (const Filter::LuaEntryRow& row : Filter::kLuaEntries)
        setCFunction(filter, row.name, row.entry);

    lua_pushboolean(L, 1);
    return 1;
}
