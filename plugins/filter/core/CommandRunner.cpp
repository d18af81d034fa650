// The command runner (CommandRunner.h).
#include "CommandRunner.h"

#include "TestHooks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

using Filter::CommandRun;

// How long a command may run, from its start until it has ended: well under
// the interval of the checks that run commands.
const int kCommandTimeLimitSeconds = 10;
// How long an ended command may take to be reaped.
const int kReapGraceMs = 1000;
const char kShell[] = "/bin/sh";
const char kNullDevice[] = "/dev/null";
const char kTerminal[] = "/dev/tty";
// What the commands' environment has for LC_ALL, in place of the agent's.
const char kLocaleName[] = "LC_ALL=";
const char kLocale[] = "LC_ALL=C";

// The commands' time limit in milliseconds: the module's own unless
// a test program set one (TestHooks.h).
int commandTimeLimitMs() {
    const int own = kCommandTimeLimitSeconds * 1000;
    const int ms = Filter::testCommandTimeLimitMs();
    return ms > 0 ? ms : own;
}

// Nanoseconds of the monotonic clock (not the wall clock, which may be set).
int64_t monotonicNanos() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Whole milliseconds left until `deadline`, rounded up; 0 once it has passed.
int millisLeft(int64_t deadline) {
    const int64_t left = deadline - monotonicNanos();
    if (left <= 0) return 0;
    const int64_t ms = (left + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : int(ms);
}

// Stream read of a command's output: waits for data until the deadline; past
// it, marks the run expired and reports an error.
ssize_t readCommandOutput(void* cookie, char* buffer, size_t size) {
    CommandRun* run = static_cast<CommandRun*>(cookie);
    for (;;) {
        pollfd ready = {run->fd, POLLIN, 0};
        const int left = millisLeft(run->deadline);
        const int n = left > 0 ? poll(&ready, 1, left) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {
            run->expired = true;
            errno = ETIMEDOUT;
            return -1;
        }
        const ssize_t got = read(run->fd, buffer, size);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

// Stream close of a command's output: closes the read end.
int closeCommandOutput(void* cookie) {
    CommandRun* run = static_cast<CommandRun*>(cookie);
    if (run->fd >= 0) close(run->fd);
    run->fd = -1;
    return 0;
}

// A descriptor that becomes readable once child `pid` has ended (a pidfd,
// close on exec), or -1 where the kernel has none (before Linux 5.3) or it
// cannot be opened.
int openChildEnd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    return fd >= 0 ? int(fd) : -1;
#else
    (void)pid;
    return -1;
#endif
}

// Reaps the shell, waiting for it until `deadline` at most; true when it was
// reaped, or is no longer this process's to wait for. The wait wakes as the
// shell ends (poll on its pidfd); without a pidfd it looks again after short
// pauses that grow.
bool reapCommand(pid_t pid, int64_t deadline) {
    int ended = -2;  // not opened yet: a shell that has already ended needs none
    int64_t pause = 100000;
    bool reaped = false;
    for (;;) {
        const pid_t done = waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {  // ECHILD: reaped elsewhere
            reaped = true;
            break;
        }
        if (done < 0) continue;
        const int64_t left = deadline - monotonicNanos();
        if (left <= 0) break;
        if (ended == -2) ended = openChildEnd(pid);
        if (ended >= 0) {
            pollfd ready = {ended, POLLIN, 0};
            if (poll(&ready, 1, millisLeft(deadline)) < 0 && errno != EINTR) {
                close(ended);  // looks again after pauses instead
                ended = -1;
            }
            continue;
        }
        const int64_t nanos = pause < left ? pause : left;
        const timespec wait = {time_t(nanos / 1000000000), long(nanos % 1000000000)};
        nanosleep(&wait, nullptr);  // EINTR: looks again sooner
        if (pause < 16000000) pause *= 2;
    }
    if (ended >= 0) close(ended);
    return reaped;
}

// Ends the command's process group (the shell and what it started) and
// reaps the shell; the shell must not have been reaped yet.
void endCommand(CommandRun& run) {
    kill(-run.pid, SIGKILL);
    reapCommand(run.pid, monotonicNanos() + int64_t(kReapGraceMs) * 1000000);
}

// True when this process has a controlling terminal, or when that cannot be
// told: /dev/tty opens only then (a process without one gets ENXIO).
bool hasControllingTerminal() {
    const int fd = open(kTerminal, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd >= 0 || errno != ENXIO;
}

// The agent's environment with kLocale in place of any LC_ALL of its own,
// for the commands; null (errno ENOMEM) when it cannot be had. The texts are
// the agent's: only the array is to be freed.
char** commandEnvironment() {
    size_t size = 0;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) ++size;
    char** env = static_cast<char**>(malloc((size + 2) * sizeof *env));
    if (env == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t kept = 0;
    for (size_t i = 0; i < size; ++i)
        if (strncmp(environ[i], kLocaleName, sizeof kLocaleName - 1) != 0) env[kept++] = environ[i];
    env[kept++] = const_cast<char*>(kLocale);
    env[kept] = nullptr;
    return env;
}

// Sets up a clean start of the shell: the pipe's write end `output` as its
// standard output, standard input from /dev/null, no other descriptor but
// standard error, an empty signal mask, default dispositions of every
// signal, and a process group (or, with a controlling terminal, a session)
// of its own. 0, or the error number of the step that failed.
int prepareCleanStart(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attributes,
                      int output) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    const short group = hasControllingTerminal() ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    int rc = posix_spawn_file_actions_adddup2(actions, output, STDOUT_FILENO);
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(actions, STDIN_FILENO, kNullDevice, O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
    if (rc == 0) rc = posix_spawnattr_setsigmask(attributes, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(attributes, &all);
    if (rc == 0) rc = posix_spawnattr_setpgroup(attributes, 0);
    if (rc == 0)
        rc = posix_spawnattr_setflags(attributes,
                                      POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | group);
    return rc;
}

}  // namespace

// The limit in seconds, as the timeout trace names it.
double Filter::commandTimeLimitSeconds() { return commandTimeLimitMs() / 1000.0; }

// Starts `command` through the shell with its output on *out; 0, or the
// error number when it cannot be started (ENOMEM for want of memory). The
// time limit runs from here.
int Filter::startCommand(const char* command, CommandRun& run, FILE** out) {
    *out = nullptr;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
    char** env = commandEnvironment();
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int rc = env == nullptr ? ENOMEM : posix_spawn_file_actions_init(&actions);
    if (rc == 0 && (rc = posix_spawnattr_init(&attributes)) != 0)
        posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                        const_cast<char*>(command), nullptr};
        rc = prepareCleanStart(&actions, &attributes, pipe_fds[1]);
        if (rc == 0) rc = posix_spawn(&run.pid, kShell, &actions, &attributes, argv, env);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    free(env);
    close(pipe_fds[1]);
    if (rc != 0) {
        close(pipe_fds[0]);
        return rc;
    }
    run.fd = pipe_fds[0];
    run.deadline = monotonicNanos() + int64_t(commandTimeLimitMs()) * 1000000;
    run.expired = false;
    const cookie_io_functions_t io = {readCommandOutput, nullptr, nullptr, closeCommandOutput};
    *out = fopencookie(&run, "r", io);
    if (*out != nullptr) return 0;
    // The stream's own block could not be had.
    closeCommandOutput(&run);
    endCommand(run);
    return ENOMEM;
}

// Closes the output (a command still writing then meets a closed pipe, as
// with pclose) and reaps the shell; true when the command ended within the
// limit. Past the limit the command is ended and reaped, and false returned.
bool Filter::finishCommand(FILE* out, CommandRun& run) {
    fclose(out);
    if (!run.expired && reapCommand(run.pid, run.deadline)) return true;
    endCommand(run);
    return false;
}
