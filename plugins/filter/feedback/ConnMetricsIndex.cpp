// A thread's key index in the feedback store's live map (see
// ConnMetricsIndex.h): long keys, the codesets it names, its growth, its
// entries and its emptying at the fold.
#include <cstdlib>
#include <cstring>
#include <new>

#include "ConnMetricsHash.h"
#include "ConnMetricsIndex.h"

namespace ConnMetrics {

namespace {

// A thread's index doubles from kIndexFirstSlots up to kIndexMaxSlots slots.
const size_t kIndexFirstSlots = 64;
const size_t kIndexMaxSlots = 16384;

}  // namespace

const KeyIndexSlot kNoSlots[1] = {{0, 0}};

// Frees a list of long keys.
void freeLongKeys(LongKey* longKey) {
    while (longKey) {
        LongKey* next = longKey->next;
        free(longKey);
        longKey = next;
    }
}

// A copy of a key too long for an entry; null when memory ran out.
LongKey* newLongKey(const char* key, size_t keyLen) {
    void* block = malloc(sizeof(LongKey) + keyLen);
    if (!block) return nullptr;
    LongKey* longKey = new (block) LongKey{nullptr, keyLen};
    memcpy(reinterpret_cast<char*>(longKey + 1), key, keyLen);
    return longKey;
}

// The number of codeset `name` in the index, adding it when there is room;
// false when it has none (then nothing is indexed under it).
bool codesetNumber(ThreadCounts& counts, const char* name, unsigned& number) {
    if (name[0] == '\0') return false;
    for (size_t i = 0; i < counts.codesetCount; ++i) {
        if (strcmp(counts.codesets[i], name) == 0) {
            number = unsigned(i);
            return true;
        }
    }
    size_t len = strnlen(name, kCodesetNameSize);
    if (counts.codesetCount == kMaxCodesets || len == kCodesetNameSize) return false;
    memcpy(counts.codesets[counts.codesetCount], name, len + 1);
    number = unsigned(counts.codesetCount++);
    return true;
}

// Makes room for one more entry, doubling the index when it is 3/4 full;
// false when it is as large as it gets or memory ran out (it stays as it was).
bool roomForEntry(ThreadCounts& counts) {
    if (counts.entryCount < counts.entryCapacity) return true;
    size_t slotCount = counts.entries ? (counts.slotMask + 1) * 2 : kIndexFirstSlots;
    if (slotCount > kIndexMaxSlots) return false;
    size_t capacity = slotCount / 4 * 3;
    KeyIndexSlot* slots = static_cast<KeyIndexSlot*>(calloc(slotCount, sizeof(KeyIndexSlot)));
    if (!slots) return false;
    void* entries = realloc(counts.entries, capacity * sizeof(KeyIndexEntry));
    if (!entries) {
        free(slots);
        return false;
    }
    if (counts.entries) free(counts.slots);
    counts.entries = static_cast<KeyIndexEntry*>(entries);
    counts.entryCapacity = capacity;
    counts.slots = slots;
    counts.slotMask = slotCount - 1;
    for (size_t i = 0; i < counts.entryCount; ++i) {
        KeyIndexEntry& entry = counts.entries[i];
        uint64_t hash = feedbackHash(entry.keyBytes(), entry.keySize());
        size_t at = hash & counts.slotMask;
        while (slots[at].entry) at = (at + 1) & counts.slotMask;
        slots[at] = KeyIndexSlot{uint32_t(hash >> 32), uint32_t(i + 1)};
        entry.slot = uint32_t(at);
    }
    return true;
}

// Fills the next entry with these bytes under codeset `number` leading to
// `record`, in the free `slot` (roomForEntry said yes); a key longer than an
// entry holds is kept at `longData`.
KeyIndexEntry& fillEntry(ThreadCounts& counts, KeyIndexSlot& slot, const KeyBytes& key,
                         unsigned number, FeedbackRecord* record, const char* longData) {
    KeyIndexEntry& entry = counts.entries[counts.entryCount];
    entry.record = record;
    entry.pending = 0;
    entry.codeset = uint8_t(number);
    entry.slot = uint32_t(&slot - counts.slots);
    if (key.size <= kInlineKeyMax) {
        entry.isLong = 0;
        entry.size = uint16_t(key.size);
        memcpy(entry.bytes, key.bytes, key.size);
    } else {
        entry.isLong = 1;
        entry.longKey.data = longData;
        entry.longKey.size = key.size;
    }
    slot.tag = uint32_t(key.hash >> 32);
    slot.entry = uint32_t(++counts.entryCount);
    return entry;
}

// Adds the index's counts to their records (a refused key's go nowhere) and
// empties it; its long keys are appended to `spentKeys`. Under its lock and
// the fold's.
void drainIndex(ThreadCounts& counts, LongKey*& spentKeys) {
    for (size_t i = 0; i < counts.entryCount; ++i) {
        KeyIndexEntry& entry = counts.entries[i];
        if (entry.record) entry.record->count += entry.pending;  // null: a refused key
        counts.slots[entry.slot].entry = 0;
    }
    counts.entryCount = 0;
    counts.codesetCount = 0;
    while (LongKey* longKey = counts.longKeys) {
        counts.longKeys = longKey->next;
        longKey->next = spentKeys;
        spentKeys = longKey;
    }
}

}  // namespace ConnMetrics
