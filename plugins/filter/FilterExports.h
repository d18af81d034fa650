// The functions and tables that fc.so exports, shared by the sources that use them.
//
// Everything not declared here with FC_EXPORT stays hidden in fc.so. Each
// FC_EXPORT name is also listed in fc.map, the library's export list.
#ifndef FC_PLUGINS_FILTER_FILTEREXPORTS_H
#define FC_PLUGINS_FILTER_FILTEREXPORTS_H

#include <lua.hpp>

#include <cstdint>

#include <wx/string.h>

#include "ZqaCore.h"
#include "zqi.h"

// The attribute overrides a hidden default, as set with -fvisibility=hidden, for the one
// declaration it precedes.
#define FC_EXPORT __attribute__((visibility("default")))

// ---- fc: module entry and function registry
extern "C" FC_EXPORT int luaopen_fc(lua_State* L);
FC_EXPORT int EnableNativeFirewall();
FC_EXPORT int DisableNativeFirewall();
FC_EXPORT extern const wchar_t* s_Trace;  // "filter"

namespace Filter {

// Distinct from the global s_Trace above: unqualified use inside namespace Filter finds this one,
// so code there needs ::s_Trace to reach the other.
FC_EXPORT extern const wchar_t* s_Trace;  // "diagnostics"
FC_EXPORT extern const wxString s_EmptyString;

// ---- Diagnostics: driver queries, dumps and the package assembly
namespace Diagnostics {

// The attribute has the compiler check the arguments from the third on against format, the second
// parameter.
FC_EXPORT void tosprintf(tb_dump_s* dump, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
FC_EXPORT bool IsDriverOpen(zqi_handle_ops_s* handle);
FC_EXPORT bool ShowErrors(ZqaCore::CDom* dom, zqi_handle_ops_s* handle, const wchar_t* operation,
                          int rc);
FC_EXPORT bool getDriverBlacklist(ZqaCore::CDom* dom, zqi_handle_ops_s* handle,
                                  zqa_blacklist_get_addrs_s*& list);
FC_EXPORT bool getDriverConnStates(ZqaCore::CDom* dom, zqi_handle_ops_s* handle,
                                   zqa_get_conn_states_s* states);
FC_EXPORT bool getDriverVariables(ZqaCore::CDom* dom, zqi_handle_ops_s* handle,
                                  zqa_filter_variable_s* vars, unsigned int count);
FC_EXPORT bool getDriverStatistics(ZqaCore::CDom* dom, zqi_handle_ops_s* handle,
                                   zqa_stats_v2_s* stats, uint32_t size);
FC_EXPORT bool getDriverConnTrack(ZqaCore::CDom* dom, zqi_handle_ops_s* handle,
                                  zqa_dump_conntrack_s*& snapshot);

FC_EXPORT bool AddDriverStatistics(ZqaCore::CDom* dom, zqi_handle_ops_s* handle,
                                   ZqaCore::CZipOutputStream& zip);
FC_EXPORT bool AddDriverVariables(ZqaCore::CDom* dom, zqi_handle_ops_s* handle,
                                  ZqaCore::CZipOutputStream& zip);
FC_EXPORT bool AddDriverConnTrack(ZqaCore::CDom* dom, zqi_handle_ops_s* handle,
                                  ZqaCore::CZipOutputStream& zip);
FC_EXPORT bool AddDriverBlacklist(ZqaCore::CDom* dom, zqi_handle_ops_s* handle,
                                  ZqaCore::CZipOutputStream& zip);
FC_EXPORT bool AddDriverConnStates(ZqaCore::CDom* dom, zqi_handle_ops_s* handle,
                                   ZqaCore::CZipOutputStream& zip);
FC_EXPORT bool AddDriverRuleStats(ZqaCore::CDom* dom, zqi_handle_ops_s* handle,
                                  ZqaCore::CZipOutputStream& zip);
FC_EXPORT bool AddDriverContent(ZqaCore::CDom* dom, zqi_handle_ops_s* handle,
                                ZqaCore::CZipOutputStream& zip);

}  // namespace Diagnostics
}  // namespace Filter

// ---- ConnMetrics: connection metric feedback
struct zqa_conn_metric_feedback_s {
    // A wxString member makes the struct non-trivial, so it must be constructed and copied as an
    // object, never with memset or memcpy.
    wxString attributes;
    uint32_t count;
};

FC_EXPORT int AddToConnMetrics(lua_State* L);
FC_EXPORT int UpdateConnMetrics(lua_State* L);
FC_EXPORT int GetConnMetrics(lua_State* L);

// ---- SystemHealth: the system health monitor
struct zqa_syshealth_config_t {
    // The key text includes its trailing '='.
    const char* file_key;
    const char* json_key;
    double max_value;
    double value;
    // Zero means value is not in force. A check cycle also clears it on thresholds that need a
    // monitoring port when none is configured.
    int32_t is_set;
    int32_t json_type;
};

// Rows are picked by SYS_CONF_ and SYS_THR_ indices, so the table's order must match those
// constants.
enum { SYSHEALTH_CONFIG_ROWS = 11 };
FC_EXPORT extern zqa_syshealth_config_t zqa_syshealth_config[SYSHEALTH_CONFIG_ROWS];

struct zqa_health_vmstat_metrics_t {
    const char* name;
    const char* column;
    int32_t column_index;
    // The free and physical memory rows are divided by each other, so both need the same unit:
    // 2048 free of 8192 gives 25 percent.
    uint64_t value;
};

enum { SYSHEALTH_VMSTAT_ROWS = 8 };
FC_EXPORT extern zqa_health_vmstat_metrics_t zqa_syshealth_vmstat_metrics[SYSHEALTH_VMSTAT_ROWS];

FC_EXPORT void DisableScanMetric();
// Used when the policy text is empty. A count of zero or less makes the cycle answer action 2,
// which disables the monitor.
FC_EXPORT int readSystemHealthConfig(ZqaCore::CDom* dom, int activated);
FC_EXPORT int readSystemHealthPolicy(ZqaCore::CDom* dom, int activated, const char* json);
// The caller presets *out to 30 minutes, and runs this before calculateHealthMetrics, which skips
// metrics without a threshold.
FC_EXPORT void applyMetricConfigs(unsigned long long* out);
FC_EXPORT int outputCloudConfig();
// Zero means success here, while for queryCpuCount and getMemoryMetrics zero means failure.
FC_EXPORT int queryRunQueueLength(double* rqlen);
FC_EXPORT unsigned long long queryCpuCount();
FC_EXPORT int getMemoryMetrics(zqa_health_vmstat_metrics_t* table);
FC_EXPORT int getVmstatMetrics(zqa_health_vmstat_metrics_t* table);
// The caller holds g_syshealth_cs. A new-connection rate of 5 or less gives a refusal of 0; with
// rates of 20 new and 3 refused it is 15 percent.
FC_EXPORT void calculateHealthMetrics(double rqlen, unsigned long long numCpus, double delta_t);

// The caller passes the current state in on each call; only the activation time is kept here. With
// a 30-minute minimum, an activated caller gets action 1 at 1799 seconds and 0 at 1800.
FC_EXPORT int CheckSystemHealthMetrics(lua_State* L);
// Fractions are cut, so 87.9 is reported as 87.
FC_EXPORT int GetSysHealthMetrics(lua_State* L);
FC_EXPORT int GetSysHealthEnabled(lua_State* L);
FC_EXPORT int GetScanMetricPort(lua_State* L);

#endif
