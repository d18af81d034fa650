// What is at "/etc/zq_filter.conf" is read only when it is a regular file of
// at most 1 MiB, never waited for, and never left open to a child: in the
// private mount namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <wx/log.h>

#include "FilterExports.h"
#include "NsFiles.h"

namespace {

const char kConfigPath[] = "/etc/zq_filter.conf";
const char kUnloadSetting[] = "zqp.filter.FailOpenUnloadDriver";
const char kNotRegular[] = "/etc/zq_filter.conf is not a regular file: not read";
const char kTooLarge[] = "/etc/zq_filter.conf is larger than 1048576 bytes: not read";
const size_t kCap = 1 << 20;

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        if (!InMountNamespace()) GTEST_SKIP() << "not in the mount namespace";
        Shell(std::string("rm -rf ") + kConfigPath);
        ZqaStandIn::Clear();
    }
    void TearDown() override { Shell(std::string("rm -rf ") + kConfigPath); }
};

// A file that sets the run-queue threshold and is padded with a comment to
// `size` bytes.
std::string PaddedFile(size_t size) {
    std::string text = "SYSTEM_RUNQ_PCT_THRESHOLD=150\n#";
    text.append(size - text.size() - 1, 'x');
    return text + "\n";
}

// What one read of the configuration file gave: the count, the error log
// lines and the agent setting ("unset", "true" or "false"), as text.
std::string ReadingOf(int count, const std::vector<std::string>& log, const char* setting) {
    std::string text = "count " + std::to_string(count) + ", setting " + setting + ", log";
    for (const std::string& line : log) text += " [" + line + "]";
    return text;
}

// readSystemHealthConfig in a child process, which is ended when it has not
// answered within 5 s (a read that waits for ever): ReadingOf its answer, or
// "did not answer".
std::string ReadInChild() {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        ZqaStandIn::Dom dom;
        const int count = readSystemHealthConfig(&dom, 0);
        const std::optional<bool> setting = dom.Setting(kUnloadSetting);
        const std::string text = ReadingOf(count, ErrorLog(),
                                           !setting   ? "unset"
                                           : *setting ? "true"
                                                      : "false");
        _exit(write(fds[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string text;
    pollfd ready = {fds[0], POLLIN, 0};
    if (poll(&ready, 1, 30000) == 1) {
        char chunk[512];
        for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
    }
    close(fds[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return text.empty() ? "did not answer" : text;
}

TEST_F(ConfigFile, OnlyARegularFileUpToTheCapIsRead) {
    struct Case {
        const char* what;
        std::string make;  // shell command that puts it at the path
        std::string reading;
    };
    const std::string fill = std::string("/etc/zq_filter.conf.fill");
    const Case cases[] = {
        {"a fifo", std::string("mkfifo ") + kConfigPath, ReadingOf(0, {kNotRegular}, "unset")},
        {"a link to /dev/zero", std::string("ln -s /dev/zero ") + kConfigPath,
         ReadingOf(0, {kNotRegular}, "unset")},
        {"a directory", std::string("mkdir ") + kConfigPath, ReadingOf(0, {kNotRegular}, "unset")},
        {"a file one byte over 1 MiB", "mv " + fill + "1 " + kConfigPath,
         ReadingOf(0, {kTooLarge}, "unset")},
        {"a file of 1 MiB", "mv " + fill + "0 " + kConfigPath, ReadingOf(1, {}, "false")},
        {"a link to a file",
         std::string("printf 'SYSTEM_UNLOAD_DRIVER=1\\n' > /etc/zq.real && ln -s ") +
             "/etc/zq.real " + kConfigPath,
         ReadingOf(1, {}, "true")},
    };
    WriteFile(fill + "0", PaddedFile(kCap));
    WriteFile(fill + "1", PaddedFile(kCap + 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shell(std::string("rm -rf ") + kConfigPath + " && " + c.make);
        EXPECT_EQ(ReadInChild(), c.reading);
    }
    Shell("rm -f /etc/zq.real " + fill + "0 " + fill + "1");
}

// A log target that looks, at each record, for the descriptor open on the
// configuration file and keeps its flags (-1: none open).
class DescriptorWatch : public wxLog {
public:
    long flags = -1;

protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override {
        flags = FlagsOfOpen(kConfigPath, O_RDONLY);
    }
};

TEST_F(ConfigFile, IsOpenedCloseOnExec) {
    // The out-of-range value is logged while the file is open.
    WriteFile(kConfigPath, "SYSTEM_RUNQ_PCT_THRESHOLD=0\n");
    DescriptorWatch* watch = new DescriptorWatch;
    wxLog* previous = wxLog::SetActiveTarget(watch);
    ZqaStandIn::Dom dom;
    EXPECT_EQ(readSystemHealthConfig(&dom, 0), 0);
    const long flags = watch->flags;
    wxLog::SetActiveTarget(previous);
    delete watch;
    ASSERT_NE(flags, -1);
    EXPECT_EQ(flags & O_CLOEXEC, O_CLOEXEC);
}

}  // namespace
