// What a sampler command starts with, whatever the agent's own state: the
// fake "uptime" and "nproc" first on PATH and "/proc/meminfo", in the private
// mount namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NsFiles.h"
#include "SysHealthTraces.h"
#include "SystemHealthInternal.h"

// The sampler commands' time limit the module asks for (milliseconds; 0: its
// own, 10 s).
static std::atomic<int> g_command_limit_ms{0};
extern "C" int fc_test_command_time_limit_ms() { return g_command_limit_ms; }

namespace {

class SamplerChild : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dir = getenv("FC_FAKE_DIR");
        if (!InMountNamespace() || dir == nullptr) GTEST_SKIP() << "not in the mount namespace";
        fake_ = dir;
        g_command_limit_ms = 5000;
        ZqaStandIn::SetTrace("SysHealth.eng", true);
        ZqaStandIn::Clear();
    }
    void TearDown() override {
        if (fake_.empty()) return;
        for (const char* cmd : {"uptime", "nproc"}) remove(Fake(cmd, ".sh").c_str());
        g_command_limit_ms = 0;
        ZqaStandIn::SetTrace("SysHealth.eng", false);
        ZqaStandIn::Clear();
    }
    std::string Fake(const char* name, const char* suffix = "") const {
        return fake_ + "/" + name + suffix;
    }
    std::string fake_;
};

// The descriptors that `ls -l /proc/PID/fd` lists, by number, without those
// of the shell's own script `script`; the output pipe (descriptor 1) as
// "pipe:".
std::map<int, std::string> Descriptors(const std::string& listing, const std::string& script) {
    std::map<int, std::string> fds;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const size_t number = line.rfind(' ', arrow - 1) + 1;
        const std::string target = line.substr(arrow + 4);
        if (target != script) fds[atoi(line.c_str() + number)] = target;
    }
    if (fds.count(1) && fds[1].compare(0, 5, "pipe:") == 0) fds[1] = "pipe:";
    return fds;
}

// The blocked and ignored signals of a "SigBlk:" and a "SigIgn:" line of
// /proc/PID/status, in hexadecimal; the two realtime signals that the C
// library keeps for itself (32 and 33), which its posix_spawn ignores in
// every child, are left out.
std::string SignalsOf(const std::string& status) {
    const unsigned long long kLibrarySignals = 3ull << 31;
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    sscanf(status.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored);
    char text[64];
    snprintf(text, sizeof text, "blocked %016llx ignored %016llx", blocked,
             ignored & ~kLibrarySignals);
    return text;
}

TEST_F(SamplerChild, StartsWithThreeDescriptorsDefaultSignalsAndTheCLocale) {
    // The agent: a descriptor without close-on-exec, SIGPIPE and SIGUSR2
    // ignored, SIGUSR1 and SIGTERM blocked in the calling thread, a German
    // locale in the environment.
    const int marker = open("/dev/zero", O_RDONLY);
    ASSERT_GE(marker, 0);
    struct sigaction ignore = {}, pipe_before, usr2_before;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &pipe_before), 0);
    ASSERT_EQ(sigaction(SIGUSR2, &ignore, &usr2_before), 0);
    sigset_t blocked, mask_before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &mask_before), 0);
    ASSERT_EQ(setenv("LC_ALL", "de_DE.UTF-8", 1), 0);
    ASSERT_EQ(setenv("LANG", "de_DE.UTF-8", 1), 0);

    const std::string script = Fake("nproc", ".sh");
    WriteFile(script,
              // In the background, so that the redirections are made in
              // the child and the shell's own descriptors stay as it started.
              "ls -l /proc/$$/fd > \"$FC_FAKE_DIR/fds\" &\nwait\n"
              "grep -E '^Sig(Blk|Ign):' /proc/$$/status > \"$FC_FAKE_DIR/signals\" &\nwait\n"
              "env > \"$FC_FAKE_DIR/env\"\n"
              "echo 4\n");
    const unsigned long long count = queryCpuCount();

    pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    sigaction(SIGPIPE, &pipe_before, nullptr);
    sigaction(SIGUSR2, &usr2_before, nullptr);
    unsetenv("LC_ALL");
    unsetenv("LANG");
    close(marker);

    EXPECT_EQ(count, 4u);
    EXPECT_TRUE(TracesOf("SysHealth.eng").empty());
    const std::string env = ReadFile(Fake("env")).value_or("");
    struct Expectation {
        const char* what;
        std::string seen;
        std::string expected;
    };
    const Expectation expectations[] = {
        {"signals", SignalsOf(ReadFile(Fake("signals")).value_or("")),
         "blocked 0000000000000000 ignored 0000000000000000"},
        {"LC_ALL", ::testing::PrintToString(LinesOf(env, "LC_ALL=")),
         ::testing::PrintToString(std::vector<std::string>{"LC_ALL=C"})},
        {"PATH", ::testing::PrintToString(LinesOf(env, "PATH=")),
         ::testing::PrintToString(std::vector<std::string>{std::string("PATH=") + getenv("PATH")})},
    };
    for (const Expectation& e : expectations) {
        SCOPED_TRACE(e.what);
        EXPECT_EQ(e.seen, e.expected);
    }
    const std::map<int, std::string> expected_fds = {
        {0, "/dev/null"}, {1, "pipe:"}, {2, TargetOf(STDERR_FILENO)}};
    EXPECT_EQ(Descriptors(ReadFile(Fake("fds")).value_or(""), script), expected_fds)
        << ReadFile(Fake("fds")).value_or("");
}

TEST_F(SamplerChild, TheRunQueueIsReadInTheCLocale) {
    // A German uptime writes a decimal comma, which ends the first figure.
    WriteFile(Fake("uptime", ".sh"),
              "if [ \"$LC_ALL\" = C ]; then echo ' 10:00:00 up 1 day,  load average: 2.22, 1.00, "
              "0.50'\n"
              "else echo ' 10:00:00 up 1 day,  load average: 2,22, 1,00, 0,50'; fi\n");
    ASSERT_EQ(setenv("LANG", "de_DE.UTF-8", 1), 0);
    double rqlen = -1;
    EXPECT_EQ(queryRunQueueLength(&rqlen), 0);
    unsetenv("LANG");
    EXPECT_EQ(rqlen, 2.22);
}

TEST_F(SamplerChild, NprocIsReadAsOneBoundedLine) {
    struct Case {
        const char* what;
        const char* script;
        unsigned long long count;
        std::vector<std::string> traces;
    };
    const Case cases[] = {
        {"endless digits", "yes 1 | tr -d '\\n'\n", 0, {"failed to parse cpu count"}},
        {"endless blanks", "yes ' ' | tr -d '\\n'\n", 0, {"failed to parse cpu count"}},
        {"a line longer than the bound",
         "printf '%0300d\\n' 8\n",
         0,
         {"failed to parse cpu count"}},
        {"the count, then endless lines", "echo 8\nyes\n", 8, {}},
        {"blanks and the count", "echo '  12'\n", 12, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(Fake("nproc", ".sh"), c.script);
        ZqaStandIn::Clear();
        EXPECT_EQ(queryCpuCount(), c.count);
        EXPECT_EQ(SysHealthEngMessages("queryCpuCount"), c.traces);
    }
}

TEST_F(SamplerChild, MeminfoIsOpenedCloseOnExec) {
    // A fifo in place of /proc/meminfo keeps the sampler's descriptor open
    // until the test has looked at it.
    const std::string fifo = Fake("meminfo.fifo");
    remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mount(fifo.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr), 0);
    zqa_health_vmstat_metrics_t table[SYSHEALTH_VMSTAT_ROWS];
    memcpy(table, zqa_syshealth_vmstat_metrics, sizeof table);
    int result = -1;
    std::thread sampler([&] { result = getMemoryMetrics(table); });
    const int writer = open("/proc/meminfo", O_WRONLY);  // once the sampler has opened it
    ASSERT_GE(writer, 0);
    const std::string reader_path = TargetOf(writer);
    // The writer's open returns once the sampler's open has met the fifo,
    // which may be a moment before the sampler's descriptor is in the table.
    long flags = -1;
    for (int tries = 0; flags == -1 && tries < 2000; ++tries) {
        flags = FlagsOfOpen(reader_path, O_RDONLY);
        if (flags == -1) usleep(1000);
    }
    const char text[] = "MemTotal: 1000 kB\nMemFree: 500 kB\n";
    EXPECT_EQ(write(writer, text, sizeof text - 1), ssize_t(sizeof text - 1));
    close(writer);
    sampler.join();
    umount("/proc/meminfo");
    remove(fifo.c_str());
    EXPECT_EQ(result, 2);
    ASSERT_NE(flags, -1);
    EXPECT_EQ(flags & O_CLOEXEC, O_CLOEXEC);
}

}  // namespace
