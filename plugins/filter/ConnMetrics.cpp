// Connection metric feedback: Lua scripts count feedback records into a live
// map by key, fold the live map into a snapshot at most once a minute, and
// take the snapshot back as an array of tables with typed fields.
//
// The three Lua functions may run on several threads (one Lua state each), so
// g_cmfb_map_fin_cs guards both maps and g_last_fb_time. No allocation happens
// under it: records are built before it is taken and moved between the maps
// as whole nodes, and what a call throws away is freed after it is released.
#include "FilterExports.h"

#include <wx/strconv.h>
#include <wx/thread.h>

#include <cstdlib>
#include <cwchar>
#include <ctime>
#include <iterator>
#include <map>
#include <new>
#include <string>

typedef std::map<wxString, zqa_conn_metric_feedback_s> ConnMetricMap;

wxCriticalSection g_cmfb_map_fin_cs;
ConnMetricMap g_cmfb_map;
ConnMetricMap g_cmfb_map_fin;
time_t g_last_fb_time = time(nullptr);

namespace {

// Each map holds at most this many keys.
const size_t kMaxKeys = 10000;

// A fold happens only more than this many seconds after the previous one.
const time_t kFoldInterval = 60;

// 2^63: numbers from -2^63 up to below this convert to a signed 64-bit integer.
const lua_Number kInt64Limit = 9223372036854775808.0;

// Bytes the locale cannot convert become U+DC80..U+DCFF (lone surrogates,
// which no conversion ever yields), one character per byte.
const wchar_t kEscapedByteBase = 0xDC00;

const char kNoMemory[] = "not enough memory";
const char kReportMeta[] = "fc.ConnMetricsReport";
const char kFlagsAttribute[] = "flags";
const char kCountField[] = "count";

// Attributes whose value is reported as a number.
const char* const kNumericAttributes[] = {
    "pid", "dst_port", "tls_version", "cipher", "container_type",
};

// The fields that report the connection flag bits of "flags".
struct ConnFlagField {
    int32_t bit;
    const char* field;
};

const ConnFlagField kConnFlagFields[] = {
    {0x001, "cf_ssl_connection"},
    {0x002, "cf_udp_connection"},
    {0x004, "cf_outbound_connection"},
    {0x008, "cf_rsa_key_imported"},
    {0x010, "cf_nuagent_key_imported"},
    {0x020, "cf_do_dpi"},
    {0x040, "cf_nuagent_key_not_found"},
    {0x080, "cf_nuagent_key_error"},
    {0x100, "cf_start_tls"},
    {0x200, "cf_nuagent_fail_open"},
    {0x400, "cf_nuagent_throttled"},
    {0x800, "cf_nuagent_banned"},
};

// Raises Lua's own out-of-memory error (no position, as Lua's allocator does).
int raiseNoMemory(lua_State* L) {
    lua_pushstring(L, kNoMemory);
    return lua_error(L);
}

// The increment a count stands for: the number truncated toward zero to a
// signed 64-bit integer, its low 32 bits. NaN, the infinities and numbers
// outside the signed 64-bit range give 0, so they change nothing.
uint32_t feedbackIncrement(lua_Number n) {
    if (!(n >= -kInt64Limit && n < kInt64Limit)) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(n)));
}

// The text of a Lua string, converted in the process's locale. A string the
// locale cannot convert keeps its ASCII bytes and gets every other byte as
// one escaped character, so different strings never become the same text
// (and its lines, TABs and numbers still read as such).
wxString fromLua(const char* s, size_t len) {
    if (len == 0) return wxString();
    size_t wideLen = 0;
    wxWCharBuffer wide = wxConvLibc.cMB2WC(s, len, &wideLen);
    if (wide.data()) return wxString(wide.data(), wideLen);
    wxString text;
    text.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        unsigned char byte = static_cast<unsigned char>(s[i]);
        text += byte < 0x80 ? wchar_t(byte) : wchar_t(kEscapedByteBase + byte);
    }
    return text;
}

// `out` = the narrow form of text[0, len) in the process's locale, or the
// empty string when the locale cannot convert it.
void toNarrow(const wchar_t* text, size_t len, std::string& out) {
    out.clear();
    if (len == 0) return;
    size_t need = wxConvLibc.FromWChar(nullptr, 0, text, len);
    if (need == wxCONV_FAILED) return;
    out.resize(need);
    if (wxConvLibc.FromWChar(&out[0], need, text, len) == wxCONV_FAILED) out.clear();
}

// Adds `increment` to the count of `key` in the live map. A key not there yet
// takes the record in `entry` (moved, while the map has room); with `entry`
// empty nothing changes and the result is false.
bool countFeedback(const wxString& key, uint32_t increment, ConnMetricMap& entry) {
    wxCriticalSectionLocker lock(g_cmfb_map_fin_cs);
    ConnMetricMap::iterator found = g_cmfb_map.find(key);
    if (found != g_cmfb_map.end()) {
        found->second.count += increment;
        return true;
    }
    if (entry.empty()) return false;
    if (g_cmfb_map.size() < kMaxKeys) g_cmfb_map.insert(entry.extract(entry.begin()));
    return true;
}

// Counts `increment` occurrences of `key` in the live map; a new key gets
// `attributes` unless the map is full. The attribute text is converted only
// for a new key. False only when memory ran out (then nothing changed).
bool addFeedback(const char* key, size_t keyLen, const char* attributes, size_t attrLen,
                 uint32_t increment) {
    try {
        wxString keyText = fromLua(key, keyLen);
        ConnMetricMap entry;  // freed after the lock is released
        if (countFeedback(keyText, increment, entry)) return true;
        entry.emplace(keyText, zqa_conn_metric_feedback_s{fromLua(attributes, attrLen), increment});
        countFeedback(keyText, increment, entry);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Merges `live` into `snapshot` in key order: common keys add their counts,
// new keys move over while the snapshot has room. What stays in `live` is
// spent. Allocates nothing.
void mergeInto(ConnMetricMap& snapshot, ConnMetricMap& live) {
    ConnMetricMap::iterator it = live.begin();
    while (it != live.end()) {
        ConnMetricMap::iterator common = snapshot.find(it->first);
        ConnMetricMap::iterator next = std::next(it);
        if (common != snapshot.end())
            common->second.count += it->second.count;
        else if (snapshot.size() < kMaxKeys)
            snapshot.insert(live.extract(it));
        it = next;
    }
}

// Folds the live map into the snapshot and empties it, when `now` is more
// than a minute after the last fold. A clock earlier than the last fold (set
// back) starts the minute again from `now`, so the folds go on a minute later
// instead of waiting for the old time to come round.
void foldConnMetrics(time_t now) {
    ConnMetricMap spent;  // freed after the lock is released
    wxCriticalSectionLocker lock(g_cmfb_map_fin_cs);
    if (now < g_last_fb_time) {
        g_last_fb_time = now;
        return;
    }
    if (now - g_last_fb_time <= kFoldInterval) return;
    if (g_cmfb_map_fin.empty())
        g_cmfb_map_fin.swap(g_cmfb_map);
    else
        mergeInto(g_cmfb_map_fin, g_cmfb_map);
    g_last_fb_time = now;
    spent.swap(g_cmfb_map);
}

// The records of one report and the texts of the attribute line being
// pushed. It lives in a Lua user-data, so a Lua error while the report is
// built (out of memory) cannot leak it: __gc frees it.
struct ConnMetricsReport {
    ConnMetricMap records;
    std::string name;
    std::string value;
};

// __gc of a report.
int reportGc(lua_State* L) {
    static_cast<ConnMetricsReport*>(lua_touserdata(L, 1))->~ConnMetricsReport();
    return 0;
}

// Pushes a new, empty report user-data.
ConnMetricsReport* newReport(lua_State* L) {
    void* block = lua_newuserdata(L, sizeof(ConnMetricsReport));
    ConnMetricsReport* report = new (block) ConnMetricsReport();
    luaL_newmetatable(L, kReportMeta);
    lua_pushcfunction(L, reportGc);  // set every time: a half-made metatable heals
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    return report;
}

// Moves the snapshot into `out` (empty) and leaves the snapshot empty.
void takeSnapshot(ConnMetricMap& out) {
    wxCriticalSectionLocker lock(g_cmfb_map_fin_cs);
    out.swap(g_cmfb_map_fin);
}

// Attribute lines, read one at a time.
enum LineResult { kLineEnd, kLineRead, kLineNoMemory };

// Reads the next non-empty line of `attributes` from `pos` into the report's
// name and value (split at the first TAB; no TAB: an empty value), each
// converted to the locale's narrow form or empty when it cannot be.
LineResult nextAttributeLine(const wxString& attributes, size_t& pos, ConnMetricsReport& report) {
    const wchar_t* text = attributes.wc_str();
    size_t len = attributes.length();
    while (pos < len && text[pos] == L'\n') ++pos;
    if (pos >= len) return kLineEnd;
    const wchar_t* line = text + pos;
    const wchar_t* lf = static_cast<const wchar_t*>(wmemchr(line, L'\n', len - pos));
    size_t lineLen = lf ? size_t(lf - line) : len - pos;
    pos += lineLen;
    const wchar_t* tab = static_cast<const wchar_t*>(wmemchr(line, L'\t', lineLen));
    size_t nameLen = tab ? size_t(tab - line) : lineLen;
    size_t valueAt = tab ? nameLen + 1 : lineLen;
    try {
        toNarrow(line, nameLen, report.name);
        toNarrow(line + valueAt, lineLen - valueAt, report.value);
    } catch (const std::bad_alloc&) {
        return kLineNoMemory;
    }
    return kLineRead;
}

// A decimal attribute value as strtol reads it, truncated to 32 bits.
int32_t parseInt32(const std::string& value) {
    long v = strtol(value.c_str(), nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
}

// Whether attribute `name` is reported as a number.
bool isNumericAttribute(const std::string& name) {
    for (const char* numeric : kNumericAttributes)
        if (name == numeric) return true;
    return false;
}

// Sets the fields of one attribute line on the element table on top.
void pushAttribute(lua_State* L, const std::string& name, const std::string& value) {
    if (name == kFlagsAttribute) {
        int32_t flags = parseInt32(value);
        for (const ConnFlagField& flag : kConnFlagFields) {
            lua_pushnumber(L, (flags & flag.bit) ? 1 : 0);
            lua_setfield(L, -2, flag.field);
        }
        lua_pushnumber(L, flags);
    } else if (isNumericAttribute(name)) {
        lua_pushnumber(L, parseInt32(value));
    } else {
        lua_pushlstring(L, value.data(), value.size());
    }
    lua_setfield(L, -2, name.c_str());
}

// Pushes one record as a table: its attribute fields, then "count".
void pushRecord(lua_State* L, const zqa_conn_metric_feedback_s& record,
                ConnMetricsReport& report) {
    lua_createtable(L, 0, 0);
    size_t pos = 0;
    LineResult line;
    while ((line = nextAttributeLine(record.attributes, pos, report)) == kLineRead)
        pushAttribute(L, report.name, report.value);
    if (line == kLineNoMemory) raiseNoMemory(L);
    lua_pushnumber(L, record.count);
    lua_setfield(L, -2, kCountField);
}

}  // namespace

// AddToConnMetrics(key, attributes, n): counts n occurrences of the record
// `key` (with `attributes` when it is new). Returns nothing.
int AddToConnMetrics(lua_State* L) {
    size_t keyLen = 0;
    size_t attrLen = 0;
    const char* key = luaL_checklstring(L, 1, &keyLen);
    const char* attributes = luaL_checklstring(L, 2, &attrLen);
    uint32_t increment = feedbackIncrement(luaL_checknumber(L, 3));
    if (increment != 0 && !addFeedback(key, keyLen, attributes, attrLen, increment))
        return raiseNoMemory(L);
    return 0;
}

// UpdateConnMetrics(): folds the live map into the snapshot, at most once in
// any 60 seconds. Returns nothing.
int UpdateConnMetrics(lua_State*) {
    foldConnMetrics(time(nullptr));
    return 0;
}

// GetConnMetrics(): the snapshot's records in key order as an array of
// tables; the snapshot is empty afterwards.
int GetConnMetrics(lua_State* L) {
    ConnMetricsReport* report = newReport(L);
    int holder = lua_gettop(L);
    takeSnapshot(report->records);
    lua_createtable(L, 0, 0);
    int index = 0;
    for (ConnMetricMap::const_iterator it = report->records.begin(); it != report->records.end();
         ++it) {
        pushRecord(L, it->second, *report);
        lua_rawseti(L, -2, ++index);
    }
    report->records.clear();
    lua_remove(L, holder);
    return 1;
}
