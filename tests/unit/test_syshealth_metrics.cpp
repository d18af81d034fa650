// The health metric calculation and the threshold comparison, with their
// traces on "SysHealth.eng".
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "SysHealthTraces.h"
#include "SystemHealthInternal.h"
#include "ZqaStandIn.h"

namespace {

const char kEng[] = "SysHealth.eng";
// NaN makes an ordered comparison such as < or > false. The cases below therefore fix its outcome
// per kind of row: a NaN passes a ceiling (row 0) but breaches a floor (row 4).
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Saves the tables the calculation reads and writes, and puts them back.
class HealthMetrics : public ::testing::Test {
protected:
    // Copies the three global tables before changing them, so that TearDown can hand them back
    // unchanged to other tests in the same process. The vmstat table is saved but not cleared: a
    // test that puts row 4 in force must set vmstat rows 0 and 3 itself.
    void SetUp() override {
        memcpy(saved_metrics_, health_metrics, sizeof saved_metrics_);
        memcpy(saved_rates_, scan_rates, sizeof saved_rates_);
        memcpy(saved_vmstat_, zqa_syshealth_vmstat_metrics, sizeof saved_vmstat_);
        // With threshold_set at 0 in each row, nothing is in force until a test calls
        // SetThreshold. The names are left alone because the breach messages print them.
        for (health_metric_t& metric : health_metrics) {
            metric.value = 0.0;
            metric.threshold = 0.0;
            metric.threshold_set = 0;
        }
        memset(scan_rates, 0, sizeof scan_rates);
        ZqaStandIn::SetTrace(kEng, true);
        ZqaStandIn::Clear();
    }
    // Tracing goes off and the records are dropped first, then the tables return to what SetUp
    // found.
    void TearDown() override {
        ZqaStandIn::SetTrace(kEng, false);
        ZqaStandIn::Clear();
        memcpy(health_metrics, saved_metrics_, sizeof saved_metrics_);
        memcpy(scan_rates, saved_rates_, sizeof saved_rates_);
        memcpy(zqa_syshealth_vmstat_metrics, saved_vmstat_, sizeof saved_vmstat_);
    }

    // Sets the threshold of one row for this cycle.
    static void SetThreshold(int row, double threshold) {
        // Stores the bare threshold. Check applies its factor later, so 50 can act as 100 for a
        // ceiling or 25 for a floor when the factor is 2.
        health_metrics[row].threshold = threshold;
        health_metrics[row].threshold_set = 1;
    }

    static void Calculate(double rqlen, unsigned long long cpus, double delta_t) {
        // The lock is held for the whole call and released when the helper returns, so Calculate
        // and Check can follow each other in one test without nesting it.
        wxCriticalSectionLocker lock(g_syshealth_cs);
        calculateHealthMetrics(rqlen, cpus, delta_t);
    }

    // Returns the number of rows in breach. It compares the values already in health_metrics, so a
    // test either runs Calculate first or writes the values by hand.
    static int Check(double factor) {
        wxCriticalSectionLocker lock(g_syshealth_cs);
        return check_health_metric_thresholds(factor);
    }

    // The messages traced so far, after checking each record's origin.
    static std::vector<std::string> Messages(const char* function) {
        return SysHealthEngMessages(function);
    }

private:
    // The memcpy calls take their sizes from these arrays, so each one must keep the element type
    // and row count of its global table.
    health_metric_t saved_metrics_[HEALTH_METRIC_ROWS];
    double saved_rates_[ZQA_SCAN_COUNTERS];
    zqa_health_vmstat_metrics_t saved_vmstat_[SYSHEALTH_VMSTAT_ROWS];
};

TEST_F(HealthMetrics, EveryRowWithAThresholdGetsItsValueAndTrace) {
    // The 1.0 only puts the rows in force; the calculation looks at whether a threshold is set,
    // and no comparison is made in this test.
    for (int row = 0; row < HEALTH_METRIC_ROWS; ++row) SetThreshold(row, 1.0);
    // Row 1 becomes 2 / 8 x 100 = 25 percent.
    scan_rates[0] = 8.0;                           // new connections
    scan_rates[3] = 2.0;                           // half-open closed
    // Row 2 is divided by the CPU count: 100 / 2 = 50.
    scan_rates[2] = 100.0;                         // established
    // Both scan directions are added, turned into megabytes and shared among the CPUs: (3 + 3) / 2
    // = 3 for row 3.
    scan_rates[6] = 3.0 * 1048576.0;               // scanned forward
    scan_rates[7] = 3.0 * 1048576.0;               // scanned backward
    // Row 4 is free over total: 250 / 1000 x 100 = 25 percent.
    zqa_syshealth_vmstat_metrics[0].value = 1000;  // total
    zqa_syshealth_vmstat_metrics[3].value = 250;   // free

    Calculate(3.5, 2, 12.25);

    EXPECT_DOUBLE_EQ(health_metrics[0].value, 3.5) << "the run queue as sampled, not per CPU";
    EXPECT_DOUBLE_EQ(health_metrics[1].value, 25.0);
    EXPECT_DOUBLE_EQ(health_metrics[2].value, 50.0);
    EXPECT_DOUBLE_EQ(health_metrics[3].value, 3.0);
    EXPECT_DOUBLE_EQ(health_metrics[4].value, 25.0);
    EXPECT_DOUBLE_EQ(health_metrics[5].value, 12.25);
    // Six rows are filled but five messages come out, because row 5 takes delta_t as it is and
    // traces nothing. Comparing whole vectors also checks the order and that no message is added.
    EXPECT_EQ(Messages("calculateHealthMetrics"),
              (std::vector<std::string>{
                  "rqlen=3.500000 numCpus=2 rqlen_pct=3.500000",
                  "conn_halfopen2close=2.000000 conn_new=8.000000 conn_ref_pct=25.000000",
                  "conn_established=100.000000 numCpus=2.000000 conn_est_per_cpu=50.000000",
                  "scanbytes_fwd=3145728.000000 scanbytes_bwd=3145728.000000 numCpus=2.000000 "
                  "scan_mbytes_per_cpu=3.000000",
                  "fremem pages=250 phsymem MB=1000 fremem_pct=25.000000"}));
}

TEST_F(HealthMetrics, RowsWithoutAThresholdAreSkippedEntirely) {
    SetThreshold(5, 45.0);
    // Negative markers that the calculation could not produce from these inputs: if they survive,
    // the row was not written at all, not even with 0.
    health_metrics[0].value = -1.0;
    health_metrics[4].value = -4.0;
    // These rates would give row 1 a value of 100 percent if it were in force; it has to stay at
    // the 0 from SetUp.
    scan_rates[0] = 100.0;
    scan_rates[3] = 100.0;

    Calculate(9.0, 8, 46.0);

    EXPECT_EQ(health_metrics[0].value, -1.0);
    EXPECT_EQ(health_metrics[1].value, 0.0);
    EXPECT_EQ(health_metrics[4].value, -4.0);
    EXPECT_EQ(health_metrics[5].value, 46.0);
    EXPECT_TRUE(Messages("calculateHealthMetrics").empty());
}

struct RefusalCase {
    double new_per_sec;
    double refused_per_sec;
    double pct;
};

TEST_F(HealthMetrics, RefusalPercentageNeedsMoreThanFiveNewConnectionsPerSecond) {
    // Exactly 5.0 is still too few, so 3 refusals give 0, and the same limit keeps 0 / 0 from
    // being computed. Above it the result is not capped: 11 / 5.5 x 100 = 200.
    const RefusalCase cases[] = {
        {5.0, 3.0, 0.0}, {0.0, 0.0, 0.0}, {8.0, 2.0, 25.0}, {5.5, 11.0, 200.0}};
    SetThreshold(1, 10.0);
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.new_per_sec);
        scan_rates[0] = c.new_per_sec;
        scan_rates[3] = c.refused_per_sec;
        Calculate(0.0, 4, 1.0);
        EXPECT_DOUBLE_EQ(health_metrics[1].value, c.pct);
    }
}

TEST_F(HealthMetrics, FreeMemoryOfAZeroTotalIsNotANumberAndBreachesTheFloor) {
    SetThreshold(4, 10.0);
    // With both rows at 0 the percentage is 0.0 / 0.0, which is NaN in floating point. The floor
    // counts that as a breach, so an unknown amount of free memory is reported instead of passing
    // unnoticed.
    zqa_syshealth_vmstat_metrics[0].value = 0;
    zqa_syshealth_vmstat_metrics[3].value = 0;
    Calculate(0.0, 1, 0.0);
    EXPECT_TRUE(std::isnan(health_metrics[4].value));
    EXPECT_EQ(Check(1.0), 1);
}

// ---- thresholds

struct ThresholdCase {
    int row;  // 0: a ceiling ("runnable_processes_per_cpu_pct"), 4: a floor ("free_memory_pct")
    double value;
    double threshold;
    // A factor above 1 makes a breach harder to reach for both kinds: it multiplies a ceiling (2 x
    // 50 = 100) and divides a floor (50 / 2 = 25).
    double factor;
    const char* trace;  // null: no breach
};

// Each kind is tried on the limit, on its good side and beyond it, with factors 1 and 2. The
// messages end in a space, which belongs to the expected text.
const ThresholdCase kThresholdCases[] = {
    {0, 50.0, 50.0, 1.0, nullptr},
    {0, 49.0, 50.0, 1.0, nullptr},
    {0, kNaN, 50.0, 1.0, nullptr},
    {0, 50.5, 50.0, 1.0,
     "runnable_processes_per_cpu_pct value of 50.500000 exceeds threshold of 50.000000 "
     "(1.000000 x 50.000000) "},
    {0, kInf, 50.0, 1.0,
     "runnable_processes_per_cpu_pct value of inf exceeds threshold of 50.000000 "
     "(1.000000 x 50.000000) "},
    {0, 101.0, 50.0, 2.0,
     "runnable_processes_per_cpu_pct value of 101.000000 exceeds threshold of 100.000000 "
     "(2.000000 x 50.000000) "},
    {0, 100.0, 50.0, 2.0, nullptr},
    {4, 25.0, 25.0, 1.0, nullptr},
    {4, 26.0, 25.0, 1.0, nullptr},
    {4, 24.0, 25.0, 1.0,
     "free_memory_pct value of 24.000000 less than threshold of 25.000000 "
     "(25.000000 / 1.000000) "},
    {4, kNaN, 25.0, 1.0,
     "free_memory_pct value of nan less than threshold of 25.000000 (25.000000 / 1.000000) "},
    {4, 24.0, 50.0, 2.0,
     "free_memory_pct value of 24.000000 less than threshold of 25.000000 "
     "(50.000000 / 2.000000) "},
    {4, 25.0, 50.0, 2.0, nullptr},
};

TEST_F(HealthMetrics, ABreachIsAValueBeyondTheThresholdNeverEqualToIt) {
    for (const ThresholdCase& c : kThresholdCases) {
        SCOPED_TRACE(testing::Message()
                     << "row " << c.row << " value " << c.value << " threshold " << c.threshold);
        ZqaStandIn::Clear();
        // Takes the previous case's row out of force. Without this, a row 0 breach would still be
        // counted when the cases move on to row 4. It must come before SetThreshold, which sets
        // the flag again for the row under test.
        for (health_metric_t& metric : health_metrics) metric.threshold_set = 0;
        SetThreshold(c.row, c.threshold);
        health_metrics[c.row].value = c.value;
        // One row is in force, so the count can only be 0 or 1.
        EXPECT_EQ(Check(c.factor), c.trace ? 1 : 0);
        EXPECT_EQ(Messages("check_health_metric_thresholds"),
                  c.trace ? std::vector<std::string>{c.trace} : std::vector<std::string>{});
    }
}

TEST_F(HealthMetrics, EveryBreachIsCountedAndTracedInTableOrder) {
    // Row 1 is below its ceiling, row 3 equals its ceiling, and row 2 is over but gets switched
    // off below. That leaves 60 > 50 in row 0, 10 < 20 for the floor in row 4 and 46 > 45 in row
    // 5.
    const double values[HEALTH_METRIC_ROWS] = {60.0, 5.0, 51.0, 100.0, 10.0, 46.0};
    const double thresholds[HEALTH_METRIC_ROWS] = {50.0, 10.0, 50.0, 100.0, 20.0, 45.0};
    for (int row = 0; row < HEALTH_METRIC_ROWS; ++row) {
        SetThreshold(row, thresholds[row]);
        health_metrics[row].value = values[row];
    }
    // Has to follow the loop, since SetThreshold would turn the flag back on.
    health_metrics[2].threshold_set = 0;  // in breach, but not in force this cycle

    EXPECT_EQ(Check(1.0), 3);
    EXPECT_EQ(Messages("check_health_metric_thresholds"),
              (std::vector<std::string>{
                  "runnable_processes_per_cpu_pct value of 60.000000 exceeds threshold of "
                  "50.000000 (1.000000 x 50.000000) ",
                  "free_memory_pct value of 10.000000 less than threshold of 20.000000 "
                  "(20.000000 / 1.000000) ",
                  "iteration interval value of 46.000000 exceeds threshold of 45.000000 "
                  "(1.000000 x 45.000000) "}));
}

TEST_F(HealthMetrics, WithOnlyTheIntervalSetABreachIsAPauseOverItsThreshold) {
    SetThreshold(5, 45.0);
    const double intervals[] = {0.0, 45.0, 45.5};
    const int breaches[] = {0, 0, 1};
    for (int i = 0; i < 3; ++i) {
        // Calculate copies the interval into row 5 and Check then compares it, so the order
        // matters. The run queue of 1.0 plays no part because row 0 has no threshold.
        Calculate(1.0, 1, intervals[i]);
        EXPECT_EQ(Check(1.0), breaches[i]) << intervals[i];
    }
}

}  // namespace
