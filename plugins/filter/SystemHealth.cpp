// The system health monitor: its configuration table and readers, the cloud
// configuration output, the host samplers ("uptime", "nproc", "/proc/meminfo",
// "vmstat"), the scan metric monitoring of one port through the driver, the
// health metrics with their thresholds, the check cycle with its fail-open
// state machine and the Lua health queries.
//
// Threads: a check cycle and the Lua queries may run on different threads
// (each Lua state on its own). g_syshealth_cs guards syshealth_enabled, t_act,
// health_metrics, the scan rates and every write of the configuration rows'
// values: the readers fill a reading of their own without the lock and install
// it whole under the lock, so a query never sees a half-refilled table. The
// lock is never held while a reader, a sampler or the driver runs, and never
// across a Lua call that can raise. Check cycles on different threads run one
// after the other (s_cycle_cs), each whole.
#include "FilterExports.h"
#include "SystemHealthInternal.h"
#include "TextConv.h"
#include "Trace.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <wx/log.h>

#include "SLB3.h"

extern char** environ;

// Test seam: a test program may define this to shorten the sampler commands'
// time limit (milliseconds; 0 or less: the module's own). The agent does not
// define it, and the limit is then kCommandTimeLimitSeconds.
extern "C" __attribute__((weak, visibility("default"))) int fc_test_command_time_limit_ms();

const wchar_t* const kTraceEng = L"SysHealth.eng";
const wchar_t* const kTraceConf = L"SysHealth.conf";
const wchar_t* const kTraceScan = L"SysHealth.scan";
const wchar_t* const kTraceMetr = L"SysHealth.metr";
const char kSysHealthSource[] = "plugins/filter/SystemHealth";

static const wxString s_EmptyString;

wxCriticalSection g_syshealth_cs;

zqa_syshealth_config_t zqa_syshealth_config[SYSHEALTH_CONFIG_ROWS] = {
    {"SYSTEM_CONNECTION_REFUSAL_PORT=", "SYS_CONF_CONN_REFUSAL_PORT", 65535, 0.0, 0, cJSON_Number},
    {"SYSTEM_CONNECTION_REFUSAL_OUTBOUND=", "SYS_CONF_CONN_REFUSAL_OUTBOUND", 1, 0.0, 0, cJSON_Number},
    {"SYSTEM_RECOVERY_FACTOR=", "SYS_CONF_RECOVER_FACTOR", 100, 0.0, 0, cJSON_Number},
    {"SYSTEM_MIN_ACT_DURATION=", "SYS_CONF_MIN_ACT_DURATION", 60, 0.0, 0, cJSON_Number},
    {"SYSTEM_CONNECTION_REFUSAL_PCT_THRESHOLD=", "SYS_THR_CONN_REFUSAL_PCT", 100, 0.0, 0, cJSON_Object},
    {"SYSTEM_RUNQ_PCT_THRESHOLD=", "SYS_THR_RUNQ", 200, 0.0, 0, cJSON_Object},
    {"SYSTEM_CONNECTION_ESTABLISHED_PER_CPU=", "SYS_THR_CONN_EST_PER_CPU", 10000000, 0.0, 0, cJSON_Object},
    {"SYSTEM_TOTAL_SCAN_MBYTES_PER_CPU=", "SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU", 100000, 0.0, 0, cJSON_Object},
    {"SYSTEM_MIN_FREE_MEM_PCT=", "SYS_THR_FREE_MEM", 25, 0.0, 0, cJSON_Object},
    {"SYSTEM_MAX_ITERATION_INTERVAL=", "SYS_THR_MAX_ITERATION_INVL", 60, 0.0, 0, cJSON_Object},
    {"SYSTEM_UNLOAD_DRIVER=", "SYS_CONF_UNLOAD_DRIVER", 1, 0.0, 0, cJSON_Number},
};

health_metric_t health_metrics[HEALTH_METRIC_ROWS] = {
    {"runnable_processes_per_cpu_pct", "rqpct", 0, 0.0, 50, 0},
    {"connections_refused_per_new_conn_pct", "refusalpct", 0, 0.0, 10, 0},
    {"connections_established_per_cpu", "estab", 0, 0.0, 50, 0},
    {"total_scan_mbytes_per_cpu", "scanmb", 0, 0.0, 100, 0},
    {"free_memory_pct", "frepct", 1, 0.0, 100, 0},
    {"iteration interval", "delta_t", 0, 0.0, 100, 0},
};

// 1 after a cycle that kept the monitor enabled, 0 after one that disabled it.
static int32_t syshealth_enabled = 0;
// Microseconds since the epoch: the previous call of the cycle (0: none yet)
// and the last transition to fail-open.
static uint64_t t_prev = 0;
static uint64_t t_act = 0;
// Serialises check cycles run by Lua states on different threads, so that
// each refills, checks, samples and decides on its own configuration and
// t_prev is read and written by one cycle at a time. The queries never take
// it; a cycle takes g_syshealth_cs only while holding it, never the reverse.
static wxCriticalSection s_cycle_cs;

namespace {

const char kConfigFilePath[] = "/etc/zq_filter.conf";
const char kCloudConfigPath[] = "/var/opt/zq_agent/diag/zq_filter_json.log";
const char kUnloadDriverSetting[] = "zqp.filter.FailOpenUnloadDriver";
const char kReaderReturning[] = "readSystemHealthConfig returning %d";
const char kIncorrectType[] = "incorrect type %d for state string";
const char kActivated[] = "Activated";
const char kDeactivated[] = "Deactivated";
// Member of a threshold object that holds its number.
const char kThresholdValue[] = "value";
// States as the status line names them.
const char kStateActive[] = "Act";
const char kStateInactive[] = "Deact";

// Line buffer of the configuration file: at most 1023 characters a piece.
enum { kConfigLineBytes = 1024 };
// The iteration-interval threshold when the configuration sets none.
const double kDefaultIterationInterval = 45.0;
// The minimum active duration in minutes when the configuration sets none.
const unsigned long long kDefaultMinActDuration = 30;
const uint64_t kMicrosPerSecond = 1000000;

// Action codes of the check cycle.
enum {
    kActionDeactivate = 0,
    kActionActivate = 1,
    kActionDisabled = 2,
    kActionSamplerFailed = 5,
    kActionBadCall = 6,
    kActionMemoryFailed = 7
};

// Configuration rows whose value is a threshold of health_metrics.
struct ThresholdSource {
    int config_row;
    int metric_row;
};
const ThresholdSource kThresholdSources[] = {
    {SYS_THR_CONN_REFUSAL_PCT, 1},
    {SYS_THR_RUNQ, 0},
    {SYS_THR_CONN_EST_PER_CPU, 2},
    {SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU, 3},
    {SYS_THR_FREE_MEM, 4},
};
const int kIterationIntervalMetric = 5;

// Port-dependent thresholds and the error each logs when no port is set.
struct PortDependentRow {
    int config_row;
    const char* message;
};
const PortDependentRow kPortDependentRows[] = {
    {SYS_THR_CONN_REFUSAL_PCT, "SysHealth - Conn Refusal enabled but monitoring port not configured"},
    {SYS_THR_CONN_EST_PER_CPU, "SysHealth - Conn Established enabled but monitoring port not configured"},
    {SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU, "SysHealth - Scan Mbytes enabled but monitoring port not configured"},
};

// The variable fields of the configuration table as one reader found them.
struct ConfigReading {
    double value[SYSHEALTH_CONFIG_ROWS];
    int32_t is_set[SYSHEALTH_CONFIG_ROWS];
};

// Makes `reading` the table's content, all rows at once as the queries see it.
void installReading(const ConfigReading& reading) {
    wxCriticalSectionLocker lock(g_syshealth_cs);
    for (int row = 0; row < SYSHEALTH_CONFIG_ROWS; ++row) {
        zqa_syshealth_config[row].value = reading.value[row];
        zqa_syshealth_config[row].is_set = reading.is_set[row];
    }
}

// Writes the agent setting: true only when the unload row holds exactly 1.
void setUnloadDriverSetting(ZqaCore::CDom* dom, const ConfigReading& reading) {
    dom->Set(kUnloadDriverSetting, reading.value[SYS_CONF_UNLOAD_DRIVER] == 1.0);
}

// Applies one piece of the configuration file; returns the values accepted.
int acceptConfigLine(const char* line, ConfigReading& reading) {
    int accepted = 0;
    for (int row = 0; row < SYSHEALTH_CONFIG_ROWS; ++row) {
        const zqa_syshealth_config_t& config = zqa_syshealth_config[row];
        size_t key_length = strlen(config.file_key);
        if (strncmp(line, config.file_key, key_length) != 0) continue;
        double v = strtof(line + key_length, nullptr);
        if (v > 0.0 && v <= config.max_value) {
            reading.value[row] = v;
            reading.is_set[row] = 1;
            ++accepted;
        } else {
            wxLogError("value %f for  %s is out of range, max= %f", v, config.file_key,
                       config.max_value);
        }
    }
    return accepted;
}

// Whether v is in the accepted range of a policy member of that row.
bool policyValueInRange(const zqa_syshealth_config_t& config, double v) {
    bool low_ok = config.json_type == cJSON_Number ? v >= 0.0 : v > 0.0;
    return low_ok && v <= config.max_value;
}

// Adds the row's member to the cloud document. Returns null when added (or
// when the row has no member shape), else the trace text of the failure: the
// document is then incomplete and must not be written.
const char* addCloudMember(cJSON* root, const zqa_syshealth_config_t& config) {
    const char* kNoMember = "Fail to add member to JSON";
    if (config.json_type == cJSON_Number)
        return cJSON_AddNumberToObject(root, config.json_key, config.value) ? nullptr : kNoMember;
    if (config.json_type != cJSON_Object) return nullptr;
    cJSON* object = cJSON_CreateObject();
    if (!object) return "Fail to cJSON_CreateObject for object";
    if (!cJSON_AddNumberToObject(object, kThresholdValue, config.value) ||
        !cJSON_AddItemToObject(root, config.json_key, object)) {
        cJSON_Delete(object);  // not handed over to the root
        return kNoMember;
    }
    return nullptr;
}

// Seconds from `since` to `now`; 0 when there is no `since` or the clock went
// back (a clock correction is not time that passed).
double secondsSince(uint64_t since, uint64_t now) {
    if (since == 0 || now < since) return 0.0;
    return double(now - since) / double(kMicrosPerSecond);
}

// 1 for "Activated", 0 for "Deactivated" (each by its prefix), -1 otherwise.
int parseState(const char* state, size_t length) {
    if (length >= sizeof kActivated - 1 && memcmp(state, kActivated, sizeof kActivated - 1) == 0)
        return 1;
    if (length >= sizeof kDeactivated - 1 &&
        memcmp(state, kDeactivated, sizeof kDeactivated - 1) == 0)
        return 0;
    return -1;
}

// Unsets the port-dependent thresholds when no port is configured, logging
// each; true when one of them was set.
bool dropPortDependentRows(bool port_set) {
    if (port_set) return false;
    bool port_missing = false;
    for (const PortDependentRow& dependent : kPortDependentRows) {
        zqa_syshealth_config_t& config = zqa_syshealth_config[dependent.config_row];
        if (!config.is_set) continue;
        wxLogError("%s", dependent.message);
        config.is_set = 0;
        port_missing = true;
    }
    return port_missing;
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

// Writes the status line of a deciding cycle at the verbose level.
void logStatusLine(const CycleStatus& s) {
    const MetricView* m = s.metrics;
    wxLogVerbose(
        "SysHealth: rc=%d tval=%10llu.%06llu delta_t=%4.3f startSt=%s endSt=%s min_dur=%llu "
        "act_dur=%llu port=%d %s=%.3f(%.3f) %s=%.3f(%.3f) %s=%.3f(%.3f) %s=%.3f(%.3f) "
        "%s=%.3f(%.3f) %s=%.3f(%.3f)",
        s.action, (unsigned long long)s.tv.tv_sec, (unsigned long long)s.tv.tv_usec, s.delta_t,
        s.activated ? kStateActive : kStateInactive, s.end_active ? kStateActive : kStateInactive,
        s.min_dur * 60,
        (unsigned long long)(s.act_dur / kMicrosPerSecond), s.port, m[0].short_name, m[0].value,
        m[0].threshold, m[1].short_name, m[1].value, m[1].threshold, m[2].short_name, m[2].value,
        m[2].threshold, m[3].short_name, m[3].value, m[3].threshold, m[4].short_name, m[4].value,
        m[4].threshold, m[5].short_name, m[5].value, m[5].threshold);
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

// v truncated toward zero as a Lua integer: NaN gives 0, values beyond the
// integer range give its nearest end.
lua_Integer truncateToInteger(double v) {
    const lua_Integer kMin = std::numeric_limits<lua_Integer>::min();
    const double kLimit = -double(kMin);  // a power of two, exactly representable
    if (v != v) return 0;
    if (v >= kLimit) return std::numeric_limits<lua_Integer>::max();
    if (v < -kLimit) return kMin;
    return lua_Integer(v);
}

// Sets t[name] = v on the table on top of the stack.
void setIntegerField(lua_State* L, const char* name, lua_Integer v) {
    lua_pushinteger(L, v);
    lua_setfield(L, -2, name);
}

}  // namespace

// Switches the three scan-derived thresholds off; their values stay.
void DisableScanMetric() {
    zqa_syshealth_config[SYS_THR_CONN_EST_PER_CPU].is_set = 0;
    zqa_syshealth_config[SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU].is_set = 0;
    zqa_syshealth_config[SYS_THR_CONN_REFUSAL_PCT].is_set = 0;
}

// Refills the configuration table from the configuration file; returns the
// number of values accepted (0 when the file cannot be opened).
int readSystemHealthConfig(ZqaCore::CDom* dom, int activated) {
    ConfigReading reading = {};
    int count = 0;
    FILE* file = fopen(kConfigFilePath, "r");
    if (file) {
        char line[kConfigLineBytes];
        while (fgets(line, sizeof line, file)) count += acceptConfigLine(line, reading);
        setUnloadDriverSetting(dom, reading);
        fclose(file);
    }
    installReading(reading);
    if (activated) DisableScanMetric();
    if (count) FC_TRACE(kTraceConf, kSysHealthSource, kReaderReturning, count);
    return count;
}

// Refills the configuration table from a policy JSON text; returns the number
// of values accepted, and 1 for a text that is not JSON.
int readSystemHealthPolicy(ZqaCore::CDom* dom, int activated, const char* json) {
    ConfigReading reading = {};
    const char* parse_end = nullptr;
    cJSON* root = cJSON_ParseWithOpts(json, &parse_end, 0);
    if (!root) {
        installReading(reading);
        if (parse_end) FC_TRACE(kTraceEng, kSysHealthSource, "json parsing error [%s]",
                           readableText(parse_end));
        return 1;
    }
    int count = 0;
    for (int row = 0; cJSON_IsObject(root) && row < SYSHEALTH_CONFIG_ROWS; ++row) {
        const zqa_syshealth_config_t& config = zqa_syshealth_config[row];
        const cJSON* member = cJSON_GetObjectItem(root, config.json_key);
        if (!member) continue;
        double v;
        if (config.json_type == cJSON_Number) {
            v = member->valuedouble;
        } else if (config.json_type == cJSON_Object) {
            const cJSON* number = cJSON_GetObjectItem(member, kThresholdValue);
            if (!number || number->type != cJSON_Number) continue;
            v = number->valuedouble;
        } else {
            FC_TRACE(kTraceEng, kSysHealthSource, "unsupport json type[%d]", member->type);
            continue;
        }
        if (!policyValueInRange(config, v)) {
            FC_TRACE(kTraceEng, kSysHealthSource, " value out of boundary [%s]", config.json_key);
            continue;
        }
        reading.value[row] = v;
        reading.is_set[row] = 1;
        ++count;
        FC_TRACE(kTraceConf, kSysHealthSource, "stored %s  %f", config.file_key, v);
    }
    setUnloadDriverSetting(dom, reading);
    cJSON_Delete(root);
    installReading(reading);
    if (activated) DisableScanMetric();
    if (count) FC_TRACE(kTraceConf, kSysHealthSource, kReaderReturning, count);
    return count;
}

// Installs this cycle's thresholds in health_metrics (values cleared) and
// hands back the configured minimum active duration; caller holds
// g_syshealth_cs.
void applyMetricConfigs(unsigned long long* out) {
    for (health_metric_t& metric : health_metrics) {
        metric.value = 0.0;
        metric.threshold = 0.0;
        metric.threshold_set = 0;
    }
    for (const ThresholdSource& source : kThresholdSources) {
        const zqa_syshealth_config_t& config = zqa_syshealth_config[source.config_row];
        if (!config.is_set) continue;
        health_metrics[source.metric_row].threshold = config.value;
        health_metrics[source.metric_row].threshold_set = 1;
    }
    const zqa_syshealth_config_t& interval = zqa_syshealth_config[SYS_THR_MAX_ITERATION_INVL];
    health_metrics[kIterationIntervalMetric].threshold =
        interval.is_set ? interval.value : kDefaultIterationInterval;
    health_metrics[kIterationIntervalMetric].threshold_set = 1;
    const zqa_syshealth_config_t& min_act = zqa_syshealth_config[SYS_CONF_MIN_ACT_DURATION];
    if (min_act.is_set) *out = (unsigned long long)min_act.value;
}

namespace {

// Writes all `size` bytes of `data` to `fd`; false at the first failed write.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Replaces what the open file `fd` holds by `text` and a line feed, then
// closes it; true when the whole text reached the file. The file is written
// over from its start and then cut to the new length instead of being
// truncated to zero first: on some file systems (ext4) a file truncated to
// zero and written again is written out to the disk at every close, which
// cost each check more than all its own work. A failed write cuts the file
// to nothing, as a truncating open would have left it, never to a mix of old
// and new text; a file that cannot be cut (a device, a pipe) is left as is.
bool replaceCloudFile(int fd, const char* text) {
    const size_t length = strlen(text);
    bool written = writeAll(fd, text, length) && writeAll(fd, "\n", 1);
    if (ftruncate(fd, written ? off_t(length + 1) : 0) != 0 && errno != EINVAL) written = false;
    return close(fd) == 0 && written;
}

}  // namespace

// Writes the configuration in force as JSON to the cloud configuration file;
// 1 when the whole document reached the file, 0 otherwise.
int outputCloudConfig() {
    cJSON* root = cJSON_CreateObject();
    if (!root) {
        FC_TRACE(kTraceEng, kSysHealthSource, "Fail to cJSON_CreateObject for root");
        return 0;
    }
    for (const zqa_syshealth_config_t& config : zqa_syshealth_config) {
        if (config.is_set != 1) continue;
        const char* failure = addCloudMember(root, config);
        if (!failure) continue;
        FC_TRACE(kTraceEng, kSysHealthSource, "%s", failure);
        cJSON_Delete(root);
        return 0;
    }
    char* text = cJSON_Print(root);
    cJSON_Delete(root);
    if (!text) {
        FC_TRACE(kTraceEng, kSysHealthSource, "Fail to print JSON");
        return 0;
    }
    // Created 0666 less the umask when missing, as fopen(path, "w") does;
    // not truncated here (replaceCloudFile cuts it).
    const int fd = open(kCloudConfigPath, O_WRONLY | O_CREAT, 0666);
    if (fd < 0) {
        FC_TRACE(kTraceEng, kSysHealthSource, "Failed to open file of json config for writing.");
        free(text);
        return 0;
    }
    const bool written = replaceCloudFile(fd, text);
    free(text);
    if (!written) {
        FC_TRACE(kTraceEng, kSysHealthSource, "Failed to write json config to file");
        return 0;
    }
    return 1;
}

// ---- host samplers

zqa_health_vmstat_metrics_t zqa_syshealth_vmstat_metrics[SYSHEALTH_VMSTAT_ROWS] = {
    {"vmstat_phys_mem", "null", 0, 0},
    {"vmstat_runQ", "r", 0, 0},
    {"vmstat_avm", "avm", 0, 0},
    {"vmstat_freemem", "fre", 0, 0},
    {"user_cpu", "us", 0, 0},
    {"sys_cpu", "sy", 15, 0},
    {"idle_cpu", "id", 0, 0},
    {"wait_cpu", "wa", 0, 0},
};

namespace {

const char kUptimeCommand[] = "uptime";
const char kNprocCommand[] = "nproc";
const char kVmstatCommand[] = "vmstat -t 10 1";
const char kMemInfoPath[] = "/proc/meminfo";

const char kAverageKey[] = "average:";
const char kMemTotalKey[] = "MemTotal:";
const char kMemFreeKey[] = "MemFree:";
const char kVmstatConfigKey[] = "configuration:";
const char kVmstatHeaderKey[] = "avm";

const char kRunFailed[] = "failed to run command";
const char kNoOutput[] = "could not retrieve command output, failing";
const char kCommandTimedOut[] = "command \"%s\" did not finish within %g s, ended";

// How long a sampler command may run, from its start until it has ended:
// well under the check's default interval of 45 s.
const int kCommandTimeLimitSeconds = 10;
// How long an ended command may take to be reaped.
const int kReapGraceMs = 1000;
const char kShell[] = "/bin/sh";

// Rows of zqa_syshealth_vmstat_metrics that the memory sampler fills.
enum { kVmstatPhysMemRow = 0, kVmstatFreeMemRow = 3 };

// ---- sampler commands: run as popen(command, "r") runs them (through
// /bin/sh -c, with the process's environment and search path, the output on
// a stream), but with a time limit, in a process group of their own so that
// the shell and whatever it started can be ended together.

// A sampler command while it runs.
struct CommandRun {
    pid_t pid;         // the shell, leader of its process group
    int fd;            // read end of its output; -1 once closed
    int64_t deadline;  // CLOCK_MONOTONIC, nanoseconds
    bool expired;      // the limit passed while its output was read
};

// The sampler commands' time limit in milliseconds.
int commandTimeLimitMs() {
    const int own = kCommandTimeLimitSeconds * 1000;
    if (fc_test_command_time_limit_ms == nullptr) return own;
    const int ms = fc_test_command_time_limit_ms();
    return ms > 0 ? ms : own;
}

// The limit in seconds, as the timeout trace names it.
double commandTimeLimitSeconds() { return commandTimeLimitMs() / 1000.0; }

// Nanoseconds of the monotonic clock (not the wall clock, which may be set).
int64_t monotonicNanos() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Whole milliseconds left until `deadline`, rounded up; 0 once it has passed.
int millisLeft(int64_t deadline) {
    const int64_t left = deadline - monotonicNanos();
    if (left <= 0) return 0;
    const int64_t ms = (left + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : int(ms);
}

// Stream read of a command's output: waits for data until the deadline; past
// it, marks the run expired and reports an error.
ssize_t readCommandOutput(void* cookie, char* buffer, size_t size) {
    CommandRun* run = static_cast<CommandRun*>(cookie);
    for (;;) {
        pollfd ready = {run->fd, POLLIN, 0};
        const int left = millisLeft(run->deadline);
        const int n = left > 0 ? poll(&ready, 1, left) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {
            run->expired = true;
            errno = ETIMEDOUT;
            return -1;
        }
        const ssize_t got = read(run->fd, buffer, size);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

// Stream close of a command's output: closes the read end.
int closeCommandOutput(void* cookie) {
    CommandRun* run = static_cast<CommandRun*>(cookie);
    if (run->fd >= 0) close(run->fd);
    run->fd = -1;
    return 0;
}

// A descriptor that becomes readable once child `pid` has ended (a pidfd,
// close on exec), or -1 where the kernel has none (before Linux 5.3) or it
// cannot be opened.
int openChildEnd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    return fd >= 0 ? int(fd) : -1;
#else
    (void)pid;
    return -1;
#endif
}

// Reaps the shell, waiting for it until `deadline` at most; true when it was
// reaped, or is no longer this process's to wait for. The wait wakes as the
// shell ends (poll on its pidfd); without a pidfd it looks again after short
// pauses that grow.
bool reapCommand(pid_t pid, int64_t deadline) {
    int ended = -2;  // not opened yet: a shell that has already ended needs none
    int64_t pause = 100000;
    bool reaped = false;
    for (;;) {
        const pid_t done = waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {  // ECHILD: reaped elsewhere
            reaped = true;
            break;
        }
        if (done < 0) continue;
        const int64_t left = deadline - monotonicNanos();
        if (left <= 0) break;
        if (ended == -2) ended = openChildEnd(pid);
        if (ended >= 0) {
            pollfd ready = {ended, POLLIN, 0};
            if (poll(&ready, 1, millisLeft(deadline)) < 0 && errno != EINTR) {
                close(ended);  // looks again after pauses instead
                ended = -1;
            }
            continue;
        }
        const int64_t nanos = pause < left ? pause : left;
        const timespec wait = {time_t(nanos / 1000000000), long(nanos % 1000000000)};
        nanosleep(&wait, nullptr);  // EINTR: looks again sooner
        if (pause < 16000000) pause *= 2;
    }
    if (ended >= 0) close(ended);
    return reaped;
}

// Ends the command's process group (the shell and what it started) and
// reaps the shell; the shell must not have been reaped yet.
void endCommand(CommandRun& run) {
    kill(-run.pid, SIGKILL);
    reapCommand(run.pid, monotonicNanos() + int64_t(kReapGraceMs) * 1000000);
}

// Starts `command` through the shell with its output on the returned
// stream; null when it cannot be started. The time limit runs from here.
FILE* startCommand(const char* command, CommandRun& run) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool ready = posix_spawn_file_actions_init(&actions) == 0;
    if (ready && posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        ready = false;
    }
    int rc = -1;
    if (ready) {
        // The write end becomes the shell's standard output (without close
        // on exec); every other descriptor of the pipe closes on exec.
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                        const_cast<char*>(command), nullptr};
        if (posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO) == 0 &&
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP) == 0 &&
            posix_spawnattr_setpgroup(&attributes, 0) == 0)
            rc = posix_spawn(&run.pid, kShell, &actions, &attributes, argv, environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    close(pipe_fds[1]);
    if (rc != 0) {
        close(pipe_fds[0]);
        return nullptr;
    }
    run.fd = pipe_fds[0];
    run.deadline = monotonicNanos() + int64_t(commandTimeLimitMs()) * 1000000;
    run.expired = false;
    const cookie_io_functions_t io = {readCommandOutput, nullptr, nullptr, closeCommandOutput};
    FILE* out = fopencookie(&run, "r", io);
    if (out == nullptr) {
        closeCommandOutput(&run);
        endCommand(run);
    }
    return out;
}

// Closes the output (a command still writing then meets a closed pipe, as
// with pclose) and reaps the shell; true when the command ended within the
// limit. Past the limit the command is ended and reaped, and false returned.
bool finishCommand(FILE* out, CommandRun& run) {
    fclose(out);
    if (!run.expired && reapCommand(run.pid, run.deadline)) return true;
    endCommand(run);
    return false;
}

// Calls fgets into `line` (kSamplerLineSize bytes) after zeroing it; true
// when a line, or a piece of a longer one, was read.
bool readSamplerLine(FILE* in, char (&line)[kSamplerLineSize]) {
    memset(line, 0, sizeof line);
    return fgets(line, sizeof line, in) != nullptr;
}

// The value of the leading decimal digits of [begin, end) after white space;
// 0 when there are none, UINT64_MAX when they do not fit.
uint64_t parseUnsigned(const char* begin, const char* end) {
    while (begin < end && (*begin == ' ' || (*begin >= '\t' && *begin <= '\r')))
        ++begin;
    uint64_t value = 0;
    for (; begin < end && *begin >= '0' && *begin <= '9'; ++begin) {
        const uint64_t digit = static_cast<uint64_t>(*begin - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// Steps through the non-empty pieces of a NUL-terminated text split at one
// delimiter, without changing the text; a piece is [begin, end).
struct PieceCursor {
    const char* next;
    char delimiter;
    const char* begin;
    const char* end;
};

// Moves to the next piece; false when there is none.
bool nextPiece(PieceCursor& cursor) {
    const char* p = cursor.next;
    while (*p == cursor.delimiter)
        ++p;
    if (*p == '\0')
        return false;
    cursor.begin = p;
    while (*p != '\0' && *p != cursor.delimiter)
        ++p;
    cursor.end = p;
    cursor.next = p;
    return true;
}

// True when [begin, end) holds exactly the bytes of `text`.
bool pieceEquals(const char* begin, const char* end, const char* text) {
    const size_t length = strlen(text);
    return static_cast<size_t>(end - begin) == length && memcmp(begin, text, length) == 0;
}

// Stores the number of the third "="-separated piece of a configuration line
// in row 0; the number of values stored (0 or 1).
int parseVmstatConfigLine(const char* line, zqa_health_vmstat_metrics_t* table) {
    PieceCursor cursor = {line, '=', nullptr, nullptr};
    for (int piece = 1; nextPiece(cursor); ++piece) {
        if (piece == 3) {
            table[kVmstatPhysMemRow].value = parseUnsigned(cursor.begin, cursor.end);
            return 1;
        }
    }
    return 0;
}

// Gives each piece of a header line to the first row without a column whose
// column name it equals; a row keeps a column once it has one.
void parseVmstatHeaderLine(const char* line, zqa_health_vmstat_metrics_t* table) {
    PieceCursor cursor = {line, ' ', nullptr, nullptr};
    for (int32_t piece = 1; nextPiece(cursor); ++piece) {
        for (int row = 0; row < SYSHEALTH_VMSTAT_ROWS; ++row) {
            if (table[row].column_index == 0 &&
                pieceEquals(cursor.begin, cursor.end, table[row].column)) {
                table[row].column_index = piece;
                break;
            }
        }
    }
}

// Stores each piece of a data line in the first row whose column it is; the
// number of values stored.
int parseVmstatDataLine(const char* line, zqa_health_vmstat_metrics_t* table) {
    int count = 0;
    PieceCursor cursor = {line, ' ', nullptr, nullptr};
    for (int32_t piece = 1; nextPiece(cursor); ++piece) {
        for (int row = 0; row < SYSHEALTH_VMSTAT_ROWS; ++row) {
            if (table[row].column_index == piece) {
                table[row].value = parseUnsigned(cursor.begin, cursor.end);
                ++count;
                break;
            }
        }
    }
    return count;
}

}  // namespace

// The first figure after "average:" of one "uptime" line, or why there is none.
RunQueueParse parseRunQueueLine(const char* line, double* rqlen,
                                char (&field)[kSamplerLineSize]) {
    field[0] = '\0';
    const char* average = strstr(line, kAverageKey);
    if (average == nullptr)
        return kRunQueueNoAverage;
    const char* begin = average + strlen(kAverageKey);
    const char* comma = strchr(begin, ',');
    if (comma == nullptr)
        return kRunQueueNoComma;

    // A field longer than a sampler line cannot be held whole: it is shown
    // cut and is not converted.
    const size_t length = static_cast<size_t>(comma - begin);
    const size_t kept = length < sizeof field ? length : sizeof field - 1;
    memcpy(field, begin, kept);
    field[kept] = '\0';
    if (length == 0 || kept != length)
        return kRunQueueBadNumber;

    char* end = nullptr;
    errno = 0;
    const double value = strtod(field, &end);
    if (end != field + length || errno == ERANGE)
        return kRunQueueBadNumber;
    *rqlen = value;
    return kRunQueueOk;
}

// True with the first unsigned number of the stream in *count.
bool readCpuCount(FILE* out, unsigned long long* count) {
    unsigned long long value = 0;
    if (fscanf(out, "%llu", &value) != 1)
        return false;
    *count = value;
    return true;
}

// Stores the MemTotal or MemFree figure of one meminfo line, or says why not.
MemInfoParse parseMemInfoLine(const char* line, zqa_health_vmstat_metrics_t* table) {
    unsigned long long value = 0;
    if (strstr(line, kMemTotalKey) != nullptr) {
        if (sscanf(line, "MemTotal: %llu kB", &value) != 1)
            return kMemTotalBad;
        table[kVmstatPhysMemRow].value = value;
        return kMemInfoStored;
    }
    if (strstr(line, kMemFreeKey) != nullptr) {
        if (sscanf(line, "MemFree: %llu kB", &value) != 1)
            return kMemFreeBad;
        table[kVmstatFreeMemRow].value = value;
        return kMemInfoStored;
    }
    return kMemInfoOther;
}

// Handles one vmstat line by its kind; the number of values stored.
int parseVmstatLine(const char* line, zqa_health_vmstat_metrics_t* table) {
    if (strstr(line, kVmstatConfigKey) != nullptr)
        return parseVmstatConfigLine(line, table);
    if (strstr(line, kVmstatHeaderKey) != nullptr) {
        parseVmstatHeaderLine(line, table);
        return 0;
    }
    if (strchr(line, ':') != nullptr)
        return parseVmstatDataLine(line, table);
    return 0;
}

// 0 with the first load figure of "uptime" in *rqlen; 1, *rqlen untouched,
// when the command or its output fails or it does not finish in time.
int queryRunQueueLength(double* rqlen) {
    CommandRun run;
    FILE* out = startCommand(kUptimeCommand, run);
    if (out == nullptr) {
        FC_TRACE(kTraceEng, kSysHealthSource, "could not run command, failing");
        return 1;
    }
    char line[kSamplerLineSize];
    bool read = readSamplerLine(out, line);
    if (!finishCommand(out, run)) {
        FC_TRACE(kTraceEng, kSysHealthSource, kCommandTimedOut, kUptimeCommand,
                 commandTimeLimitSeconds());
        read = false;
    }
    if (!read) {
        FC_TRACE(kTraceEng, kSysHealthSource, kNoOutput);
        return 1;
    }

    char field[kSamplerLineSize];
    switch (parseRunQueueLine(line, rqlen, field)) {
    case kRunQueueOk:
        return 0;
    case kRunQueueNoAverage:
        FC_TRACE(kTraceEng, kSysHealthSource, "no match on average:");
        return 1;
    case kRunQueueNoComma:
        FC_TRACE(kTraceEng, kSysHealthSource, "no match on comma");
        return 1;
    case kRunQueueBadNumber:
        break;
    }
    FC_TRACE(kTraceEng, kSysHealthSource, "failed to convert runqueue length string %s",
             readableText(field));
    return 1;
}

// The number "nproc" prints, or 0 when it cannot be run or read or does not
// finish in time.
unsigned long long queryCpuCount() {
    CommandRun run;
    FILE* out = startCommand(kNprocCommand, run);
    if (out == nullptr) {
        FC_TRACE(kTraceEng, kSysHealthSource, kRunFailed);
        return 0;
    }
    unsigned long long count = 0;
    bool read = readCpuCount(out, &count);
    if (!finishCommand(out, run)) {
        FC_TRACE(kTraceEng, kSysHealthSource, kCommandTimedOut, kNprocCommand,
                 commandTimeLimitSeconds());
        read = false;
    }
    if (!read) {
        FC_TRACE(kTraceEng, kSysHealthSource, "failed to parse cpu count");
        return 0;
    }
    return count;
}

// The number of values stored from "/proc/meminfo" into rows 0 and 3 (at
// least 2), or 0 when fewer were found; values stored stay either way.
int getMemoryMetrics(zqa_health_vmstat_metrics_t* table) {
    FILE* in = fopen(kMemInfoPath, "r");
    if (in == nullptr) {
        FC_TRACE(kTraceEng, kSysHealthSource, kRunFailed);
        return 0;
    }
    int count = 0;
    char line[kSamplerLineSize];
    while (readSamplerLine(in, line)) {
        if (count > 1)
            break;
        switch (parseMemInfoLine(line, table)) {
        case kMemInfoStored:
            ++count;
            break;
        case kMemTotalBad:
            FC_TRACE(kTraceEng, kSysHealthSource, "failed to parse MemTotal value");
            break;
        case kMemFreeBad:
            FC_TRACE(kTraceEng, kSysHealthSource, "failed to parse MemFree value");
            break;
        case kMemInfoOther:
            break;
        }
    }
    fclose(in);
    if (count > 1)
        return count;
    FC_TRACE(kTraceEng, kSysHealthSource, kNoOutput);
    return 0;
}

// The number of values stored from "vmstat -t 10 1" into the table, or 0
// when none was or it did not finish in time; column assignments and values
// stored stay for later calls.
int getVmstatMetrics(zqa_health_vmstat_metrics_t* table) {
    CommandRun run;
    FILE* out = startCommand(kVmstatCommand, run);
    if (out == nullptr) {
        FC_TRACE(kTraceEng, kSysHealthSource, kRunFailed);
        return 0;
    }
    int count = 0;
    char line[kSamplerLineSize];
    while (readSamplerLine(out, line))
        count += parseVmstatLine(line, table);
    if (!finishCommand(out, run)) {
        FC_TRACE(kTraceEng, kSysHealthSource, kCommandTimedOut, kVmstatCommand,
                 commandTimeLimitSeconds());
        count = 0;
    }
    if (count == 0) {
        FC_TRACE(kTraceEng, kSysHealthSource, kNoOutput);
        return 0;
    }
    return count;
}

// ---- scan metric monitoring

int32_t first_run = 1;
int32_t initial_monitored_port = 0;
int32_t monitored_outbound = 0;
uint64_t prev_scan_metrics[ZQA_SCAN_COUNTERS] = {};
uint64_t prev_scan_time = 0;
double scan_rates[ZQA_SCAN_COUNTERS] = {};

namespace {

// Size of the buffer given to zqi_get_error.
enum { kScanErrorTextSize = 128 };

// What one scan step needs of the shared state, copied under the lock.
struct ScanTarget {
    bool send_config;
    unsigned short port;  // the configured port and direction: what is read
    int outbound;
};

// Copies the configured port and direction, and whether the driver must be
// configured for them: before the first read, and whenever they differ from
// the configuration last sent.
ScanTarget readScanTarget() {
    wxCriticalSectionLocker lock(g_syshealth_cs);
    const zqa_syshealth_config_t& port = zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_PORT];
    const zqa_syshealth_config_t& direction = zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_OUTBOUND];
    ScanTarget target;
    target.port = static_cast<unsigned short>(truncateToInteger(port.value) & 0xFFFF);
    target.outbound = (direction.is_set == 1 && truncateToInteger(direction.value) == 1) ? 1 : 0;
    target.send_config = first_run != 0 || target.port != initial_monitored_port ||
                         target.outbound != monitored_outbound;
    return target;
}

// Records the monitoring configuration just sent (accepted or not). One that
// replaces a configuration whose counters were read starts the rates afresh:
// the next read is taken as a first read, and no rate is made from counters
// of another port or direction.
void recordSentConfig(const ScanTarget& target) {
    wxCriticalSectionLocker lock(g_syshealth_cs);
    if (first_run == 0) {
        first_run = 1;
        memset(scan_rates, 0, sizeof scan_rates);
        prev_scan_time = 0;
    }
    initial_monitored_port = target.port;
    monitored_outbound = target.outbound;
}

// Fills `text` with the driver's description of its last error, terminated.
void getDriverErrorText(zqi_handle_ops_s* handle, char (&text)[kScanErrorTextSize]) {
    memset(text, 0, sizeof text);
    zqi_get_error(handle, text, sizeof text);
    text[sizeof text - 1] = '\0';
}

// Keeps the first `count` counters of a read as the previous counters.
void keepCounters(const uint64_t* counters, int count) {
    memcpy(prev_scan_metrics, counters, sizeof counters[0] * static_cast<size_t>(count));
}

// Makes the per-second rates of the first `count` counters against the
// previous ones, 0 for a counter that went back; with no time passed
// (delta_t not above 0) no rate can be made and the rates stay.
void updateRates(const uint64_t* counters, int count, double delta_t) {
    if (!(delta_t > 0.0))
        return;
    for (int i = 0; i < count; ++i) {
        const uint64_t now = counters[i];
        const uint64_t before = prev_scan_metrics[i];
        scan_rates[i] = now >= before ? static_cast<double>(now - before) / delta_t : 0.0;
    }
}

}  // namespace

// Sends the monitoring configuration with the one bit of `port` in the
// inbound or the outbound set; a refusal is logged and not passed on.
void set_scan_metrics_config(zqi_handle_ops_s* handle, unsigned short port, int outbound) {
    FC_TRACE(kTraceScan, kSysHealthSource, "setting scan config %d, %d", static_cast<int>(port),
             outbound);
    zqa_scan_monitor_config_s* config =
        static_cast<zqa_scan_monitor_config_s*>(calloc(1, sizeof(zqa_scan_monitor_config_s)));
    if (config == nullptr) {
        wxLogError("zqi_set_scan_monitoring not called: no memory for the configuration");
        return;
    }
    config->version = 1;
    uint32_t* ports = outbound ? config->outbound : config->inbound;
    ports[port / 32] |= UINT32_C(1) << (port % 32);

    const int rc = zqi_set_scan_monitoring(handle, config);
    free(config);
    if (rc != 0) {
        char text[kScanErrorTextSize];
        getDriverErrorText(handle, text);
        wxLogError("zqi_set_scan_monitoring failed rc= %d buf{%s}", rc, readableText(text));
    }
}

// Requests one entry of 10 counters of `port` into *metrics; 0 when the
// driver filled it in, else the driver's result code (logged).
int get_scan_metrics(zqi_handle_ops_s* handle, unsigned short port, int outbound,
                     zqa_get_scan_metric_s* metrics) {
    FC_TRACE(kTraceScan, kSysHealthSource, "Collecting scan metrics");
    memset(metrics, 0, sizeof *metrics);
    metrics->version = 1;
    metrics->direction = outbound ? 2 : 1;
    metrics->port = port;
    metrics->counter_ct = ZQA_SCAN_COUNTERS;
    metrics->entry_ct = 1;

    const int rc = zqi_get_scan_metrics(handle, metrics, sizeof *metrics);
    if (rc != 0) {
        char text[kScanErrorTextSize];
        getDriverErrorText(handle, text);
        wxLogError("zqi_get_scan_metrics failed rc= %d, buf{%s}", rc, readableText(text));
    }
    return rc;
}

// Reads the counters of the configured port and direction with a driver
// handle of its own, configuring the driver first while first_run is set or
// when they changed; true when read. Returns with g_syshealth_cs locked.
bool runScanStep(zqa_get_scan_metric_s* metrics) {
    const ScanTarget target = readScanTarget();
    zqi_handle_ops_s* handle = zqi_open();
    if (handle == nullptr) {
        DisableScanMetric();
        g_syshealth_cs.Enter();
        return false;
    }

    if (target.send_config) {
        set_scan_metrics_config(handle, target.port, target.outbound);
        recordSentConfig(target);
    }

    const int rc = get_scan_metrics(handle, target.port, target.outbound, metrics);
    if (rc != 0) {
        char text[kScanErrorTextSize];
        getDriverErrorText(handle, text);
        wxLogError("get_scan_metrics() failed rc=%d, exiting, buf{%s}", rc, readableText(text));
        DisableScanMetric();
        zqi_close(handle);
        g_syshealth_cs.Enter();
        return false;
    }
    zqi_close(handle);
    g_syshealth_cs.Enter();
    return true;
}

// Turns one read into rates over delta_t, the seconds since the kept counters
// were read (none on the first read), and keeps its counters, within one entry
// of 10 counters; true when counters were kept. Caller holds g_syshealth_cs.
bool updateScanRates(const zqa_get_scan_metric_s& metrics, double delta_t) {
    const int entries = metrics.entry_ct;
    const int counters = metrics.counter_ct;
    // The record holds entry 0 only, and the arrays 10 counters.
    const int used = counters > ZQA_SCAN_COUNTERS ? ZQA_SCAN_COUNTERS : counters;
    if (entries > 1 || counters > ZQA_SCAN_COUNTERS)
        FC_TRACE(kTraceScan, kSysHealthSource,
                 "scan metrics reply has %d entries of %d counters, using 1 entry of %d", entries,
                 counters, used);

    const bool have_counters = entries > 0 && used > 0;
    if (first_run != 0) {
        first_run = 0;
    } else if (have_counters) {
        updateRates(metrics.counter, used, delta_t);
    }
    if (have_counters)
        keepCounters(metrics.counter, used);
    return have_counters;
}

// Takes a read made at `now` (microseconds since the epoch): its rates are
// measured over the time since the counters they are compared with were read,
// so reads skipped in between (a cycle without a port, a failed read, an
// early finish) do not inflate them. Caller holds g_syshealth_cs.
void takeScanRead(const zqa_get_scan_metric_s& metrics, uint64_t now) {
    if (updateScanRates(metrics, secondsSince(prev_scan_time, now)))
        prev_scan_time = now;
}

// ---- health metric calculation and thresholds

// Stores the value of every health metric whose threshold is set, from the
// samples, the scan rates and the memory rows; caller holds g_syshealth_cs.
void calculateHealthMetrics(double rqlen, unsigned long long numCpus, double delta_t) {
    const double cpus = static_cast<double>(numCpus);

    health_metric_t& rq = health_metrics[0];
    if (rq.threshold_set) {
        rq.value = rqlen;
        FC_TRACE(kTraceEng, kSysHealthSource, "rqlen=%f numCpus=%d rqlen_pct=%f", rqlen,
                 static_cast<int>(numCpus), rq.value);
    }

    health_metric_t& refusal = health_metrics[1];
    if (refusal.threshold_set) {
        refusal.value = scan_rates[0] <= 5.0 ? 0.0 : scan_rates[3] * 100.0 / scan_rates[0];
        FC_TRACE(kTraceEng, kSysHealthSource,
                 "conn_halfopen2close=%f conn_new=%f conn_ref_pct=%f", scan_rates[3],
                 scan_rates[0], refusal.value);
    }

    health_metric_t& established = health_metrics[2];
    if (established.threshold_set) {
        established.value = scan_rates[2] / cpus;
        FC_TRACE(kTraceEng, kSysHealthSource,
                 "conn_established=%f numCpus=%f conn_est_per_cpu=%f", scan_rates[2], cpus,
                 established.value);
    }

    health_metric_t& scanned = health_metrics[3];
    if (scanned.threshold_set) {
        scanned.value = (scan_rates[6] + scan_rates[7]) / (cpus * 1048576.0);
        FC_TRACE(kTraceEng, kSysHealthSource,
                 "scanbytes_fwd=%f scanbytes_bwd=%f numCpus=%f scan_mbytes_per_cpu=%f",
                 scan_rates[6], scan_rates[7], cpus, scanned.value);
    }

    health_metric_t& free_memory = health_metrics[4];
    if (free_memory.threshold_set) {
        const unsigned long long free_kb = zqa_syshealth_vmstat_metrics[kVmstatFreeMemRow].value;
        const unsigned long long total_kb = zqa_syshealth_vmstat_metrics[kVmstatPhysMemRow].value;
        free_memory.value =
            static_cast<double>(free_kb) * 100.0 / static_cast<double>(total_kb);
        FC_TRACE(kTraceEng, kSysHealthSource, "fremem pages=%llu phsymem MB=%llu fremem_pct=%f",
                 free_kb, total_kb, free_memory.value);
    }

    health_metric_t& interval = health_metrics[5];
    if (interval.threshold_set)
        interval.value = delta_t;
}

// The number of metrics with a threshold that are beyond it (below a floor,
// above a ceiling), each traced; caller holds g_syshealth_cs.
int check_health_metric_thresholds(double factor) {
    int count = 0;
    for (const health_metric_t& metric : health_metrics) {
        if (!metric.threshold_set)
            continue;
        if (metric.lower_bound) {
            const double bound = metric.threshold / factor;
            if (!(bound <= metric.value)) {
                ++count;
                FC_TRACE(kTraceEng, kSysHealthSource,
                         "%s value of %f less than threshold of %f (%f / %f) ", metric.name,
                         metric.value, bound, metric.threshold, factor);
            }
        } else {
            const double bound = metric.threshold * factor;
            if (bound < metric.value) {
                ++count;
                FC_TRACE(kTraceEng, kSysHealthSource,
                         "%s value of %f exceeds threshold of %f (%f x %f) ", metric.name,
                         metric.value, bound, factor, metric.threshold);
            }
        }
    }
    return count;
}

// ---- the check cycle and the Lua health queries

// Lua: CheckSystemHealthMetrics(dom, state, policy) -> {action = code}. One
// check cycle; every failure is an action code, never a Lua error. The
// traces are written here, so that they carry this function's name.
int CheckSystemHealthMetrics(lua_State* L) {
    // Every argument is read before any C++ object exists in this frame.
    std::pair<ZqaCore::CDom*, bool> dom = SLB3::internal::GetOrConvertPtr<ZqaCore::CDom>(L, 1);
    int state_type = lua_type(L, 2);
    size_t state_length = 0;
    const char* state = state_type == LUA_TSTRING ? lua_tolstring(L, 2, &state_length) : nullptr;
    int policy_type = lua_type(L, 3);
    size_t policy_length = 0;
    const char* policy =
        policy_type == LUA_TSTRING ? lua_tolstring(L, 3, &policy_length) : nullptr;

    // One cycle at a time, from taking the time to the enabled flag; released
    // before the result is built.
    s_cycle_cs.Enter();
    CycleStatus s = {};
    gettimeofday(&s.tv, nullptr);
    uint64_t now = uint64_t(s.tv.tv_sec) * kMicrosPerSecond + uint64_t(s.tv.tv_usec);
    s.delta_t = secondsSince(t_prev, now);

    int activated = -1;
    s.action = kActionBadCall;
    if (!dom.first || dom.second) {
        // not a configuration object: no message
    } else if (state_type != LUA_TSTRING) {
        FC_TRACE(kTraceEng, kSysHealthSource, kIncorrectType, state_type);
    } else if ((activated = parseState(state, state_length)) < 0) {
        wxLogError("incorrect state value %s for state string", readableText(state));
    } else if (policy_type != LUA_TSTRING) {
        FC_TRACE(kTraceEng, kSysHealthSource, kIncorrectType, policy_type);
    } else {
        s.activated = activated == 1;
        FC_TRACE(kTraceEng, kSysHealthSource, "cloud_config size[%d]:%s ",
                 int(policy_length > INT_MAX ? INT_MAX : policy_length), readableText(policy));
        int count = policy_length == 0 ? readSystemHealthConfig(dom.first, activated)
                                       : readSystemHealthPolicy(dom.first, activated, policy);
        if (!outputCloudConfig()) wxLogError("Failed to output cloud config");

        bool port_set = zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_PORT].is_set != 0;
        double rqlen = 0.0;
        unsigned long long numCpus = 0;
        bool port_missing = dropPortDependentRows(port_set);
        if (port_missing || count <= 0) {
            s.action = kActionDisabled;
        } else if (queryRunQueueLength(&rqlen) != 0) {
            FC_TRACE(kTraceEng, kSysHealthSource, "failed to collect rqLen, exiting");
            s.action = kActionSamplerFailed;
        } else if ((numCpus = queryCpuCount()) == 0) {
            FC_TRACE(kTraceEng, kSysHealthSource, "failed to collect numCpus, exiting");
            s.action = kActionSamplerFailed;
        } else if (getMemoryMetrics(zqa_syshealth_vmstat_metrics) == 0) {
            FC_TRACE(kTraceEng, kSysHealthSource, "failed to collect vmstat metrics, exiting");
            s.action = kActionMemoryFailed;
        } else {
            zqa_get_scan_metric_s metrics;
            bool counters_read = false;
            if (port_set)
                counters_read = runScanStep(&metrics);  // returns with the lock held
            else
                g_syshealth_cs.Enter();
            if (counters_read) takeScanRead(metrics, now);
            s.min_dur = kDefaultMinActDuration;
            applyMetricConfigs(&s.min_dur);
            calculateHealthMetrics(rqlen, numCpus, s.delta_t);
            int breaches = decideFailOpen(s, now);
            if (breaches > 0)
                FC_TRACE(kTraceEng, kSysHealthSource,
                         "SysHealth transitioning to Fail-Open, metrics over threshold = %d",
                         breaches);
            // The port of this check, as GetScanMetricPort reports it.
            const zqa_syshealth_config_t& port = zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_PORT];
            if (port_set) s.port = int(truncateToInteger(port.value));
            copyMetrics(s.metrics);
            g_syshealth_cs.Leave();
            logStatusLine(s);
        }
    }

    t_prev = now;
    bool enabled = s.action != kActionDisabled;
    FC_TRACE(kTraceEng, kSysHealthSource, "Setting status: %s", enabled ? "enabled" : "disabled");
    {
        wxCriticalSectionLocker lock(g_syshealth_cs);
        syshealth_enabled = enabled ? 1 : 0;
    }
    s_cycle_cs.Leave();
    lua_createtable(L, 0, 1);
    lua_pushnumber(L, lua_Number(s.action));
    lua_setfield(L, -2, "action");
    return 1;
}

// Lua: GetSysHealthEnabled() -> boolean, whether the last cycle left the
// monitor enabled.
int GetSysHealthEnabled(lua_State* L) {
    FC_TRACE(kTraceEng, kSysHealthSource, "GetSysHealthEnabled() called");
    int32_t enabled;
    {
        wxCriticalSectionLocker lock(g_syshealth_cs);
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
        wxCriticalSectionLocker lock(g_syshealth_cs);
        copyMetrics(view);
        cpu_count = queryCpuCount();
    }
    FC_TRACE(kTraceMetr, kSysHealthSource, "GetSysHealthMetrics() returning");
    lua_pushboolean(L, 1);
    lua_createtable(L, HEALTH_METRIC_ROWS + 1, 0);
    for (int row = 0; row < HEALTH_METRIC_ROWS; ++row) {
        lua_createtable(L, 0, 3);
        setIntegerField(L, "value", truncateToInteger(view[row].value));
        setIntegerField(L, "threshold", truncateToInteger(view[row].threshold));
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
        wxCriticalSectionLocker lock(g_syshealth_cs);
        const zqa_syshealth_config_t& row = zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_PORT];
        configured = syshealth_enabled == 1 && row.is_set;
        if (configured) port = truncateToInteger(row.value);
    }
    FC_TRACE(kTraceEng, kSysHealthSource, "GetScanMetricPort() returning");
    lua_pushboolean(L, configured);
    lua_pushinteger(L, port);
    return 2;
}
