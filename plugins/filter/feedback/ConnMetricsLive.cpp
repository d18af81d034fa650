// The live map of the feedback store, built so that counting scales with the
// filter threads: the records are kept in shards, each with its lock, and
// every thread counts into an index of its own (the key's bytes under one
// LC_CTYPE codeset lead to a record, with the occurrences counted through
// them since the fold). A key counted again by the same thread takes only
// that thread's lock, which no other thread wants until the fold: so keys
// that every thread counts are not one counter written by every core.
//
// A plain ASCII key under a codeset that reads ASCII byte for byte is its
// own UTF-8 form and is found without converting; any other key is converted
// once per thread, and its bytes are then indexed under the codeset of the
// conversion (a lookup under another codeset misses and converts again).
//
// A thread whose own counts cannot be had (memory, or no thread key) counts
// through one shared set of them; a thread whose index cannot grow counts
// into the record itself, under its shard's lock. See
// ConnMetricsInternal.h for what each lock guards and their order.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "ConnMetricsHash.h"
#include "ConnMetricsIndex.h"
#include "ConnMetricsInternal.h"
#include "ConnMetricsShards.h"
#include "core/ScopedLock.h"

namespace ConnMetrics {

namespace {

// The part of the places that the next thread to count takes first.
// Guarded by s_registryLock.
unsigned s_nextBudget = 0;

// Every thread's counts, s_sharedCounts first. Guarded by s_registryLock.
std::mutex s_registryLock;
ThreadCounts s_sharedCounts;
pthread_key_t s_countsKey;
bool s_haveCountsKey = false;  // set once when the module is loaded

// The locks of every thread's counts as one lock, taken in list order (the
// fold's and a fork's). Under s_registryLock.
struct EveryCountsLock {
    void lock() {
        for (ThreadCounts* counts = &s_sharedCounts; counts; counts = counts->next)
            counts->lock.lock();
    }
    void unlock() {
        for (ThreadCounts* counts = &s_sharedCounts; counts; counts = counts->next)
            counts->lock.unlock();
    }
};
EveryCountsLock s_everyCounts;

// The calling thread's counts once made: its own (initial-exec) slot of the
// static TLS block, read with one instruction and never allocated on first
// use, as a lazily made TLS block would be (whose allocation, when it fails,
// ends the process), and cheaper than a call of pthread_getspecific. The thread key above gives the
// counts back when the thread ends.
__thread ThreadCounts* t_counts __attribute__((tls_model("initial-exec"))) = nullptr;

// 2^63: numbers from -2^63 up to below this convert to a signed 64-bit integer.
const lua_Number kInt64Limit = 9223372036854775808.0;

// A key being counted: the script's bytes, their UTF-8 form, and the codeset
// it was read in (`keyForm`: plain ASCII under an ASCII codeset, its own
// form, indexed as such).
struct CountedKey {
    KeyBytes script;
    KeyBytes form = {nullptr, 0, 0};
    bool keyForm = false;
    Codeset codeset = {};
};

// The number of the codeset `key` is indexed under in `counts`, or kNoIndex.
unsigned indexNumber(ThreadCounts& counts, const CountedKey& key) {
    if (key.keyForm) return kKeyForm;
    unsigned number = kNoIndex;
    if (!sameCodeset(key.codeset) || !codesetNumber(counts, key.codeset.name, number))
        return kNoIndex;
    return number;
}

// Counts `increment` occurrences of `key` through the live map's record
// (`made` put in when the map lacks it, see liveRecord), and indexes the
// key's bytes as leading there: also a refused key, whose entry leads to no
// record until the fold empties the index (the map stays full till then).
// When the bytes cannot be indexed the count goes to the record itself.
// Under `counts`'s lock.
LiveResult countInLive(ThreadCounts& counts, const CountedKey& key, FeedbackRecord*& made,
                       uint32_t increment) {
    unsigned number = indexNumber(counts, key);
    LongKey* longKey = nullptr;
    bool indexed = number != kNoIndex && roomForEntry(counts) &&
                   (key.script.size <= kInlineKeyMax ||
                    (longKey = newLongKey(key.script.bytes, key.script.size)));
    FeedbackRecord* record = nullptr;
    LiveResult result = liveRecord(counts, key.form, made, indexed ? 0 : increment, record);
    if (result == kLiveCounted && indexed) {
        KeyIndexSlot& slot = findSlot(counts, key.script, number);
        if (slot.entry) {  // the shared counts: another thread indexed the key meanwhile
            counts.entries[slot.entry - 1].pending += increment;
        } else {
            fillEntry(counts, slot, key.script, number, record,
                      longKey ? longKey->bytes() : nullptr)
                .pending = increment;
            if (longKey) {
                longKey->next = counts.longKeys;
                counts.longKeys = longKey;
                longKey = nullptr;
            }
        }
    }
    free(longKey);
    return result;
}

// ---- counting

// The attributes argument of a call, whose text is read from the Lua stack
// only when a record is made: an existing key never touches the string.
// `text` is set before any lock is taken unless the argument is a string,
// whose text lua_tolstring gives without allocating or raising.
struct AttributesArg {
    lua_State* L;
    const char* text = nullptr;
    size_t length = 0;
    void read() {
        if (!text) text = lua_tolstring(L, 2, &length);
    }
};

// A plain ASCII key under an ASCII codeset: its own UTF-8 form.
CountedKey ownForm(const KeyBytes& bytes) {
    CountedKey key{bytes, bytes, true, {}};
    key.codeset.ascii = true;
    return key;
}

// The first look of a plain ASCII key under an ASCII codeset that the
// thread's index does not know, in the live map. Under `counts`'s lock.
__attribute__((noinline)) LiveResult lookUpOwnForm(ThreadCounts& counts, const KeyBytes& bytes,
                                                   uint32_t increment) {
    FeedbackRecord* none = nullptr;
    return countInLive(counts, ownForm(bytes), none, increment);
}

// Makes the record of a key new to the live map with no lock held (so that
// no other thread's count, fold or report waits while its attributes are
// converted), then puts it in under the lock; when another thread put the
// key in meanwhile, its record counts and the one made is dropped. The count
// is made under the lock at once, so it lands in one fold. False only when
// memory ran out (then nothing changed).
__attribute__((noinline)) bool addNewRecord(ThreadCounts& counts, const CountedKey& key,
                                            AttributesArg& attributes, uint32_t increment) {
    attributes.read();
    FeedbackRecord* made =
        newFeedbackRecord(key.form, attributes.text, attributes.length, key.codeset.ascii);
    if (!made) return false;
    LiveResult result;
    {
        Filter::ScopedLock hold(counts.lock);
        result = countInLive(counts, key, made, increment);
    }
    free(made);  // null when it went in
    return result != kLiveNoMemory;
}

// The same for a plain ASCII key under an ASCII codeset.
__attribute__((noinline)) bool addOwnForm(ThreadCounts& counts, const KeyBytes& bytes,
                                          AttributesArg& attributes, uint32_t increment) {
    return addNewRecord(counts, ownForm(bytes), attributes, increment);
}

// Counts a key that must be converted (not plain ASCII, or a codeset that
// does not read ASCII byte for byte): through the index when it knows the
// bytes under the current codeset, else converted with no lock held and
// looked up in the live map. False only when memory ran out.
__attribute__((noinline)) bool countConverted(ThreadCounts& counts, const KeyBytes& bytes,
                                              AttributesArg& attributes, uint32_t increment) {
    CountedKey key{bytes};
    currentCodeset(key.codeset);
    {
        Filter::ScopedLock hold(counts.lock);
        unsigned number = kNoIndex;
        if (codesetNumber(counts, key.codeset.name, number)) {
            KeyIndexSlot& slot = findSlot(counts, bytes, number);
            if (slot.entry) {
                counts.entries[slot.entry - 1].pending += increment;
                return true;
            }
        }
    }
    std::wstring text;
    std::string converted;
    if (!fromLua(bytes.bytes, bytes.size, text) || !utf8Form(text.data(), text.size(), converted))
        return false;
    key.form = {converted.data(), converted.size(),
                feedbackHash(converted.data(), converted.size())};
    LiveResult result;
    {
        Filter::ScopedLock hold(counts.lock);
        FeedbackRecord* none = nullptr;
        result = countInLive(counts, key, none, increment);
    }
    if (result != kLiveNewKey) return result != kLiveNoMemory;
    return addNewRecord(counts, key, attributes, increment);
}

// ---- the threads' counts

// Hands the counts of a thread that is gone over to the live map: its
// counts go to their records, the records it made to the shared counts, and
// it leaves the list. Under s_registryLock, its own lock and the shared
// counts' lock, taken in this order.
void handOver(ThreadCounts& counts) {
    for (size_t i = 0; i < counts.entryCount; ++i) {
        KeyIndexEntry& entry = counts.entries[i];
        if (entry.record) addToLiveRecord(*entry.record, entry.pending);  // null: a refused key
    }
    if (FeedbackRecord* made = counts.made) {  // they stay in the live map
        FeedbackRecord* last = made;
        while (last->next) last = last->next;
        last->next = s_sharedCounts.made;
        s_sharedCounts.made = made;
        counts.made = nullptr;
    }
    counts.prev->next = counts.next;
    if (counts.next) counts.next->prev = counts.prev;
}

// Frees the counts of a thread that is gone, once handed over.
void freeCounts(ThreadCounts* counts) {
    if (counts->entries) free(counts->slots);
    free(counts->entries);
    freeLongKeys(counts->longKeys);
    counts->~ThreadCounts();
    free(counts);
}

// Gives a thread's counts back when it ends.
void threadEnds(void* data) {
    ThreadCounts* counts = static_cast<ThreadCounts*>(data);
    t_counts = nullptr;
    {
        Filter::ScopedLock registry(s_registryLock);
        Filter::ScopedLock hold(counts->lock);
        Filter::ScopedLock shared(s_sharedCounts.lock);
        handOver(*counts);
    }
    freeCounts(counts);
}

// ---- fork

// Before a fork the forking thread takes every lock of the store in the lock
// order, so that the child's copy is whole: no add, fold or report is half
// done in it, and no lock in it is held by a thread that the child does not
// have. A fork therefore waits for the adds, the fold and the report taking
// the snapshot that are under way (none waits on anything outside the store).
// These handlers are the one place where a lock is taken and given back in
// two calls: pthread_atfork splits the hold so.
void beforeFork() {
    g_cmfb_map_fin_cs.lock();
    s_registryLock.lock();
    s_everyCounts.lock();
}

// The parent goes on as it was.
void afterForkInParent() {
    s_everyCounts.unlock();
    s_registryLock.unlock();
    g_cmfb_map_fin_cs.unlock();
}

// The child keeps every count of the copy: those of the parent's other
// threads, which the child does not have, are handed over as if those threads
// had ended (their next fold in the child reports them), then every lock is
// free again.
void afterForkInChild() {
    ThreadCounts* own = t_counts;
    for (ThreadCounts* counts = s_sharedCounts.next; counts;) {
        ThreadCounts* next = counts->next;
        if (counts != own) {
            handOver(*counts);
            freeCounts(counts);
        }
        counts = next;
    }
    afterForkInParent();
}

// The calling thread's counts, made at its first count; the shared ones
// when they cannot be had.
__attribute__((noinline)) ThreadCounts& newThreadCounts() {
    void* block = malloc(sizeof(ThreadCounts));
    if (!block) return s_sharedCounts;
    ThreadCounts* counts = new (block) ThreadCounts();
    if (pthread_setspecific(s_countsKey, counts) != 0) {
        counts->~ThreadCounts();
        free(block);
        return s_sharedCounts;
    }
    t_counts = counts;
    Filter::ScopedLock registry(s_registryLock);
    counts->budget = s_nextBudget++ % kBudgets;
    counts->prev = &s_sharedCounts;
    counts->next = s_sharedCounts.next;
    if (counts->next) counts->next->prev = counts;
    s_sharedCounts.next = counts;
    return *counts;
}

inline ThreadCounts& countsOfThisThread() {
    if (ThreadCounts* counts = t_counts) return *counts;
    if (!s_haveCountsKey) return s_sharedCounts;
    return newThreadCounts();
}

// The increment a count stands for: the number truncated toward zero to a
// signed 64-bit integer, its low 32 bits. NaN, the infinities and numbers
// outside the signed 64-bit range give 0, so they change nothing.
uint32_t feedbackIncrement(lua_Number n) {
    if (!(n >= -kInt64Limit && n < kInt64Limit)) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(n)));
}

// Counts through the calling thread's index: a key whose bytes it knows
// (a plain ASCII key under an ASCII codeset) is counted there without
// converting them. False only when memory ran out (then nothing changed).
inline bool addFeedback(ThreadCounts& counts, const KeyBytes& key, AttributesArg& attributes,
                        uint32_t increment) {
    if (isAsciiCodeset(codesetName())) {
        bool plain;
        LiveResult result = kLiveCounted;
        {
            Filter::ScopedLock hold(counts.lock);
            KeyIndexSlot& slot = findSlot(counts, key, kKeyForm);
            if (slot.entry) {
                counts.entries[slot.entry - 1].pending += increment;
                return true;
            }
            plain = isPlainAscii(key.bytes, key.size);
            if (plain) result = lookUpOwnForm(counts, key, increment);
        }
        if (plain && result == kLiveNewKey) return addOwnForm(counts, key, attributes, increment);
        if (plain) return result != kLiveNoMemory;
    }
    return countConverted(counts, key, attributes, increment);
}

}  // namespace

void initLiveMap() {
    s_haveCountsKey = pthread_key_create(&s_countsKey, threadEnds) == 0;
    pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
}

// lua_tolstring and lua_tonumberx first: the luaL_check functions are called
// only to raise their error for an argument that is not valid. The
// attributes are only type-checked here; their string is read when a record
// is made (an existing key never touches it). The key's hash is taken, and its slot in
// the thread's index read early, while the other arguments are read. (With
// the AES instructions allowed, so that the AES hash is inlined here; only
// that hash uses them, and only where the processor has them.)
__attribute__((target("aes,sse2"))) int addToConnMetrics(lua_State* L) {
    size_t keyLen = 0;
    const char* key = lua_tolstring(L, 1, &keyLen);
    if (!key) key = luaL_checklstring(L, 1, &keyLen);
    ThreadCounts& counts = countsOfThisThread();
    uint64_t hash = feedbackHash(key, keyLen);
    // Only this thread changes where its own index lies, so it may look
    // without the lock; the shared counts may be regrown by another.
    if (&counts != &s_sharedCounts) __builtin_prefetch(&counts.slots[hash & counts.slotMask]);
    AttributesArg attributes{L};
    if (lua_type(L, 2) != LUA_TSTRING) {  // a number's text is made here, outside every lock
        attributes.text = lua_tolstring(L, 2, &attributes.length);
        if (!attributes.text) luaL_checklstring(L, 2, &attributes.length);
    }
    int isNumber = 0;
    lua_Number n = lua_tonumberx(L, 3, &isNumber);
    if (!isNumber) n = luaL_checknumber(L, 3);
    uint32_t increment = feedbackIncrement(n);
    if (increment != 0 && !addFeedback(counts, {key, keyLen, hash}, attributes, increment))
        return Filter::raiseNoMemory(L);
    return 0;
}

FeedbackRecord* takeLiveRecords(size_t& size) {
    FeedbackRecord* records = nullptr;
    LongKey* spentKeys = nullptr;
    {
        Filter::ScopedLock registry(s_registryLock);
        Filter::ScopedLock every(s_everyCounts);
        for (ThreadCounts* counts = &s_sharedCounts; counts; counts = counts->next)
            drainIndex(*counts, spentKeys);
        size = moveLiveMapOn();
        for (ThreadCounts* counts = &s_sharedCounts; counts; counts = counts->next) {
            while (FeedbackRecord* record = counts->made) {
                counts->made = record->next;
                record->next = records;
                records = record;
            }
        }
    }
    freeLongKeys(spentKeys);
    return records;
}

}  // namespace ConnMetrics
