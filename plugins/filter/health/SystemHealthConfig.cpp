// The health monitor's configuration: the readers that refill the
// configuration table from "/etc/zq_filter.conf" or from a policy JSON text
// (and write the agent setting "zqp.filter.FailOpenUnloadDriver"), the
// switch-off of the scan-derived thresholds (and of the port-dependent ones
// without a port) and the cloud configuration output. The table
// is defined with the rest of the monitor's state, in SystemHealth.cpp.
#include "FilterExports.h"
#include "SystemHealthInternal.h"
#include "core/FileReplace.h"
#include "core/JsonCheck.h"
#include "core/MallocBlock.h"
#include "core/OutsideText.h"
#include "core/ScopedLock.h"
#include "core/Trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <wx/log.h>

namespace {

const char kConfigFilePath[] = "/etc/zq_filter.conf";
// The cloud file's directory and its name there.
const char kCloudConfigDir[] = "/var/opt/zq_agent/diag";
const char kCloudConfigName[] = "zq_filter_json.log";
// The one name a complete new cloud document has before it is renamed over
// the file.
const char kCloudConfigTempName[] = "zq_filter_json.log.tmp";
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

// Logs why `json` is refused as a policy and returns true, or returns false
// when it may be parsed.
bool refusePolicy(const char* json) {
    if (strnlen(json, kPolicyCap + 1) > size_t(kPolicyCap)) {
        FC_LOG_ERROR(kPolicyTooLong, int(kPolicyCap));
        return true;
    }
    if (Filter::nestsDeeperThan(json, kPolicyDepth)) {
        FC_LOG_ERROR(kPolicyTooDeep, int(kPolicyDepth));
        return true;
    }
    return false;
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

}  // namespace

// Switches the three scan-derived thresholds off; their values stay.
void DisableScanMetric() {
    zqa_syshealth_config[SYS_THR_CONN_EST_PER_CPU].is_set = 0;
    zqa_syshealth_config[SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU].is_set = 0;
    zqa_syshealth_config[SYS_THR_CONN_REFUSAL_PCT].is_set = 0;
}

// Unsets the port-dependent thresholds when no port is configured, logging
// each; true when one of them was set.
bool dropPortDependentRows(bool port_set) {
    if (port_set) return false;
    bool port_missing = false;
    for (const PortDependentRow& dependent : kPortDependentRows) {
        zqa_syshealth_config_t& config = zqa_syshealth_config[dependent.config_row];
        if (!config.is_set) continue;
        FC_LOG_ERROR("%s", dependent.message);
        config.is_set = 0;
        port_missing = true;
    }
    return port_missing;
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
    // A text that parses but did not: its parse ran out of memory (only a
    // policy within its bounds gets here).
    if (!root && Filter::isJsonText(json, kPolicyDepth)) {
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
    // The document is the printed text and a line feed.
    const Filter::FilePiece pieces[] = {{text.get(), strlen(text.get())}, {"\n", 1}};
    const Filter::ReplacedFile file = {kCloudConfigDir, kCloudConfigName, kCloudConfigTempName};
    const Filter::FileReplaceResult result = Filter::replaceWholeFile(file, {pieces, 2});
    if (result == Filter::kFileNotOpened) {
        FC_TRACE(kTraceEng, kSysHealthSource, "Failed to open file of json config for writing.");
        return 0;
    }
    if (result == Filter::kFileNotWritten) {
        FC_TRACE(kTraceEng, kSysHealthSource, "Failed to write json config to file");
        return 0;
    }
    return 1;
}
