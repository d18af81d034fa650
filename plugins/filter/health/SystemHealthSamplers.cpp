// The health monitor's host samplers: the run queue ("uptime"), the CPU
// count ("nproc"), memory ("/proc/meminfo") and "vmstat", with the parsers of
// their output and the runner of their commands. The table they fill is
// defined with the rest of the monitor's state, in SystemHealth.cpp.
#include "FilterExports.h"
#include "SystemHealthInternal.h"
#include "core/DecimalAndUtf8.h"
#include "core/OutsideText.h"
#include "core/TestHooks.h"
#include "core/Trace.h"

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
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

const char kUptimeCommand[] = "uptime";
const char kNprocCommand[] = "nproc";
const char kVmstatCommand[] = "vmstat -t 10 1";
const char kMemInfoPath[] = "/proc/meminfo";

const char kAverageKey[] = "average:";
const char kMemTotalKey[] = "MemTotal:";
const char kMemFreeKey[] = "MemFree:";
const char kVmstatConfigKey[] = "configuration:";
const char kVmstatHeaderKey[] = "avm";

const char kRunFailed[] = "failed to run command";
const char kNoOutput[] = "could not retrieve command output, failing";
const char kCommandTimedOut[] = "command \"%s\" did not finish within %g s, ended";

// How long a sampler command may run, from its start until it has ended:
// well under the check's default interval of 45 s.
const int kCommandTimeLimitSeconds = 10;
// How long an ended command may take to be reaped.
const int kReapGraceMs = 1000;
const char kShell[] = "/bin/sh";
const char kNullDevice[] = "/dev/null";
const char kTerminal[] = "/dev/tty";
// What the commands' environment has for LC_ALL, in place of the agent's.
const char kLocaleName[] = "LC_ALL=";
const char kLocale[] = "LC_ALL=C";

// ---- sampler commands: run as popen(command, "r") runs them (through
// /bin/sh -c, with the process's search path, the output on a stream), but
// with a time limit, in a process group of their own that holds the shell
// and whatever it started, so that they can be ended together. Each starts
// clean: descriptors 0 to 2 only (standard input from /dev/null), an empty
// signal mask and default dispositions, and the agent's environment with
// LC_ALL=C, the locale whose numbers the parsers read.
//
// No terminal of the agent's can stop them: a process group of the
// terminal's session that is not in the foreground is stopped when it
// writes to a terminal set to "tostop", or reads from it. So while the agent
// has a controlling terminal, the commands run in a session of their own,
// which has none. Without one (an agent as a service runs so) a process
// group is enough, and cheaper: a new session also makes a new scheduling
// group of the kernel's (autogroup), set up and torn down for every command.

// A sampler command while it runs.
struct CommandRun {
    pid_t pid;         // the shell, leader of its process group
    int fd;            // read end of its output; -1 once closed
    int64_t deadline;  // CLOCK_MONOTONIC, nanoseconds
    bool expired;      // the limit passed while its output was read
};

// The sampler commands' time limit in milliseconds: the module's own unless
// a test program set one (TestHooks.h).
int commandTimeLimitMs() {
    const int own = kCommandTimeLimitSeconds * 1000;
    const int ms = Filter::testCommandTimeLimitMs();
    return ms > 0 ? ms : own;
}

// The limit in seconds, as the timeout trace names it.
double commandTimeLimitSeconds() { return commandTimeLimitMs() / 1000.0; }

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

// Starts `command` through the shell with its output on the returned
// stream; null when it cannot be started (errno ENOMEM when for want of
// memory). The time limit runs from here.
FILE* startCommand(const char* command, CommandRun& run) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;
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
        errno = rc;
        return nullptr;
    }
    run.fd = pipe_fds[0];
    run.deadline = monotonicNanos() + int64_t(commandTimeLimitMs()) * 1000000;
    run.expired = false;
    const cookie_io_functions_t io = {readCommandOutput, nullptr, nullptr, closeCommandOutput};
    FILE* out = fopencookie(&run, "r", io);
    if (out == nullptr) {
        closeCommandOutput(&run);
        endCommand(run);
    }
    return out;
}

// Closes the output (a command still writing then meets a closed pipe, as
// with pclose) and reaps the shell; true when the command ended within the
// limit. Past the limit the command is ended and reaped, and false returned.
bool finishCommand(FILE* out, CommandRun& run) {
    fclose(out);
    if (!run.expired && reapCommand(run.pid, run.deadline)) return true;
    endCommand(run);
    return false;
}

// startCommand for a sampler: a command that cannot be started for want of
// memory is noted (noteNoMemory).
FILE* startSampler(const char* command, CommandRun& run) {
    errno = 0;
    FILE* out = startCommand(command, run);
    if (out == nullptr && errno == ENOMEM) noteNoMemory();
    return out;
}

// Calls fgets into `line` (kSamplerLineSize bytes) after zeroing it; true
// when a line, or a piece of a longer one, was read.
bool readSamplerLine(FILE* in, char (&line)[kSamplerLineSize]) {
    memset(line, 0, sizeof line);
    return fgets(line, sizeof line, in) != nullptr;
}

// The value of the leading decimal digits of [begin, end) after white space;
// 0 when there are none, UINT64_MAX when they do not fit.
uint64_t parseUnsigned(const char* begin, const char* end) {
    while (begin < end && (*begin == ' ' || (*begin >= '\t' && *begin <= '\r'))) ++begin;
    return Filter::decimalValue(begin, end, UINT64_MAX);
}

// Steps through the non-empty pieces of a NUL-terminated text split at one
// delimiter, without changing the text; a piece is [begin, end).
struct PieceCursor {
    const char* next;
    char delimiter;
    const char* begin;
    const char* end;
};

// Moves to the next piece; false when there is none.
bool nextPiece(PieceCursor& cursor) {
    const char* p = cursor.next;
    while (*p == cursor.delimiter) ++p;
    if (*p == '\0') return false;
    cursor.begin = p;
    while (*p != '\0' && *p != cursor.delimiter) ++p;
    cursor.end = p;
    cursor.next = p;
    return true;
}

// True when [begin, end) holds exactly the bytes of `text`.
bool pieceEquals(const char* begin, const char* end, const char* text) {
    const size_t length = strlen(text);
    return static_cast<size_t>(end - begin) == length && memcmp(begin, text, length) == 0;
}

// Stores the number of the third "="-separated piece of a configuration line
// in row 0; the number of values stored (0 or 1).
int parseVmstatConfigLine(const char* line, zqa_health_vmstat_metrics_t* table) {
    PieceCursor cursor = {line, '=', nullptr, nullptr};
    for (int piece = 1; nextPiece(cursor); ++piece) {
        if (piece == 3) {
            table[kVmstatPhysMemRow].value = parseUnsigned(cursor.begin, cursor.end);
            return 1;
        }
    }
    return 0;
}

// Gives each piece of a header line to the first row without a column whose
// column name it equals; a row keeps a column once it has one.
void parseVmstatHeaderLine(const char* line, zqa_health_vmstat_metrics_t* table) {
    PieceCursor cursor = {line, ' ', nullptr, nullptr};
    for (int32_t piece = 1; nextPiece(cursor); ++piece) {
        for (int row = 0; row < SYSHEALTH_VMSTAT_ROWS; ++row) {
            if (table[row].column_index == 0 &&
                pieceEquals(cursor.begin, cursor.end, table[row].column)) {
                table[row].column_index = piece;
                break;
            }
        }
    }
}

// Stores each piece of a data line in the first row whose column it is; the
// number of values stored.
int parseVmstatDataLine(const char* line, zqa_health_vmstat_metrics_t* table) {
    int count = 0;
    PieceCursor cursor = {line, ' ', nullptr, nullptr};
    for (int32_t piece = 1; nextPiece(cursor); ++piece) {
        for (int row = 0; row < SYSHEALTH_VMSTAT_ROWS; ++row) {
            if (table[row].column_index == piece) {
                table[row].value = parseUnsigned(cursor.begin, cursor.end);
                ++count;
                break;
            }
        }
    }
    return count;
}

}  // namespace

// The first figure after "average:" of one "uptime" line, or why there is none.
RunQueueParse parseRunQueueLine(const char* line, double* rqlen, char (&field)[kSamplerLineSize]) {
    field[0] = '\0';
    const char* average = strstr(line, kAverageKey);
    if (average == nullptr) return kRunQueueNoAverage;
    const char* begin = average + strlen(kAverageKey);
    const char* comma = strchr(begin, ',');
    if (comma == nullptr) return kRunQueueNoComma;

    // A field longer than a sampler line cannot be held whole: it is shown
    // cut and is not converted.
    const size_t length = static_cast<size_t>(comma - begin);
    const size_t kept = length < sizeof field ? length : sizeof field - 1;
    memcpy(field, begin, kept);
    field[kept] = '\0';
    if (length == 0 || kept != length) return kRunQueueBadNumber;

    char* end = nullptr;
    errno = 0;
    const double value = strtod(field, &end);
    if (end != field + length || errno == ERANGE) return kRunQueueBadNumber;
    *rqlen = value;
    return kRunQueueOk;
}

// True with the unsigned number that begins the first line of the stream
// (after blanks) in *count. Only that line is read, and only up to a sampler
// line: a longer one holds no count.
bool readCpuCount(FILE* out, unsigned long long* count) {
    char line[kSamplerLineSize];
    if (!readSamplerLine(out, line)) return false;
    if (strchr(line, '\n') == nullptr && strlen(line) == sizeof line - 1) return false;
    unsigned long long value = 0;
    if (sscanf(line, "%llu", &value) != 1) return false;
    *count = value;
    return true;
}

// Stores the MemTotal or MemFree figure of one meminfo line, or says why not.
MemInfoParse parseMemInfoLine(const char* line, zqa_health_vmstat_metrics_t* table) {
    unsigned long long value = 0;
    if (strstr(line, kMemTotalKey) != nullptr) {
        if (sscanf(line, "MemTotal: %llu kB", &value) != 1) return kMemTotalBad;
        table[kVmstatPhysMemRow].value = value;
        return kMemInfoStored;
    }
    if (strstr(line, kMemFreeKey) != nullptr) {
        if (sscanf(line, "MemFree: %llu kB", &value) != 1) return kMemFreeBad;
        table[kVmstatFreeMemRow].value = value;
        return kMemInfoStored;
    }
    return kMemInfoOther;
}

// Handles one vmstat line by its kind; the number of values stored.
int parseVmstatLine(const char* line, zqa_health_vmstat_metrics_t* table) {
    if (strstr(line, kVmstatConfigKey) != nullptr) return parseVmstatConfigLine(line, table);
    if (strstr(line, kVmstatHeaderKey) != nullptr) {
        parseVmstatHeaderLine(line, table);
        return 0;
    }
    if (strchr(line, ':') != nullptr) return parseVmstatDataLine(line, table);
    return 0;
}

// 0 with the first load figure of "uptime" in *rqlen; 1, *rqlen untouched,
// when the command or its output fails or it does not finish in time.
int queryRunQueueLength(double* rqlen) {
    CommandRun run;
    FILE* out = startSampler(kUptimeCommand, run);
    if (out == nullptr) {
        FC_TRACE(kTraceEng, kSysHealthSource, "could not run command, failing");
        return 1;
    }
    char buffer[BUFSIZ];
    setvbuf(out, buffer, _IOFBF, sizeof buffer);
    char line[kSamplerLineSize];
    bool read = readSamplerLine(out, line);
    if (!finishCommand(out, run)) {
        FC_TRACE(kTraceEng, kSysHealthSource, kCommandTimedOut, kUptimeCommand,
                 commandTimeLimitSeconds());
        read = false;
    }
    if (!read) {
        FC_TRACE(kTraceEng, kSysHealthSource, kNoOutput);
        return 1;
    }

    char field[kSamplerLineSize];
    switch (parseRunQueueLine(line, rqlen, field)) {
        case kRunQueueOk:
            return 0;
        case kRunQueueNoAverage:
            FC_TRACE(kTraceEng, kSysHealthSource, "no match on average:");
            return 1;
        case kRunQueueNoComma:
            FC_TRACE(kTraceEng, kSysHealthSource, "no match on comma");
            return 1;
        case kRunQueueBadNumber:
            break;
    }
    FC_TRACE(kTraceEng, kSysHealthSource, "failed to convert runqueue length string %s",
             readableText(field));
    return 1;
}

// The number "nproc" prints, or 0 when it cannot be run or read or does not
// finish in time.
unsigned long long queryCpuCount() {
    CommandRun run;
    FILE* out = startSampler(kNprocCommand, run);
    if (out == nullptr) {
        FC_TRACE(kTraceEng, kSysHealthSource, kRunFailed);
        return 0;
    }
    char buffer[BUFSIZ];
    setvbuf(out, buffer, _IOFBF, sizeof buffer);
    unsigned long long count = 0;
    bool read = readCpuCount(out, &count);
    if (!finishCommand(out, run)) {
        FC_TRACE(kTraceEng, kSysHealthSource, kCommandTimedOut, kNprocCommand,
                 commandTimeLimitSeconds());
        read = false;
    }
    if (!read) {
        FC_TRACE(kTraceEng, kSysHealthSource, "failed to parse cpu count");
        return 0;
    }
    return count;
}

// The number of values stored from "/proc/meminfo" into rows 0 and 3 (at
// least 2), or 0 when fewer were found; values stored stay either way.
int getMemoryMetrics(zqa_health_vmstat_metrics_t* table) {
    errno = 0;
    FILE* in = fopen(kMemInfoPath, "re");
    if (in == nullptr) {
        if (errno == ENOMEM) noteNoMemory();
        FC_TRACE(kTraceEng, kSysHealthSource, kRunFailed);
        return 0;
    }
    char buffer[BUFSIZ];
    setvbuf(in, buffer, _IOFBF, sizeof buffer);
    int count = 0;
    char line[kSamplerLineSize];
    while (readSamplerLine(in, line)) {
        if (count > 1) break;
        switch (parseMemInfoLine(line, table)) {
            case kMemInfoStored:
                ++count;
                break;
            case kMemTotalBad:
                FC_TRACE(kTraceEng, kSysHealthSource, "failed to parse MemTotal value");
                break;
            case kMemFreeBad:
                FC_TRACE(kTraceEng, kSysHealthSource, "failed to parse MemFree value");
                break;
            case kMemInfoOther:
                break;
        }
    }
    fclose(in);
    if (count > 1) return count;
    FC_TRACE(kTraceEng, kSysHealthSource, kNoOutput);
    return 0;
}

// The number of values stored from "vmstat -t 10 1" into the table, or 0
// when none was or it did not finish in time; column assignments and values
// stored stay for later calls.
int getVmstatMetrics(zqa_health_vmstat_metrics_t* table) {
    CommandRun run;
    FILE* out = startSampler(kVmstatCommand, run);
    if (out == nullptr) {
        FC_TRACE(kTraceEng, kSysHealthSource, kRunFailed);
        return 0;
    }
    char buffer[BUFSIZ];
    setvbuf(out, buffer, _IOFBF, sizeof buffer);
    int count = 0;
    char line[kSamplerLineSize];
    while (readSamplerLine(out, line)) count += parseVmstatLine(line, table);
    if (!finishCommand(out, run)) {
        FC_TRACE(kTraceEng, kSysHealthSource, kCommandTimedOut, kVmstatCommand,
                 commandTimeLimitSeconds());
        count = 0;
    }
    if (count == 0) {
        FC_TRACE(kTraceEng, kSysHealthSource, kNoOutput);
        return 0;
    }
    return count;
}
