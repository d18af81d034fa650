// The health policy reader, the threshold installation and DisableScanMetric,
// on policy texts given directly.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FilterExports.h"
#include "SystemHealthInternal.h"
#include "ZqaStandIn.h"

namespace {

// The policy reader writes this setting into the Dom it is given; the tests read it back to learn
// whether it was written and with which value.
const char kUnloadSetting[] = "zqp.filter.FailOpenUnloadDriver";

// The set rows of the configuration table, row -> value.
std::map<int, double> SetRows() {
    std::map<int, double> rows;
    // Rows whose is_set is 0 are left out even if they still hold a value, so comparing the whole
    // map also shows that no other row was set.
    for (int row = 0; row < SYSHEALTH_CONFIG_ROWS; ++row)
        if (zqa_syshealth_config[row].is_set) rows[row] = zqa_syshealth_config[row].value;
    return rows;
}

// Traces of one component, as "function|message".
std::vector<std::string> TracesOf(const std::string& component) {
    std::vector<std::string> out;
    // Keeps the order in which the traces were recorded, which the tests compare along with the
    // texts.
    for (const ZqaStandIn::Trace& t : ZqaStandIn::Traces())
        if (t.component == component) out.push_back(t.function + "|" + t.message);
    return out;
}

// Turns on both trace components around each test. The configuration table is not saved or
// restored: a read first drops the rows set by an earlier one, so a test depends only on its own
// last call to readSystemHealthPolicy.
class PolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZqaStandIn::Clear();
        for (const char* c : {"SysHealth.eng", "SysHealth.conf"}) ZqaStandIn::SetTrace(c, true);
    }
    void TearDown() override {
        for (const char* c : {"SysHealth.eng", "SysHealth.conf"}) ZqaStandIn::SetTrace(c, false);
    }
    ZqaStandIn::Dom dom;
};

struct PolicyCase {
    const char* what;
    std::string json;
    // Nonzero makes the reader leave the three scan thresholds (rows 4, 6 and 7) unset.
    int activated;
    // The return value, which need not equal the number of set rows: an activated read counts 6
    // but keeps 3, and text that cannot be parsed returns 1 with no row set.
    int count;
    std::map<int, double> rows;
    std::optional<bool> setting;  // none: never written
};

TEST_F(PolicyTest, TextsGiveRowsCountAndSetting) {
    // Properly closed, so nothing but its depth can make the parser reject it.
    const std::string deep_array = std::string(2000, '[') + std::string(2000, ']');
    // One outer object and 1500 nested ones need the 1501 closing braces. The text is balanced,
    // and the depth inside a known member is what fails the whole parse.
    std::string deep_member = "{\"SYS_THR_RUNQ\":";
    for (int i = 0; i < 1500; ++i) deep_member += "{\"value\":";
    deep_member += "1" + std::string(1501, '}');
    // SYS_THR rows need an object whose "value" is a number above 0 and not over the maximum.
    // SYS_CONF rows take the member itself, accept 0, and read a string or an object as 0. JSON of
    // the wrong top-level type gives no rows but still writes the setting as false; only text that
    // fails to parse leaves it unwritten. A driver value of 0.5 is stored as a row, yet the
    // setting becomes true only for the value 1.
    const std::vector<PolicyCase> cases = {
        {"threshold object", R"({"SYS_THR_RUNQ":{"value":150}})", 0, 1, {{5, 150}}, false},
        {"threshold as a plain number", R"({"SYS_THR_RUNQ":150})", 0, 0, {}, false},
        {"threshold value not a number", R"({"SYS_THR_RUNQ":{"value":"150"}})", 0, 0, {}, false},
        {"threshold object without value", R"({"SYS_THR_RUNQ":{"val":150}})", 0, 0, {}, false},
        {"threshold 0 rejected", R"({"SYS_THR_RUNQ":{"value":0}})", 0, 0, {}, false},
        {"threshold at its maximum", R"({"SYS_THR_RUNQ":{"value":200}})", 0, 1, {{5, 200}}, false},
        {"threshold above its maximum", R"({"SYS_THR_RUNQ":{"value":200.5}})", 0, 0, {}, false},
        {"negative threshold", R"({"SYS_THR_FREE_MEM":{"value":-1}})", 0, 0, {}, false},
        {"number beyond double range", R"({"SYS_CONF_CONN_REFUSAL_PORT":1e999})", 0, 0, {}, false},
        {"conf row as a string counts as 0",
         R"({"SYS_CONF_CONN_REFUSAL_PORT":"443"})",
         0,
         1,
         {{0, 0}},
         false},
        {"conf row as an object counts as 0",
         R"({"SYS_CONF_CONN_REFUSAL_PORT":{"value":443}})",
         0,
         1,
         {{0, 0}},
         false},
        {"conf row 0 accepted", R"({"SYS_CONF_CONN_REFUSAL_OUTBOUND":0})", 0, 1, {{1, 0}}, false},
        {"conf row at full precision",
         R"({"SYS_CONF_RECOVER_FACTOR":0.1})",
         0,
         1,
         {{2, 0.1}},
         false},
        {"unload driver 1", R"({"SYS_CONF_UNLOAD_DRIVER":1})", 0, 1, {{10, 1}}, true},
        {"unload driver 0.5", R"({"SYS_CONF_UNLOAD_DRIVER":0.5})", 0, 1, {{10, 0.5}}, false},
        {"keys in other letter cases",
         R"({"sys_thr_runq":{"VALUE":150},"Sys_Conf_Unload_Driver":1})",
         0,
         2,
         {{5, 150}, {10, 1}},
         true},
        {"duplicate key: the first wins",
         R"({"SYS_THR_RUNQ":{"value":20},"SYS_THR_RUNQ":{"value":30}})",
         0,
         1,
         {{5, 20}},
         false},
        {"unknown members and extra fields ignored",
         R"({"OTHER":1,"SYS_THR_FREE_MEM":{"value":20,"extra":true}})",
         0,
         1,
         {{8, 20}},
         false},
        {"activated drops the scan thresholds but counts them",
         R"({"SYS_THR_CONN_REFUSAL_PCT":{"value":10},"SYS_THR_RUNQ":{"value":150},
             "SYS_THR_CONN_EST_PER_CPU":{"value":50},"SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU":{"value":100},
             "SYS_THR_FREE_MEM":{"value":20},"SYS_THR_MAX_ITERATION_INVL":{"value":30}})",
         1,
         6,
         {{5, 150}, {8, 20}, {9, 30}},
         false},
        {"empty object", "{}", 0, 0, {}, false},
        {"an array is not an object", "[1,2]", 0, 0, {}, false},
        {"a number is not an object", "42", 0, 0, {}, false},
        {"null is not an object", "null", 1, 0, {}, false},
        {"text that is not JSON", "not json", 1, 1, {}, std::nullopt},
        {"empty text", "", 0, 1, {}, std::nullopt},
        {"truncated object", R"({"SYS_THR_RUNQ":{"value":150})", 0, 1, {}, std::nullopt},
        {"nesting beyond the parser's limit", deep_array, 0, 1, {}, std::nullopt},
        {"deep nesting inside a member", deep_member, 0, 1, {}, std::nullopt},
    };
    for (const PolicyCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Dom for each case, so a setting written by an earlier case cannot hide that a
        // failed parse writes none.
        ZqaStandIn::Dom fresh;
        // Leftovers of an earlier read must not survive.
        zqa_syshealth_config[SYS_THR_RUNQ].is_set = 1;
        // The read comes first because SetRows looks at the global table it fills. The row marked
        // above must be gone even when the text does not parse.
        EXPECT_EQ(readSystemHealthPolicy(&fresh, c.activated, c.json.c_str()), c.count);
        EXPECT_EQ(SetRows(), c.rows);
        EXPECT_EQ(fresh.Setting(kUnloadSetting), c.setting);
    }
}

TEST_F(PolicyTest, EveryRowHasItsKeyKindAndMaximum) {
    struct Row {
        const char* json_key;
        double max;
        bool object;
    };
    // The position in this array is the row number in zqa_syshealth_config, so the order matters
    // as much as the contents.
    const Row rows[SYSHEALTH_CONFIG_ROWS] = {
        {"SYS_CONF_CONN_REFUSAL_PORT", 65535, false},
        {"SYS_CONF_CONN_REFUSAL_OUTBOUND", 1, false},
        {"SYS_CONF_RECOVER_FACTOR", 100, false},
        {"SYS_CONF_MIN_ACT_DURATION", 60, false},
        {"SYS_THR_CONN_REFUSAL_PCT", 100, true},
        {"SYS_THR_RUNQ", 200, true},
        {"SYS_THR_CONN_EST_PER_CPU", 10000000, true},
        {"SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU", 100000, true},
        {"SYS_THR_FREE_MEM", 25, true},
        {"SYS_THR_MAX_ITERATION_INVL", 60, true},
        {"SYS_CONF_UNLOAD_DRIVER", 1, false},
    };
    for (int row = 0; row < SYSHEALTH_CONFIG_ROWS; ++row) {
        SCOPED_TRACE(rows[row].json_key);
        // Builds a policy with a single member in the shape the row expects: for the value 200,
        // row 5 gets {"value":200.000000} and a plain row would get 200.000000.
        auto policy = [&](double v) {
            std::string number = std::to_string(v);
            std::string member = rows[row].object ? "{\"value\":" + number + "}" : number;
            return "{\"" + std::string(rows[row].json_key) + "\":" + member + "}";
        };
        EXPECT_EQ(readSystemHealthPolicy(&dom, 0, policy(rows[row].max).c_str()), 1);
        // The maximum itself is accepted. Expecting exactly one row also shows that the row set in
        // the previous pass was dropped by this read.
        EXPECT_EQ(SetRows(), (std::map<int, double>{{row, rows[row].max}}));
        // Half a unit over the maximum is enough for a refusal, such as 65535.5 for row 0 or 1.5
        // for row 10.
        EXPECT_EQ(readSystemHealthPolicy(&dom, 0, policy(rows[row].max + 0.5).c_str()), 0);
        // Zero separates the two kinds: a threshold of 0 is refused, while a plain row stores it.
        EXPECT_EQ(readSystemHealthPolicy(&dom, 0, policy(0).c_str()), rows[row].object ? 0 : 1);
        // In this table json_type is 64 for a row whose member must be an object and 8 for one
        // read as a plain number.
        EXPECT_EQ(zqa_syshealth_config[row].json_type, rows[row].object ? 64 : 8);
    }
}

TEST_F(PolicyTest, TracesNameTheRowsAndTheParseError) {
    // The text names the run queue before the port, but the traces follow the table, so the port
    // in row 0 comes first. Free memory at 30 is over its maximum of 25: it goes to
    // "SysHealth.eng" as out of bounds and is not counted, which leaves a count of 2.
    readSystemHealthPolicy(&dom, 0,
                           R"({"SYS_THR_RUNQ":{"value":150},"SYS_THR_FREE_MEM":{"value":30},
                               "SYS_CONF_CONN_REFUSAL_PORT":443})");
    EXPECT_EQ(TracesOf("SysHealth.conf"),
              (std::vector<std::string>{
                  "readSystemHealthPolicy|stored SYSTEM_CONNECTION_REFUSAL_PORT=  443.000000",
                  "readSystemHealthPolicy|stored SYSTEM_RUNQ_PCT_THRESHOLD=  150.000000",
                  "readSystemHealthPolicy|readSystemHealthConfig returning 2"}));
    EXPECT_EQ(TracesOf("SysHealth.eng"),
              (std::vector<std::string>{
                  "readSystemHealthPolicy| value out of boundary [SYS_THR_FREE_MEM]"}));

    ZqaStandIn::Clear();
    // The message quotes the text from the point where parsing stopped, here "xyz}". The returned
    // 1 does not stand for a stored row, and the count trace is not written either.
    EXPECT_EQ(readSystemHealthPolicy(&dom, 0, R"({"SYS_THR_RUNQ": xyz})"), 1);
    EXPECT_EQ(TracesOf("SysHealth.eng"),
              (std::vector<std::string>{"readSystemHealthPolicy|json parsing error [xyz}]"}));
    EXPECT_TRUE(TracesOf("SysHealth.conf").empty());

    // Nothing accepted: no count trace; tracing off: no trace at all.
    ZqaStandIn::Clear();
    readSystemHealthPolicy(&dom, 0, "{}");
    EXPECT_TRUE(ZqaStandIn::Traces().empty());
    ZqaStandIn::SetTrace("SysHealth.eng", false);
    ZqaStandIn::SetTrace("SysHealth.conf", false);
    // With tracing on, this text would produce a stored row, a refused one and a count, and the
    // next would produce a parse error. The two reads thus cover both components.
    readSystemHealthPolicy(&dom, 0,
                           R"({"SYS_THR_RUNQ":{"value":150},"SYS_THR_FREE_MEM":{"value":30}})");
    readSystemHealthPolicy(&dom, 0, "not json");
    EXPECT_TRUE(ZqaStandIn::Traces().empty());
}

TEST(DisableScanMetric, UnsetsTheThreeScanThresholdsKeepingValues) {
    ZqaStandIn::Dom dom;
    readSystemHealthPolicy(
        &dom, 0,
        R"({"SYS_CONF_CONN_REFUSAL_PORT":80,"SYS_THR_CONN_REFUSAL_PCT":{"value":10},
                               "SYS_THR_RUNQ":{"value":150},"SYS_THR_CONN_EST_PER_CPU":{"value":50},
                               "SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU":{"value":100}})");
    // Clears is_set in rows 4, 6 and 7 after the read, the same rows an activated read leaves out.
    // The port and the run queue stay in force.
    DisableScanMetric();
    EXPECT_EQ(SetRows(), (std::map<int, double>{{0, 80}, {5, 150}}));
    // SetRows hides rows that are not set, so the kept values have to be read from the table
    // directly.
    EXPECT_EQ(zqa_syshealth_config[SYS_THR_CONN_REFUSAL_PCT].value, 10);
    EXPECT_EQ(zqa_syshealth_config[SYS_THR_CONN_EST_PER_CPU].value, 50);
    EXPECT_EQ(zqa_syshealth_config[SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU].value, 100);
}

// health_metrics as (threshold, threshold_set) per row, values all checked 0.
std::vector<std::pair<double, int>> Thresholds() {
    std::vector<std::pair<double, int>> out;
    for (const health_metric_t& m : health_metrics) {
        // A non-fatal check inside the helper: a wrong value is reported with the metric's name
        // and the caller still gets the full list to compare.
        EXPECT_EQ(m.value, 0.0) << m.name;
        out.emplace_back(m.threshold, m.threshold_set);
    }
    return out;
}

TEST(ApplyMetricConfigs, InstallsThresholdsAndTheMinimumActiveDuration) {
    ZqaStandIn::Dom dom;
    // Values other than 0 show that installing the thresholds also clears the old measurements,
    // which Thresholds checks.
    for (health_metric_t& m : health_metrics) m.value = 7.5;  // an earlier cycle's values

    readSystemHealthPolicy(&dom, 0,
                           R"({"SYS_THR_CONN_REFUSAL_PCT":{"value":11},"SYS_THR_RUNQ":{"value":150},
                               "SYS_THR_CONN_EST_PER_CPU":{"value":51},"SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU":{"value":101},
                               "SYS_THR_FREE_MEM":{"value":20},"SYS_THR_MAX_ITERATION_INVL":{"value":30},
                               "SYS_CONF_MIN_ACT_DURATION":10.9})");
    // Starts at a value different from the policy's, so the test can tell a written duration from
    // one left alone.
    unsigned long long min_dur = 30;
    applyMetricConfigs(&min_dur);
    // The two tables order their rows differently: configuration rows 5, 4, 6, 7, 8, 9 feed metric
    // rows 0 to 5. The thresholds are all distinct, so a swapped pair would show.
    EXPECT_EQ(Thresholds(), (std::vector<std::pair<double, int>>{
                                {150, 1}, {11, 1}, {51, 1}, {101, 1}, {20, 1}, {30, 1}}));
    // The duration is a whole number, so 10.9 loses its fraction and is not rounded up to 11.
    EXPECT_EQ(min_dur, 10u);

    // Activated: only the run queue, free memory and the interval keep theirs;
    // without row 9 the interval threshold is 45; without row 3 min_dur stays.
    readSystemHealthPolicy(&dom, 1,
                           R"({"SYS_THR_CONN_REFUSAL_PCT":{"value":11},"SYS_THR_RUNQ":{"value":150},
                               "SYS_THR_CONN_EST_PER_CPU":{"value":51},"SYS_THR_FREE_MEM":{"value":20}})");
    min_dur = 30;
    applyMetricConfigs(&min_dur);
    EXPECT_EQ(Thresholds(), (std::vector<std::pair<double, int>>{
                                {150, 1}, {0, 0}, {0, 0}, {0, 0}, {20, 1}, {45, 1}}));
    EXPECT_EQ(min_dur, 30u);

    // A policy that does not parse leaves only the interval.
    readSystemHealthPolicy(&dom, 0, "][");
    applyMetricConfigs(&min_dur);
    EXPECT_EQ(Thresholds(), (std::vector<std::pair<double, int>>{
                                {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {45, 1}}));

    // A row set to 0 is not the same as a missing row: the 0 replaces the 30 in min_dur, where a
    // missing row would have left it.
    readSystemHealthPolicy(&dom, 0, R"({"SYS_CONF_MIN_ACT_DURATION":0})");
    applyMetricConfigs(&min_dur);
    EXPECT_EQ(min_dur, 0u);
}

}  // namespace
