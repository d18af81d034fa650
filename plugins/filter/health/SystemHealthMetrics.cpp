// The health metrics: their table, one row each, with how each is
// calculated from a cycle's samples, the installation of a cycle's
// thresholds from the configuration table and the check of the thresholds.
// A metric is its row here, its threshold's row of zqa_syshealth_config and
// its entry in the manual: the check cycle, the status line and
// GetSysHealthMetrics report the rows in table order.
#include "FilterExports.h"
#include "SystemHealthInternal.h"
#include "core/Trace.h"

namespace {

// The iteration-interval threshold when the configuration sets none.
const double kDefaultIterationInterval = 45.0;

// Every trace of the calculation carries its routine's name.
const char kCalculateFunction[] = "calculateHealthMetrics";

// The run queue as sampled.
double runQueueMetric(const MetricSamples& s) {
    FC_TRACE_IN(kCalculateFunction, kTraceEng, kSysHealthSource, "rqlen=%f numCpus=%d rqlen_pct=%f",
                s.rqlen, static_cast<int>(s.numCpus), s.rqlen);
    return s.rqlen;
}

// Connections refused per hundred new ones; 0 while there are at most five
// new ones a second.
double refusalMetric(const MetricSamples&) {
    const double refused = scan_rates[kScanConnHalfOpenToClose];
    const double fresh = scan_rates[kScanConnNew];
    const double value = fresh <= 5.0 ? 0.0 : refused * 100.0 / fresh;
    FC_TRACE_IN(kCalculateFunction, kTraceEng, kSysHealthSource,
                "conn_halfopen2close=%f conn_new=%f conn_ref_pct=%f", refused, fresh, value);
    return value;
}

// Connections established per CPU.
double establishedMetric(const MetricSamples& s) {
    const double cpus = static_cast<double>(s.numCpus);
    const double value = scan_rates[kScanConnEstablished] / cpus;
    FC_TRACE_IN(kCalculateFunction, kTraceEng, kSysHealthSource,
                "conn_established=%f numCpus=%f conn_est_per_cpu=%f",
                scan_rates[kScanConnEstablished], cpus, value);
    return value;
}

// Megabytes scanned in both directions per CPU.
double scanBytesMetric(const MetricSamples& s) {
    const double cpus = static_cast<double>(s.numCpus);
    const double forward = scan_rates[kScanBytesForward];
    const double backward = scan_rates[kScanBytesBackward];
    const double value = (forward + backward) / (cpus * 1048576.0);
    FC_TRACE_IN(kCalculateFunction, kTraceEng, kSysHealthSource,
                "scanbytes_fwd=%f scanbytes_bwd=%f numCpus=%f scan_mbytes_per_cpu=%f", forward,
                backward, cpus, value);
    return value;
}

// Free memory per hundred of physical memory.
double freeMemoryMetric(const MetricSamples&) {
    const unsigned long long free_kb = zqa_syshealth_vmstat_metrics[kVmstatFreeMemRow].value;
    const unsigned long long total_kb = zqa_syshealth_vmstat_metrics[kVmstatPhysMemRow].value;
    const double value = static_cast<double>(free_kb) * 100.0 / static_cast<double>(total_kb);
    FC_TRACE_IN(kCalculateFunction, kTraceEng, kSysHealthSource,
                "fremem pages=%llu phsymem MB=%llu fremem_pct=%f", free_kb, total_kb, value);
    return value;
}

// The seconds since the previous check.
double iterationIntervalMetric(const MetricSamples& s) { return s.delta_t; }

}  // namespace

health_metric_t health_metrics[HEALTH_METRIC_ROWS] = {
    {"runnable_processes_per_cpu_pct", "rqpct", 0, SYS_THR_RUNQ, 0.0, runQueueMetric, 0.0, 50, 0},
    {"connections_refused_per_new_conn_pct", "refusalpct", 0, SYS_THR_CONN_REFUSAL_PCT, 0.0,
     refusalMetric, 0.0, 10, 0},
    {"connections_established_per_cpu", "estab", 0, SYS_THR_CONN_EST_PER_CPU, 0.0,
     establishedMetric, 0.0, 50, 0},
    {"total_scan_mbytes_per_cpu", "scanmb", 0, SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU, 0.0,
     scanBytesMetric, 0.0, 100, 0},
    {"free_memory_pct", "frepct", 1, SYS_THR_FREE_MEM, 0.0, freeMemoryMetric, 0.0, 100, 0},
    {"iteration interval", "delta_t", 0, SYS_THR_MAX_ITERATION_INVL, kDefaultIterationInterval,
     iterationIntervalMetric, 0.0, 100, 0},
};

// Installs this cycle's thresholds in health_metrics (values cleared) and
// hands back the configured minimum active duration; caller holds
// g_syshealth_cs.
void applyMetricConfigs(unsigned long long* out) {
    for (health_metric_t& metric : health_metrics) {
        const zqa_syshealth_config_t& config = zqa_syshealth_config[metric.config_row];
        metric.value = 0.0;
        metric.threshold = config.is_set ? config.value : metric.unset_threshold;
        metric.threshold_set = config.is_set || metric.unset_threshold > 0.0 ? 1 : 0;
    }
    const zqa_syshealth_config_t& min_act = zqa_syshealth_config[SYS_CONF_MIN_ACT_DURATION];
    if (min_act.is_set) *out = (unsigned long long)min_act.value;
}

// Stores the value of every health metric whose threshold is set, from the
// samples, the scan rates and the memory rows; caller holds g_syshealth_cs.
void calculateHealthMetrics(double rqlen, unsigned long long numCpus, double delta_t) {
    const MetricSamples samples = {rqlen, numCpus, delta_t};
    for (health_metric_t& metric : health_metrics)
        if (metric.threshold_set) metric.value = metric.calculate(samples);
}

// The number of metrics with a threshold that are beyond it (below a floor,
// above a ceiling), each traced; caller holds g_syshealth_cs.
int check_health_metric_thresholds(double factor) {
    int count = 0;
    for (const health_metric_t& metric : health_metrics) {
        if (!metric.threshold_set) continue;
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
