// System health monitor: the host samplers ("uptime", "nproc",
// "/proc/meminfo", "vmstat"), the scan metric monitoring of one port through
// the driver, and the calculation of the health metrics with their
// threshold comparison.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <wx/log.h>

#include "FilterExports.h"
#include "SystemHealthInternal.h"
#include "Trace.h"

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

// Rows of zqa_syshealth_vmstat_metrics that the memory sampler fills.
enum { kVmstatPhysMemRow = 0, kVmstatFreeMemRow = 3 };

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
// when the command or its output fails.
int queryRunQueueLength(double* rqlen) {
    FILE* out = popen(kUptimeCommand, "r");
    if (out == nullptr) {
        FC_TRACE(kTraceEng, kSysHealthSource, "could not run command, failing");
        return 1;
    }
    char line[kSamplerLineSize];
    const bool read = readSamplerLine(out, line);
    pclose(out);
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
    FC_TRACE(kTraceEng, kSysHealthSource, "failed to convert runqueue length string %s", field);
    return 1;
}

// The number "nproc" prints, or 0 when it cannot be run or read.
unsigned long long queryCpuCount() {
    FILE* out = popen(kNprocCommand, "r");
    if (out == nullptr) {
        FC_TRACE(kTraceEng, kSysHealthSource, kRunFailed);
        return 0;
    }
    unsigned long long count = 0;
    const bool read = readCpuCount(out, &count);
    pclose(out);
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
// when none was; column assignments stay for later calls.
int getVmstatMetrics(zqa_health_vmstat_metrics_t* table) {
    FILE* out = popen(kVmstatCommand, "r");
    if (out == nullptr) {
        FC_TRACE(kTraceEng, kSysHealthSource, kRunFailed);
        return 0;
    }
    int count = 0;
    char line[kSamplerLineSize];
    while (readSamplerLine(out, line))
        count += parseVmstatLine(line, table);
    pclose(out);
    if (count == 0) {
        FC_TRACE(kTraceEng, kSysHealthSource, kNoOutput);
        return 0;
    }
    return count;
}

// ---- scan metric monitoring

int32_t first_run = 1;
int32_t initial_monitored_port = 0;
uint64_t prev_scan_metrics[ZQA_SCAN_COUNTERS] = {};
double scan_rates[ZQA_SCAN_COUNTERS] = {};

namespace {

// Size of the buffer given to zqi_get_error.
enum { kScanErrorTextSize = 128 };

// What one scan step needs of the shared state, copied under the lock.
struct ScanTarget {
    bool send_config;
    unsigned short port;  // the configured port (used when send_config)
    int outbound;
    unsigned short monitored_port;
};

// The integer part of v, or 0 when v is NaN or outside the range of int.
int truncateToInt(double v) {
    return (v > -2147483649.0 && v < 2147483648.0) ? static_cast<int>(v) : 0;
}

// Copies the configured port and direction and the scan state.
ScanTarget readScanTarget() {
    wxCriticalSectionLocker lock(g_syshealth_cs);
    const zqa_syshealth_config_t& port = zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_PORT];
    const zqa_syshealth_config_t& direction = zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_OUTBOUND];
    ScanTarget target;
    target.send_config = first_run != 0;
    target.port = static_cast<unsigned short>(truncateToInt(port.value) & 0xFFFF);
    target.outbound = (direction.is_set == 1 && truncateToInt(direction.value) == 1) ? 1 : 0;
    target.monitored_port = static_cast<unsigned short>(initial_monitored_port);
    return target;
}

// Records the port of the monitoring configuration just sent.
void setMonitoredPort(unsigned short port) {
    wxCriticalSectionLocker lock(g_syshealth_cs);
    initial_monitored_port = port;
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
        wxLogError("zqi_set_scan_monitoring failed rc= %d buf{%s}", rc, text);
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
        wxLogError("zqi_get_scan_metrics failed rc= %d, buf{%s}", rc, text);
    }
    return rc;
}

// Reads the counters of the monitored port with a driver handle of its own,
// configuring the port first while first_run is set; true when read. Returns
// with g_syshealth_cs locked.
bool runScanStep(zqa_get_scan_metric_s* metrics) {
    const ScanTarget target = readScanTarget();
    zqi_handle_ops_s* handle = zqi_open();
    if (handle == nullptr) {
        DisableScanMetric();
        g_syshealth_cs.Enter();
        return false;
    }

    unsigned short port = target.monitored_port;
    if (target.send_config) {
        set_scan_metrics_config(handle, target.port, target.outbound);
        port = target.port;
        setMonitoredPort(port);
    }

    const int rc = get_scan_metrics(handle, port, target.outbound, metrics);
    if (rc != 0) {
        char text[kScanErrorTextSize];
        getDriverErrorText(handle, text);
        wxLogError("get_scan_metrics() failed rc=%d, exiting, buf{%s}", rc, text);
        DisableScanMetric();
        zqi_close(handle);
        g_syshealth_cs.Enter();
        return false;
    }
    zqi_close(handle);
    g_syshealth_cs.Enter();
    return true;
}

// Turns one read into rates (none on the first) and keeps its counters, within
// one entry of 10 counters; caller holds g_syshealth_cs.
void updateScanRates(const zqa_get_scan_metric_s& metrics, double delta_t) {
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
