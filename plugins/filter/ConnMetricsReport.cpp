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

namespace ConnMetrics {

namespace {

// The report reads the record this many records ahead early.
const int kPrefetchRecords = 6;

const char kNoMemory[] = "not enough memory";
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

// Raises Lua's own out-of-memory error (no position, as Lua's allocator does).
int raiseNoMemory(lua_State* L) {
    lua_pushstring(L, kNoMemory);
    return lua_error(L);
}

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
    if (codeset.ascii && len < sizeof out.local) {
        uint32_t outside = 0;  // some character is not in U+0001..U+007F
        for (size_t i = 0; i < len; ++i) {
            uint32_t c = static_cast<uint32_t>(text[i]);
            outside |= c - 1u >= 0x7Fu;
            out.local[i] = static_cast<char>(c);
        }
        if (!outside) {
            out.local[len] = '\0';
            out.data = out.local;
            out.size = len;
            return true;
        }
    }
    bool made = toNarrow(text, len, codeset, out.spill);
    out.data = out.spill.c_str();
    out.size = out.spill.size();
    return made;
}

// A record of the report with the first eight bytes of its key (big-endian,
// zero after a shorter key), which decide most comparisons of the sort.
struct SortedRecord {
    uint64_t prefix;
    FeedbackRecord* record;
};

// The order of the report: key order.
bool sortedBefore(const SortedRecord& a, const SortedRecord& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return keyBefore(a.record, b.record);
}

// The records of one report (as taken from the snapshot, and sorted into
// `order`), the calling thread's codeset and the texts of the attribute line
// being pushed. It lives in a Lua user-data, so a Lua error while the report
// is built (out of memory) cannot leak it: __gc frees it.
struct ConnMetricsReport {
    FeedbackRecord* records = nullptr;
    size_t count = 0;
    SortedRecord* order = nullptr;
    Codeset codeset;
    NarrowText name;
    NarrowText value;
    std::wstring wide;  // narrow attributes widened for a codeset that is not ASCII
    ~ConnMetricsReport() {
        freeRecords(records);
        free(order);
    }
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
    std::lock_guard<std::mutex> hold(g_cmfb_map_fin_cs);
    report.records = g_cmfb_map_fin.head;
    report.count = g_cmfb_map_fin.size;
    clearMap(g_cmfb_map_fin);
}

// Sorts the report's records into key order (they stay in their list);
// false when memory ran out.
bool sortReport(ConnMetricsReport& report) {
    if (report.count == 0) return true;
    report.order = static_cast<SortedRecord*>(malloc(report.count * sizeof(SortedRecord)));
    if (!report.order) return false;
    size_t i = 0;
    for (FeedbackRecord* record = report.records; record; record = record->next) {
        unsigned char bytes[8] = {};
        memcpy(bytes, record->key(), record->keySize < 8 ? record->keySize : 8);
        uint64_t prefix = 0;
        for (unsigned char byte : bytes) prefix = (prefix << 8) | byte;
        report.order[i++] = SortedRecord{prefix, record};
    }
    std::sort(report.order, report.order + report.count, sortedBefore);
    return true;
}

// Attribute lines, read one at a time.
enum LineResult { kLineEnd, kLineRead, kLineNoMemory };

// Narrows one piece of a line into `out.local` while it is plain ASCII and
// fits: from line[at] up to the first `stop` character (with `stopAtTab`
// false only LF stops it) or `end`. Sets `at` to the stopping character;
// false when a character is not in U+0001..U+007F or the piece does not fit
// (then `out` is left for narrowText).
bool narrowAsciiPiece(const wchar_t* line, size_t end, size_t& at, bool stopAtTab,
                      NarrowText& out) {
    uint32_t outside = 0;
    size_t n = 0;
    for (; at < end; ++at, ++n) {
        uint32_t c = static_cast<uint32_t>(line[at]);
        if (c == L'\n' || (stopAtTab && c == L'\t')) break;
        if (n == sizeof out.local - 1) return false;
        outside |= c - 1u >= 0x7Fu;
        out.local[n] = static_cast<char>(c);
    }
    if (outside) return false;
    out.local[n] = '\0';
    out.data = out.local;
    out.size = n;
    return true;
}

// The next line's name and value in one pass, when both are plain ASCII that
// fit their buffers and the codeset narrows ASCII byte for byte: the same
// bytes narrowText gives. `lineLen` is set to the line's length; false when
// the line needs the general path.
bool narrowAsciiLine(const wchar_t* line, size_t rest, ConnMetricsReport& report, size_t& lineLen) {
    size_t at = 0;
    if (!narrowAsciiPiece(line, rest, at, true, report.name)) return false;
    if (at < rest && line[at] == L'\t') {
        ++at;
        if (!narrowAsciiPiece(line, rest, at, false, report.value)) return false;
    } else {
        report.value.local[0] = '\0';
        report.value.data = report.value.local;
        report.value.size = 0;
    }
    lineLen = at;
    return true;
}

// Reads the next non-empty line of the text[0, len) from `pos` into the
// report's name and value (split at the first TAB; no TAB: an empty value),
// each converted to the locale's narrow form or empty when it cannot be.
LineResult nextAttributeLine(const wchar_t* text, size_t len, size_t& pos,
                             ConnMetricsReport& report) {
    while (pos < len && text[pos] == L'\n') ++pos;
    if (pos >= len) return kLineEnd;
    const wchar_t* line = text + pos;
    size_t asciiLen;
    if (report.codeset.ascii && narrowAsciiLine(line, len - pos, report, asciiLen)) {
        pos += asciiLen;
        return kLineRead;
    }
    const wchar_t* lf = static_cast<const wchar_t*>(wmemchr(line, L'\n', len - pos));
    size_t lineLen = lf ? size_t(lf - line) : len - pos;
    pos += lineLen;
    const wchar_t* tab = static_cast<const wchar_t*>(wmemchr(line, L'\t', lineLen));
    size_t nameLen = tab ? size_t(tab - line) : lineLen;
    size_t valueAt = tab ? nameLen + 1 : lineLen;
    if (!narrowText(line, nameLen, report.codeset, report.name) ||
        !narrowText(line + valueAt, lineLen - valueAt, report.codeset, report.value))
        return kLineNoMemory;
    return kLineRead;
}

// A decimal attribute value value[0, size) as strtol reads it (white space,
// a sign, digits up to the first other byte or a NUL; beyond the range of
// long it stands at the nearest end), truncated to 32 bits.
int32_t parseInt32(const char* value, size_t size) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(value);
    const unsigned char* end = p + size;
    while (p < end && isspace(*p)) ++p;
    bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    const uint64_t limit = negative ? uint64_t(LONG_MAX) + 1 : uint64_t(LONG_MAX);
    uint64_t v = 0;
    bool overflow = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = *p - '0';
        if (v > (limit - digit) / 10)
            overflow = true;
        else
            v = v * 10 + digit;
    }
    if (overflow) v = limit;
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

// Sets the fields of the attribute text[0, len), kept as plain ASCII bytes,
// on the element table on top: under an ASCII codeset these bytes are their
// narrow form.
void pushNarrowAttributes(lua_State* L, int names, const char* text, size_t len) {
    size_t pos = 0;
    while (pos < len) {
        if (text[pos] == '\n') {
            ++pos;
            continue;
        }
        const char* line = text + pos;
        const char* lf = static_cast<const char*>(memchr(line, '\n', len - pos));
        size_t lineLen = lf ? size_t(lf - line) : len - pos;
        pos += lineLen;
        const char* tab = static_cast<const char*>(memchr(line, '\t', lineLen));
        size_t nameLen = tab ? size_t(tab - line) : lineLen;
        size_t valueAt = tab ? nameLen + 1 : lineLen;
        pushAttribute(L, names, line, nameLen, line + valueAt, lineLen - valueAt);
    }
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
    if (line == kLineNoMemory) raiseNoMemory(L);
}

// Pushes one record as a table: its attribute fields, then "count".
void pushRecord(lua_State* L, int names, const FeedbackRecord& record, ConnMetricsReport& report) {
    size_t len = record.attributesLength;
    if (!record.wideAttributes) {
        const char* text = record.narrowAttributes();
        lua_createtable(L, 0, fieldRoom(lineCount(text, len)));
        if (report.codeset.ascii) {
            pushNarrowAttributes(L, names, text, len);
        } else {
            try {
                report.wide.assign(text, text + len);  // ASCII: one character a byte
            } catch (...) {
                report.wide.clear();
            }
            if (report.wide.size() != len) raiseNoMemory(L);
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
    if (!sortReport(report)) return raiseNoMemory(L);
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
