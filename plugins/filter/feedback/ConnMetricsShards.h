// The live map's records in shards and its kMaxKeys places
// (ConnMetricsShards.cpp): what the threads' counts (ConnMetricsLive.cpp)
// look keys up in, put records into and move on at the fold.
#ifndef FC_PLUGINS_FILTER_CONNMETRICSSHARDS_H
#define FC_PLUGINS_FILTER_CONNMETRICSSHARDS_H

#include <cstddef>
#include <cstdint>

#include "ConnMetricsIndex.h"

namespace ConnMetrics {

// The parts of the live map's places (ThreadCounts::budget is one of them).
const unsigned kBudgets = 16;

// What became of a key looked up in the live map.
enum LiveResult {
    kLiveCounted,   // counted through its record, or refused: the map is full
    kLiveNewKey,    // not there, and the map has room: a record is to be made
    kLiveNoMemory,  // nothing changed
};

// The record of the key's UTF-8 form in the live map, or null when it is not there (then
// `made`, when given, is put in if the map still has a place, and taken:
// `made` becomes null). `direct` is added to the record's own count. Under
// `counts`'s lock: a record put in joins the records `counts` made.
LiveResult liveRecord(ThreadCounts& counts, const KeyBytes& form, FeedbackRecord*& made,
                      uint32_t direct, FeedbackRecord*& record);
// Adds `pending` to the count of `record` of the live map (a thread that ends
// hands its counts over so). Takes its shard's lock.
void addToLiveRecord(FeedbackRecord& record, uint32_t pending);
// The fold's step of the live map: moves its generation on (which empties
// every shard), gives every place back and returns how many were taken.
// Under every thread's lock.
size_t moveLiveMapOn();

}  // namespace ConnMetrics

#endif
