// The health monitor's host samplers: the run queue ("uptime"), the CPU
// count ("nproc"), memory ("/proc/meminfo") and "vmstat", with the parsers of
// their output; the commands run through the command runner
// (core/CommandRunner.h). The table they fill is
// defined with the rest of the monitor's state, in SystemHealth.cpp.
#include "FilterExports.h"
#include "SystemHealthInternal.h"
#include "core/CommandRunner.h"
#include "core/DecimalAndUtf8.h"
#include "core/OutsideText.h"
#include "core/Trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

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

// How a sampler command went: not started, started but without its output
// read (`read` failed or the command timed out), or read.
enum SamplerRun { kSamplerNotStarted, kSamplerNotRead, kSamplerRead };

// Runs a sampler command and hands its output to `read` (a bool(FILE*)). A
// command that cannot be started for want of memory is noted
// (noteNoMemory); a timeout is traced as the sampler `function`'s. The
// caller traces the other failures.
template <typename Read>
SamplerRun runSampler(const char* function, const char* command, Read read) {
    Filter::CommandRun run;
    FILE* out = nullptr;
    const int error = Filter::startCommand(command, run, &out);
    if (error != 0) {
        if (error == ENOMEM) noteNoMemory();
        return kSamplerNotStarted;
    }
    char buffer[BUFSIZ];
    setvbuf(out, buffer, _IOFBF, sizeof buffer);
    bool done = read(out);
    if (!Filter::finishCommand(out, run)) {
        FC_TRACE_IN(function, kTraceEng, kSysHealthSource, kCommandTimedOut, command,
                    Filter::commandTimeLimitSeconds());
        done = false;
    }
    return done ? kSamplerRead : kSamplerNotRead;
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
    char line[kSamplerLineSize];
    const SamplerRun ran = runSampler(__func__, kUptimeCommand,
                                      [&line](FILE* out) { return readSamplerLine(out, line); });
    if (ran == kSamplerNotStarted)
        FC_TRACE(kTraceEng, kSysHealthSource, "could not run command, failing");
    if (ran == kSamplerNotRead) FC_TRACE(kTraceEng, kSysHealthSource, kNoOutput);
    if (ran != kSamplerRead) return 1;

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
    unsigned long long count = 0;
    const SamplerRun ran = runSampler(__func__, kNprocCommand,
                                      [&count](FILE* out) { return readCpuCount(out, &count); });
    if (ran == kSamplerNotStarted) FC_TRACE(kTraceEng, kSysHealthSource, kRunFailed);
    if (ran == kSamplerNotRead) FC_TRACE(kTraceEng, kSysHealthSource, "failed to parse cpu count");
    return ran == kSamplerRead ? count : 0;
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
    int count = 0;
    auto readAll = [&count, table](FILE* out) {
        char line[kSamplerLineSize];
        while (readSamplerLine(out, line)) count += parseVmstatLine(line, table);
        return count > 0;
    };
    const SamplerRun ran = runSampler(__func__, kVmstatCommand, readAll);
    if (ran == kSamplerNotStarted) FC_TRACE(kTraceEng, kSysHealthSource, kRunFailed);
    if (ran == kSamplerNotRead) FC_TRACE(kTraceEng, kSysHealthSource, kNoOutput);
    return ran == kSamplerRead ? count : 0;
}
