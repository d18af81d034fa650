// The fold of the feedback store: at most once a minute the live map goes
// into the snapshot (copied into an empty one, merged into one that still
// holds records); and a report that could not be built gives its records
// back the same way.
#include <algorithm>
#include <ctime>

#include "ConnMetricsInternal.h"
#include "core/ScopedLock.h"

namespace ConnMetrics {

namespace {

// A fold happens only more than this many seconds after the previous one.
const time_t kFoldInterval = 60;

// The records a merge found new to the snapshot. Guarded by g_cmfb_map_fin_cs.
FeedbackRecord* s_newRecords[kMaxKeys];

}  // namespace

// Common keys add their counts (the snapshot's attributes stay), new keys
// move over while the snapshot has room, the first in key order first.
FeedbackRecord* mergeInto(ConnMetricMap& snapshot, FeedbackRecord* records) {
    hashRecords(snapshot);
    FeedbackRecord* spent = nullptr;
    size_t fresh = 0;
    for (FeedbackRecord* record = records; record;) {
        FeedbackRecord* next = record->next;
        RecordSlot& slot = findRecord(snapshot, record->key(), record->keySize, record->hash);
        if (slotUsed(snapshot, slot)) {
            slot.record->count += record->count;
            record->next = spent;
            spent = record;
        } else {
            s_newRecords[fresh++] = record;
        }
        record = next;
    }
    size_t room = kMaxKeys - snapshot.size;
    if (fresh > room) {
        std::nth_element(s_newRecords, s_newRecords + room, s_newRecords + fresh, keyBefore);
        for (size_t i = room; i < fresh; ++i) {
            s_newRecords[i]->next = spent;
            spent = s_newRecords[i];
        }
        fresh = room;
    }
    for (size_t i = 0; i < fresh; ++i) {
        FeedbackRecord* record = s_newRecords[i];
        putRecord(snapshot, findRecord(snapshot, record->key(), record->keySize, record->hash),
                  record);
    }
    return spent;
}

namespace {

// The fold at `now` (see foldConnMetrics); the records it leaves over, for
// the caller to free. Under g_cmfb_map_fin_cs.
FeedbackRecord* foldAt(time_t now) {
    if (now < g_last_fb_time) {
        g_last_fb_time = now;
        return nullptr;
    }
    if (now - g_last_fb_time <= kFoldInterval) return nullptr;
    size_t liveSize = 0;
    FeedbackRecord* live = takeLiveRecords(liveSize);
    FeedbackRecord* spent = nullptr;
    if (g_cmfb_map_fin.size == 0) {
        clearMap(g_cmfb_map_fin);
        g_cmfb_map_fin.head = live;
        g_cmfb_map_fin.size = uint32_t(liveSize);
    } else {
        spent = mergeInto(g_cmfb_map_fin, live);
    }
    g_last_fb_time = now;
    return spent;
}

}  // namespace

// Folds the live map into the snapshot and empties it, when `now` is more
// than a minute after the last fold. A clock earlier than the last fold (set
// back) starts the minute again from `now`, so the folds go on a minute later
// instead of waiting for the old time to come round.
void foldConnMetrics(time_t now) {
    FeedbackRecord* spent;
    {
        Filter::ScopedLock hold(g_cmfb_map_fin_cs);
        spent = foldAt(now);
    }
    freeRecords(spent);
}

// The clock is read under the lock: a thread that read it before another
// folded would take the fold for a clock set back.
void foldConnMetricsNow() {
    FeedbackRecord* spent;
    {
        Filter::ScopedLock hold(g_cmfb_map_fin_cs);
        spent = foldAt(time(nullptr));
    }
    freeRecords(spent);
}

// The records come back as the snapshot they were, and what a fold put
// there since is merged into them by the fold's rules.
void returnToSnapshot(FeedbackRecord* records, size_t count) {
    FeedbackRecord* spent = nullptr;
    {
        Filter::ScopedLock hold(g_cmfb_map_fin_cs);
        FeedbackRecord* later = g_cmfb_map_fin.head;
        clearMap(g_cmfb_map_fin);
        g_cmfb_map_fin.head = records;
        g_cmfb_map_fin.size = uint32_t(count);
        if (later) spent = mergeInto(g_cmfb_map_fin, later);
    }
    freeRecords(spent);
}

}  // namespace ConnMetrics
