// The report of the feedback store: GetConnMetrics takes the snapshot's
// records, sorts them into key order and turns each into a Lua table (the
// attribute lines read one at a time, split into names and values, numbers
// parsed, the flag word spread into its fields). The records stay the
// report's until every table is built: a report that raises (out of memory)
// gives them back to the snapshot, so that the next report has them.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "ConnMetricsInternal.h"
#include "core/DecimalAndUtf8.h"
#include "core/MallocBlock.h"
#include "core/ScopedLock.h"

namespace ConnMetrics {

namespace {

// The report reads the record this many records ahead early.
const int kPrefetchRecords = 6;

const char kReportMeta[] = "fc.ConnMetricsReport";
const char kFlagsAttribute[] = "flags";
const char kCountField[] = "count";

// Attributes whose value is reported as a number.
struct NumericAttribute {
    const char* name;
    size_t size;
};

#define FC_ATTRIBUTE(name) \
    { name, sizeof name - 1 }
const NumericAttribute kNumericAttributes[] = {
    FC_ATTRIBUTE("pid"),    FC_ATTRIBUTE("dst_port"),       FC_ATTRIBUTE("tls_version"),
    FC_ATTRIBUTE("cipher"), FC_ATTRIBUTE("container_type"),
};
#undef FC_ATTRIBUTE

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

// The narrow form of one name or value: plain ASCII is narrowed into `local`,
// anything else is converted into `spill`. `data` is NUL-terminated.
struct NarrowText {
    char local[256];
    std::string spill;
    const char* data = local;
    size_t size = 0;
};

// `out` = the narrow form of text[0, len) in the locale (`codeset` is the
// calling thread's), or the empty string when the locale cannot convert it;
// false only when memory ran out.
bool narrowText(const wchar_t* text, size_t len, const Codeset& codeset, NarrowText& out) {
    if (codeset.ascii && len < sizeof out.local && narrowAscii(text, len, out.local)) {
        out.local[len] = '\0';
        out.data = out.local;
        out.size = len;
        return true;
    }
    bool made = toNarrow(text, len, codeset, out.spill);
    out.data = out.spill.c_str();
    out.size = out.spill.size();
    return made;
}

// A record of the report with the first sixteen bytes of its key (two
// big-endian words, zero after a shorter key), which decide most comparisons
// of the sort: connection keys often share their first eight bytes
// ("10.1.12.3:443>" and "10.1.12.34:443>"), and comparing them in the keys
// themselves took more than half of the sort's time.
struct SortedRecord {
    uint64_t prefix[2];
    FeedbackRecord* record;
};

// The order of the report: key order.
bool sortedBefore(const SortedRecord& a, const SortedRecord& b) {
    if (a.prefix[0] != b.prefix[0]) return a.prefix[0] < b.prefix[0];
    if (a.prefix[1] != b.prefix[1]) return a.prefix[1] < b.prefix[1];
    return keyBefore(a.record, b.record);
}

// The records of one report (as taken from the snapshot, and sorted into
// `order`), the calling thread's codeset and the texts of the attribute line
// being pushed. It lives in a Lua user-data, so a Lua error while the report
// is built (out of memory) cannot leak it: __gc frees it.
struct ConnMetricsReport {
    FeedbackRecord* records = nullptr;
    size_t count = 0;
    Filter::MallocBlock<SortedRecord[]> order;  // `count` of them
    Codeset codeset;
    NarrowText name;
    NarrowText value;
    std::wstring wide;  // narrow attributes widened for a codeset that is not ASCII
    ~ConnMetricsReport() { freeRecords(records); }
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

// Moves the snapshot's records into `report` and leaves the snapshot empty.
void takeSnapshot(ConnMetricsReport& report) {
    Filter::ScopedLock hold(g_cmfb_map_fin_cs);
    report.records = g_cmfb_map_fin.head;
    report.count = g_cmfb_map_fin.size;
    clearMap(g_cmfb_map_fin);
}

// Sorts the report's records into key order (they stay in their list);
// false when memory ran out.
bool sortReport(ConnMetricsReport& report) {
    if (report.count == 0) return true;
    report.order.reset(static_cast<SortedRecord*>(malloc(report.count * sizeof(SortedRecord))));
    if (!report.order) return false;
    size_t i = 0;
    for (FeedbackRecord* record = report.records; record; record = record->next) {
        unsigned char bytes[16] = {};
        memcpy(bytes, record->key(), record->keySize < 16 ? record->keySize : 16);
        SortedRecord& sorted = report.order[i++];
        sorted.record = record;
        for (int word = 0; word < 2; ++word) {
            uint64_t prefix = 0;
            for (int k = 0; k < 8; ++k) prefix = (prefix << 8) | bytes[word * 8 + k];
            sorted.prefix[word] = prefix;
        }
    }
    std::sort(report.order.get(), report.order.get() + report.count, sortedBefore);
    return true;
}

// Attribute lines, read one at a time.
enum LineResult { kLineEnd, kLineRead, kLineNoMemory };

// One attribute line: its name and its value (empty when it has no TAB).
template <class Char>
struct AttributeLine {
    const Char* name;
    size_t nameLen;
    const Char* value;
    size_t valueLen;
};

// The first `c` in s[0, n), or null.
const char* findChar(const char* s, char c, size_t n) {
    return static_cast<const char*>(memchr(s, c, n));
}
const wchar_t* findChar(const wchar_t* s, wchar_t c, size_t n) { return wmemchr(s, c, n); }

// Splits the next non-empty line of text[0, len) from `pos` at its first
// TAB into `line`, and moves `pos` to the line's end; false at the end of
// the text.
template <class Char>
bool splitNextLine(const Char* text, size_t len, size_t& pos, AttributeLine<Char>& line) {
    while (pos < len && text[pos] == Char('\n')) ++pos;
    if (pos >= len) return false;
    const Char* start = text + pos;
    const Char* lf = findChar(start, Char('\n'), len - pos);
    size_t lineLen = lf ? size_t(lf - start) : len - pos;
    pos += lineLen;
    const Char* tab = findChar(start, Char('\t'), lineLen);
    line.name = start;
    line.nameLen = tab ? size_t(tab - start) : lineLen;
    line.value = tab ? tab + 1 : start + lineLen;
    line.valueLen = lineLen - (tab ? line.nameLen + 1 : lineLen);
    return true;
}

// Reads the next non-empty line of the text[0, len) from `pos` into the
// report's name and value (split at the first TAB; no TAB: an empty value),
// each converted to the locale's narrow form or empty when it cannot be.
LineResult nextAttributeLine(const wchar_t* text, size_t len, size_t& pos,
                             ConnMetricsReport& report) {
    AttributeLine<wchar_t> line;
    if (!splitNextLine(text, len, pos, line)) return kLineEnd;
    if (!narrowText(line.name, line.nameLen, report.codeset, report.name) ||
        !narrowText(line.value, line.valueLen, report.codeset, report.value))
        return kLineNoMemory;
    return kLineRead;
}

// A decimal attribute value value[0, size) as strtol reads it (white space,
// a sign, digits up to the first other byte or a NUL; beyond the range of
// long it stands at the nearest end), truncated to 32 bits.
int32_t parseInt32(const char* value, size_t size) {
    const char* p = value;
    const char* end = value + size;
    if (p<end&& static_cast<unsigned char>(*p - '0')> 9)  // a digit is never white space
        while (p < end && isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    const uint64_t limit = negative ? uint64_t(LONG_MAX) + 1 : uint64_t(LONG_MAX);
    uint64_t v = Filter::decimalValue(p, end, limit);
    uint64_t bits = negative ? 0 - v : v;
    return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

// The report's field names, pushed once per report on the stack from
// `first` on: the flag fields in table order, then these.
enum FieldName {
    kFieldFlags = sizeof kConnFlagFields / sizeof kConnFlagFields[0],
    kFieldNumeric,  // the kNumericAttributes in table order
    kFieldCount = kFieldNumeric + sizeof kNumericAttributes / sizeof kNumericAttributes[0],
    kFieldNames
};

// Pushes the report's field names (see FieldName).
void pushFieldNames(lua_State* L) {
    luaL_checkstack(L, kFieldNames + 8, nullptr);
    for (const ConnFlagField& flag : kConnFlagFields) lua_pushstring(L, flag.field);
    lua_pushstring(L, kFlagsAttribute);
    for (const NumericAttribute& numeric : kNumericAttributes) lua_pushstring(L, numeric.name);
    lua_pushstring(L, kCountField);
}

// Whether name[0, size) is the `constant` of `constantLen` bytes.
bool nameIs(const char* name, size_t size, const char* constant, size_t constantLen) {
    return size == constantLen && memcmp(name, constant, constantLen) == 0;
}

// Sets the number `v` as the field named at stack index `name` of the table at `table`.
void setNumber(lua_State* L, int table, int name, lua_Number v) {
    lua_pushvalue(L, name);
    lua_pushnumber(L, v);
    lua_rawset(L, table);
}

// Sets the fields of one attribute line, name[0, nameSize) and
// value[0, valueSize), on the element table on top; the field names start
// at stack index `names`. A field's name ends at a NUL.
void pushAttribute(lua_State* L, int names, const char* name, size_t nameSize, const char* value,
                   size_t valueSize) {
    int table = lua_gettop(L);
    if (nameIs(name, nameSize, kFlagsAttribute, sizeof kFlagsAttribute - 1)) {
        int32_t flags = parseInt32(value, valueSize);
        for (int i = 0; i < kFieldFlags; ++i)
            setNumber(L, table, names + i, (flags & kConnFlagFields[i].bit) ? 1 : 0);
        setNumber(L, table, names + kFieldFlags, flags);
        return;
    }
    for (int i = 0; i < kFieldCount - kFieldNumeric; ++i) {
        if (nameIs(name, nameSize, kNumericAttributes[i].name, kNumericAttributes[i].size)) {
            setNumber(L, table, names + kFieldNumeric + i, parseInt32(value, valueSize));
            return;
        }
    }
    lua_pushlstring(L, name, strnlen(name, nameSize));
    lua_pushlstring(L, value, valueSize);
    lua_rawset(L, table);
}

// Room for the fields of `lines` attribute lines and "count": a line gives
// one field, or thirteen when it is "flags" (counted for any line here).
int fieldRoom(size_t lines) { return int(lines < 64 ? lines + kFieldFlags + 1 : 64); }

// The number of lines of a text (pieces between LFs, empty ones too).
size_t lineCount(const char* text, size_t len) {
    size_t lines = len ? 1 : 0;
    for (const char* lf = text;
         (lf = static_cast<const char*>(memchr(lf, '\n', len - (lf - text)))); ++lf)
        ++lines;
    return lines;
}

// The same for a wide text.
size_t lineCount(const wchar_t* text, size_t len) {
    size_t lines = len ? 1 : 0;
    for (const wchar_t* lf = text;
         (lf = static_cast<const wchar_t*>(wmemchr(lf, L'\n', len - (lf - text)))); ++lf)
        ++lines;
    return lines;
}

// The attribute lines of a record split at once, before its table is made
// (so that the text is read once for the table's size and its fields):
// records seldom have more.
const size_t kSplitLines = 32;

// Pushes the table of the attribute text[0, len), kept as plain ASCII bytes:
// under an ASCII codeset these bytes are their narrow form.
void pushNarrowAttributes(lua_State* L, int names, const char* text, size_t len) {
    AttributeLine<char> lines[kSplitLines];
    size_t count = 0;
    size_t pos = 0;
    while (count < kSplitLines && splitNextLine(text, len, pos, lines[count])) ++count;
    lua_createtable(L, 0, fieldRoom(count < kSplitLines ? count : lineCount(text, len)));
    for (size_t i = 0; i < count; ++i)
        pushAttribute(L, names, lines[i].name, lines[i].nameLen, lines[i].value, lines[i].valueLen);
    AttributeLine<char> line;
    while (splitNextLine(text, len, pos, line))
        pushAttribute(L, names, line.name, line.nameLen, line.value, line.valueLen);
}

// Sets the fields of the attribute text[0, len) on the element table on top,
// each name and value converted to the locale's narrow form.
void pushWideAttributes(lua_State* L, int names, const wchar_t* text, size_t len,
                        ConnMetricsReport& report) {
    size_t pos = 0;
    LineResult line;
    while ((line = nextAttributeLine(text, len, pos, report)) == kLineRead)
        pushAttribute(L, names, report.name.data, report.name.size, report.value.data,
                      report.value.size);
    if (line == kLineNoMemory) Filter::raiseNoMemory(L);
}

// Pushes one record as a table: its attribute fields, then "count".
void pushRecord(lua_State* L, int names, const FeedbackRecord& record, ConnMetricsReport& report) {
    size_t len = record.attributesLength;
    if (!record.wideAttributes) {
        const char* text = record.narrowAttributes();
        if (report.codeset.ascii) {
            pushNarrowAttributes(L, names, text, len);
        } else {
            lua_createtable(L, 0, fieldRoom(lineCount(text, len)));
            try {
                report.wide.assign(text, text + len);  // ASCII: one character a byte
            } catch (...) {
                report.wide.clear();
            }
            if (report.wide.size() != len) Filter::raiseNoMemory(L);
            pushWideAttributes(L, names, report.wide.data(), len, report);
        }
    } else {
        const wchar_t* text = record.wideText();
        lua_createtable(L, 0, fieldRoom(lineCount(text, len)));
        pushWideAttributes(L, names, text, len, report);
    }
    setNumber(L, lua_gettop(L), names + kFieldCount, record.count);
}

// Builds the report of the records taken into the report at index 1:
// returns the array of their tables. Called protected.
int buildReport(lua_State* L) {
    ConnMetricsReport& report = *static_cast<ConnMetricsReport*>(lua_touserdata(L, 1));
    currentCodeset(report.codeset);
    pushFieldNames(L);
    if (!sortReport(report)) return Filter::raiseNoMemory(L);
    size_t count = report.count;
    lua_createtable(L, int(count), 0);
    for (size_t i = 0; i < count; ++i) {
        if (i + kPrefetchRecords < count) {  // the record's block, a few records early
            const char* ahead =
                reinterpret_cast<const char*>(report.order[i + kPrefetchRecords].record);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
            __builtin_prefetch(ahead + 128);
        }
        pushRecord(L, 2, *report.order[i].record, report);
        lua_rawseti(L, -2, int(i + 1));
    }
    return 1;
}

}  // namespace

// The snapshot's records as an array of tables in key order; the snapshot
// is empty afterwards. When the tables cannot be built the records go back
// to the snapshot and the error is raised again.
int reportConnMetrics(lua_State* L) {
    ConnMetricsReport* report = newReport(L);
    takeSnapshot(*report);
    lua_pushcfunction(L, buildReport);
    lua_pushvalue(L, -2);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
        returnToSnapshot(report->records, report->count);
        report->records = nullptr;
        report->count = 0;
        return lua_error(L);
    }
    freeRecords(report->records);
    report->records = nullptr;
    return 1;
}

}  // namespace ConnMetrics
