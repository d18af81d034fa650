// A thread's counts in the feedback store's live map: its key index (the
// key's bytes under one LC_CTYPE codeset lead to a record of the live map,
// with the occurrences counted through them since the fold), its lock and
// the records it made. The lookup is inline here, for the counting of an
// existing key; the rest is in ConnMetricsIndex.cpp.
#ifndef FC_PLUGINS_FILTER_CONNMETRICSINDEX_H
#define FC_PLUGINS_FILTER_CONNMETRICSINDEX_H

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "ConnMetricsInternal.h"

namespace ConnMetrics {

// A thread's index: an open-addressing table (linear probing) that doubles
// from kIndexFirstSlots up to kIndexMaxSlots slots, with at most 3/4 of them
// used. Keys up to kInlineKeyMax bytes are kept in their entry.
const size_t kInlineKeyMax = 40;

// Codesets remembered by a thread's index (names longer than the buffer are
// never indexed); a process seldom sees more than two.
const size_t kMaxCodesets = 8;

// The codeset number of an entry of a plain ASCII key counted under an ASCII
// codeset: its bytes are the record's own key in every such codeset.
const unsigned kKeyForm = 0xFF;

// Not to be indexed (a codeset the index cannot name).
const unsigned kNoIndex = 0x100;

// The bytes of a key too long to be kept in its index entry.
struct LongKey {
    LongKey* next;  // every long key of the index, for the fold to free
    size_t size;
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
};

// One entry of a thread's index, one cache line: the record of the live map
// that one key's bytes lead to under one codeset, and the occurrences
// counted through it since the fold (modulo 2^32, like the record's count).
// A key that the full live map refused leads to no record (null) until the
// fold: its occurrences are dropped here, as cheaply as an existing key counts.
struct KeyIndexEntry {
    FeedbackRecord* record;
    uint32_t pending;
    uint32_t slot;  // its slot in the table
    uint16_t size;  // of an inline key
    uint8_t codeset;
    uint8_t isLong;  // the bytes are at `longKey`
    union {
        char bytes[kInlineKeyMax];
        struct {
            const char* data;
            size_t size;
        } longKey;
    };
    const char* keyBytes() const { return isLong ? longKey.data : bytes; }
    size_t keySize() const { return isLong ? longKey.size : size; }
};
static_assert(sizeof(KeyIndexEntry) == 64, "an entry is one cache line");

// A slot of an index: the high half of the key's hash and the entry's number
// plus one (0: free).
struct KeyIndexSlot {
    uint32_t tag;
    uint32_t entry;
};

// The slot a thread's index has before its first entry: always free.
extern const KeyIndexSlot kNoSlots[1];

// The lock of one thread's counts: a futex word (0 free, 1 held). Its owner
// takes it and gives it back for every count, while another thread wants it
// only for a fold (at most once a minute), when a thread ends, or for the
// shared counts (a thread whose own could not be had). So taking it free is
// one atomic instruction and giving it back a plain store, and a thread that
// finds it held sleeps in short spells (kCountsLockPause) until it is free,
// since no one wakes it: no call into the C library and no atomic exchange
// on release, on the path of every count.
class CountsLock {
public:
    void lock() {
        int c = 0;
        while (!word_.compare_exchange_weak(c, 1, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            // EAGAIN (given back meanwhile), ETIMEDOUT, EINTR: looks again.
            syscall(SYS_futex, reinterpret_cast<int*>(&word_), FUTEX_WAIT_PRIVATE, 1,
                    &kCountsLockPause, nullptr, 0);
            c = 0;
        }
    }
    void unlock() { word_.store(0, std::memory_order_release); }

private:
    static constexpr timespec kCountsLockPause = {0, 20000};  // 20 us
    std::atomic<int> word_{0};
};
static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is an int");

// The counts of one thread (or the shared ones). `lock` guards every other
// member but the registry links (s_registryLock's) and `budget`, set once
// under s_registryLock before the thread counts.
struct ThreadCounts {
    CountsLock lock;
    ThreadCounts* next = nullptr;
    ThreadCounts* prev = nullptr;
    unsigned budget = 0;  // the part of the live map's places it takes first
    KeyIndexSlot* slots = const_cast<KeyIndexSlot*>(kNoSlots);
    size_t slotMask = 0;
    KeyIndexEntry* entries = nullptr;
    size_t entryCount = 0;
    size_t entryCapacity = 0;
    LongKey* longKeys = nullptr;
    // The records of the live map this thread made, the newest first, taken
    // whole by the fold: each thread's in the order it made them, which is
    // mostly their order in memory, which the report walks with few cache
    // misses (and no word that every new key of every thread writes).
    FeedbackRecord* made = nullptr;
    char codesets[kMaxCodesets][kCodesetNameSize] = {};
    size_t codesetCount = 0;
};

// Whether `entry` holds these bytes under codeset `number`.
inline bool entryHolds(const KeyIndexEntry& entry, const KeyBytes& key, unsigned number) {
    if (entry.codeset != number) return false;
    if (!entry.isLong) return entry.size == key.size && sameBytes(entry.bytes, key.bytes, key.size);
    return entry.longKey.size == key.size && memcmp(entry.longKey.data, key.bytes, key.size) == 0;
}

// The slot of these bytes under codeset `number`, or the free slot where
// they would go.
inline __attribute__((always_inline)) KeyIndexSlot& findSlot(ThreadCounts& counts,
                                                             const KeyBytes& key, unsigned number) {
    uint32_t tag = uint32_t(key.hash >> 32);
    for (size_t i = key.hash & counts.slotMask;; i = (i + 1) & counts.slotMask) {
        KeyIndexSlot& slot = counts.slots[i];
        if (!slot.entry) return slot;
        if (slot.tag == tag && entryHolds(counts.entries[slot.entry - 1], key, number)) return slot;
    }
}

void freeLongKeys(LongKey* longKey);
LongKey* newLongKey(const char* key, size_t keyLen);
bool codesetNumber(ThreadCounts& counts, const char* name, unsigned& number);
bool roomForEntry(ThreadCounts& counts);
KeyIndexEntry& fillEntry(ThreadCounts& counts, KeyIndexSlot& slot, const KeyBytes& key,
                         unsigned number, FeedbackRecord* record, const char* longData);
void drainIndex(ThreadCounts& counts, LongKey*& spentKeys);

}  // namespace ConnMetrics

#endif
