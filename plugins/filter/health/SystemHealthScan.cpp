// The health monitor's scan metric monitoring of one port through the
// driver: the monitoring configuration, the counter reads of a check's scan
// step and the rates made from them. Their state is defined with the rest of
// the monitor's state, in SystemHealth.cpp.
#include "FilterExports.h"
#include "SystemHealthInternal.h"
#include "core/LuaInteger.h"
#include "core/MallocBlock.h"
#include "core/OutsideText.h"
#include "core/ScopedLock.h"
#include "core/Trace.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <wx/log.h>

namespace {

// Size of the buffer given to zqi_get_error for a scan log line (event 1001
// reads the driver's text into 80 bytes, DriverAccess.cpp): the system's own.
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
    Filter::ScopedLock lock(g_syshealth_cs);
    const zqa_syshealth_config_t& port = zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_PORT];
    const zqa_syshealth_config_t& direction = zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_OUTBOUND];
    ScanTarget target;
    target.port = static_cast<unsigned short>(Filter::truncateToInteger(port.value) & 0xFFFF);
    target.outbound =
        (direction.is_set == 1 && Filter::truncateToInteger(direction.value) == 1) ? 1 : 0;
    target.send_config = first_run != 0 || target.port != initial_monitored_port ||
                         target.outbound != monitored_outbound;
    return target;
}

// Records the monitoring configuration just sent (accepted or not). One that
// replaces a configuration whose counters were read starts the rates afresh:
// the next read is taken as a first read, and no rate is made from counters
// of another port or direction.
void recordSentConfig(const ScanTarget& target) {
    Filter::ScopedLock lock(g_syshealth_cs);
    if (first_run == 0) {
        first_run = 1;
        memset(scan_rates, 0, sizeof scan_rates);
        prev_scan_time = 0;
    }
    initial_monitored_port = target.port;
    monitored_outbound = target.outbound;
}

// Fills `text` with the driver's description of its last error, terminated
// (a log line takes it as a C string).
void getDriverErrorText(zqi_handle_ops_s* handle, char (&text)[kScanErrorTextSize]) {
    driverErrorText(handle, text, sizeof text);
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
    if (!(delta_t > 0.0)) return;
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
        noteNoMemory();
        FC_LOG_ERROR("zqi_set_scan_monitoring not called: no memory for the configuration");
        return;
    }
    const Filter::MallocBlock<zqa_scan_monitor_config_s> owner(config);
    config->version = 1;
    uint32_t* ports = outbound ? config->outbound : config->inbound;
    ports[port / 32] |= UINT32_C(1) << (port % 32);

    const int rc = zqi_set_scan_monitoring(handle, config);
    if (rc != 0) {
        char text[kScanErrorTextSize];
        getDriverErrorText(handle, text);
        FC_LOG_ERROR("zqi_set_scan_monitoring failed rc= %d buf{%s}", rc, readableText(text));
    }
}

// Requests one entry of 10 counters of `port` into *metrics; 0 when the
// driver filled it in, else the driver's result code (logged).
int get_scan_metrics(zqi_handle_ops_s* handle, unsigned short port, int outbound,
                     zqa_get_scan_metric_s* metrics) {
    FC_TRACE(kTraceScan, kSysHealthSource, "Collecting scan metrics");
    memset(metrics, 0, sizeof *metrics);
    metrics->version = 1;
    metrics->direction = outbound ? ZQA_SCAN_OUTBOUND : ZQA_SCAN_INBOUND;
    metrics->port = port;
    metrics->counter_ct = ZQA_SCAN_COUNTERS;
    metrics->entry_ct = 1;

    const int rc = zqi_get_scan_metrics(handle, metrics, sizeof *metrics);
    if (rc != 0) {
        char text[kScanErrorTextSize];
        getDriverErrorText(handle, text);
        FC_LOG_ERROR("zqi_get_scan_metrics failed rc= %d, buf{%s}", rc, readableText(text));
    }
    return rc;
}

namespace {

// A driver handle of the scan step, closed on every path out of it.
class ScanHandle {
public:
    ScanHandle() : handle_(zqi_open()) {}
    ~ScanHandle() {
        try {
            if (handle_) zqi_close(handle_);
        } catch (...) {
            // a C library throws nothing; a stand-in's failure ends no check
        }
    }
    ScanHandle(const ScanHandle&) = delete;
    ScanHandle& operator=(const ScanHandle&) = delete;
    zqi_handle_ops_s* get() const { return handle_; }

private:
    zqi_handle_ops_s* handle_;
};

}  // namespace

// Reads the counters of the configured port and direction with a driver
// handle of its own, configuring the driver first while first_run is set or
// when they changed (a configuration that could not be made for want of
// memory is not recorded as sent, so the next step sends it); true when
// read. Returns with g_syshealth_cs free.
bool runScanStep(zqa_get_scan_metric_s* metrics) {
    const ScanTarget target = readScanTarget();
    const ScanHandle handle;
    if (handle.get() == nullptr) {
        DisableScanMetric();
        return false;
    }

    if (target.send_config) {
        set_scan_metrics_config(handle.get(), target.port, target.outbound);
        if (!takeNoMemory()) recordSentConfig(target);
    }

    const int rc = get_scan_metrics(handle.get(), target.port, target.outbound, metrics);
    if (rc != 0) {
        // The second of the two lines a failed read logs (get_scan_metrics
        // wrote the first): both are the system's own.
        char text[kScanErrorTextSize];
        getDriverErrorText(handle.get(), text);
        FC_LOG_ERROR("get_scan_metrics() failed rc=%d, exiting, buf{%s}", rc, readableText(text));
        DisableScanMetric();
        return false;
    }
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
    if (have_counters) keepCounters(metrics.counter, used);
    return have_counters;
}

// Takes a read made at `now` (microseconds since the epoch): its rates are
// measured over the time since the counters they are compared with were read,
// so reads skipped in between (a cycle without a port, a failed read, an
// early finish) do not inflate them. Caller holds g_syshealth_cs.
void takeScanRead(const zqa_get_scan_metric_s& metrics, uint64_t now) {
    if (updateScanRates(metrics, secondsSince(prev_scan_time, now))) prev_scan_time = now;
}
