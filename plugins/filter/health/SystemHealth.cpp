// The system health monitor: its state, the check cycle with its fail-open
// state machine and the Lua health queries. Its other parts, each in a file
// of its own: the health metrics with their thresholds
// (SystemHealthMetrics.cpp), the configuration table's readers and the cloud
// configuration output (SystemHealthConfig.cpp), the host samplers
// (SystemHealthSamplers.cpp), the scan metric monitoring
// (SystemHealthScan.cpp) and the small routines they all share
// (SystemHealthShared.cpp); SystemHealthInternal.h declares what they share.
#include "FilterExports.h"
#include "SystemHealthInternal.h"
#include "core/LuaEntry.h"
#include "core/LuaInteger.h"
#include "core/OutsideText.h"
#include "core/ScopedLock.h"
#include "core/Trace.h"

#include <sys/time.h>

#include <cjson/cJSON.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <limits>
#include <utility>

#include <wx/log.h>

#include "SLB3.h"

const wchar_t* const kTraceEng = L"SysHealth.eng";
const wchar_t* const kTraceConf = L"SysHealth.conf";
const wchar_t* const kTraceScan = L"SysHealth.scan";
const wchar_t* const kTraceMetr = L"SysHealth.metr";
const char kSysHealthSource[] = "plugins/filter/SystemHealth";

// ---- the monitor's state, all of it
//
// Threads: a check cycle and the Lua queries may run on different threads
// (each Lua state on its own). g_syshealth_cs guards syshealth_enabled, t_act,
// health_metrics, the scan state and every write of the configuration rows'
// values: the readers fill a reading of their own without the lock and install
// it whole under the lock, so a query never sees a half-refilled table. A
// cycle never holds the lock while a reader, a sampler or the driver runs;
// GetSysHealthMetrics runs nproc under it, so that the count it reports is
// taken with the metrics it copies. The lock is never held across a Lua call
// that can raise. Check cycles on different threads run one
// after the other (s_cycle_cs), each whole: t_prev, the rows' is_set flags
// that a cycle clears and the memory rows of zqa_syshealth_vmstat_metrics are
// the running cycle's.
//
// The two critical sections are the only objects here that are built when the
// module is loaded (the tables, here and the metric table of
// SystemHealthMetrics.cpp, are constant-initialised); they are defined in
// this file so that they are built in the order of the module's sources.
wxCriticalSection g_syshealth_cs;
// Serialises check cycles run by Lua states on different threads, so that
// each refills, checks, samples and decides on its own configuration and
// t_prev is read and written by one cycle at a time. The queries never take
// it; a cycle takes g_syshealth_cs only while holding it, never the reverse.
static wxCriticalSection s_cycle_cs;

zqa_syshealth_config_t zqa_syshealth_config[SYSHEALTH_CONFIG_ROWS] = {
    {"SYSTEM_CONNECTION_REFUSAL_PORT=", "SYS_CONF_CONN_REFUSAL_PORT", 65535, 0.0, 0, cJSON_Number},
    {"SYSTEM_CONNECTION_REFUSAL_OUTBOUND=", "SYS_CONF_CONN_REFUSAL_OUTBOUND", 1, 0.0, 0,
     cJSON_Number},
    {"SYSTEM_RECOVERY_FACTOR=", "SYS_CONF_RECOVER_FACTOR", 100, 0.0, 0, cJSON_Number},
    {"SYSTEM_MIN_ACT_DURATION=", "SYS_CONF_MIN_ACT_DURATION", 60, 0.0, 0, cJSON_Number},
    {"SYSTEM_CONNECTION_REFUSAL_PCT_THRESHOLD=", "SYS_THR_CONN_REFUSAL_PCT", 100, 0.0, 0,
     cJSON_Object},
    {"SYSTEM_RUNQ_PCT_THRESHOLD=", "SYS_THR_RUNQ", 200, 0.0, 0, cJSON_Object},
    {"SYSTEM_CONNECTION_ESTABLISHED_PER_CPU=", "SYS_THR_CONN_EST_PER_CPU", 10000000, 0.0, 0,
     cJSON_Object},
    {"SYSTEM_TOTAL_SCAN_MBYTES_PER_CPU=", "SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU", 100000, 0.0, 0,
     cJSON_Object},
    {"SYSTEM_MIN_FREE_MEM_PCT=", "SYS_THR_FREE_MEM", 25, 0.0, 0, cJSON_Object},
    {"SYSTEM_MAX_ITERATION_INTERVAL=", "SYS_THR_MAX_ITERATION_INVL", 60, 0.0, 0, cJSON_Object},
    {"SYSTEM_UNLOAD_DRIVER=", "SYS_CONF_UNLOAD_DRIVER", 1, 0.0, 0, cJSON_Number},
};

zqa_health_vmstat_metrics_t zqa_syshealth_vmstat_metrics[SYSHEALTH_VMSTAT_ROWS] = {
    {"vmstat_phys_mem", "null", 0, 0}, {"vmstat_runQ", "r", 0, 0}, {"vmstat_avm", "avm", 0, 0},
    {"vmstat_freemem", "fre", 0, 0},   {"user_cpu", "us", 0, 0},   {"sys_cpu", "sy", 15, 0},
    {"idle_cpu", "id", 0, 0},          {"wait_cpu", "wa", 0, 0},
};

// 1 after a cycle that kept the monitor enabled, 0 after one that disabled it.
static int32_t syshealth_enabled = 0;
// Microseconds since the epoch: the previous call of the cycle (0: none yet)
// and the last transition to fail-open.
static uint64_t t_prev = 0;
static uint64_t t_act = 0;

// Scan monitoring: the port and direction of the configuration last sent,
// the counters of the last read that had any, their time and the rates.
int32_t first_run = 1;
int32_t initial_monitored_port = 0;
int32_t monitored_outbound = 0;
uint64_t prev_scan_metrics[ZQA_SCAN_COUNTERS] = {};
uint64_t prev_scan_time = 0;
double scan_rates[ZQA_SCAN_COUNTERS] = {};

namespace {

// Every trace of the check cycle carries the name of the Lua function, as
// one routine's would, whichever of its steps writes it.
const char kCycleFunction[] = "CheckSystemHealthMetrics";
#define FC_CYCLE_TRACE(...) FC_TRACE_IN(kCycleFunction, kTraceEng, kSysHealthSource, __VA_ARGS__)

const char kIncorrectType[] = "incorrect type %d for state string";
const char kActivated[] = "Activated";
const char kDeactivated[] = "Deactivated";
// States as the status line names them.
const char kStateActive[] = "Act";
const char kStateInactive[] = "Deact";

// The minimum active duration in minutes when the configuration sets none.
const unsigned long long kDefaultMinActDuration = 30;

// Not an action but the end of a cycle that memory ran out for, answered 6
// with the state kept.
enum { kCycleNoMemory = -2 };

// 1 for "Activated", 0 for "Deactivated" (each by its prefix), -1 otherwise.
int parseState(const char* state, size_t length) {
    if (length >= sizeof kActivated - 1 && memcmp(state, kActivated, sizeof kActivated - 1) == 0)
        return 1;
    if (length >= sizeof kDeactivated - 1 &&
        memcmp(state, kDeactivated, sizeof kDeactivated - 1) == 0)
        return 0;
    return -1;
}

// The part of a metric row that the status line and the Lua query report.
struct MetricView {
    const char* short_name;
    double value;
    double threshold;
};

// Copies the reported fields of health_metrics; caller holds g_syshealth_cs.
void copyMetrics(MetricView (&view)[HEALTH_METRIC_ROWS]) {
    for (int row = 0; row < HEALTH_METRIC_ROWS; ++row) {
        view[row].short_name = health_metrics[row].short_name;
        view[row].value = health_metrics[row].value;
        view[row].threshold = health_metrics[row].threshold;
    }
}

// What one deciding cycle reports in its status line.
struct CycleStatus {
    int action;
    timeval tv;
    double delta_t;
    bool activated;
    bool end_active;
    unsigned long long min_dur;
    uint64_t act_dur;
    int port;
    MetricView metrics[HEALTH_METRIC_ROWS];
};

// Room for one metric in the status line: its short name and two numbers as
// %.3f prints them (at most DBL_MAX_10_EXP + 1 digits, a sign, a point and
// three decimals each), with their punctuation.
enum { kStatusMetricBytes = 64 + 2 * (DBL_MAX_10_EXP + 7) };

// Writes the status line of a deciding cycle at the verbose level: the
// cycle's figures, then each metric in table order.
void logStatusLine(const CycleStatus& s) {
    char metrics[HEALTH_METRIC_ROWS * kStatusMetricBytes] = "";
    size_t used = 0;
    for (const MetricView& m : s.metrics) {
        const int n = snprintf(metrics + used, sizeof metrics - used, " %s=%.3f(%.3f)",
                               m.short_name, m.value, m.threshold);
        if (n < 0 || size_t(n) >= sizeof metrics - used) break;
        used += size_t(n);
    }
    FC_LOG_VERBOSE(
        "SysHealth: rc=%d tval=%10llu.%06llu delta_t=%4.3f startSt=%s endSt=%s min_dur=%llu "
        "act_dur=%llu port=%d%s",
        s.action, (unsigned long long)s.tv.tv_sec, (unsigned long long)s.tv.tv_usec, s.delta_t,
        s.activated ? kStateActive : kStateInactive, s.end_active ? kStateActive : kStateInactive,
        s.min_dur * 60, (unsigned long long)(s.act_dur / kMicrosPerSecond), s.port, metrics);
}

// The fail-open decision of one cycle (caller holds g_syshealth_cs): fills
// the action, the end state and act_dur of `s`; returns the breach count of a
// transition to fail-open, else 0.
int decideFailOpen(CycleStatus& s, uint64_t now) {
    s.act_dur = 0;
    if (!s.activated) {
        int breaches = check_health_metric_thresholds(1.0);
        s.end_active = breaches > 0;
        s.action = breaches > 0 ? kActionActivate : kActionDeactivate;
        if (breaches > 0) t_act = now;
        return breaches;
    }
    // A clock that went back behind the transition: no active time has
    // passed, and the active time counts from the corrected clock on.
    if (now < t_act) t_act = now;
    s.act_dur = now - t_act;
    s.end_active = true;
    if (s.min_dur * 60 * kMicrosPerSecond > s.act_dur) {
        s.action = kActionActivate;
    } else {
        check_health_metric_thresholds(1.0);  // for its traces only
        s.action = kActionDeactivate;
    }
    return 0;
}

// The arguments of one check as the Lua stack holds them; the texts stay
// valid while the call runs.
struct CycleArgs {
    std::pair<ZqaCore::CDom*, bool> dom;
    int state_type;
    const char* state;
    size_t state_length;
    int policy_type;
    const char* policy;
    size_t policy_length;
};

// The samples of the host that the metrics are made from.
struct HostSamples {
    double rqlen;
    unsigned long long numCpus;
};

// Reads the three arguments without raising and without converting any.
CycleArgs readCycleArgs(lua_State* L) {
    CycleArgs a;
    a.dom = SLB3::internal::GetOrConvertPtr<ZqaCore::CDom>(L, 1);
    a.state_type = lua_type(L, 2);
    a.state_length = 0;
    a.state = a.state_type == LUA_TSTRING ? lua_tolstring(L, 2, &a.state_length) : nullptr;
    a.policy_type = lua_type(L, 3);
    a.policy_length = 0;
    a.policy = a.policy_type == LUA_TSTRING ? lua_tolstring(L, 3, &a.policy_length) : nullptr;
    return a;
}

// Takes the time of this check (its tv and its distance from the previous
// check) into `s`; the time in microseconds since the epoch.
uint64_t takeCycleTime(CycleStatus& s) {
    gettimeofday(&s.tv, nullptr);
    uint64_t now = uint64_t(s.tv.tv_sec) * kMicrosPerSecond + uint64_t(s.tv.tv_usec);
    s.delta_t = secondsSince(t_prev, now);
    return now;
}

// The caller's state, 1 "Activated" or 0 "Deactivated", when the arguments
// make a call; else -1, a bad argument traced or logged (a bad configuration
// object without a message).
int acceptCycleArgs(const CycleArgs& a) {
    int activated = -1;
    if (!a.dom.first || a.dom.second) {
        // not a configuration object: no message
    } else if (a.state_type != LUA_TSTRING) {
        FC_CYCLE_TRACE(kIncorrectType, a.state_type);
    } else if ((activated = parseState(a.state, a.state_length)) < 0) {
        FC_LOG_ERROR("incorrect state value %s for state string", readableText(a.state));
    } else if (a.policy_type != LUA_TSTRING) {
        FC_CYCLE_TRACE(kIncorrectType, a.policy_type);
        activated = -1;
    }
    return activated;
}

// Refills the configuration table from the policy (from the file when it is
// empty) and writes it to the cloud configuration file; the reader's count.
int readCycleConfig(const CycleArgs& a, int activated) {
    FC_CYCLE_TRACE("cloud_config size[%d]:%s ",
                   int(a.policy_length > INT_MAX ? INT_MAX : a.policy_length),
                   readableText(a.policy));
    int count = a.policy_length == 0 ? readSystemHealthConfig(a.dom.first, activated)
                                     : readSystemHealthPolicy(a.dom.first, activated, a.policy);
    if (!outputCloudConfig()) FC_LOG_ERROR("Failed to output cloud config");
    return count;
}

// Samples the run queue, the CPU count and memory, in this order; true when
// all were taken, else the first failure is traced and *action ends the check.
bool sampleHost(HostSamples& host, int* action) {
    if (queryRunQueueLength(&host.rqlen) != 0) {
        FC_CYCLE_TRACE("failed to collect rqLen, exiting");
        *action = kActionSamplerFailed;
    } else if ((host.numCpus = queryCpuCount()) == 0) {
        FC_CYCLE_TRACE("failed to collect numCpus, exiting");
        *action = kActionSamplerFailed;
    } else if (getMemoryMetrics(zqa_syshealth_vmstat_metrics) == 0) {
        FC_CYCLE_TRACE("failed to collect vmstat metrics, exiting");
        *action = kActionMemoryFailed;
    } else {
        return true;
    }
    return false;
}

// The in-memory work of a deciding check, in one hold of g_syshealth_cs so
// that a query sees all of it or none: takes the scan read (`read`, null
// without one), installs the thresholds, calculates the metrics, decides and
// copies what the status line reports into `s`.
void decideUnderLock(CycleStatus& s, const HostSamples& host, bool port_set,
                     const zqa_get_scan_metric_s* read, uint64_t now) {
    Filter::ScopedLock lock(g_syshealth_cs);
    if (read) takeScanRead(*read, now);
    s.min_dur = kDefaultMinActDuration;
    applyMetricConfigs(&s.min_dur);
    calculateHealthMetrics(host.rqlen, host.numCpus, s.delta_t);
    int breaches = decideFailOpen(s, now);
    if (breaches > 0)
        FC_CYCLE_TRACE("SysHealth transitioning to Fail-Open, metrics over threshold = %d",
                       breaches);
    // The port of this check, as GetScanMetricPort reports it.
    const zqa_syshealth_config_t& port = zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_PORT];
    if (port_set) s.port = int(Filter::truncateToInteger(port.value));
    copyMetrics(s.metrics);
}

// One check from its arguments to its decision, in the order of the work;
// the action. Only a check that decides writes the status line.
int checkHealth(const CycleArgs& args, CycleStatus& s, uint64_t now) {
    int activated = acceptCycleArgs(args);
    if (activated < 0) return kActionBadCall;
    s.activated = activated == 1;
    int count = readCycleConfig(args, activated);
    if (takeNoMemory()) return kCycleNoMemory;
    bool port_set = zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_PORT].is_set != 0;
    bool port_missing = dropPortDependentRows(port_set);
    if (port_missing || count <= 0) return kActionDisabled;
    HostSamples host = {0.0, 0};
    int failed = kActionSamplerFailed;
    if (!sampleHost(host, &failed)) return takeNoMemory() ? kCycleNoMemory : failed;
    zqa_get_scan_metric_s metrics;
    bool counters_read = port_set && runScanStep(&metrics);
    decideUnderLock(s, host, port_set, counters_read ? &metrics : nullptr, now);
    logStatusLine(s);
    return s.action;
}

// Ends every check: t_prev is its time, and the monitor is enabled unless the
// action is 2.
void setCycleStatus(int action, uint64_t now) {
    t_prev = now;
    bool enabled = action != kActionDisabled;
    FC_CYCLE_TRACE("Setting status: %s", enabled ? "enabled" : "disabled");
    Filter::ScopedLock lock(g_syshealth_cs);
    syshealth_enabled = enabled ? 1 : 0;
}

// One check cycle, one at a time: from taking the time to the enabled flag,
// under s_cycle_cs, which is free again when it returns the action. A cycle
// that memory ran out for (a reader's or sampler's note, or an exception
// from inside it) answers 6 and leaves the monitor's state as it was: the
// enabled flag, the metrics, the fail-open time and the scan state; only
// t_prev takes its time, as every call's does.
int runCheckCycle(const CycleArgs& args) {
    Filter::ScopedLock cycle(s_cycle_cs);
    takeNoMemory();  // a note left by a query belongs to no cycle
    CycleStatus s = {};
    uint64_t now = takeCycleTime(s);
    int action = kCycleNoMemory;
    try {
        action = checkHealth(args, s, now);
    } catch (...) {}
    if (action == kCycleNoMemory) {
        t_prev = now;
        return kActionBadCall;
    }
    setCycleStatus(action, now);
    return action;
}

// Pushes the result of a check, {action = code}.
void pushCycleResult(lua_State* L, int action) {
    lua_createtable(L, 0, 1);
    lua_pushnumber(L, lua_Number(action));
    lua_setfield(L, -2, "action");
}

// Sets t[name] = v on the table on top of the stack.
void setIntegerField(lua_State* L, const char* name, lua_Integer v) {
    lua_pushinteger(L, v);
    lua_setfield(L, -2, name);
}

}  // namespace

// ---- the check cycle and the Lua health queries

// Lua: CheckSystemHealthMetrics(dom, state, policy) -> {action = code}. One
// check cycle; every failure is an action code, never a Lua error of its own
// (a cycle that could not be made, for want of memory or an exception from
// the agent, is 6). The arguments are read before any C++ object exists, the
// cycle runs with its locks and releases them, and only then is the result
// built (where only Lua's own memory error can be raised).
int CheckSystemHealthMetrics(lua_State* L) {
    const CycleArgs args = readCycleArgs(L);
    int action = kActionBadCall;
    try {
        action = runCheckCycle(args);
    } catch (...) {}
    pushCycleResult(L, action);
    return 1;
}

// What CheckSystemHealthMetrics returns when its cycle could not be made
// (an exception escaped it): {action = 6}.
int pushUnmadeCheckResult(lua_State* L) {
    pushCycleResult(L, kActionBadCall);
    return 1;
}

// Lua: GetSysHealthEnabled() -> boolean, whether the last cycle left the
// monitor enabled.
int GetSysHealthEnabled(lua_State* L) {
    FC_TRACE(kTraceEng, kSysHealthSource, "GetSysHealthEnabled() called");
    int32_t enabled;
    {
        Filter::ScopedLock lock(g_syshealth_cs);
        enabled = syshealth_enabled;
    }
    FC_TRACE(kTraceEng, kSysHealthSource, "GetSysHealthEnabled() returning %d", enabled);
    lua_pushboolean(L, enabled == 1);
    return 1;
}

// Lua: GetSysHealthMetrics() -> true, {7 entries}: the six metrics of the last
// deciding cycle as {name=, value=, threshold=} and {cpu_count=}. The rows and
// the CPU count are taken together under the lock; the Lua tables are built
// after it is released.
int GetSysHealthMetrics(lua_State* L) {
    FC_TRACE(kTraceMetr, kSysHealthSource, "GetSysHealthMetrics() called");
    MetricView view[HEALTH_METRIC_ROWS];
    unsigned long long cpu_count;
    {
        Filter::ScopedLock lock(g_syshealth_cs);
        copyMetrics(view);
        takeNoMemory();
        cpu_count = queryCpuCount();
    }
    // nproc not started for want of memory: Lua's memory error, not a count
    // of 0 (which says that nproc failed).
    if (takeNoMemory()) return Filter::raiseNoMemory(L);
    FC_TRACE(kTraceMetr, kSysHealthSource, "GetSysHealthMetrics() returning");
    lua_pushboolean(L, 1);
    lua_createtable(L, HEALTH_METRIC_ROWS + 1, 0);
    for (int row = 0; row < HEALTH_METRIC_ROWS; ++row) {
        lua_createtable(L, 0, 3);
        setIntegerField(L, "value", Filter::truncateToInteger(view[row].value));
        setIntegerField(L, "threshold", Filter::truncateToInteger(view[row].threshold));
        lua_pushstring(L, view[row].short_name);
        lua_setfield(L, -2, "name");
        lua_rawseti(L, -2, row + 1);
    }
    lua_createtable(L, 0, 1);
    const unsigned long long kMaxInteger = std::numeric_limits<lua_Integer>::max();
    setIntegerField(L, "cpu_count", lua_Integer(cpu_count > kMaxInteger ? kMaxInteger : cpu_count));
    lua_rawseti(L, -2, HEALTH_METRIC_ROWS + 1);
    return 2;
}

// Lua: GetScanMetricPort() -> boolean, port: the configured monitoring port
// while the monitor is enabled, else false and 0.
int GetScanMetricPort(lua_State* L) {
    FC_TRACE(kTraceMetr, kSysHealthSource, "GetScanMetricPort() called");
    bool configured;
    lua_Integer port = 0;
    {
        Filter::ScopedLock lock(g_syshealth_cs);
        const zqa_syshealth_config_t& row = zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_PORT];
        configured = syshealth_enabled == 1 && row.is_set;
        if (configured) port = Filter::truncateToInteger(row.value);
    }
    FC_TRACE(kTraceEng, kSysHealthSource, "GetScanMetricPort() returning");
    lua_pushboolean(L, configured);
    lua_pushinteger(L, port);
    return 2;
}
