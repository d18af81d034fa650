// The health monitor's internal state and routines: what its source files
// share, and what its unit tests reach. Nothing here is exported from fc.so.
#ifndef FC_PLUGINS_FILTER_SYSTEMHEALTHINTERNAL_H
#define FC_PLUGINS_FILTER_SYSTEMHEALTHINTERNAL_H

#include <cstdint>
#include <cstdio>

#include <wx/thread.h>

#include "FilterExports.h"

// Row numbers of zqa_syshealth_config.
enum SysHealthConfigRow {
    SYS_CONF_CONN_REFUSAL_PORT = 0,
    SYS_CONF_CONN_REFUSAL_OUTBOUND = 1,
    SYS_CONF_RECOVER_FACTOR = 2,
    SYS_CONF_MIN_ACT_DURATION = 3,
    SYS_THR_CONN_REFUSAL_PCT = 4,
    SYS_THR_RUNQ = 5,
    SYS_THR_CONN_EST_PER_CPU = 6,
    SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU = 7,
    SYS_THR_FREE_MEM = 8,
    SYS_THR_MAX_ITERATION_INVL = 9,
    SYS_CONF_UNLOAD_DRIVER = 10
};

// Action codes of the check cycle, and what each tells the caller.
enum HealthAction {
    kActionDeactivate = 0,
    kActionActivate = 1,
    kActionDisabled = 2,
    kActionSamplerFailed = 5,
    kActionBadCall = 6,
    kActionMemoryFailed = 7
};
struct HealthActionRow {
    HealthAction action;
    const char* meaning;
};
constexpr HealthActionRow kHealthActionRows[] = {
    {kActionDeactivate, "normal filtering"},
    {kActionActivate, "fail-open"},
    {kActionDisabled, "monitor disabled"},
    {kActionSamplerFailed, "host sampler failed"},
    {kActionBadCall, "bad call"},
    {kActionMemoryFailed, "memory sampler failed"},
};

// Port-dependent thresholds and the error each logs when no port is set.
struct PortDependentRow {
    SysHealthConfigRow config_row;
    const char* message;
};
constexpr PortDependentRow kPortDependentRows[] = {
    {SYS_THR_CONN_REFUSAL_PCT,
     "SysHealth - Conn Refusal enabled but monitoring port not configured"},
    {SYS_THR_CONN_EST_PER_CPU,
     "SysHealth - Conn Established enabled but monitoring port not configured"},
    {SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU,
     "SysHealth - Scan Mbytes enabled but monitoring port not configured"},
};

// Trace components of the health monitor.
extern const wchar_t* const kTraceEng;   // "SysHealth.eng"
extern const wchar_t* const kTraceConf;  // "SysHealth.conf"
extern const wchar_t* const kTraceScan;  // "SysHealth.scan"
extern const wchar_t* const kTraceMetr;  // "SysHealth.metr"
extern const char kSysHealthSource[];    // "plugins/filter/SystemHealth"

const uint64_t kMicrosPerSecond = 1000000;

// Seconds from `since` to `now` (microseconds since the epoch); 0 when there
// is no `since` or the clock went back.
double secondsSince(uint64_t since, uint64_t now);

// The samples of one check that the health metrics are calculated from.
struct MetricSamples {
    double rqlen;
    unsigned long long numCpus;
    double delta_t;
};

// A derived health metric: what it is, where its threshold comes from, how
// it is calculated, and this cycle's value and threshold.
struct health_metric_t {
    const char* name;
    const char* short_name;
    int32_t lower_bound;     // 1: a floor, the value must not fall below it; 0: a ceiling
    int config_row;          // its threshold's row of zqa_syshealth_config
    double unset_threshold;  // its threshold while that row is unset; 0: then not checked
    // Its value from the samples (and the scan and memory rows), with its
    // trace where it has one; caller holds g_syshealth_cs.
    double (*calculate)(const MetricSamples& samples);
    double value;
    double threshold;
    int32_t threshold_set;
};

// The rows of health_metrics, in table order; the last is their number.
enum HealthMetricRow {
    kRunQueueMetric,           // runnable_processes_per_cpu_pct
    kRefusalMetric,            // connections_refused_per_new_conn_pct
    kEstablishedMetric,        // connections_established_per_cpu
    kScanBytesMetric,          // total_scan_mbytes_per_cpu
    kFreeMemoryMetric,         // free_memory_pct
    kIterationIntervalMetric,  // iteration interval
    HEALTH_METRIC_ROWS
};
extern health_metric_t health_metrics[HEALTH_METRIC_ROWS];

// The number of health metrics in breach of their thresholds, each traced;
// caller holds g_syshealth_cs.
int check_health_metric_thresholds(double factor);

// Guards syshealth_enabled, t_act, health_metrics, scan_rates and
// prev_scan_metrics.
extern wxCriticalSection g_syshealth_cs;

// Scan monitoring state: the port and direction (1 outbound) of the
// configuration last sent, the counters of the last read that had any and its
// time (microseconds since the epoch, 0: none), and the rates.
extern int32_t first_run;
extern int32_t initial_monitored_port;
extern int32_t monitored_outbound;
extern uint64_t prev_scan_metrics[ZQA_SCAN_COUNTERS];
extern uint64_t prev_scan_time;
extern double scan_rates[ZQA_SCAN_COUNTERS];
// The counters of a scan read (and rows of scan_rates) that the metrics use.
enum ScanCounter {
    kScanConnNew = 0,
    kScanConnEstablished = 2,
    kScanConnHalfOpenToClose = 3,
    kScanBytesForward = 6,
    kScanBytesBackward = 7
};

void set_scan_metrics_config(zqi_handle_ops_s* handle, unsigned short port, int outbound);
int get_scan_metrics(zqi_handle_ops_s* handle, unsigned short port, int outbound,
                     zqa_get_scan_metric_s* metrics);

// The scan step of one check cycle, for a cycle with a monitored port: opens
// the driver, sends the monitoring configuration while first_run is set or
// when the configured port or direction differs from the one last sent
// (which starts the rates afresh), reads the counters of the configured port
// and direction into *metrics and closes the driver, all without the lock; on
// a driver failure the scan-derived thresholds are switched off. Returns with
// g_syshealth_cs free in every case; true when the counters were read, which
// the caller then takes under the lock (takeScanRead).
bool runScanStep(zqa_get_scan_metric_s* metrics);

// Turns a successful read into rates over delta_t, the seconds since the kept
// counters were read; true when it had counters to keep. Caller holds
// g_syshealth_cs.
bool updateScanRates(const zqa_get_scan_metric_s& metrics, double delta_t);

// Takes a successful read made at `now` (microseconds since the epoch): rates
// over the time since the kept counters were read, then its counters and time
// are kept. Caller holds g_syshealth_cs.
void takeScanRead(const zqa_get_scan_metric_s& metrics, uint64_t now);

// Rows of zqa_syshealth_vmstat_metrics that the memory sampler fills.
enum { kVmstatPhysMemRow = 0, kVmstatFreeMemRow = 3 };

// Parsers of the host samplers' output, one line (or stream) at a time; the
// samplers run the commands and write the traces.
enum { kSamplerLineSize = 256 };
enum RunQueueParse { kRunQueueOk, kRunQueueNoAverage, kRunQueueNoComma, kRunQueueBadNumber };
enum MemInfoParse { kMemInfoOther, kMemInfoStored, kMemTotalBad, kMemFreeBad };
// `field` gets the text between "average:" and the comma once both are found.
RunQueueParse parseRunQueueLine(const char* line, double* rqlen, char (&field)[kSamplerLineSize]);
bool readCpuCount(FILE* out, unsigned long long* count);
MemInfoParse parseMemInfoLine(const char* line, zqa_health_vmstat_metrics_t* table);
int parseVmstatLine(const char* line, zqa_health_vmstat_metrics_t* table);

// Memory that the health monitor's reading of its configuration or of the
// host needed could not be had (a file or command that could not be opened
// or started for want of memory): the reader or sampler notes it and returns
// its failure, and the check cycle, taking the note, answers 6 and keeps the
// monitor's state. Per thread.
void noteNoMemory();
bool takeNoMemory();

// Unsets the port-dependent thresholds when no port is configured, logging
// each; true when one of them was set.
bool dropPortDependentRows(bool port_set);

// The result of a check cycle that could not be made, {action = 6}: the
// fallback of CheckSystemHealthMetrics at the module's Lua entry.
int pushUnmadeCheckResult(lua_State* L);

#endif
