// The live map's records: kept in shards, each with its lock, chosen by the
// top bits of the hash of a key's UTF-8 form, and its kMaxKeys places. See
// ConnMetricsInternal.h for what each lock guards and their order.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ConnMetricsShards.h"
#include "core/ScopedLock.h"

namespace ConnMetrics {

namespace {

// The live map's shards, chosen by the top bits of the hash of a key's UTF-8
// form; each shard's table doubles from kShardFirstSlots, at most 3/4 used.
// Many of them, so that threads that add new keys at once seldom meet at
// one lock.
const size_t kShardBits = 8;
const size_t kShards = size_t(1) << kShardBits;
const size_t kShardFirstSlots = 64;
// A part of the live map: a table of its records. Guarded by `lock`.
struct alignas(64) LiveShard {
    std::mutex lock;
    RecordSlot* slots = nullptr;
    size_t mask = 0;
    size_t size = 0;          // the records of generation `generation`
    uint32_t generation = 0;  // of `size`; an older one holds none
};

LiveShard s_shards[kShards];

// The live map's kMaxKeys places, in kBudgets parts of a cache line each. A
// thread takes its places from its own part (ThreadCounts::budget) and, once
// that is used up, from the others in turn: threads that add new keys at once
// do not all write one word, and the limit stays exact, since a key is
// refused only when every part is empty (between folds a part only shrinks:
// a place is taken only once its record has room in its shard). Taken under
// the adding thread's lock; filled again by the fold, which holds every
// thread's lock.
const uint32_t kBudgetPlaces = kMaxKeys / kBudgets;
static_assert(kMaxKeys % kBudgets == 0, "the places divide evenly");
struct alignas(64) LiveBudget {
    std::atomic<uint32_t> left{kBudgetPlaces};
};
LiveBudget s_budgets[kBudgets];

// The order in which a thread looks at the parts, as offsets from its own:
// threads take consecutive parts, so the farthest part is the likeliest to
// be nobody's (up to 8 threads, each takes the rest from a part no other
// uses).
const unsigned kBudgetOrder[kBudgets] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// ---- the records of the live map

// Whether `slot` of a shard holds a record of the live map.
bool liveSlotUsed(const RecordSlot& slot) {
    return slot.record && slot.generation == g_liveGeneration;
}

// Sets `shard`'s size back to none when the fold has moved the live map's
// generation on since it was counted. Under its lock.
void syncShard(LiveShard& shard) {
    if (shard.generation == g_liveGeneration) return;
    shard.size = 0;
    shard.generation = g_liveGeneration;
}

// The slot of the key bytes in `shard`, or the free slot where they would
// go; null while the shard has no table. Under its lock.
RecordSlot* shardSlot(LiveShard& shard, const KeyBytes& form) {
    if (!shard.slots) return nullptr;
    uint32_t tag = uint32_t(form.hash >> 32);
    for (size_t i = form.hash & shard.mask;; i = (i + 1) & shard.mask) {
        RecordSlot& slot = shard.slots[i];
        if (!liveSlotUsed(slot)) return &slot;
        if (slot.tag == tag && slot.record->keySize == form.size &&
            sameBytes(slot.record->key(), form.bytes, form.size))
            return &slot;
    }
}

// Room in `shard` for one more record; false when memory ran out. Under its lock.
bool shardRoom(LiveShard& shard) {
    if (shard.slots && (shard.size + 1) * 4 <= (shard.mask + 1) * 3) return true;
    size_t slotCount = shard.slots ? (shard.mask + 1) * 2 : kShardFirstSlots;
    RecordSlot* slots = static_cast<RecordSlot*>(calloc(slotCount, sizeof(RecordSlot)));
    if (!slots) return false;
    size_t mask = slotCount - 1;
    for (size_t i = 0; shard.slots && i <= shard.mask; ++i) {
        if (!liveSlotUsed(shard.slots[i])) continue;
        size_t at = shard.slots[i].record->hash & mask;
        while (slots[at].record) at = (at + 1) & mask;
        slots[at] = shard.slots[i];
    }
    free(shard.slots);
    shard.slots = slots;
    shard.mask = mask;
    return true;
}

// Set once every place of the live map is taken, until the fold fills them
// again (it holds every thread's lock then): a refused key reads this one
// word instead of every part. Exact, since between folds no place comes back.
std::atomic<bool> s_liveFull{false};

// Whether every place of the live map is taken (looking at part `home` first).
bool liveFull(unsigned home) {
    if (s_liveFull.load(std::memory_order_relaxed)) return true;
    for (unsigned k = 0; k < kBudgets; ++k)
        if (s_budgets[(home + kBudgetOrder[k]) % kBudgets].left.load(std::memory_order_relaxed) > 0)
            return false;
    s_liveFull.store(true, std::memory_order_relaxed);
    return true;
}

// Takes one of the live map's kMaxKeys places, from part `home` while it has
// any; false when the live map is full.
bool reserveLiveKey(unsigned home) {
    for (unsigned k = 0; k < kBudgets; ++k) {
        std::atomic<uint32_t>& left = s_budgets[(home + kBudgetOrder[k]) % kBudgets].left;
        uint32_t places = left.load(std::memory_order_relaxed);
        while (places > 0)
            if (left.compare_exchange_weak(places, places - 1, std::memory_order_relaxed))
                return true;
    }
    s_liveFull.store(true, std::memory_order_relaxed);
    return false;
}

}  // namespace

uint32_t g_liveGeneration = 0;

LiveResult liveRecord(ThreadCounts& counts, const KeyBytes& form, FeedbackRecord*& made,
                      uint32_t direct, FeedbackRecord*& record) {
    LiveShard& shard = s_shards[form.hash >> (64 - kShardBits)];
    Filter::ScopedLock hold(shard.lock);
    syncShard(shard);
    RecordSlot* slot = shardSlot(shard, form);
    record = nullptr;
    if (slot && liveSlotUsed(*slot)) {
        slot->record->count += direct;
        record = slot->record;
        return kLiveCounted;
    }
    if (liveFull(counts.budget)) return kLiveCounted;  // refused
    if (!made) return kLiveNewKey;
    if (!shardRoom(shard)) return kLiveNoMemory;
    if (!reserveLiveKey(counts.budget)) return kLiveCounted;  // refused
    slot = shardSlot(shard, form);
    *slot = RecordSlot{uint32_t(form.hash >> 32), g_liveGeneration, made};
    made->count = direct;
    made->next = counts.made;
    counts.made = made;
    ++shard.size;
    record = made;
    made = nullptr;
    return kLiveCounted;
}

void addToLiveRecord(FeedbackRecord& record, uint32_t pending) {
    LiveShard& shard = s_shards[record.hash >> (64 - kShardBits)];
    Filter::ScopedLock hold(shard.lock);
    record.count += pending;
}

size_t moveLiveMapOn() {
    if (++g_liveGeneration == 0) {  // every 2^32nd fold: no old slot may pass for new
        for (LiveShard& shard : s_shards) {
            Filter::ScopedLock hold(shard.lock);
            if (shard.slots) memset(shard.slots, 0, (shard.mask + 1) * sizeof(RecordSlot));
            shard.size = 0;
            shard.generation = 0;
        }
    }
    size_t left = 0;
    for (LiveBudget& budget : s_budgets)
        left += budget.left.exchange(kBudgetPlaces, std::memory_order_relaxed);
    s_liveFull.store(false, std::memory_order_relaxed);
    return kMaxKeys - left;
}

}  // namespace ConnMetrics
