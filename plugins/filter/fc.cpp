// Module entry of fc: start-up, the function registry of "SLB.filter" and the
// Lua functions that belong to the module itself.
#include "FilterExports.h"

#include <wx/dynlib.h>
#include <wx/thread.h>

#include "SLB3.h"

namespace {

// Loads fc once more from inside itself. The name has no suffix, so the
// loader appends ".so" and finds the module already being loaded by its
// soname: the call adds a reference that is never released, and fc stays
// mapped until the process ends, also after every Lua state that required it
// is closed (the driver library keeps pointers into it). The object is
// deliberately neither stored nor deleted; a failure is reported by wx itself.
bool TakeSelfReference() {
    (new wxDynamicLibrary())->Load(wxT("fc"), wxDL_NOW);
    return true;
}

const bool s_selfReference = TakeSelfReference();

// Guards the once-per-process part of luaopen_fc.
wxCriticalSection initFcCS;

// Stores `function` as a closure without upvalues under `name`.
void SetCFunction(SLB3::Table& table, const char* name, lua_CFunction function) {
    lua_pushcclosure(table.state(), function, 0);
    table.rawSet(name);
}

}  // namespace

const wchar_t* s_Trace = L"filter";

int EnableNativeFirewall() { return 0; }

int DisableNativeFirewall() { return 0; }

extern "C" int luaopen_fc(lua_State* L) {
    static bool init = false;
    {
        wxCriticalSectionLocker lock(initFcCS);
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

    // Rows 3 to 11: plain C functions, in registry order.
    SetCFunction(filter, "AddToConnMetrics", &AddToConnMetrics);
    SetCFunction(filter, "UpdateConnMetrics", &UpdateConnMetrics);
    SetCFunction(filter, "GetConnMetrics", &GetConnMetrics);
    SetCFunction(filter, "CheckSystemHealthMetrics", &CheckSystemHealthMetrics);
    SetCFunction(filter, "GetSysHealthMetrics", &GetSysHealthMetrics);
    SetCFunction(filter, "GetSysHealthEnabled", &GetSysHealthEnabled);
    SetCFunction(filter, "GetScanMetricPort", &GetScanMetricPort);

    lua_pushboolean(L, 1);
    return 1;
}
