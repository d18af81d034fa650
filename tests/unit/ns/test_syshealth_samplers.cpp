// The host samplers end to end: the fake "uptime", "nproc" and "vmstat" first
// on PATH and a fixture "/proc/meminfo", in the private mount namespace.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SystemHealthInternal.h"
#include "SysHealthTraces.h"
#include "ZqaStub.h"

namespace {

// Feeds each sampler prepared text, through the fake commands or a rewritten meminfo, and checks
// its result, what it stored and what it traced. Each case sets up its input first, then runs the
// sampler, then reads the traces, which also empties the record for the next case. The metrics
// table is a global shared with the code under test, so the fixture snapshots it before a test and
// puts it back afterwards. Without the fake directory in the environment every test is skipped.
const char kEng[] = "SysHealth.eng";
const char kNoOutput[] = "could not retrieve command output, failing";

// Writes `text` to `path`; false when it cannot.
bool WriteFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // The close comes first in the condition, so the file is closed even after a short write. Its
    // result counts because buffered text may reach the file, and fail to, only at that point.
    return fclose(f) == 0 && ok;
}

class Samplers : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dir = getenv("FC_FAKE_DIR");
        if (dir == nullptr) GTEST_SKIP() << "needs the mount namespace of tests/ns/run-in-ns";
        fake_ = dir;
        memcpy(saved_, zqa_syshealth_vmstat_metrics, sizeof saved_);
        ZqaStub::SetTrace(kEng, true);
        ZqaStub::Clear();
    }
    void TearDown() override {
        // Teardown runs even when the setup skipped. An empty path marks that case: nothing was
        // saved then, and copying back would put indeterminate bytes into the table.
        if (fake_.empty()) return;
        for (const char* cmd : {"uptime", "nproc", "vmstat"}) {
            remove(Fake(cmd, ".out").c_str());
            remove(Fake(cmd, ".rc").c_str());
            remove(Fake(cmd, ".missing").c_str());
        }
        ZqaStub::SetTrace(kEng, false);
        ZqaStub::Clear();
        memcpy(zqa_syshealth_vmstat_metrics, saved_, sizeof saved_);
    }

    std::string Fake(const char* cmd, const char* suffix) const {
        return fake_ + "/" + cmd + suffix;
    }

    // The command prints `output` and exits with `rc`; a null output: the
    // shell cannot find the command.
    void Program(const char* cmd, const char* output, int rc = 0) {
        // A marker left by an earlier null case would otherwise outlive it, as cases within one
        // test share the directory.
        remove(Fake(cmd, ".missing").c_str());
        if (output == nullptr) {
            // A failed assertion here leaves only this helper; the calling test carries on with
            // its sampler.
            ASSERT_TRUE(WriteFile(Fake(cmd, ".missing"), ""));
            return;
        }
        ASSERT_TRUE(WriteFile(Fake(cmd, ".out"), output));
        ASSERT_TRUE(WriteFile(Fake(cmd, ".rc"), std::to_string(rc)));
    }

    // The traces since the last call, after checking each record's origin.
    static std::vector<std::string> Traces(const char* function) {
        std::vector<std::string> messages = SysHealthEngMessages(function);
        ZqaStub::Clear();
        return messages;
    }

    std::string fake_;
    // Raw copy of the whole table, column indexes included, since a vmstat run changes both values
    // and indexes.
    zqa_health_vmstat_metrics_t saved_[SYSHEALTH_VMSTAT_ROWS];
};

struct UptimeCase {
    const char* output;  // null: command missing
    int rc;              // the command's exit code
    int result;
    double rqlen;        // -1: untouched
    const char* trace;   // null: none
};

// Has to stay above the case table, which keeps a pointer into this string. The figures start
// after 300 other characters, and the expected "no match" shows that the sampler does not look
// that far.
const std::string kLongLine = std::string(300, 'x') + " load average: 2.00, 1.00, 0.50\n";

// The second case exits with 3 and still succeeds with 1.25: usable output outweighs the exit
// code, and the first line wins over the 9.00 of the second. "averages:" fails because the colon
// must follow "average" directly. The two spaces in the conversion trace are intended: the text
// cut out after the colon keeps its leading blank.
const UptimeCase kUptimeCases[] = {
    {" 10:14:01 up 3 days,  2:01,  2 users,  load average: 0.52, 0.58, 0.59\n", 0, 0, 0.52,
     nullptr},
    {"load average: 1.25, 0.80, 0.60\nload average: 9.00, 9.00, 9.00\n", 3, 0, 1.25, nullptr},
    {"load averages: 1.25 0.80 0.60\n", 0, 1, -1, "no match on average:"},
    {"load average: 1.25\n", 0, 1, -1, "no match on comma"},
    {"load average: 1.25x, 1.00\n", 0, 1, -1, "failed to convert runqueue length string  1.25x"},
    {"", 0, 1, -1, kNoOutput},
    {"", 1, 1, -1, kNoOutput},
    {nullptr, 0, 1, -1, kNoOutput},
    {kLongLine.c_str(), 0, 1, -1, "no match on average:"},
};

TEST_F(Samplers, RunQueueLengthIsTheFirstLoadFigureOfUptime) {
    for (const UptimeCase& c : kUptimeCases) {
        SCOPED_TRACE(c.output ? c.output : "(missing)");
        Program("uptime", c.output, c.rc);
        // No load figure is negative, so a sampler that writes its output on failure is caught.
        double rqlen = -1;
        EXPECT_EQ(queryRunQueueLength(&rqlen), c.result);
        EXPECT_DOUBLE_EQ(rqlen, c.rqlen);
        EXPECT_EQ(Traces("queryRunQueueLength"),
                  c.trace ? std::vector<std::string>{c.trace} : std::vector<std::string>{});
    }
}

struct NprocCase {
    const char* output;
    unsigned long long count;
    bool traced;
};

TEST_F(Samplers, CpuCountIsTheNumberNprocPrints) {
    // "0" and unusable output both return 0; only the trace tells them apart.
    const NprocCase cases[] = {{"8\n", 8, false}, {"0\n", 0, false}, {"", 0, true},
                               {"many\n", 0, true}, {nullptr, 0, true}};
    for (const NprocCase& c : cases) {
        SCOPED_TRACE(c.output ? c.output : "(missing)");
        Program("nproc", c.output);
        EXPECT_EQ(queryCpuCount(), c.count);
        EXPECT_EQ(Traces("queryCpuCount"),
                  c.traced ? std::vector<std::string>{"failed to parse cpu count"}
                           : std::vector<std::string>{});
    }
}

// The result is 2 when both values were read and 0 otherwise, yet a single value found is still
// stored: with only MemTotal present, 2048 lands in the table beside a result of 0.
struct MemInfoCase {
    std::string text;
    int result;
    uint64_t total;
    uint64_t free;
    std::vector<std::string> traces;
};

TEST_F(Samplers, MemoryMetricsComeFromMeminfo) {
    const MemInfoCase cases[] = {
        {"MemTotal:       16318412 kB\nMemFree:         1234567 kB\nMemAvailable:    9 kB\n", 2,
         16318412, 1234567, {}},
        {"MemTotal:       2048 kB\nBuffers: 1 kB\n", 0, 2048, 1, {kNoOutput}},
        {"MemTotal:\nMemFree: 512 kB\n", 0, 3, 512,
         {"failed to parse MemTotal value", kNoOutput}},
        // Reading stops at the first line after the second value.
        {"MemFree: 50 kB\nMemTotal: 100 kB\nMemTotal: 999 kB\nMemFree: x\n", 2, 100, 50, {}},
        // A line longer than the buffer is read in pieces; each is a line.
        {std::string(700, 'A') + "\nMemTotal: 64 kB\n" + std::string(250, ' ') +
             "MemFree: 9 kB\nMemFree: 32 kB\n",
         2, 64, 32, {}},
        {"", 0, 3, 1, {kNoOutput}},
    };
    for (const MemInfoCase& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        ASSERT_TRUE(WriteFile("/proc/meminfo", c.text));
        // Rows 0 and 3 hold the total and the free memory. Distinct seeds, set anew for each case,
        // show which row was left alone: an empty file must leave 3 and 1.
        zqa_syshealth_vmstat_metrics[0].value = 3;
        zqa_syshealth_vmstat_metrics[3].value = 1;
        EXPECT_EQ(getMemoryMetrics(zqa_syshealth_vmstat_metrics), c.result);
        EXPECT_EQ(zqa_syshealth_vmstat_metrics[0].value, c.total);
        EXPECT_EQ(zqa_syshealth_vmstat_metrics[3].value, c.free);
        EXPECT_EQ(Traces("getMemoryMetrics"), c.traces);
    }
}

// "sy" heads two columns, 12 and 15 counting from one. The expected 4 is the second, CPU one;
// taking the first would give 310.
const char kVmstatOutput[] =
    "\n"
    "System configuration: lcpu=4 mem=8192MB ent=2.00\n"
    "\n"
    "kthr    memory              page              faults              cpu          time\n"
    "----- ----------- ------------------------ ------------ ----------------------- --------\n"
    " r  b   avm   fre  re  pi  po  fr   sr  cy  in   sy  cs us sy id wa    hr mi se\n"
    " 1  0 401234  8512   0   0   0   0    0   0  25  310 222  3  4 93  0    12:01:30\n";

TEST_F(Samplers, VmstatFillsTheTableByItsColumns) {
    Program("vmstat", kVmstatOutput);
    // The configuration line and seven data pieces with a row.
    EXPECT_EQ(getVmstatMetrics(zqa_syshealth_vmstat_metrics), 8);
    const uint64_t values[SYSHEALTH_VMSTAT_ROWS] = {8192, 1, 401234, 8512, 3, 4, 93, 0};
    // Positions count from one, so "r" is 1 and "wa" is 17. Row 0 has 0 because its value comes
    // from "mem=8192MB" in the configuration line, not from a column.
    const int columns[SYSHEALTH_VMSTAT_ROWS] = {0, 1, 3, 4, 14, 15, 16, 17};
    for (int row = 0; row < SYSHEALTH_VMSTAT_ROWS; ++row) {
        EXPECT_EQ(zqa_syshealth_vmstat_metrics[row].value, values[row]) << row;
        EXPECT_EQ(zqa_syshealth_vmstat_metrics[row].column_index, columns[row]) << row;
    }
    EXPECT_TRUE(Traces("getVmstatMetrics").empty());
}

TEST_F(Samplers, VmstatWithoutValuesFails) {
    // The middle output has a header but no data line: recognising columns alone does not count as
    // success.
    const char* outputs[] = {"", " r  b  swpd   free\n", nullptr};
    for (const char* output : outputs) {
        SCOPED_TRACE(output ? output : "(missing)");
        Program("vmstat", output);
        EXPECT_EQ(getVmstatMetrics(zqa_syshealth_vmstat_metrics), 0);
        EXPECT_EQ(Traces("getVmstatMetrics"), std::vector<std::string>{kNoOutput});
    }
}

}  // namespace
