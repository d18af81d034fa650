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
//   ConnMetricsIndex.h/.cpp a thread's counts: its key index, its lock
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

// The hash key and the threads' counts are ready before any call.
const bool s_storeReady = (initFeedbackHashKey(), initLiveMap(), true);

}  // namespace

}  // namespace ConnMetrics

using namespace ConnMetrics;

// AddToConnMetrics(key, attributes, n): counts n occurrences of the record
// `key` (with `attributes` when it is new). Returns nothing.
int AddToConnMetrics(lua_State* L) { return addToConnMetrics(L); }

// UpdateConnMetrics(): folds the live map into the snapshot, at most once in
// any 60 seconds. Returns nothing.
int UpdateConnMetrics(lua_State*) {
    foldConnMetricsNow();
    return 0;
}

// GetConnMetrics(): the snapshot's records in key order as an array of
// tables; the snapshot is empty afterwards (unless the call raised).
int GetConnMetrics(lua_State* L) { return reportConnMetrics(L); }
