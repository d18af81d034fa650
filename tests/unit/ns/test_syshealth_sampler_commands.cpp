// The host samplers end to end: the fake "uptime", "nproc" and "vmstat" first
// on PATH and a fixture "/proc/meminfo", in the private mount namespace.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SysHealthTraces.h"
#include "SystemHealthInternal.h"
#include "ZqaStandIn.h"

// The sampler commands' time limit the module asks for (milliseconds; 0: its
// own, 10 s).
static std::atomic<int> g_command_limit_ms{0};
extern "C" int fc_test_command_time_limit_ms() { return g_command_limit_ms; }

namespace {

const char kEng[] = "SysHealth.eng";
const char kNoOutput[] = "could not retrieve command output, failing";

// Writes `text` to `path`; false when it cannot.
bool WriteFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

class Samplers : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dir = getenv("FC_FAKE_DIR");
        if (dir == nullptr) GTEST_SKIP() << "needs the mount namespace of tests/ns/run-in-ns";
        fake_ = dir;
        memcpy(saved_, zqa_syshealth_vmstat_metrics, sizeof saved_);
        ZqaStandIn::SetTrace(kEng, true);
        ZqaStandIn::Clear();
    }
    void TearDown() override {
        if (fake_.empty()) return;
        for (const char* cmd : {"uptime", "nproc", "vmstat"}) {
            remove(Fake(cmd, ".out").c_str());
            remove(Fake(cmd, ".rc").c_str());
            remove(Fake(cmd, ".missing").c_str());
            remove(Fake(cmd, ".sh").c_str());
        }
        g_command_limit_ms = 0;
        ZqaStandIn::SetTrace(kEng, false);
        ZqaStandIn::Clear();
        memcpy(zqa_syshealth_vmstat_metrics, saved_, sizeof saved_);
    }

    std::string Fake(const char* cmd, const char* suffix) const {
        return fake_ + "/" + cmd + suffix;
    }

    // The command prints `output` and exits with `rc`; a null output: the
    // shell cannot find the command.
    void Program(const char* cmd, const char* output, int rc = 0) {
        remove(Fake(cmd, ".missing").c_str());
        if (output == nullptr) {
            ASSERT_TRUE(WriteFile(Fake(cmd, ".missing"), ""));
            return;
        }
        ASSERT_TRUE(WriteFile(Fake(cmd, ".out"), output));
        ASSERT_TRUE(WriteFile(Fake(cmd, ".rc"), std::to_string(rc)));
    }

    // The traces since the last call, after checking each record's origin.
    static std::vector<std::string> Traces(const char* function) {
        std::vector<std::string> messages = SysHealthEngMessages(function);
        ZqaStandIn::Clear();
        return messages;
    }

    std::string fake_;
    zqa_health_vmstat_metrics_t saved_[SYSHEALTH_VMSTAT_ROWS];
};

struct UptimeCase {
    const char* output;  // null: command missing
    int rc;              // the command's exit code
    int result;
    double rqlen;       // -1: untouched
    const char* trace;  // null: none
};

const std::string kLongLine = std::string(300, 'x') + " load average: 2.00, 1.00, 0.50\n";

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
    const NprocCase cases[] = {{"8\n", 8, false},
                               {"0\n", 0, false},
                               {"", 0, true},
                               {"many\n", 0, true},
                               {nullptr, 0, true}};
    for (const NprocCase& c : cases) {
        SCOPED_TRACE(c.output ? c.output : "(missing)");
        Program("nproc", c.output);
        EXPECT_EQ(queryCpuCount(), c.count);
        EXPECT_EQ(Traces("queryCpuCount"),
                  c.traced ? std::vector<std::string>{"failed to parse cpu count"}
                           : std::vector<std::string>{});
    }
}

struct MemInfoCase {
    std::string text;
    int result;
    uint64_t total;
    uint64_t free;
    std::vector<std::string> traces;
};

TEST_F(Samplers, MemoryMetricsComeFromMeminfo) {
    const MemInfoCase cases[] = {
        {"MemTotal:       16318412 kB\nMemFree:         1234567 kB\nMemAvailable:    9 kB\n",
         2,
         16318412,
         1234567,
         {}},
        {"MemTotal:       2048 kB\nBuffers: 1 kB\n", 0, 2048, 1, {kNoOutput}},
        {"MemTotal:\nMemFree: 512 kB\n", 0, 3, 512, {"failed to parse MemTotal value", kNoOutput}},
        // Reading stops at the first line after the second value.
        {"MemFree: 50 kB\nMemTotal: 100 kB\nMemTotal: 999 kB\nMemFree: x\n", 2, 100, 50, {}},
        // A line longer than the buffer is read in pieces; each is a line.
        {std::string(700, 'A') + "\nMemTotal: 64 kB\n" + std::string(250, ' ') +
             "MemFree: 9 kB\nMemFree: 32 kB\n",
         2,
         64,
         32,
         {}},
        {"", 0, 3, 1, {kNoOutput}},
    };
    for (const MemInfoCase& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        ASSERT_TRUE(WriteFile("/proc/meminfo", c.text));
        zqa_syshealth_vmstat_metrics[0].value = 3;
        zqa_syshealth_vmstat_metrics[3].value = 1;
        EXPECT_EQ(getMemoryMetrics(zqa_syshealth_vmstat_metrics), c.result);
        EXPECT_EQ(zqa_syshealth_vmstat_metrics[0].value, c.total);
        EXPECT_EQ(zqa_syshealth_vmstat_metrics[3].value, c.free);
        EXPECT_EQ(Traces("getMemoryMetrics"), c.traces);
    }
}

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
    const int columns[SYSHEALTH_VMSTAT_ROWS] = {0, 1, 3, 4, 14, 15, 16, 17};
    for (int row = 0; row < SYSHEALTH_VMSTAT_ROWS; ++row) {
        EXPECT_EQ(zqa_syshealth_vmstat_metrics[row].value, values[row]) << row;
        EXPECT_EQ(zqa_syshealth_vmstat_metrics[row].column_index, columns[row]) << row;
    }
    EXPECT_TRUE(Traces("getVmstatMetrics").empty());
}

TEST_F(Samplers, VmstatWithoutValuesFails) {
    const char* outputs[] = {"", " r  b  swpd   free\n", nullptr};
    for (const char* output : outputs) {
        SCOPED_TRACE(output ? output : "(missing)");
        Program("vmstat", output);
        EXPECT_EQ(getVmstatMetrics(zqa_syshealth_vmstat_metrics), 0);
        EXPECT_EQ(Traces("getVmstatMetrics"), std::vector<std::string>{kNoOutput});
    }
}

// ---- commands that do not finish

// The open descriptors of this process.
std::vector<std::string> OpenDescriptors() {
    std::vector<std::string> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == own) continue;
        fds.push_back(entry->d_name);
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Whether process `pid` has ended: gone, or dead and waiting for its parent.
// A killed process takes a moment to end: looks for up to 2 s.
bool Ended(const std::string& pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    do {
        std::ifstream stat("/proc/" + pid + "/stat");
        if (!stat) return true;
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t paren = text.rfind(')');
        if (paren != std::string::npos && paren + 2 < text.size() &&
            (text[paren + 2] == 'Z' || text[paren + 2] == 'X'))
            return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// Lines of the fake's pid file: its shell, then the child it started.
const char kPidLines[] =
    "echo $$ > \"$FC_FAKE_DIR/pids\"\nsleep 20 & echo $! >> \"$FC_FAKE_DIR/pids\"\n";

struct Hang {
    const char* name;
    std::string script;  // "%s": the output of the command when it works
};

const Hang kHangs[] = {
    {"sleeps past the limit", std::string(kPidLines) + "wait\n"},
    {"prints, then sleeps past the limit", std::string("printf '%s'\n") + kPidLines + "wait\n"},
    {"ends, leaving a child that keeps the output open", std::string(kPidLines) + "exit 0\n"},
};

struct Sampler {
    const char* command;           // as the trace names it
    const char* fake;              // the fake's name
    const char* function;          // the sampler, as its traces name it
    std::string output;            // what the command prints when it works
    std::function<bool()> failed;  // runs the sampler; true when it failed
    const char* failure;           // its failure trace
};

TEST_F(Samplers, ACommandThatDoesNotFinishIsEndedWithWhatItStartedAndFails) {
    g_command_limit_ms = 200;
    const Sampler samplers[] = {
        {"uptime", "uptime", "queryRunQueueLength", "load average: 0.50, 0.40, 0.30\\n",
         [] {
             double rqlen = -1;
             return queryRunQueueLength(&rqlen) == 1 && rqlen == -1;
         },
         kNoOutput},
        {"nproc", "nproc", "queryCpuCount", "8\\n", [] { return queryCpuCount() == 0; },
         "failed to parse cpu count"},
        {"vmstat -t 10 1", "vmstat", "getVmstatMetrics",
         "configuration: a=1 mem=2048MB\\n r  b   avm   fre\\n 1  0 401234  8512 x:\\n",
         [] { return getVmstatMetrics(zqa_syshealth_vmstat_metrics) == 0; }, kNoOutput},
    };
    for (const Sampler& sampler : samplers) {
        for (const Hang& hang : kHangs) {
            SCOPED_TRACE(std::string(sampler.command) + " " + hang.name);
            const std::vector<std::string> fds = OpenDescriptors();
            remove((fake_ + "/pids").c_str());
            char script[512];
            snprintf(script, sizeof script, hang.script.c_str(), sampler.output.c_str());
            ASSERT_TRUE(WriteFile(Fake(sampler.fake, ".sh"), script));

            EXPECT_TRUE(sampler.failed());
            EXPECT_EQ(Traces(sampler.function),
                      (std::vector<std::string>{std::string("command \"") + sampler.command +
                                                    "\" did not finish within 0.2 s, ended",
                                                sampler.failure}));
            std::vector<std::string> pids;
            {
                std::ifstream file(fake_ + "/pids");
                for (std::string pid; file >> pid;) pids.push_back(pid);
            }
            EXPECT_EQ(pids.size(), 2u);
            for (const std::string& pid : pids)
                EXPECT_TRUE(Ended(pid)) << "process " << pid << " of the command still runs";
            EXPECT_EQ(OpenDescriptors(), fds) << "a descriptor of the command stayed open";
            remove(Fake(sampler.fake, ".sh").c_str());
        }
    }
}

TEST_F(Samplers, ACommandRunsThroughTheShellWithTheEnvironmentAndOnlyItsOutputOfThePipe) {
    g_command_limit_ms = 5000;
    ASSERT_EQ(setenv("FC_SAMPLER_MARK", "marked", 1), 0);
    // The fake records its arguments, the variable and its descriptors.
    ASSERT_TRUE(WriteFile(Fake("vmstat", ".sh"),
                          "echo \"$* $FC_SAMPLER_MARK\" > \"$FC_FAKE_DIR/seen\"\n"
                          "(ls -l /proc/$$/fd) > \"$FC_FAKE_DIR/fds\"\n"
                          "echo 'configuration: a=1 mem=4096MB'\n"));
    EXPECT_EQ(getVmstatMetrics(zqa_syshealth_vmstat_metrics), 1);
    EXPECT_EQ(zqa_syshealth_vmstat_metrics[0].value, 4096u);
    unsetenv("FC_SAMPLER_MARK");
    std::ifstream seen(fake_ + "/seen");
    std::string line;
    std::getline(seen, line);
    EXPECT_EQ(line, "-t 10 1 marked");
    // Of its output pipe the command holds only the write end, as descriptor 1
    // (the others are what this test program was given).
    std::vector<std::string> lines;
    std::string output_pipe;
    {
        std::ifstream fds(fake_ + "/fds");
        for (std::string fd; std::getline(fds, fd);) {
            lines.push_back(fd);
            const size_t at = fd.find(" 1 -> pipe:[");
            if (at != std::string::npos) output_pipe = fd.substr(at + 5);
        }
    }
    ASSERT_FALSE(output_pipe.empty());
    int holders = 0;
    for (const std::string& fd : lines)
        if (fd.size() >= output_pipe.size() &&
            fd.compare(fd.size() - output_pipe.size(), output_pipe.size(), output_pipe) == 0)
            ++holders;
    EXPECT_EQ(holders, 1) << output_pipe;
    EXPECT_TRUE(Traces("getVmstatMetrics").empty());
    remove((fake_ + "/seen").c_str());
    remove((fake_ + "/fds").c_str());
}

// Counts the signals that interrupted the sampler.
std::atomic<int> g_interruptions{0};
void CountInterruption(int) { ++g_interruptions; }

TEST_F(Samplers, SignalsWhileACommandRunsDoNotCutItShort) {
    g_command_limit_ms = 20000;
    const std::string fifo = fake_ + "/go";
    remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // nproc answers once the test writes to the fifo; until then the sampler
    // waits, and signals without SA_RESTART interrupt every wait.
    ASSERT_TRUE(
        WriteFile(Fake("nproc", ".sh"), "read line < \"$FC_FAKE_DIR/go\"\necho \"$line\"\n"));
    struct sigaction counting = {};
    counting.sa_handler = CountInterruption;
    sigemptyset(&counting.sa_mask);
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGUSR1, &counting, &previous), 0);
    g_interruptions = 0;
    const pthread_t sampler = pthread_self();
    std::thread signaller([sampler, &fifo] {
        while (g_interruptions < 50) {
            pthread_kill(sampler, SIGUSR1);
            std::this_thread::yield();
        }
        FILE* go = fopen(fifo.c_str(), "w");
        if (go == nullptr) return;
        fputs("12\n", go);
        fclose(go);
    });
    const unsigned long long count = queryCpuCount();
    signaller.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(count, 12u);
    EXPECT_GE(g_interruptions, 50);
    EXPECT_TRUE(Traces("queryCpuCount").empty());
    remove(fifo.c_str());
}

// ---- a terminal set to "tostop"

// Runs `sampler` in a child process that leads a session of its own with a
// new pseudo-terminal as its controlling terminal, set to "tostop", and as
// its standard error (where the fake commands below write). The child's exit
// status: 0 when the sampler succeeded, 1 when it failed, 2 when the terminal
// could not be set up; -1 when the child did not end within `wait_ms`.
int SampleUnderTerminal(const std::function<bool()>& sampler, int wait_ms) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return 2;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || fcntl(master, F_SETFL, O_NONBLOCK) != 0) {
        close(master);
        return 2;
    }
    const std::string slave_name = ptsname(master);
    const pid_t child = fork();
    if (child == 0) {
        termios settings;
        if (setsid() < 0) _exit(2);
        const int slave = open(slave_name.c_str(), O_RDWR);  // the controlling terminal
        if (slave < 0 || tcgetattr(slave, &settings) != 0) _exit(2);
        settings.c_lflag |= TOSTOP;
        if (tcsetattr(slave, TCSANOW, &settings) != 0 || dup2(slave, STDERR_FILENO) < 0) _exit(2);
        _exit(sampler() ? 0 : 1);
    }
    int status = -1;
    for (int waited = 0; child > 0 && waited < wait_ms; waited += 10) {
        char drained[256];
        while (read(master, drained, sizeof drained) > 0) {}
        if (waitpid(child, &status, WNOHANG) == child) break;
        status = -1;
        usleep(10000);
    }
    if (child > 0 && status == -1) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    close(master);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Samplers, ACommandThatWritesToATerminalSetToTostopIsNotStopped) {
    // Well within the limit: a command the terminal stopped would use it all.
    g_command_limit_ms = 3000;
    struct TerminalCase {
        const char* fake;
        const char* output;
        std::function<bool()> sampler;
    };
    const TerminalCase cases[] = {
        {"uptime", "load average: 0.52, 0.58, 0.59",
         [] {
             double rqlen = -1;
             return queryRunQueueLength(&rqlen) == 0 && rqlen == 0.52;
         }},
        {"nproc", "6", [] { return queryCpuCount() == 6; }},
    };
    for (const TerminalCase& c : cases) {
        SCOPED_TRACE(c.fake);
        // What the command writes to the terminal (its standard error) comes
        // before its output.
        ASSERT_TRUE(WriteFile(Fake(c.fake, ".sh"), std::string("echo 'to the terminal' >&2\n") +
                                                       "echo '" + c.output + "'\n"));
        EXPECT_EQ(SampleUnderTerminal(c.sampler, 2000), 0);
        remove(Fake(c.fake, ".sh").c_str());
    }
}

}  // namespace
