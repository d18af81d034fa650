// The health monitor's configuration: the readers that refill the
// configuration table from "/etc/zq_filter.conf" or from a policy JSON text
// (and write the agent setting "zqp.filter.FailOpenUnloadDriver"), the
// switch-off of the scan-derived thresholds, the installation of the
// thresholds in health_metrics and the cloud configuration output. The table
// is defined with the rest of the monitor's state, in SystemHealth.cpp.
#include "FilterExports.h"
#include "SystemHealthInternal.h"
#include "core/MallocBlock.h"
#include "core/OutsideText.h"
#include "core/ScopedLock.h"
#include "core/Trace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <wx/log.h>

namespace {

const char kConfigFilePath[] = "/etc/zq_filter.conf";
// The cloud file's directory and its name there.
const char kCloudConfigDir[] = "/var/opt/zq_agent/diag";
const char kCloudConfigName[] = "zq_filter_json.log";
// The one name a complete new cloud document has before it is renamed over
// the file: a crash leaves at most this file, which the next write replaces.
const char kCloudConfigTempName[] = "zq_filter_json.log.tmp";
// The mode of a new cloud file; a replaced one keeps its own, of these bits
// at most (never an execute, set-ID or sticky bit).
const mode_t kCloudFileMode = 0644;
const mode_t kCloudFileModeBits = 0666;
const char kUnloadDriverSetting[] = "zqp.filter.FailOpenUnloadDriver";
const char kReaderReturning[] = "readSystemHealthConfig returning %d";
// Member of a threshold object that holds its number.
const char kThresholdValue[] = "value";

// Line buffer of the configuration file: at most 1023 characters a piece.
enum { kConfigLineBytes = 1024 };
// The largest configuration file read, in bytes: a thousand times the
// largest file of every key with a comment, and far less than a check may
// take to read; and what is logged for a file that is refused, with its path
// and that cap.
enum { kConfigFileCap = 1 << 20 };
const char kConfigNotRegular[] = "%s is not a regular file: not read";
const char kConfigTooLarge[] = "%s is larger than %d bytes: not read";
// The iteration-interval threshold when the configuration sets none.
const double kDefaultIterationInterval = 45.0;

// Configuration rows whose value is a threshold of health_metrics.
struct ThresholdSource {
    int config_row;
    HealthMetricRow metric_row;
};
const ThresholdSource kThresholdSources[] = {
    {SYS_THR_CONN_REFUSAL_PCT, kRefusalMetric},
    {SYS_THR_RUNQ, kRunQueueMetric},
    {SYS_THR_CONN_EST_PER_CPU, kEstablishedMetric},
    {SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU, kScanBytesMetric},
    {SYS_THR_FREE_MEM, kFreeMemoryMetric},
};

// The variable fields of the configuration table as one reader found them.
struct ConfigReading {
    double value[SYSHEALTH_CONFIG_ROWS];
    int32_t is_set[SYSHEALTH_CONFIG_ROWS];
};

// Makes `reading` the table's content, all rows at once as the queries see it.
void installReading(const ConfigReading& reading) {
    Filter::ScopedLock lock(g_syshealth_cs);
    for (int row = 0; row < SYSHEALTH_CONFIG_ROWS; ++row) {
        zqa_syshealth_config[row].value = reading.value[row];
        zqa_syshealth_config[row].is_set = reading.is_set[row];
    }
}

// Writes the agent setting: true only when the unload row holds exactly 1.
void setUnloadDriverSetting(ZqaCore::CDom* dom, const ConfigReading& reading) {
    dom->Set(kUnloadDriverSetting, reading.value[SYS_CONF_UNLOAD_DRIVER] == 1.0);
}

// Applies one piece of the configuration file; returns the values accepted.
int acceptConfigLine(const char* line, ConfigReading& reading) {
    int accepted = 0;
    for (int row = 0; row < SYSHEALTH_CONFIG_ROWS; ++row) {
        const zqa_syshealth_config_t& config = zqa_syshealth_config[row];
        size_t key_length = strlen(config.file_key);
        if (strncmp(line, config.file_key, key_length) != 0) continue;
        double v = strtof(line + key_length, nullptr);
        if (v > 0.0 && v <= config.max_value) {
            reading.value[row] = v;
            reading.is_set[row] = 1;
            ++accepted;
        } else {
            FC_LOG_ERROR("value %f for  %s is out of range, max= %f", v, config.file_key,
                         config.max_value);
        }
    }
    return accepted;
}

// Opens the configuration file for reading; null when it cannot be (errno
// says why: ENOENT when it is missing) or is refused (errno 0). It is read
// only when it is a regular file of at most kConfigFileCap bytes: a fifo, a
// device or a link to one is neither waited for nor read, and a larger file
// is refused whole; a refusal is logged. Opened without blocking and
// close-on-exec.
FILE* openConfigFile() {
    const int fd = open(kConfigFilePath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool small = regular && st.st_size <= kConfigFileCap;
    FILE* file = small ? fdopen(fd, "r") : nullptr;
    if (file) return file;
    const int error = small ? errno : 0;
    close(fd);
    if (!regular)
        FC_LOG_ERROR(kConfigNotRegular, kConfigFilePath);
    else if (!small)
        FC_LOG_ERROR(kConfigTooLarge, kConfigFilePath, int(kConfigFileCap));
    errno = error;
    return nullptr;
}

// ---- the bounds of a policy, checked before it is parsed: a policy (a
// settings object of eleven keys, some hundred bytes) is refused when it is
// longer than kPolicyCap bytes, or when its arrays and objects nest deeper
// than kPolicyDepth, for the parser descends once per level on the calling
// thread's stack, which an agent thread may have small. Each refusal is
// logged with its reason.
enum { kPolicyCap = 1 << 20, kPolicyDepth = 32 };
const char kPolicyTooLong[] = "policy refused: longer than %d bytes";
const char kPolicyTooDeep[] = "policy refused: nested deeper than %d levels";

// True when the arrays and objects of a JSON text nest deeper than `limit`
// anywhere; brackets within strings do not count. Reads the text as the
// parser does, to its end or to where the limit is passed.
bool nestsDeeperThan(const char* text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (in_string) {
            if (*p == '\\' && p[1] != '\0')
                ++p;
            else if (*p == '"')
                in_string = false;
        } else if (*p == '"') {
            in_string = true;
        } else if (*p == '[' || *p == '{') {
            if (++depth > limit) return true;
        } else if ((*p == ']' || *p == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// Logs why `json` is refused as a policy and returns true, or returns false
// when it may be parsed.
bool refusePolicy(const char* json) {
    if (strnlen(json, kPolicyCap + 1) > size_t(kPolicyCap)) {
        FC_LOG_ERROR(kPolicyTooLong, int(kPolicyCap));
        return true;
    }
    if (nestsDeeperThan(json, kPolicyDepth)) {
        FC_LOG_ERROR(kPolicyTooDeep, int(kPolicyDepth));
        return true;
    }
    return false;
}

// ---- a JSON text as the policy parser reads it, without allocating: tells
// a text that does not parse from one whose parse ran out of memory. It
// accepts standard JSON only (no deeper than kJsonDepth, numbers of at most
// kJsonNumberLength characters, \u escapes of whole characters), all of which
// cJSON parses: a value after white space (and a UTF-8 byte order mark),
// whatever follows it. Only policies within their bounds reach it.
enum { kJsonDepth = kPolicyDepth, kJsonNumberLength = 63 };

const char* jsonSpace(const char* p) {
    while (*p != '\0' && static_cast<unsigned char>(*p) <= 32) ++p;
    return p;
}

// Each of these returns the end of what it read, or null when it is not that.
const char* jsonValue(const char* p, int depth);

const char* jsonHex4(const char* p, unsigned* code) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i, ++p) {
        const char c = *p;
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return nullptr;
        v = v * 16 + unsigned(digit);
    }
    *code = v;
    return p;
}

const char* jsonString(const char* p) {
    if (*p++ != '"') return nullptr;
    for (;;) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') return p + 1;
        if (c < 0x20) return nullptr;  // also the end of the text
        if (c != '\\') {
            ++p;
            continue;
        }
        const char e = p[1];
        if (e != 'u') {
            if (!strchr("\"\\/bfnrt", e) || e == '\0') return nullptr;
            p += 2;
            continue;
        }
        unsigned code = 0;
        if (!(p = jsonHex4(p + 2, &code))) return nullptr;
        if (code >= 0xdc00 && code <= 0xdfff) return nullptr;
        if (code >= 0xd800 && code <= 0xdbff) {
            unsigned low = 0;
            if (p[0] != '\\' || p[1] != 'u' || !(p = jsonHex4(p + 2, &low))) return nullptr;
            if (low < 0xdc00 || low > 0xdfff) return nullptr;
        }
    }
}

const char* jsonNumber(const char* p) {
    const char* begin = p;
    if (*p == '-') ++p;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        while (*p >= '0' && *p <= '9') ++p;
    } else {
        return nullptr;
    }
    if (*p == '.') {
        if (!(*++p >= '0' && *p <= '9')) return nullptr;
        while (*p >= '0' && *p <= '9') ++p;
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') ++p;
        if (!(*p >= '0' && *p <= '9')) return nullptr;
        while (*p >= '0' && *p <= '9') ++p;
    }
    return p - begin <= kJsonNumberLength ? p : nullptr;
}

// The members of an array (`close` ']') or an object ('}') after its opener.
const char* jsonMembers(const char* p, char close, int depth) {
    p = jsonSpace(p);
    if (*p == close) return p + 1;
    for (;;) {
        if (close == '}') {
            if (!(p = jsonString(p))) return nullptr;
            p = jsonSpace(p);
            if (*p++ != ':') return nullptr;
        }
        if (!(p = jsonValue(p, depth + 1))) return nullptr;
        p = jsonSpace(p);
        if (*p == close) return p + 1;
        if (*p++ != ',') return nullptr;
        p = jsonSpace(p);
    }
}

const char* jsonValue(const char* p, int depth) {
    if (depth > kJsonDepth) return nullptr;
    p = jsonSpace(p);
    switch (*p) {
        case '{':
            return jsonMembers(p + 1, '}', depth);
        case '[':
            return jsonMembers(p + 1, ']', depth);
        case '"':
            return jsonString(p);
        case 'n':
            return strncmp(p, "null", 4) == 0 ? p + 4 : nullptr;
        case 't':
            return strncmp(p, "true", 4) == 0 ? p + 4 : nullptr;
        case 'f':
            return strncmp(p, "false", 5) == 0 ? p + 5 : nullptr;
        default:
            return jsonNumber(p);
    }
}

// Whether the policy parser parses `text` when it has the memory.
bool isJsonText(const char* text) {
    if (strncmp(text, "\xef\xbb\xbf", 3) == 0) text += 3;
    return jsonValue(text, 0) != nullptr;
}

// Whether v is in the accepted range of a policy member of that row.
bool policyValueInRange(const zqa_syshealth_config_t& config, double v) {
    bool low_ok = config.json_type == cJSON_Number ? v >= 0.0 : v > 0.0;
    return low_ok && v <= config.max_value;
}

// Adds the row's member to the cloud document. Returns null when added (or
// when the row has no member shape), else the trace text of the failure: the
// document is then incomplete and must not be written.
const char* addCloudMember(cJSON* root, const zqa_syshealth_config_t& config) {
    const char* kNoMember = "Fail to add member to JSON";
    if (config.json_type == cJSON_Number)
        return cJSON_AddNumberToObject(root, config.json_key, config.value) ? nullptr : kNoMember;
    if (config.json_type != cJSON_Object) return nullptr;
    cJSON* object = cJSON_CreateObject();
    if (!object) return "Fail to cJSON_CreateObject for object";
    if (!cJSON_AddNumberToObject(object, kThresholdValue, config.value) ||
        !cJSON_AddItemToObject(root, config.json_key, object)) {
        cJSON_Delete(object);  // not handed over to the root
        return kNoMember;
    }
    return nullptr;
}

// Writes all `size` bytes of `data` to `fd`; false at the first failed write.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Reads the next `size` bytes of `fd`; true when they are those of `data`.
bool readMatches(int fd, const char* data, size_t size) {
    char chunk[4096];
    while (size > 0) {
        const ssize_t n = read(fd, chunk, size < sizeof chunk ? size : sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || memcmp(chunk, data, size_t(n)) != 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// The cloud document: the printed text and a line feed.
struct CloudDocument {
    const char* text;
    size_t length;  // of the text, without the line feed
};

// What is at the cloud file's path, as the replacement must keep it.
struct CloudFileFound {
    bool regular;  // a regular file (not a link, a device, ...): its owner and mode are kept
    struct stat st;
};

// True when the cloud file in directory `dir` is a regular file that holds
// `document` byte for byte; its modification time then moves to now, as a
// write would move it (when it cannot, false: the file is replaced, or fails
// as a write would). A symbolic link at the path is not followed. Fills
// `found` either way.
bool cloudFileHolds(int dir, const CloudDocument& document, CloudFileFound& found) {
    found.regular = false;
    const int fd =
        openat(dir, kCloudConfigName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    bool holds = false;
    if (fstat(fd, &found.st) == 0 && S_ISREG(found.st.st_mode)) {
        found.regular = true;
        char end;
        holds = found.st.st_size == off_t(document.length + 1) &&
                readMatches(fd, document.text, document.length) && readMatches(fd, "\n", 1) &&
                read(fd, &end, 1) == 0;
        const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        holds = holds && futimens(fd, times) == 0;
    }
    close(fd);
    return holds;
}

// Sets the owner and mode of the new file `fd`: those of the regular file it
// replaces, its mode cut to kCloudFileModeBits; kCloudFileMode and this
// process's owner for a new one (whatever the umask).
bool setOwnerAndMode(int fd, const CloudFileFound& found) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (found.regular && (st.st_uid != found.st.st_uid || st.st_gid != found.st.st_gid) &&
        fchown(fd, found.st.st_uid, found.st.st_gid) != 0)
        return false;
    const mode_t mode = found.regular ? found.st.st_mode & kCloudFileModeBits : kCloudFileMode;
    return (st.st_mode & 07777) == mode || fchmod(fd, mode) == 0;
}

enum CloudFileResult { kCloudFileWritten, kCloudFileNotOpened, kCloudFileNotWritten };

// Gives the complete unnamed file `fd` the temporary name in `dir`; false
// when it cannot. Any file under that name is complete, so a name left by a
// crash, or taken by another writer meanwhile, is simply replaced.
bool nameCloudTemp(int dir, int fd) {
    if (unlinkat(dir, kCloudConfigTempName, 0) != 0 && errno != ENOENT) return false;
    if (linkat(fd, "", dir, kCloudConfigTempName, AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT) return false;
    // Without the privilege that AT_EMPTY_PATH needs: through the process's
    // own view of its descriptors.
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, dir, kCloudConfigTempName, AT_SYMLINK_FOLLOW) == 0;
}

// Puts the complete unnamed file `fd` at the path. Another writer may take
// the temporary name between the two steps: its file is complete too, and
// this one tries again.
CloudFileResult installUnnamedCloudFile(int dir, int fd) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!nameCloudTemp(dir, fd)) {
            if (errno == EEXIST) continue;
            return kCloudFileNotOpened;
        }
        if (renameat(dir, kCloudConfigTempName, dir, kCloudConfigName) == 0)
            return kCloudFileWritten;
        if (errno != ENOENT) {
            unlinkat(dir, kCloudConfigTempName, 0);
            return kCloudFileNotOpened;
        }
    }
    return kCloudFileNotOpened;
}

// Removes the temporary files in `dir` of threads that have not finished
// them within a minute (a crash left them; a write takes microseconds). A
// file removed while its writer still works only fails that writer's
// rename, never tears the cloud file.
void removeStaleCloudTemps(int dir) {
    const size_t name_length = strlen(kCloudConfigTempName);
    const int listing = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
    if (entries == nullptr) {
        if (listing >= 0) close(listing);
        return;
    }
    const time_t stale = time(nullptr) - 60;
    while (const dirent* entry = readdir(entries)) {
        const char* tail = entry->d_name + name_length;
        if (strncmp(entry->d_name, kCloudConfigTempName, name_length) != 0 || tail[0] != '.' ||
            strspn(tail + 1, "0123456789") != strlen(tail + 1) || tail[1] == '\0')
            continue;
        struct stat st;
        if (fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_mtime < stale)
            unlinkat(dir, entry->d_name, 0);
    }
    closedir(entries);
}

// Where the file system has no unnamed files: a temporary file in `dir` of
// this thread's own name (no other writer uses it), new and not a link,
// which is renamed over the path once complete.
int openCloudTempByName(int dir, char (&name)[sizeof kCloudConfigTempName + 24]) {
    removeStaleCloudTemps(dir);
    snprintf(name, sizeof name, "%s.%ld", kCloudConfigTempName, long(syscall(SYS_gettid)));
    unlinkat(dir, name, 0);  // left by a crash of an earlier thread of that number
    return openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCloudFileMode);
}

// Writes the whole document to the new file `fd` with its owner and mode,
// and has its data reach the disk; false when any of it fails.
bool writeCloudFile(int fd, const CloudDocument& document, const CloudFileFound& found) {
    return writeAll(fd, document.text, document.length) && writeAll(fd, "\n", 1) &&
           setOwnerAndMode(fd, found) && fdatasync(fd) == 0;
}

// Replaces the cloud file in directory `dir` by `document` whole: a reader,
// or the file after the process is killed or the host goes down at any
// point, has the old text or the new one, never a mix, a part or an empty
// file. The text is written to a new file in the same directory, unnamed
// until complete and on the disk, which is then renamed over the path; the
// directory is synced after the rename. A symbolic link at the path is
// replaced itself, its target untouched. Not opened: the new file cannot be
// made, or the path cannot be replaced (a directory there), as an open of the
// path for writing fails. Not written: the text, or its sync, failed.
CloudFileResult replaceCloudFile(int dir, const CloudDocument& document,
                                 const CloudFileFound& found) {
    char named[sizeof kCloudConfigTempName + 24] = "";
    int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kCloudFileMode);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) fd = openCloudTempByName(dir, named);
    if (fd < 0) return kCloudFileNotOpened;
    CloudFileResult result =
        writeCloudFile(fd, document, found) ? kCloudFileWritten : kCloudFileNotWritten;
    if (named[0]) {
        // A named file is closed, and its close checked, before it is renamed.
        if (close(fd) != 0) result = kCloudFileNotWritten;
        fd = -1;
        if (result == kCloudFileWritten && renameat(dir, named, dir, kCloudConfigName) != 0)
            result = kCloudFileNotOpened;
        if (result != kCloudFileWritten) unlinkat(dir, named, 0);
    } else if (result == kCloudFileWritten) {
        result = installUnnamedCloudFile(dir, fd);
    }
    if (fd >= 0 && close(fd) != 0 && result == kCloudFileWritten) result = kCloudFileNotWritten;
    if (result == kCloudFileWritten && fsync(dir) != 0) result = kCloudFileNotWritten;
    return result;
}

// Puts `document` at the cloud file's path, unless the file holds it
// already. The directory is opened once, not through a symbolic link, and
// every step is made in it, so that a directory swapped for a link meanwhile
// does not move the write elsewhere.
CloudFileResult putCloudFile(const CloudDocument& document) {
    const int dir = open(kCloudConfigDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return kCloudFileNotOpened;
    CloudFileFound found;
    const CloudFileResult result = cloudFileHolds(dir, document, found)
                                       ? kCloudFileWritten
                                       : replaceCloudFile(dir, document, found);
    close(dir);
    return result;
}

}  // namespace

// Switches the three scan-derived thresholds off; their values stay.
void DisableScanMetric() {
    zqa_syshealth_config[SYS_THR_CONN_EST_PER_CPU].is_set = 0;
    zqa_syshealth_config[SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU].is_set = 0;
    zqa_syshealth_config[SYS_THR_CONN_REFUSAL_PCT].is_set = 0;
}

// Refills the configuration table from the configuration file; returns the
// number of values accepted (0 when the file cannot be opened or is refused,
// see openConfigFile; a file that grows past the cap while it is read is
// refused too). A file that cannot be opened for want of memory is noted
// (noteNoMemory) and leaves the table as it was.
int readSystemHealthConfig(ZqaCore::CDom* dom, int activated) {
    ConfigReading reading = {};
    int count = 0;
    errno = 0;
    FILE* file = openConfigFile();
    if (!file && errno == ENOMEM) {
        noteNoMemory();
        return 0;
    }
    if (file) {
        char buffer[BUFSIZ];  // the stream's buffer, so that reading allocates nothing
        setvbuf(file, buffer, _IOFBF, sizeof buffer);
        char line[kConfigLineBytes];
        bool refused = false;
        while (!refused && fgets(line, sizeof line, file)) {
            refused = ftello(file) > kConfigFileCap;
            if (!refused) count += acceptConfigLine(line, reading);
        }
        if (refused) {
            FC_LOG_ERROR(kConfigTooLarge, kConfigFilePath, int(kConfigFileCap));
            reading = ConfigReading{};
            count = 0;
        } else {
            setUnloadDriverSetting(dom, reading);
        }
        fclose(file);
    }
    installReading(reading);
    if (activated) DisableScanMetric();
    if (count) FC_TRACE(kTraceConf, kSysHealthSource, kReaderReturning, count);
    return count;
}

// Refills the configuration table from a policy JSON text; returns the number
// of values accepted, and 1 for a text that is not JSON or that its bounds
// refuse (refusePolicy): every row is then unset and the agent setting is not
// written. A text whose parse ran out of memory is noted (noteNoMemory) and
// leaves the table as it was.
int readSystemHealthPolicy(ZqaCore::CDom* dom, int activated, const char* json) {
    ConfigReading reading = {};
    if (refusePolicy(json)) {
        installReading(reading);
        return 1;
    }
    const char* parse_end = nullptr;
    const std::unique_ptr<cJSON, void (*)(cJSON*)> owner(cJSON_ParseWithOpts(json, &parse_end, 0),
                                                         &cJSON_Delete);
    cJSON* root = owner.get();
    if (!root && isJsonText(json)) {
        noteNoMemory();
        return 0;
    }
    if (!root) {
        installReading(reading);
        if (parse_end)
            FC_TRACE(kTraceEng, kSysHealthSource, "json parsing error [%s]",
                     readableText(parse_end));
        return 1;
    }
    int count = 0;
    for (int row = 0; cJSON_IsObject(root) && row < SYSHEALTH_CONFIG_ROWS; ++row) {
        const zqa_syshealth_config_t& config = zqa_syshealth_config[row];
        const cJSON* member = cJSON_GetObjectItem(root, config.json_key);
        if (!member) continue;
        double v;
        if (config.json_type == cJSON_Number) {
            v = member->valuedouble;
        } else if (config.json_type == cJSON_Object) {
            const cJSON* number = cJSON_GetObjectItem(member, kThresholdValue);
            if (!number || number->type != cJSON_Number) continue;
            v = number->valuedouble;
        } else {
            FC_TRACE(kTraceEng, kSysHealthSource, "unsupport json type[%d]", member->type);
            continue;
        }
        if (!policyValueInRange(config, v)) {
            FC_TRACE(kTraceEng, kSysHealthSource, " value out of boundary [%s]", config.json_key);
            continue;
        }
        reading.value[row] = v;
        reading.is_set[row] = 1;
        ++count;
        FC_TRACE(kTraceConf, kSysHealthSource, "stored %s  %f", config.file_key, v);
    }
    setUnloadDriverSetting(dom, reading);
    installReading(reading);
    if (activated) DisableScanMetric();
    if (count) FC_TRACE(kTraceConf, kSysHealthSource, kReaderReturning, count);
    return count;
}

// Installs this cycle's thresholds in health_metrics (values cleared) and
// hands back the configured minimum active duration; caller holds
// g_syshealth_cs.
void applyMetricConfigs(unsigned long long* out) {
    for (health_metric_t& metric : health_metrics) {
        metric.value = 0.0;
        metric.threshold = 0.0;
        metric.threshold_set = 0;
    }
    for (const ThresholdSource& source : kThresholdSources) {
        const zqa_syshealth_config_t& config = zqa_syshealth_config[source.config_row];
        if (!config.is_set) continue;
        health_metrics[source.metric_row].threshold = config.value;
        health_metrics[source.metric_row].threshold_set = 1;
    }
    const zqa_syshealth_config_t& interval = zqa_syshealth_config[SYS_THR_MAX_ITERATION_INVL];
    health_metrics[kIterationIntervalMetric].threshold =
        interval.is_set ? interval.value : kDefaultIterationInterval;
    health_metrics[kIterationIntervalMetric].threshold_set = 1;
    const zqa_syshealth_config_t& min_act = zqa_syshealth_config[SYS_CONF_MIN_ACT_DURATION];
    if (min_act.is_set) *out = (unsigned long long)min_act.value;
}

// Writes the configuration in force as JSON to the cloud configuration file;
// 1 when the whole document reached the file, 0 otherwise.
int outputCloudConfig() {
    cJSON* root = cJSON_CreateObject();
    if (!root) {
        FC_TRACE(kTraceEng, kSysHealthSource, "Fail to cJSON_CreateObject for root");
        return 0;
    }
    for (const zqa_syshealth_config_t& config : zqa_syshealth_config) {
        if (config.is_set != 1) continue;
        const char* failure = addCloudMember(root, config);
        if (!failure) continue;
        FC_TRACE(kTraceEng, kSysHealthSource, "%s", failure);
        cJSON_Delete(root);
        return 0;
    }
    const Filter::MallocBlock<char> text(cJSON_Print(root));
    cJSON_Delete(root);
    if (!text) {
        FC_TRACE(kTraceEng, kSysHealthSource, "Fail to print JSON");
        return 0;
    }
    const CloudFileResult result = putCloudFile({text.get(), strlen(text.get())});
    if (result == kCloudFileNotOpened) {
        FC_TRACE(kTraceEng, kSysHealthSource, "Failed to open file of json config for writing.");
        return 0;
    }
    if (result == kCloudFileNotWritten) {
        FC_TRACE(kTraceEng, kSysHealthSource, "Failed to write json config to file");
        return 0;
    }
    return 1;
}
