// The scan step of a check cycle against the stand-in driver: the monitoring
// configuration, the counter request, the error logs, the handle's life and
// the rate update.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FailAlloc.h"
#include "SystemHealthInternal.h"
#include "ZqaStandIn.h"
#include "ZqiStandIn.h"

namespace {

const char kScan[] = "SysHealth.scan";
const uint64_t kCounters[ZQA_SCAN_COUNTERS] = {1000, 100, 800, 10, 4, 5, 1 << 20, 1 << 19, 7, 9};

// The 32-bit word at byte `offset` of `bytes`.
uint32_t WordAt(const std::string& bytes, size_t offset) {
    // The bytes are copied because a string's data need not be aligned for a 32-bit read. Nothing
    // checks the range, so offset + 4 must not exceed the size.
    uint32_t word = 0;
    memcpy(&word, bytes.data() + offset, sizeof word);
    return word;
}

// The recorded calls of one driver operation.
std::vector<ZqiStandIn::Call> CallsOf(const std::string& name) {
    // The matches are copied in call order, so they stay usable after ClearCalls. Callers take the
    // first with at(0), which throws and fails the test when the operation was not called.
    std::vector<ZqiStandIn::Call> calls;
    for (const ZqiStandIn::Call& call : ZqiStandIn::Calls())
        if (call.name == name) calls.push_back(call);
    return calls;
}

// The wx log lines so far, as "level: text".
std::vector<std::string> LogLines() {
    // Level and text are joined so that one comparison of the whole list checks severity, wording,
    // order and the absence of further lines.
    std::vector<std::string> lines;
    for (const ZqaStandIn::LogLine& line : ZqaStandIn::Log())
        lines.push_back(line.level + ": " + line.text);
    return lines;
}

// The scan traces so far.
std::vector<std::string> ScanTraces() {
    // The component and file of each trace are checked here, so a test that compares messages
    // covers the source of the traces as well.
    std::vector<std::string> messages;
    for (const ZqaStandIn::Trace& trace : ZqaStandIn::Traces()) {
        EXPECT_EQ(trace.component, kScan);
        EXPECT_EQ(trace.file, "plugins/filter/SystemHealth");
        messages.push_back(trace.message);
    }
    return messages;
}

// Gives each test a first step: port 80, direction unset, no previous counters, zero rates. The
// globals are reset both before and after a test, so neither an earlier test nor this one leaks
// state into the next.
class ScanStep : public ::testing::Test {
protected:
    void SetUp() override {
        // The saving comes before any row is changed, since TearDown writes this copy back over
        // the whole table.
        memcpy(saved_config_, zqa_syshealth_config, sizeof saved_config_);
        ZqiStandIn::Reset();
        ZqaStandIn::Clear();
        ZqaStandIn::SetTrace(kScan, true);
        // With first_run set, the next step sends the monitoring configuration whatever port was
        // recorded before.
        first_run = 1;
        initial_monitored_port = 0;
        monitored_outbound = 0;
        memset(prev_scan_metrics, 0, sizeof prev_scan_metrics);
        prev_scan_time = 0;
        memset(scan_rates, 0, sizeof scan_rates);
        for (zqa_syshealth_config_t& row : zqa_syshealth_config) {
            row.value = 0.0;
            row.is_set = 0;
        }
        // The direction row stays unset here, which the step reads as inbound.
        SetRow(SYS_CONF_CONN_REFUSAL_PORT, 80);
        // The four thresholds start as set, so a step that switches some of them off leaves a
        // visible difference.
        for (int row : {SYS_THR_CONN_REFUSAL_PCT, SYS_THR_RUNQ, SYS_THR_CONN_EST_PER_CPU,
                        SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU})
            SetRow(row, 10);
    }
    void TearDown() override {
        ZqaStandIn::SetTrace(kScan, false);
        ZqaStandIn::Clear();
        ZqiStandIn::Reset();
        // A test can end early on a failed assertion, and an allocation failure that is still
        // armed must not hit the next test.
        FailAlloc::Disarm();
        memcpy(zqa_syshealth_config, saved_config_, sizeof saved_config_);
        first_run = 1;
        initial_monitored_port = 0;
        monitored_outbound = 0;
        memset(prev_scan_metrics, 0, sizeof prev_scan_metrics);
        prev_scan_time = 0;
        memset(scan_rates, 0, sizeof scan_rates);
    }

    static void SetRow(int row, double value) {
        zqa_syshealth_config[row].value = value;
        zqa_syshealth_config[row].is_set = 1;
    }

    // One scan step; checks that it returns with the lock free (another
    // thread can take it) and that no driver handle stays open.
    static bool Step(zqa_get_scan_metric_s* metrics) {
        // The record starts as garbage, so a field or padding byte the step forgets to clear shows
        // up when the request is compared byte by byte.
        memset(metrics, 0xab, sizeof *metrics);
        const bool read = runScanStep(metrics);
        bool free_elsewhere = true;
        // The attempt is made on a second thread because a re-entrant lock would let this thread
        // in again even if the step had kept it. The join comes before free_elsewhere is read, so
        // the two threads do not race on it.
        std::thread([&free_elsewhere] {
            free_elsewhere = g_syshealth_cs.TryEnter();
            if (free_elsewhere) g_syshealth_cs.Leave();
        }).join();
        EXPECT_TRUE(free_elsewhere) << "the step returns with g_syshealth_cs free";
        EXPECT_EQ(ZqiStandIn::OpenHandles(), 0) << "the handle lives for one step";
        return read;
    }

    // A step that reads `counters`, then the rate update, as the cycle runs it.
    static void StepAndUpdate(const uint64_t (&counters)[ZQA_SCAN_COUNTERS], double delta_t) {
        ZqiStandIn::SetScanCounters(counters);
        zqa_get_scan_metric_s metrics;
        // This calls runScanStep directly, without the lock and handle checks of Step.
        const bool read = runScanStep(&metrics);
        // A failed assertion returns from this helper only; the calling test carries on with the
        // counters and rates it had.
        ASSERT_TRUE(read);
        updateScanRates(metrics, delta_t);
    }

    // The order is refusal percentage, run queue, established connections, scan megabytes. A
    // failed read is expected to give {0, 1, 0, 0}: the run queue threshold does not depend on the
    // scan counters and stays on.
    static std::vector<int> ScanThresholdsSet() {
        return {zqa_syshealth_config[SYS_THR_CONN_REFUSAL_PCT].is_set,
                zqa_syshealth_config[SYS_THR_RUNQ].is_set,
                zqa_syshealth_config[SYS_THR_CONN_EST_PER_CPU].is_set,
                zqa_syshealth_config[SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU].is_set};
    }

private:
    // Holds the rows as they were before the test; the table is global and would otherwise keep
    // the test's values.
    zqa_syshealth_config_t saved_config_[SYSHEALTH_CONFIG_ROWS];
};

// One port and direction setting with the bit it must produce. The configuration is 8 bytes
// followed by two sets of 8192 bytes, one bit for each of the 65536 ports, which gives 8 + 2 x
// 8192 = 16392 bytes. Port and direction are doubles in the table and lose their fraction: 80.9 is
// sent as port 80, and an outbound value of 0.5 counts as 0, inbound.
struct MonitoringCase {
    double port;
    int outbound_set;
    double outbound_value;
    unsigned short sent_port;
    size_t set_offset;  // 8: inbound set, 8200: outbound set
    uint32_t direction;
};

// Port 80 inbound: bit 16 of word 2 of the inbound set (80 = 2 x 32 + 16).
const MonitoringCase kMonitoringCases[] = {
    {80, 0, 0.0, 80, 8, 1}, {80, 1, 1.0, 80, 8200, 2},       {80.9, 1, 0.5, 80, 8, 1},
    {0, 0, 0.0, 0, 8, 1},   {65535, 1, 1.0, 65535, 8200, 2}, {31, 1, 1.0, 31, 8200, 2},
};

TEST_F(ScanStep, FirstStepSendsOneBitForThePortThenRequestsItsCounters) {
    for (const MonitoringCase& c : kMonitoringCases) {
        SCOPED_TRACE(testing::Message() << "port " << c.port << " outbound " << c.outbound_value);
        // Each row must act as a first step, whatever the row before it left behind.
        first_run = 1;
        ZqiStandIn::ClearCalls();
        ZqaStandIn::Clear();
        SetRow(SYS_CONF_CONN_REFUSAL_PORT, c.port);
        zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_OUTBOUND].value = c.outbound_value;
        zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_OUTBOUND].is_set = c.outbound_set;

        zqa_get_scan_metric_s metrics;
        EXPECT_TRUE(Step(&metrics));
        EXPECT_EQ(ZqiStandIn::CallNames(),
                  (std::vector<std::string>{"zqi_open", "zqi_set_scan_monitoring",
                                            "zqi_get_scan_metrics", "zqi_close"}));
        EXPECT_EQ(initial_monitored_port, c.sent_port);

        const std::string config = CallsOf("zqi_set_scan_monitoring").at(0).in;
        ASSERT_EQ(config.size(), 16392u);
        EXPECT_EQ(WordAt(config, 0), 1u);
        // For port 65535 outbound, 65535 / 32 is word 2047, at 8200 + 4 x 2047 = 16388, the last
        // word of the record, and 65535 % 32 is bit 31. Port 31 uses the same bit in the first
        // word of the set.
        const size_t bit_word = c.set_offset + 4 * (c.sent_port / 32);
        // The whole record after word 0 is walked, so a stray bit in the other direction's set or
        // in the word at 4 fails as well.
        for (size_t offset = 4; offset < config.size(); offset += 4)
            EXPECT_EQ(WordAt(config, offset), offset == bit_word ? 1u << (c.sent_port % 32) : 0u)
                << "word at " << offset;

        const ZqiStandIn::Call request = CallsOf("zqi_get_scan_metrics").at(0);
        ASSERT_EQ(request.in.size(), 192u);
        EXPECT_EQ(request.args, (std::vector<int64_t>{192}));
        zqa_get_scan_metric_s expected;
        // Clearing the expected record first makes its padding and counters zero. The comparison
        // below covers all 192 bytes, so the step must have cleared the same bytes of its
        // 0xab-filled record.
        memset(&expected, 0, sizeof expected);
        expected.version = 1;
        expected.direction = c.direction;
        expected.port = c.sent_port;
        expected.counter_ct = 10;
        expected.entry_ct = 1;
        EXPECT_EQ(request.in,
                  std::string(reinterpret_cast<const char*>(&expected), sizeof expected));

        // The trace gives the direction as 0 or 1, while the request carries 1 or 2, hence the
        // subtraction.
        EXPECT_EQ(ScanTraces(),
                  (std::vector<std::string>{"setting scan config " + std::to_string(c.sent_port) +
                                                ", " + std::to_string(c.direction - 1),
                                            "Collecting scan metrics"}));
        EXPECT_TRUE(LogLines().empty());
    }
}

TEST_F(ScanStep, FirstReadKeepsTheCountersThenRatesArePerSecond) {
    // A rate left over from earlier shows that an update with no time passed does not touch the
    // rates, while the counters are still taken.
    scan_rates[4] = 7.5;
    StepAndUpdate(kCounters, 0.0);
    EXPECT_EQ(first_run, 0);
    EXPECT_EQ(std::vector<uint64_t>(prev_scan_metrics, prev_scan_metrics + 10),
              std::vector<uint64_t>(kCounters, kCounters + 10));
    EXPECT_EQ(std::vector<double>(scan_rates, scan_rates + 10),
              (std::vector<double>{0, 0, 0, 0, 7.5, 0, 0, 0, 0, 0}))
        << "the first read makes no rates";

    uint64_t later[ZQA_SCAN_COUNTERS];
    memcpy(later, kCounters, sizeof later);
    later[0] += 100;
    // The counters are unsigned, so 99 - 100 would wrap to a huge growth. The rate must be 0
    // instead, and 99 still becomes the base for the next update.
    later[1] -= 1;  // went back
    later[2] += 55;
    later[6] += 10 * 1048576;
    StepAndUpdate(later, 10.0);
    // Over 10 s, growths of 100, 55 and 10485760 give 10, 5.5 and 1048576. Counter 4 did not move,
    // so its seeded 7.5 falls to 0.
    EXPECT_EQ(std::vector<double>(scan_rates, scan_rates + 10),
              (std::vector<double>{10, 0, 5.5, 0, 0, 0, 1048576, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint64_t>(prev_scan_metrics, prev_scan_metrics + 10),
              std::vector<uint64_t>(later, later + 10));
    EXPECT_EQ(CallsOf("zqi_set_scan_monitoring").size(), 1u) << "configured once";
}

TEST_F(ScanStep, NoTimePassedKeepsTheRatesAndTakesTheNewCounters) {
    StepAndUpdate(kCounters, 0.0);
    scan_rates[0] = 3.0;
    uint64_t later[ZQA_SCAN_COUNTERS];
    memcpy(later, kCounters, sizeof later);
    later[0] += 100;
    StepAndUpdate(later, 0.0);
    EXPECT_EQ(scan_rates[0], 3.0);
    EXPECT_EQ(prev_scan_metrics[0], later[0]);

    // The counter is now 1140. Against the 1100 of the step without time this gives 40 / 4 = 10;
    // had that step not stored its counters, the result would be 140 / 4 = 35.
    later[0] += 40;
    StepAndUpdate(later, 4.0);
    EXPECT_EQ(scan_rates[0], 10.0) << "measured from the counters of the step without time";
}

TEST_F(ScanStep, ARefusedConfigurationIsLoggedAndNotRetriedOnceAReadSucceeded) {
    ZqiStandIn::FailNext("zqi_set_scan_monitoring", -13);
    ZqiStandIn::SetErrorText("port table busy");
    StepAndUpdate(kCounters, 0.0);
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{
                  "error: zqi_set_scan_monitoring failed rc= -13 buf{port table busy}"}));
    // The port is recorded although the driver refused it. Together with the cleared first_run
    // this is why the next step sees no change and does not send the configuration again.
    EXPECT_EQ(initial_monitored_port, 80);
    EXPECT_EQ(first_run, 0);

    ZqiStandIn::ClearCalls();
    StepAndUpdate(kCounters, 10.0);
    EXPECT_EQ(ZqiStandIn::CallNames(),
              (std::vector<std::string>{"zqi_open", "zqi_get_scan_metrics", "zqi_close"}));
}

TEST_F(ScanStep, AFailedReadLogsTwiceSwitchesTheScanThresholdsOffAndKeepsConfiguring) {
    ZqiStandIn::FailNext("zqi_get_scan_metrics", -5);
    ZqiStandIn::SetErrorText("driver gone");
    scan_rates[0] = 2.0;
    zqa_get_scan_metric_s metrics;
    EXPECT_FALSE(Step(&metrics));
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{
                  "error: zqi_get_scan_metrics failed rc= -5, buf{driver gone}",
                  "error: get_scan_metrics() failed rc=-5, exiting, buf{driver gone}"}));
    // Each of the two log lines fetches the error text for itself, so zqi_get_error appears twice,
    // and both calls come before the handle is closed.
    EXPECT_EQ(
        ZqiStandIn::CallNames(),
        (std::vector<std::string>{"zqi_open", "zqi_set_scan_monitoring", "zqi_get_scan_metrics",
                                  "zqi_get_error", "zqi_get_error", "zqi_close"}));
    for (const ZqiStandIn::Call& call : CallsOf("zqi_get_error"))
        EXPECT_EQ(call.args, (std::vector<int64_t>{128}));
    EXPECT_EQ(ScanThresholdsSet(), (std::vector<int>{0, 1, 0, 0}));
    // Switching a threshold off clears only is_set; the configured value stays in the row.
    EXPECT_EQ(zqa_syshealth_config[SYS_THR_CONN_EST_PER_CPU].value, 10.0);
    EXPECT_EQ(first_run, 1);
    EXPECT_EQ(scan_rates[0], 2.0);

    ZqiStandIn::ClearCalls();
    // The armed failure applied to one call, so this read succeeds. The configuration goes out
    // again because a failed read leaves first_run at 1.
    EXPECT_TRUE(Step(&metrics));
    EXPECT_EQ(CallsOf("zqi_set_scan_monitoring").size(), 1u) << "sent again while first_run is set";
}

TEST_F(ScanStep, ADriverThatCannotBeOpenedSwitchesTheScanThresholdsOff) {
    ZqiStandIn::SetOpenFails(true);
    zqa_get_scan_metric_s metrics;
    EXPECT_FALSE(Step(&metrics));
    // Without a handle there is nothing to close, so zqi_close must not appear. The port is not
    // recorded and first_run stays set, which leaves the configuring to a later step.
    EXPECT_EQ(ZqiStandIn::CallNames(), (std::vector<std::string>{"zqi_open"}));
    EXPECT_EQ(ScanThresholdsSet(), (std::vector<int>{0, 1, 0, 0}));
    EXPECT_EQ(first_run, 1);
    EXPECT_EQ(initial_monitored_port, 0);
    EXPECT_TRUE(LogLines().empty());
}

// One configuration of the port rows and what the next step does with it.
struct ReconfigureCase {
    // The rows build on each other, because whether a configuration is sent depends on the port
    // and direction the previous row left. Setting the direction to 0 after it was unset is no
    // change, nor is 443.6 after 443, while a new port or a new direction alone is enough to send.
    double port;
    int outbound;  // -1: the direction row unset
    bool sent;     // a new monitoring configuration goes to the driver
    unsigned short read_port;
    uint32_t direction;
};

// After a first read of port 80 inbound, in this order.
const ReconfigureCase kReconfigureCases[] = {
    {80, -1, false, 80, 1}, {80, 0, false, 80, 1},   {443, -1, true, 443, 1},
    {443, 1, true, 443, 2}, {443, 1, false, 443, 2}, {443.6, 1, false, 443, 2},
    {443, 0, true, 443, 1}, {80, 1, true, 80, 2},    {80, 1, false, 80, 2},
};

TEST_F(ScanStep, AChangedPortOrDirectionIsSentAgainAndReadAsConfigured) {
    StepAndUpdate(kCounters, 0.0);
    for (const ReconfigureCase& c : kReconfigureCases) {
        SCOPED_TRACE(testing::Message() << "port " << c.port << " outbound " << c.outbound);
        SetRow(SYS_CONF_CONN_REFUSAL_PORT, c.port);
        zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_OUTBOUND].value =
            c.outbound < 0 ? 0 : c.outbound;
        zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_OUTBOUND].is_set = c.outbound < 0 ? 0 : 1;
        ZqiStandIn::ClearCalls();
        ZqaStandIn::Clear();
        StepAndUpdate(kCounters, 10.0);
        const std::vector<ZqiStandIn::Call> configs = CallsOf("zqi_set_scan_monitoring");
        ASSERT_EQ(configs.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            const size_t set = c.direction == 2 ? 8200 : 8;
            const size_t bit_word = set + 4 * (c.read_port / 32);
            for (size_t offset = 4; offset < configs[0].in.size(); offset += 4)
                ASSERT_EQ(WordAt(configs[0].in, offset),
                          offset == bit_word ? 1u << (c.read_port % 32) : 0u)
                    << "word at " << offset;
        }
        const std::string request = CallsOf("zqi_get_scan_metrics").at(0).in;
        ASSERT_EQ(request.size(), 192u);
        EXPECT_EQ(WordAt(request, 4), c.direction);
        // The port takes only the low 16 bits of this word on a little-endian machine; the mask
        // drops the two bytes that follow it.
        EXPECT_EQ(WordAt(request, 8) & 0xffff, c.read_port);
        EXPECT_EQ(initial_monitored_port, c.read_port);
        EXPECT_EQ(monitored_outbound, int(c.direction - 1));
        // The read that follows a new configuration succeeds within the same cycle, so first_run
        // is already back at 0.
        EXPECT_EQ(first_run, 0);
    }
}

TEST_F(ScanStep, AReconfigurationStartsTheRatesAfresh) {
    uint64_t counters[ZQA_SCAN_COUNTERS];
    memcpy(counters, kCounters, sizeof counters);
    StepAndUpdate(counters, 0.0);
    counters[2] += 500;
    StepAndUpdate(counters, 10.0);
    EXPECT_EQ(scan_rates[2], 50.0);

    // Port 8080 counts from elsewhere: its first read makes no rate and
    // clears the rates of port 80.
    SetRow(SYS_CONF_CONN_REFUSAL_PORT, 8080);
    // Nearly all of these are below the counters of port 80, but counter 4 grows from 4 to 5. It
    // must show no rate either, since the old reading is no longer a base.
    uint64_t other[ZQA_SCAN_COUNTERS] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
    ZqiStandIn::SetScanCounters(other);
    zqa_get_scan_metric_s metrics;
    ASSERT_TRUE(runScanStep(&metrics));
    // takeScanRead is given the time of the read in microseconds and works out the span itself,
    // unlike updateScanRates, which is handed the span in seconds.
    takeScanRead(metrics, 2000000000ull * 1000000);
    EXPECT_EQ(std::vector<double>(scan_rates, scan_rates + 10), std::vector<double>(10, 0.0));
    EXPECT_EQ(prev_scan_metrics[2], 5u);
    EXPECT_EQ(first_run, 0);

    // The counter goes from 5 to 85, and 80 over 8 s gives 10.
    other[2] += 80;
    ZqiStandIn::SetScanCounters(other);
    ASSERT_TRUE(runScanStep(&metrics));
    takeScanRead(metrics, 2000000008ull * 1000000);
    EXPECT_EQ(scan_rates[2], 10.0) << "over the 8 s since the first read of port 8080";
}

TEST_F(ScanStep, AFailedReadAfterAReconfigurationSendsItAgainAndStillMakesNoRate) {
    StepAndUpdate(kCounters, 0.0);
    StepAndUpdate(kCounters, 10.0);
    SetRow(SYS_CONF_CONN_REFUSAL_PORT, 8080);
    ZqiStandIn::FailNext("zqi_get_scan_metrics", -5);
    zqa_get_scan_metric_s metrics;
    EXPECT_FALSE(Step(&metrics));
    // The failed read leaves the new port without a base reading, so the next step has to count as
    // a first one again.
    EXPECT_EQ(first_run, 1);

    ZqiStandIn::ClearCalls();
    uint64_t counters[ZQA_SCAN_COUNTERS];
    memcpy(counters, kCounters, sizeof counters);
    // Measured against the counters kept from port 80, this growth would give a rate; the first
    // good read of port 8080 must only store it.
    counters[2] += 1000000;
    ZqiStandIn::SetScanCounters(counters);
    ASSERT_TRUE(runScanStep(&metrics));
    takeScanRead(metrics, 2000000000ull * 1000000);
    EXPECT_EQ(CallsOf("zqi_set_scan_monitoring").size(), 1u);
    EXPECT_EQ(scan_rates[2], 0.0);
}

TEST_F(ScanStep, RatesAreMeasuredSinceTheKeptCountersWereRead) {
    const uint64_t t0 = 1700000000ull * 1000000;
    uint64_t counters[ZQA_SCAN_COUNTERS] = {};
    // Each read: its time in seconds after t0, the growth of counter 0 since
    // the previous read and the rate it gives.
    struct Read {
        double at;  // seconds after t0
        uint64_t grow;
        double rate;
    };
    // When the clock goes back from 80.5 to 60, the rate stays but the counters and the earlier
    // time are kept. The next read is therefore measured over 70 - 60 = 10 s, and 200 / 10 gives
    // 20. Had 80.5 been kept, that read would seem to go back too.
    const Read reads[] = {
        {0, 0, 0},      // the first read: no rate
        {10, 100, 10},  // one cycle apart
        {80, 700, 10},  // 70 s after the previous read, however many cycles passed
        {80.5, 5, 10},  // 0.5 s
        {60, 50, 10},   // the clock went back: no time passed, the rate stays
        {70, 200, 20},  // from the read with the clock set back
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(testing::Message() << "read at " << r.at);
        counters[0] += r.grow;
        ZqiStandIn::SetScanCounters(counters);
        zqa_get_scan_metric_s metrics;
        ASSERT_TRUE(runScanStep(&metrics));
        const uint64_t now = t0 + uint64_t(r.at * 1e6);
        takeScanRead(metrics, now);
        EXPECT_EQ(scan_rates[0], r.rate);
        EXPECT_EQ(prev_scan_time, now);
        EXPECT_EQ(prev_scan_metrics[0], counters[0]);
    }

    // A reply without counters keeps neither its counters nor its time.
    ZqiStandIn::OnNext("zqi_get_scan_metrics", [](void* record, uint32_t) {
        // The call itself succeeds, so the step still returns true; only the count tells the
        // update that there is nothing to take.
        static_cast<zqa_get_scan_metric_s*>(record)->entry_ct = 0;
        return 0;
    });
    zqa_get_scan_metric_s metrics;
    ASSERT_TRUE(runScanStep(&metrics));
    takeScanRead(metrics, t0 + 90000000);
    EXPECT_EQ(prev_scan_time, t0 + 70000000);
    counters[0] += 300;
    ZqiStandIn::SetScanCounters(counters);
    ASSERT_TRUE(runScanStep(&metrics));
    takeScanRead(metrics, t0 + 100000000);
    // Keeping the time of the empty reply would have given 300 / 10 = 30, with growth from 30 s
    // divided by only 10.
    EXPECT_EQ(scan_rates[0], 10.0) << "300 over the 30 s since the last read with counters";
}

// Answers a counter request with the given counts and counters 1, 2, 3, ...
// and fills the rest of the record with 0xff.
ZqiStandIn::Hook Reply(int32_t counters, int32_t entries, uint64_t base) {
    // The values are captured by copy because the hook runs later, after Reply has returned.
    return [counters, entries, base](void* record, uint32_t size) {
        EXPECT_EQ(size, 192u);
        memset(record, 0xff, size);
        zqa_get_scan_metric_s* reply = static_cast<zqa_get_scan_metric_s*>(record);
        reply->counter_ct = counters;
        reply->entry_ct = entries;
        // All ten counters are filled whatever count is announced, so an update that reads past
        // the count picks up wrong values and the test notices.
        for (int i = 0; i < ZQA_SCAN_COUNTERS; ++i) reply->counter[i] = base + uint64_t(i);
        return 0;
    };
}

TEST_F(ScanStep, ARepliesCountsAreHeldToOneEntryOfTenCounters) {
    ZqiStandIn::OnNext("zqi_get_scan_metrics", Reply(50, 3, 100));
    zqa_get_scan_metric_s metrics;
    ASSERT_TRUE(runScanStep(&metrics));
    // The counts exceed what the record can hold, and using 50 as a loop limit would run past its
    // ten counters. The update takes ten, 100 to 109.
    updateScanRates(metrics, 0.0);
    EXPECT_EQ(prev_scan_metrics[0], 100u);
    EXPECT_EQ(prev_scan_metrics[9], 109u);
    // The trace names the counts as the driver gave them, next to the ones used.
    EXPECT_EQ(ScanTraces().back(),
              "scan metrics reply has 3 entries of 50 counters, using 1 entry of 10");

    ZqiStandIn::OnNext("zqi_get_scan_metrics", Reply(4, 1, 120));
    ASSERT_TRUE(runScanStep(&metrics));
    updateScanRates(metrics, 2.0);
    // The four announced counters grow by 20 in 2 s, a rate of 10. Counter 4 was sent as 124 but
    // lies beyond the count, so its base stays at 104.
    EXPECT_EQ(std::vector<double>(scan_rates, scan_rates + 10),
              (std::vector<double>{10, 10, 10, 10, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(prev_scan_metrics[3], 123u);
    EXPECT_EQ(prev_scan_metrics[4], 104u);

    // Zero and negative counts both mean no data. Taking the 500 by mistake would give a rate of
    // (500 - 120) / 2 = 190.
    const int32_t empty_replies[][2] = {{0, 1}, {10, 0}, {-1, 1}, {10, -3}};
    for (const auto& counts : empty_replies) {
        ZqiStandIn::OnNext("zqi_get_scan_metrics", Reply(counts[0], counts[1], 500));
        ASSERT_TRUE(runScanStep(&metrics));
        updateScanRates(metrics, 2.0);
        EXPECT_EQ(prev_scan_metrics[0], 120u)
            << counts[0] << " counters, " << counts[1] << " entries";
        EXPECT_EQ(scan_rates[0], 10.0);
    }
}

// Whether another thread could take g_syshealth_cs just now.
bool LockFreeElsewhere() {
    bool free_elsewhere = false;
    // The hooks call this from within the step, so the attempt needs a thread of its own; the
    // step's thread might be the one holding the lock.
    std::thread([&free_elsewhere] {
        free_elsewhere = g_syshealth_cs.TryEnter();
        if (free_elsewhere) g_syshealth_cs.Leave();
    }).join();
    return free_elsewhere;
}

TEST_F(ScanStep, EveryDriverCallRunsWithoutTheLock) {
    // A first step that fails its read (all five operations), then one that
    // succeeds.
    std::vector<std::string> held;
    auto probe = [&held](const std::string& op, int rc) {
        // The hook keeps a reference to held, which must outlive it. It returns rc as the result
        // of the operation, so the same probe can make a call fail.
        ZqiStandIn::OnNext(op, [&held, op, rc](void*, uint32_t) {
            if (!LockFreeElsewhere()) held.push_back(op);
            return rc;
        });
    };
    probe("zqi_open", 0);
    probe("zqi_set_scan_monitoring", 0);
    probe("zqi_get_scan_metrics", -5);
    // Two probes are needed because a failed read asks for the error text once for each of its two
    // log lines.
    probe("zqi_get_error", 0);
    probe("zqi_get_error", 0);
    probe("zqi_close", 0);
    zqa_get_scan_metric_s metrics;
    EXPECT_FALSE(Step(&metrics));
    probe("zqi_open", 0);
    // The configuration is expected again in the second step because the first one never got a
    // good read.
    probe("zqi_set_scan_monitoring", 0);
    probe("zqi_get_scan_metrics", 0);
    probe("zqi_close", 0);
    EXPECT_TRUE(Step(&metrics));
    // With no hook left pending, each probed call really took place; otherwise an empty list could
    // just mean that nothing was checked.
    EXPECT_EQ(ZqiStandIn::Pending(), 0);
    EXPECT_EQ(held, std::vector<std::string>{});
}

TEST_F(ScanStep, AConfigurationWithoutMemoryIsNotSentAndTheCountersAreStillRead) {
    // The failure is armed by the size of the configuration record, so that it meets that
    // allocation rather than another one in the step.
    FailAlloc::FailNext(sizeof(zqa_scan_monitor_config_s));
    zqa_get_scan_metric_s metrics;
    EXPECT_TRUE(Step(&metrics));
    EXPECT_EQ(FailAlloc::Disarm(), 0);
    // Missing memory drops only the set call; the handle is still used for the read and then
    // closed, and the step returns true.
    EXPECT_EQ(ZqiStandIn::CallNames(),
              (std::vector<std::string>{"zqi_open", "zqi_get_scan_metrics", "zqi_close"}));
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{
                  "error: zqi_set_scan_monitoring not called: no memory for the configuration"}));
}

}  // namespace
