// Connection metric feedback: Lua scripts count feedback records into a live
// map by key, fold the live map into a snapshot at most once a minute, and
// take the snapshot back as an array of tables with typed fields.
//
// The three Lua functions may run on several threads, one Lua state each.
// This file holds them and the store's state that the load makes; the store
// itself is in files by concern:
//   ConnMetricsText.cpp     codesets and text conversion, the keys' UTF-8 form
//   ConnMetricsHash.h/.cpp  the keyed hash of every table and its secret key
//   ConnMetricsRecords.cpp  the record blocks and the snapshot's table
//   ConnMetricsLive.cpp     the live map: shards of records, each thread's counts
//   ConnMetricsFold.cpp     the fold, and a failed report's records given back
//   ConnMetricsReport.cpp   the report: line parser, fields, the Lua tables
// ConnMetricsInternal.h says what each lock guards.
#include "FilterExports.h"

#include <cstdint>
#include <ctime>

#include "ConnMetricsHash.h"
#include "ConnMetricsInternal.h"

// Guards the snapshot and g_last_fb_time (see ConnMetricsInternal.h). A
// plain mutex: nothing takes it twice.
std::mutex g_cmfb_map_fin_cs;
time_t g_last_fb_time = time(nullptr);

namespace ConnMetrics {

ConnMetricMap g_cmfb_map_fin;

namespace {

// 2^63: numbers from -2^63 up to below this convert to a signed 64-bit integer.
const lua_Number kInt64Limit = 9223372036854775808.0;

const char kNoMemory[] = "not enough memory";

// The hash key and the threads' counts are ready before any call.
const bool s_storeReady = (initFeedbackHashKey(), initLiveMap(), true);

// The increment a count stands for: the number truncated toward zero to a
// signed 64-bit integer, its low 32 bits. NaN, the infinities and numbers
// outside the signed 64-bit range give 0, so they change nothing.
uint32_t feedbackIncrement(lua_Number n) {
    if (!(n >= -kInt64Limit && n < kInt64Limit)) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(n)));
}

}  // namespace

}  // namespace ConnMetrics

using namespace ConnMetrics;

// AddToConnMetrics(key, attributes, n): counts n occurrences of the record
// `key` (with `attributes` when it is new). Returns nothing.
int AddToConnMetrics(lua_State* L) {
    // lua_tolstring and lua_tonumberx first: the luaL_check functions are
    // called only to raise their error for an argument that is not valid.
    size_t keyLen = 0;
    size_t attrLen = 0;
    const char* key = lua_tolstring(L, 1, &keyLen);
    if (!key) key = luaL_checklstring(L, 1, &keyLen);
    KeyLookup lookup = lookUpKey(key, keyLen);  // its slot is read while the others are
    const char* attributes = lua_tolstring(L, 2, &attrLen);
    if (!attributes) attributes = luaL_checklstring(L, 2, &attrLen);
    int isNumber = 0;
    lua_Number n = lua_tonumberx(L, 3, &isNumber);
    if (!isNumber) n = luaL_checknumber(L, 3);
    uint32_t increment = feedbackIncrement(n);
    if (increment != 0 && !addFeedback(lookup, key, keyLen, attributes, attrLen, increment)) {
        lua_pushstring(L, kNoMemory);
        return lua_error(L);
    }
    return 0;
}

// UpdateConnMetrics(): folds the live map into the snapshot, at most once in
// any 60 seconds. Returns nothing.
int UpdateConnMetrics(lua_State*) {
    foldConnMetrics(time(nullptr));
    return 0;
}

// GetConnMetrics(): the snapshot's records in key order as an array of
// tables; the snapshot is empty afterwards (unless the call raised).
int GetConnMetrics(lua_State* L) { return reportConnMetrics(L); }
