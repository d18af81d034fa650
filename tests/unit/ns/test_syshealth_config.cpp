// The configuration file reader and the cloud configuration output on their
// fixed paths, in the private mount namespace (tests/ns/run-in-ns).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FilterExports.h"
#include "SeccompChild.h"
#include "ZqaStandIn.h"

namespace {

const char kConfigPath[] = "/etc/zq_filter.conf";
const char kDiagDir[] = "/var/opt/zq_agent/diag";
const char kCloudPath[] = "/var/opt/zq_agent/diag/zq_filter_json.log";
const char kUnloadSetting[] = "zqp.filter.FailOpenUnloadDriver";

// Truncates and rewrites in place, so an existing file keeps its inode, owner and mode, and a link
// is followed to its target. The bytes go out by length, which lets a case carry NUL bytes.
void WriteFile(const char* path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

// An empty file gives an empty string, while one that cannot be opened gives nullopt, so a test
// can tell the two apart.
std::optional<std::string> ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A failed command ends only this helper, since ASSERT returns from the function it stands in; the
// calling test goes on with the failure recorded.
void Shell(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }

// Maps the row index to its value and leaves out rows that are not set. A row set to 0 is
// therefore present with value 0, which an unset row is not.
std::map<int, double> SetRows() {
    std::map<int, double> rows;
    for (int row = 0; row < SYSHEALTH_CONFIG_ROWS; ++row)
        if (zqa_syshealth_config[row].is_set) rows[row] = zqa_syshealth_config[row].value;
    return rows;
}

// The names in the cloud file's directory, sorted.
std::vector<std::string> DiagEntries() {
    // A directory that cannot be opened gives an empty list. Names that start with a dot are
    // passed over, which drops "." and "..".
    std::vector<std::string> names;
    if (DIR* dir = opendir(kDiagDir)) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> ErrorLog() {
    std::vector<std::string> out;
    for (const ZqaStandIn::LogLine& line : ZqaStandIn::Log())
        if (line.level == "error") out.push_back(line.text);
    return out;
}

// Joins function and message with "|" so that one string comparison checks both, and keeps the
// order in which they were traced.
std::vector<std::string> TracesOf(const std::string& component) {
    std::vector<std::string> out;
    for (const ZqaStandIn::Trace& t : ZqaStandIn::Traces())
        if (t.component == component) out.push_back(t.function + "|" + t.message);
    return out;
}

// Gives each test the same start: empty log and traces, both trace components on, no configuration
// file, and an existing directory without the cloud file.
class NamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixed paths are the host's own outside the namespace.
        const char* in_ns = getenv("FC_IN_NS");
        // The skip returns from SetUp at once, so none of the removals below run, and the test
        // body is not run either.
        if (!in_ns || std::string(in_ns) != "1") GTEST_SKIP() << "not in the mount namespace";
        ZqaStandIn::Clear();
        for (const char* c : {"SysHealth.eng", "SysHealth.conf"}) ZqaStandIn::SetTrace(c, true);
        // The result is ignored because the file is often not there.
        unlink(kConfigPath);
        Shell(std::string("mkdir -p ") + kDiagDir + " && rm -f " + kCloudPath);
    }
    void TearDown() override {
        for (const char* c : {"SysHealth.eng", "SysHealth.conf"}) ZqaStandIn::SetTrace(c, false);
    }
};

using ConfigFileTest = NamespaceTest;

// One configuration text and all that reading it must leave behind: the returned count, the set
// rows by table index, the error lines in order, and the value of the unload setting. The count
// and the number of rows can differ, as with a key given twice.
struct FileCase {
    const char* what;
    std::string text;
    int activated;
    int count;
    std::map<int, double> rows;
    std::vector<std::string> errors;
    bool setting;
};

// Builds the expected log line, with its two blanks after "for". The key carries its "=", and the
// numbers are passed as text with six decimals, such as "200.500000".
std::string OutOfRange(const char* value, const char* key, const char* max) {
    return std::string("value ") + value + " for  " + key + " is out of range, max= " + max;
}

TEST_F(ConfigFileTest, LinesGiveRowsCountsAndErrors) {
    const char* kRunq = "SYSTEM_RUNQ_PCT_THRESHOLD=";
    const std::string runq = kRunq;
    // Values pass through single precision: 0.1 comes back as double(0.1f), and 1e60 becomes inf.
    // The hexadecimal case is 1.171875 * 128 = 150. Long lines are taken in pieces of 1023 bytes,
    // so a key after 1023 other bytes opens a new piece and counts, while one after 1000 does not.
    // In the overlong number the key takes 26 bytes, which leaves 997 digits in the first piece,
    // still far beyond single precision.
    const std::vector<FileCase> cases = {
        {"empty file", "", 0, 0, {}, {}, false},
        {"no key of ours", "# comment\n\nOTHER_SETTING=1\n", 0, 0, {}, {}, false},
        {"one value", runq + "150\n", 0, 1, {{5, 150}}, {}, false},
        {"the maximum is accepted", runq + "200\n", 0, 1, {{5, 200}}, {}, false},
        {"above the maximum",
         runq + "200.5\n",
         0,
         0,
         {},
         {OutOfRange("200.500000", kRunq, "200.000000")},
         false},
        {"zero is rejected",
         runq + "0\n",
         0,
         0,
         {},
         {OutOfRange("0.000000", kRunq, "200.000000")},
         false},
        {"direction 0 is rejected",
         "SYSTEM_CONNECTION_REFUSAL_OUTBOUND=0\n",
         0,
         0,
         {},
         {OutOfRange("0.000000", "SYSTEM_CONNECTION_REFUSAL_OUTBOUND=", "1.000000")},
         false},
        {"negative",
         runq + "-5\n",
         0,
         0,
         {},
         {OutOfRange("-5.000000", kRunq, "200.000000")},
         false},
        {"no number",
         runq + "abc\n",
         0,
         0,
         {},
         {OutOfRange("0.000000", kRunq, "200.000000")},
         false},
        {"NaN", runq + "nan\n", 0, 0, {}, {OutOfRange("nan", kRunq, "200.000000")}, false},
        {"infinity", runq + "inf\n", 0, 0, {}, {OutOfRange("inf", kRunq, "200.000000")}, false},
        {"beyond single precision",
         runq + "1e60\n",
         0,
         0,
         {},
         {OutOfRange("inf", kRunq, "200.000000")},
         false},
        {"leading blank, blanks around =, lower case: ignored",
         " " + runq + "150\nSYSTEM_RUNQ_PCT_THRESHOLD = 150\nsystem_runq_pct_threshold=150\n",
         0,
         0,
         {},
         {},
         false},
        {"comment after the number", runq + "150 # busy hosts\n", 0, 1, {{5, 150}}, {}, false},
        {"exponent form", runq + "1.5e2\n", 0, 1, {{5, 150}}, {}, false},
        {"hexadecimal float", runq + "0x1.2cp7\n", 0, 1, {{5, 150}}, {}, false},
        {"blanks after =", runq + "  \t150\n", 0, 1, {{5, 150}}, {}, false},
        {"CRLF line end and no final line end",
         runq + "150\r\nSYSTEM_UNLOAD_DRIVER=1",
         0,
         2,
         {{5, 150}, {10, 1}},
         {},
         true},
        {"single precision widened",
         "SYSTEM_RECOVERY_FACTOR=0.1\n",
         0,
         1,
         {{2, double(0.1f)}},
         {},
         false},
        {"unload driver 1", "SYSTEM_UNLOAD_DRIVER=1\n", 0, 1, {{10, 1}}, {}, true},
        {"unload driver 0.5", "SYSTEM_UNLOAD_DRIVER=0.5\n", 0, 1, {{10, 0.5}}, {}, false},
        {"the same key twice: the later wins, both count",
         runq + "10\n" + runq + "20\n",
         0,
         2,
         {{5, 20}},
         {},
         false},
        {"a rejected later value keeps the earlier",
         runq + "10\n" + runq + "300\n",
         0,
         1,
         {{5, 10}},
         {OutOfRange("300.000000", kRunq, "200.000000")},
         false},
        {"activated drops the scan thresholds but counts them",
         "SYSTEM_CONNECTION_REFUSAL_PCT_THRESHOLD=10\n" + runq +
             "150\nSYSTEM_CONNECTION_ESTABLISHED_PER_CPU=50\nSYSTEM_TOTAL_SCAN_MBYTES_PER_CPU="
             "100\n",
         1,
         4,
         {{5, 150}},
         {},
         false},
        {"a key at the start of a 1023-byte piece counts",
         std::string(1023, 'x') + runq + "150\n",
         0,
         1,
         {{5, 150}},
         {},
         false},
        {"a key inside a long line is not at a line start",
         std::string(1000, 'x') + runq + "150\n",
         0,
         0,
         {},
         {},
         false},
        {"a number longer than the piece",
         runq + std::string(2000, '1') + "\n",
         0,
         0,
         {},
         {OutOfRange("inf", kRunq, "200.000000")},
         false},
        {"a NUL byte ends what the line shows",
         std::string("SYSTEM_RUNQ\0_PCT_THRESHOLD=150\n", 31) + std::string("x\0", 2) + runq +
             "150\n" + runq +
             std::string("15\0"
                         "0\n",
                         5),
         0,
         1,
         {{5, 15}},
         {},
         false},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.what);
        ZqaStandIn::Clear();
        WriteFile(kConfigPath, c.text);
        ZqaStandIn::Dom dom;
        EXPECT_EQ(readSystemHealthConfig(&dom, c.activated), c.count);
        // The comparison is exact, so a row left over from the case before would fail here; each
        // read must start from a cleared table.
        EXPECT_EQ(SetRows(), c.rows);
        EXPECT_EQ(ErrorLog(), c.errors);
        // The setting is expected in every case, as false when the file has no unload line. 0.5
        // gives false too, though row 10 is set.
        EXPECT_EQ(dom.Setting(kUnloadSetting), std::optional<bool>(c.setting));
        std::vector<std::string> expected_traces;
        // The trace is expected only for a count above zero, so a file that yields nothing stays
        // silent.
        if (c.count)
            expected_traces.push_back("readSystemHealthConfig|readSystemHealthConfig returning " +
                                      std::to_string(c.count));
        EXPECT_EQ(TracesOf("SysHealth.conf"), expected_traces);
    }
}

TEST_F(ConfigFileTest, MissingFileResetsTheTableAndWritesNoSetting) {
    for (int activated : {0, 1}) {
        SCOPED_TRACE(activated);
        WriteFile(kConfigPath, "SYSTEM_RUNQ_PCT_THRESHOLD=150\nSYSTEM_UNLOAD_DRIVER=1\n");
        // This first read fills two rows and the unload setting, so that the second read has
        // something to reset. It uses its own Dom, which keeps its setting out of the one checked
        // below.
        ZqaStandIn::Dom first;
        ASSERT_EQ(readSystemHealthConfig(&first, 0), 2);
        unlink(kConfigPath);
        ZqaStandIn::Clear();
        ZqaStandIn::Dom dom;
        EXPECT_EQ(readSystemHealthConfig(&dom, activated), 0);
        EXPECT_TRUE(SetRows().empty());
        // SetRows looks only at rows marked as set, so the values are checked here as well:
        // clearing the marks alone would not do.
        for (const zqa_syshealth_config_t& row : zqa_syshealth_config) EXPECT_EQ(row.value, 0.0);
        EXPECT_EQ(dom.Setting(kUnloadSetting), std::nullopt);
        EXPECT_TRUE(ZqaStandIn::Log().empty());
        EXPECT_TRUE(ZqaStandIn::Traces().empty());
    }
}

// Gives the same two zeros to both readers. The file reader turns them down, while the policy
// reader counts both and sets rows 0 and 3 to 0.
TEST_F(ConfigFileTest, FileRejectsZeroWherePolicyAcceptsIt) {
    WriteFile(kConfigPath, "SYSTEM_CONNECTION_REFUSAL_PORT=0\nSYSTEM_MIN_ACT_DURATION=0\n");
    ZqaStandIn::Dom dom;
    EXPECT_EQ(readSystemHealthConfig(&dom, 0), 0);
    EXPECT_TRUE(SetRows().empty());
    EXPECT_EQ(readSystemHealthPolicy(
                  &dom, 0, R"({"SYS_CONF_CONN_REFUSAL_PORT":0,"SYS_CONF_MIN_ACT_DURATION":0})"),
              2);
    EXPECT_EQ(SetRows(), (std::map<int, double>{{0, 0}, {3, 0}}));
}

using CloudConfigTest = NamespaceTest;

TEST_F(CloudConfigTest, WritesTheSetRowsInTableOrder) {
    ZqaStandIn::Dom dom;
    // An empty policy clears the table, and the output is then an object without members, not a
    // missing file.
    readSystemHealthPolicy(&dom, 0, "{}");
    EXPECT_EQ(outputCloudConfig(), 1);
    EXPECT_EQ(ReadFile(kCloudPath), std::optional<std::string>("{\n}\n"));

    // The policy names the threshold first, yet the port is expected first: the order comes from
    // the table (row 0 before row 5), not from the input.
    readSystemHealthPolicy(&dom, 0,
                           R"({"SYS_THR_RUNQ":{"value":150},"SYS_CONF_CONN_REFUSAL_PORT":443})");
    EXPECT_EQ(outputCloudConfig(), 1);
    EXPECT_EQ(ReadFile(kCloudPath),
              std::optional<std::string>("{\n\t\"SYS_CONF_CONN_REFUSAL_PORT\":\t443,\n"
                                         "\t\"SYS_THR_RUNQ\":\t{\n\t\t\"value\":\t150\n\t}\n}\n"));

    // Activated: the scan thresholds are gone before the output.
    readSystemHealthPolicy(
        &dom, 1, R"({"SYS_THR_CONN_REFUSAL_PCT":{"value":10},"SYS_THR_FREE_MEM":{"value":20}})");
    EXPECT_EQ(outputCloudConfig(), 1);
    EXPECT_EQ(
        ReadFile(kCloudPath),
        std::optional<std::string>("{\n\t\"SYS_THR_FREE_MEM\":\t{\n\t\t\"value\":\t20\n\t}\n}\n"));

    // The single precision 0.1 shows up in the document with the digits of its widened value,
    // because the table holds doubles.
    WriteFile(kConfigPath, "SYSTEM_RECOVERY_FACTOR=0.1\n");
    readSystemHealthConfig(&dom, 0);
    EXPECT_EQ(outputCloudConfig(), 1);
    EXPECT_EQ(
        ReadFile(kCloudPath),
        std::optional<std::string>("{\n\t\"SYS_CONF_RECOVER_FACTOR\":\t0.10000000149011612\n}\n"));
    EXPECT_TRUE(TracesOf("SysHealth.eng").empty());
}

// Loads the table from either reader, writes it out and feeds the text to the policy reader. The
// rows must match to the last bit, so the output needs enough digits for values such as
// 59.123456789012345 and 1e-300.
TEST_F(CloudConfigTest, RoundTripReadsBackTheSameRows) {
    struct Source {
        const char* what;
        // Selects the reader: true writes `text` to the configuration file first, false passes it
        // directly as a policy.
        bool file;
        std::string text;
        int activated;
    };
    const std::vector<Source> sources = {
        {"file, single precision", true,
         "SYSTEM_CONNECTION_REFUSAL_PORT=8080\nSYSTEM_CONNECTION_REFUSAL_OUTBOUND=1\n"
         "SYSTEM_RECOVERY_FACTOR=0.1\nSYSTEM_MIN_ACT_DURATION=12.7\n"
         "SYSTEM_CONNECTION_REFUSAL_PCT_THRESHOLD=33.3\nSYSTEM_RUNQ_PCT_THRESHOLD=150.25\n"
         "SYSTEM_CONNECTION_ESTABLISHED_PER_CPU=9999999\nSYSTEM_TOTAL_SCAN_MBYTES_PER_CPU=0.001\n"
         "SYSTEM_MIN_FREE_MEM_PCT=24.9\nSYSTEM_MAX_ITERATION_INTERVAL=59.99\nSYSTEM_UNLOAD_DRIVER="
         "1\n",
         0},
        {"file, activated", true,
         "SYSTEM_RUNQ_PCT_THRESHOLD=3.3\nSYSTEM_TOTAL_SCAN_MBYTES_PER_CPU=7\n", 1},
        {"policy, double precision", false,
         R"({"SYS_CONF_CONN_REFUSAL_PORT":0,"SYS_CONF_CONN_REFUSAL_OUTBOUND":0,
             "SYS_CONF_RECOVER_FACTOR":0.1,"SYS_CONF_MIN_ACT_DURATION":59.123456789012345,
             "SYS_THR_CONN_REFUSAL_PCT":{"value":1e-300},"SYS_THR_RUNQ":{"value":123.456789},
             "SYS_THR_FREE_MEM":{"value":2.675},"SYS_CONF_UNLOAD_DRIVER":0.5})",
         0},
    };
    for (const Source& source : sources) {
        SCOPED_TRACE(source.what);
        ZqaStandIn::Dom dom;
        int count;
        if (source.file) {
            WriteFile(kConfigPath, source.text);
            count = readSystemHealthConfig(&dom, source.activated);
        } else {
            count = readSystemHealthPolicy(&dom, source.activated, source.text.c_str());
        }
        ASSERT_GT(count, 0);
        // Taken before the output is read back, since the next read overwrites the same global
        // table.
        const std::map<int, double> written = SetRows();
        ASSERT_EQ(outputCloudConfig(), 1);
        std::optional<std::string> text = ReadFile(kCloudPath);
        ASSERT_TRUE(text);
        ZqaStandIn::Dom back;
        // Read with activated 0 so that no row is dropped on the way back. The count is compared
        // with the rows written, not with `count`: the activated source counts two values but
        // keeps one row.
        EXPECT_EQ(readSystemHealthPolicy(&back, 0, text->c_str()), int(written.size()));
        EXPECT_EQ(SetRows(), written);
        EXPECT_EQ(back.Setting(kUnloadSetting), dom.Setting(kUnloadSetting));
    }
}

// Makes the output fail at different stages by changing the file system beneath it. Each stage
// expects return value 0 and a single trace, and where a file existed before, its old text.
TEST_F(CloudConfigTest, FileFailuresAreTracedAndReturnZero) {
    ZqaStandIn::Dom dom;
    readSystemHealthPolicy(&dom, 0, R"({"SYS_THR_RUNQ":{"value":150}})");
    const char* kOpenFailed = "outputCloudConfig|Failed to open file of json config for writing.";
    const char* kWriteFailed = "outputCloudConfig|Failed to write json config to file";

    Shell(std::string("rm -rf ") + kDiagDir);
    EXPECT_EQ(outputCloudConfig(), 0);
    EXPECT_EQ(TracesOf("SysHealth.eng"), std::vector<std::string>{kOpenFailed});

    // A read-only directory keeps the previous file as it was.
    Shell(std::string("mkdir -p ") + kDiagDir);
    WriteFile(kCloudPath, "previous\n");
    // The directory is bound onto itself because a read-only remount needs a mount point of its
    // own; this way only this directory becomes read-only.
    Shell(std::string("mount --bind ") + kDiagDir + " " + kDiagDir +
          " && mount -o remount,ro,bind " + kDiagDir);
    ZqaStandIn::Clear();
    EXPECT_EQ(outputCloudConfig(), 0);
    // Unmounted before the checks. The bind mount showed the same directory, so the file read
    // below is the one the failed output saw.
    Shell(std::string("umount ") + kDiagDir);
    EXPECT_EQ(TracesOf("SysHealth.eng"), std::vector<std::string>{kOpenFailed});
    EXPECT_EQ(ReadFile(kCloudPath), std::optional<std::string>("previous\n"));

    // A full file system takes no text: the previous file stays as it was.
    Shell(std::string("mount -t tmpfs -o size=64k tmpfs ") + kDiagDir);
    // Written before the filler takes up the space, as there would be no room for it afterwards.
    WriteFile(kCloudPath, "previous\n");
    // The copy ends with an error once the 64 KiB are used up, which is what is wanted here; the
    // final "true" keeps Shell from reporting it.
    Shell(std::string("cat /dev/zero > ") + kDiagDir + "/filler 2>/dev/null; true");
    ZqaStandIn::Clear();
    EXPECT_EQ(outputCloudConfig(), 0);
    EXPECT_EQ(TracesOf("SysHealth.eng"), std::vector<std::string>{kWriteFailed});
    EXPECT_EQ(ReadFile(kCloudPath), std::optional<std::string>("previous\n"));
    // Besides the filler only the old file may be there, so a failed write must not leave a partly
    // written file under another name.
    EXPECT_EQ(DiagEntries(), (std::vector<std::string>{"filler", "zq_filter_json.log"}));
    Shell(std::string("umount ") + kDiagDir);

    // Tracing off: the same results, no trace.
    ZqaStandIn::SetTrace("SysHealth.eng", false);
    Shell(std::string("rm -rf ") + kDiagDir);
    ZqaStandIn::Clear();
    EXPECT_EQ(outputCloudConfig(), 0);
    EXPECT_TRUE(ZqaStandIn::Traces().empty());
    Shell(std::string("mkdir -p ") + kDiagDir);
}

// cJSON's allocator for the test below: fails the allocation numbered `fail_at`.
int g_allocations = 0;
// Counted from 1. With 0 no allocation fails, because the counter is raised before it is compared.
int g_fail_at = 0;
// Takes its memory from malloc, so the plain free given as the other hook matches it.
void* CountingMalloc(size_t size) {
    ++g_allocations;
    return g_allocations == g_fail_at ? nullptr : malloc(size);
}

// Repeats the same output with the first allocation failing, then the second, and so on, until a
// run gets through. This reaches each allocation made through the hooks without the test knowing
// how many there are.
TEST_F(CloudConfigTest, EveryAllocationFailureReturnsZeroAndKeepsTheFile) {
    ZqaStandIn::Dom dom;
    readSystemHealthPolicy(&dom, 0,
                           R"({"SYS_CONF_CONN_REFUSAL_PORT":443,"SYS_THR_RUNQ":{"value":150},
                               "SYS_THR_FREE_MEM":{"value":20},"SYS_CONF_UNLOAD_DRIVER":1})");
    ASSERT_EQ(outputCloudConfig(), 1);
    // Made with cJSON's normal allocator, as the text that the final run without a failure must
    // reproduce.
    const std::optional<std::string> complete = ReadFile(kCloudPath);

    const std::vector<std::string> failure_traces = {
        "outputCloudConfig|Fail to cJSON_CreateObject for root",
        "outputCloudConfig|Fail to cJSON_CreateObject for object",
        "outputCloudConfig|Fail to add member to JSON", "outputCloudConfig|Fail to print JSON"};
    // cJSON calls realloc only while both of its hooks are the standard functions. With this pair,
    // growing the print buffer goes through CountingMalloc too and can be made to fail.
    cJSON_Hooks hooks = {CountingMalloc, free};
    cJSON_InitHooks(&hooks);
    int failures = 0;
    for (g_fail_at = 1;; ++g_fail_at) {
        SCOPED_TRACE(g_fail_at);
        WriteFile(kCloudPath, "previous\n");
        ZqaStandIn::Clear();
        g_allocations = 0;
        int result = outputCloudConfig();
        // If the output needs 20 allocations, runs 1 to 20 each hit their failure. Run 21 stops
        // counting at 20, which is below 21, and so ends the loop.
        if (g_allocations < g_fail_at) {  // nothing failed: the whole document
            EXPECT_EQ(result, 1);
            EXPECT_EQ(ReadFile(kCloudPath), complete);
            break;
        }
        ++failures;
        EXPECT_EQ(result, 0);
        EXPECT_EQ(ReadFile(kCloudPath), std::optional<std::string>("previous\n"));
        std::vector<std::string> traces = TracesOf("SysHealth.eng");
        // Fatal because traces[0] is read next. It also demands that one failure is reported once,
        // not again by each caller on the way out.
        ASSERT_EQ(traces.size(), 1u);
        EXPECT_NE(std::find(failure_traces.begin(), failure_traces.end(), traces[0]),
                  failure_traces.end())
            << traces[0];
        // The first allocation is the one for the root object, so here the exact message is known;
        // later ones depend on how cJSON divides its work.
        if (g_fail_at == 1) {
            EXPECT_EQ(traces[0], failure_traces[0]);
        }
    }
    // Null puts cJSON back on the standard allocator for the tests that follow.
    cJSON_InitHooks(nullptr);
    // Keeps the loop from passing with hardly any failure, as it would if the hooks were not in
    // use.
    EXPECT_GT(failures, 4);
}

// ---- the cloud file is replaced whole

const char kLongPolicy[] =
    R"({"SYS_CONF_CONN_REFUSAL_PORT":443,"SYS_CONF_MIN_ACT_DURATION":20,
        "SYS_THR_RUNQ":{"value":150},"SYS_THR_FREE_MEM":{"value":20},
        "SYS_THR_MAX_ITERATION_INVL":{"value":50},"SYS_CONF_UNLOAD_DRIVER":1})";
// Much shorter than the long policy's document and with another value for the same row, so a
// mixture or a leftover tail would match neither text.
const char kShortPolicy[] = R"({"SYS_THR_RUNQ":{"value":7}})";

// The document outputCloudConfig writes for `policy`.
std::string DocumentOf(const char* policy) {
    // Besides returning the text, this leaves both the global table and the cloud file at
    // `policy`; tests also call it just to set up that state.
    ZqaStandIn::Dom dom;
    readSystemHealthPolicy(&dom, 0, policy);
    EXPECT_EQ(outputCloudConfig(), 1);
    return ReadFile(kCloudPath).value_or("");
}

struct stat StatOf(const char* path) {
    // lstat looks at the path itself, so a link is reported as a link and not as its target. On
    // failure the zeroed structure is returned.
    struct stat st = {};
    EXPECT_EQ(lstat(path, &st), 0) << path;
    return st;
}

// For each listed system call, a child that should replace one document with the other is killed
// at its first use of that call. The file must then hold one of the two texts whole, and an
// undisturbed run must finish the job and leave no other file.
TEST_F(CloudConfigTest, AKillAtAnySystemCallLeavesTheOldOrTheNewDocument) {
    const std::string long_document = DocumentOf(kLongPolicy);
    const std::string short_document = DocumentOf(kShortPolicy);
    ASSERT_NE(long_document, short_document);
    // Covers several calls for the same step, as the C library may pick any of them. A call that
    // the child does not make kills nothing, and the run simply completes.
    const long calls[] = {
        SYS_openat,   SYS_read,   SYS_write,     SYS_close,     SYS_newfstatat,
        SYS_fstat,    SYS_statx,  SYS_utimensat, SYS_fchown,    SYS_fchmod,
        SYS_unlinkat, SYS_linkat, SYS_renameat,  SYS_renameat2, SYS_ftruncate,
#ifdef SYS_rename
        SYS_rename,   SYS_unlink,
#endif
    };
    struct Change {
        const char* from;
        const char* to;
    };
    // Both directions are tried, so the new text is once shorter and once longer than the old one.
    const Change changes[] = {{kLongPolicy, kShortPolicy}, {kShortPolicy, kLongPolicy}};
    for (bool refuse_unnamed : {false, true}) {
        int killed = 0;
        for (const Change& change : changes) {
            const std::string before = DocumentOf(change.from);
            ZqaStandIn::Dom dom;
            // Only the table moves on to the new policy here; the file still holds `before`. The
            // child inherits this table through fork.
            readSystemHealthPolicy(&dom, 0, change.to);
            const std::string after = before == long_document ? short_document : long_document;
            for (long call : calls) {
                SCOPED_TRACE(std::to_string(call) + (refuse_unnamed ? ", no unnamed files" : ""));
                // A result of -1 means that the filter struck. Other results are not checked,
                // since the child may not use this call at all.
                if (OutputInChild(call, refuse_unnamed) == -1) ++killed;
                const std::optional<std::string> now = ReadFile(kCloudPath);
                EXPECT_TRUE(now == before || now == after) << now.value_or("(no file)");
                // The next check replaces the file and leaves no other. Without
                // unnamed files a dead writer's file counts as stale after a minute.
                if (refuse_unnamed)
                    Shell(std::string("touch -c -d '2 minutes ago' ") + kCloudPath + ".tmp.*");
                // The -1 passed in names no call to kill, so this run goes through to the end,
                // under the same file system limits as the killed one.
                ASSERT_EQ(OutputInChild(-1, refuse_unnamed), 1);
                EXPECT_EQ(ReadFile(kCloudPath), std::optional<std::string>(after));
                EXPECT_EQ(DiagEntries(), std::vector<std::string>{"zq_filter_json.log"});
                // Puts the old document back for the next call. It also sets the table back to the
                // old policy, so the line below must load the new one again.
                ASSERT_EQ(DocumentOf(change.from), before);
                readSystemHealthPolicy(&dom, 0, change.to);
            }
        }
        // Makes sure the filter was really hit. Two changes times 17 calls give 34 children (30
        // where SYS_rename is not defined), and more than 10 of them must have been killed.
        EXPECT_GT(killed, 10);
    }
}

TEST_F(CloudConfigTest, TheSameTextIsNotWrittenAgainButTheTimeMoves) {
    const std::string document = DocumentOf(kLongPolicy);
    const struct stat first = StatOf(kCloudPath);
    // Without this step back in time, both outputs could fall into the same second and an
    // untouched time would look like a moved one.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, kCloudPath, old_times, 0), 0);
    EXPECT_EQ(outputCloudConfig(), 1);
    const struct stat second = StatOf(kCloudPath);
    EXPECT_EQ(second.st_ino, first.st_ino);      // the same file, not a new one
    EXPECT_GE(second.st_mtime, first.st_mtime);  // moved to now from 2001
    EXPECT_EQ(ReadFile(kCloudPath), std::optional<std::string>(document));

    // A file that differs only in what follows the document is replaced.
    WriteFile(kCloudPath, document + "x");
    // The file starts with the right text and has one byte too many, so comparing only the length
    // of the document would wrongly keep it.
    EXPECT_EQ(outputCloudConfig(), 1);
    EXPECT_EQ(ReadFile(kCloudPath), std::optional<std::string>(document));
    EXPECT_TRUE(TracesOf("SysHealth.eng").empty());
}

TEST_F(CloudConfigTest, AReplacedFileKeepsItsOwnerAndModeANewOneIs0644) {
    struct Case {
        const char* what;
        bool existing;
        // Set around the output only. In the 027 case an ordinary creation with 0666 would end at
        // 0640, so the expected 0644 shows that the umask does not decide the mode.
        mode_t umask_bits;
        mode_t mode;  // of the file before
        mode_t expected;
    };
    const Case cases[] = {
        {"new file, umask 022", false, 022, 0, 0644},
        {"new file, umask 027", false, 027, 0, 0644},
        {"existing 0600", true, 022, 0600, 0600},
        {"existing 0664 with umask 077", true, 077, 0664, 0664},
    };
    for (bool refuse_unnamed : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (refuse_unnamed ? ", no unnamed files" : ""));
            unlink(kCloudPath);
            if (c.existing) {
                WriteFile(kCloudPath, "previous\n");
                ASSERT_EQ(chmod(kCloudPath, c.mode), 0);
                // Ids unlike those of the test process, so that a replacement which merely keeps
                // its creator's owner is noticed.
                ASSERT_EQ(chown(kCloudPath, 123, 456), 0);
            }
            ZqaStandIn::Dom dom;
            readSystemHealthPolicy(&dom, 0, kShortPolicy);
            // The child inherits the umask through fork. The parent puts its own back right after,
            // before any check.
            const mode_t saved = umask(c.umask_bits);
            EXPECT_EQ(OutputInChild(-1, refuse_unnamed), 1);
            umask(saved);
            const struct stat st = StatOf(kCloudPath);
            // The mask drops the file type bits and keeps the permissions with the set-id and
            // sticky bits.
            EXPECT_EQ(st.st_mode & 07777, c.expected);
            EXPECT_EQ(st.st_uid, c.existing ? 123u : geteuid());
            EXPECT_EQ(st.st_gid, c.existing ? 456u : getegid());
            EXPECT_EQ(DiagEntries(), std::vector<std::string>{"zq_filter_json.log"});
        }
    }
}

TEST_F(CloudConfigTest, ALinkAtThePathIsReplacedAndItsTargetKept) {
    const std::string target = std::string(kDiagDir) + "/elsewhere";
    // A relative link to a real file, a device on which each write fails for lack of space, and a
    // link to nothing. Following the link would change the target, fail, or create "missing";
    // success with a regular file at the path rules these out.
    for (const char* to : {"elsewhere", "/dev/full", "missing"}) {
        SCOPED_TRACE(to);
        WriteFile(target.c_str(), "target\n");
        unlink(kCloudPath);
        ASSERT_EQ(symlink(to, kCloudPath), 0);
        ZqaStandIn::Dom dom;
        readSystemHealthPolicy(&dom, 0, kShortPolicy);
        EXPECT_EQ(outputCloudConfig(), 1);
        EXPECT_TRUE(S_ISREG(StatOf(kCloudPath).st_mode));
        EXPECT_EQ(
            ReadFile(kCloudPath),
            std::optional<std::string>("{\n\t\"SYS_THR_RUNQ\":\t{\n\t\t\"value\":\t7\n\t}\n}\n"));
        EXPECT_EQ(ReadFile(target.c_str()), std::optional<std::string>("target\n"));
        // The umask can be read only by setting it, so it is set to 0 and put straight back.
        const mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(StatOf(kCloudPath).st_mode & 07777, 0666 & ~mask);  // a new file
    }
    unlink(target.c_str());
    // A directory at the path cannot be replaced: as it could not be opened.
    unlink(kCloudPath);
    ASSERT_EQ(mkdir(kCloudPath, 0755), 0);
    EXPECT_EQ(outputCloudConfig(), 0);
    // Exactly one trace is expected over the whole test, so this also shows that the three link
    // cases above traced nothing.
    EXPECT_EQ(TracesOf("SysHealth.eng"),
              std::vector<std::string>{
                  "outputCloudConfig|Failed to open file of json config for writing."});
    EXPECT_EQ(DiagEntries(), std::vector<std::string>{"zq_filter_json.log"});
    // The rm -f in SetUp does not remove a directory, so leaving it would make the next test's
    // setup fail.
    rmdir(kCloudPath);
}

TEST_F(CloudConfigTest, AWriterWithoutThePrivilegeToLinkADescriptorReplacesTheFile) {
    // Called for its effect: it leaves a file with other text, so that the run below has to
    // replace a file and not just create one.
    DocumentOf(kLongPolicy);
    ZqaStandIn::Dom dom;
    readSystemHealthPolicy(&dom, 0, kShortPolicy);
    // Unnamed files can be opened here, but giving one a name through its descriptor fails with
    // ENOENT. The writer must then get the text into place in another way.
    EXPECT_EQ(OutputInChild([] { return InstallFilter(-1, false, true); }), 1);
    EXPECT_EQ(ReadFile(kCloudPath),
              std::optional<std::string>("{\n\t\"SYS_THR_RUNQ\":\t{\n\t\t\"value\":\t7\n\t}\n}\n"));
    EXPECT_EQ(DiagEntries(), std::vector<std::string>{"zq_filter_json.log"});
}

// One thread reads the file without pause while this one switches it between two documents, to
// catch any moment at which the path is missing or its text incomplete.
TEST_F(CloudConfigTest, AReaderAlwaysSeesOneWholeDocument) {
    const std::string long_document = DocumentOf(kLongPolicy);
    const std::string short_document = DocumentOf(kShortPolicy);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        while (!done) {
            const std::optional<std::string> text = ReadFile(kCloudPath);
            // An absent file reads as nullopt, which equals neither document, so a gap between
            // removing the old file and placing the new one counts as torn too.
            if (text != long_document && text != short_document) ++torn;
            ++reads;
        }
    });
    ZqaStandIn::Dom dom;
    for (int check = 0; check < 600; ++check) {
        // Check 0 writes the long document over the short one left by the setup, check 1 the short
        // one again, and so on. Each of the 600 outputs therefore changes the text and cannot be
        // passed over as unchanged.
        readSystemHealthPolicy(&dom, 0, check % 2 ? kShortPolicy : kLongPolicy);
        EXPECT_EQ(outputCloudConfig(), 1);
    }
    done = true;
    // Joined before the counters are compared, so the last read is included.
    reader.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    // With no reads at all the check above would pass without having tested anything.
    EXPECT_GT(reads, 0);
}

}  // namespace
