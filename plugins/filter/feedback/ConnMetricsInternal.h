// What the files of the connection metric feedback store share: the record,
// the snapshot, the locks and the routines one file offers the others.
//
// Who guards what:
//   g_cmfb_map_fin_cs    the snapshot g_cmfb_map_fin, g_last_fb_time (read
//                        with the clock under it) and the fold's scratch
//                        array (ConnMetricsFold.cpp); a fold holds it for its
//                        whole work, a report while it takes or gives back
//                        the snapshot's records;
//   ThreadCounts::lock   one thread's counts, key index and the records it made
//                        (ConnMetricsLive.cpp), held by that thread while it
//                        looks a key up and while it counts or puts a record
//                        in (never while it converts a key or makes a
//                        record), by a fold (all of them at once) while it
//                        empties the live map, and by a thread that ends;
//   a shard's lock       its part of the live map's records, taken inside a
//                        ThreadCounts::lock;
//   s_registryLock       the list of every ThreadCounts, held by a fold across
//                        its work, by a thread that ends and by a thread that
//                        makes its counts;
//   every ThreadCounts::lock
//                        g_liveGeneration, moved on only by a fold (which holds
//                        them all) and read under any one of them; the live
//                        map's places and its full flag (atomics, taken and
//                        set under one of them, filled again and cleared by a
//                        fold).
// Lock order: g_cmfb_map_fin_cs, s_registryLock, ThreadCounts::lock, a shard's
// lock. Two ThreadCounts::locks are held at once only under s_registryLock:
// by a fold (every one, in list order), by a fork (the same, before it forks)
// and by a thread that ends (its own, then the shared counts' one, to hand
// its records over), so that no two of them wait on each other. A fork takes
// every lock but the shards' in this order (ConnMetricsLive.cpp), so the
// child finds none held. No lock is held across a call that can raise a Lua
// error.
#ifndef FC_PLUGINS_FILTER_CONNMETRICSINTERNAL_H
#define FC_PLUGINS_FILTER_CONNMETRICSINTERNAL_H

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "core/LuaEntry.h"

extern std::mutex g_cmfb_map_fin_cs;
extern time_t g_last_fb_time;

namespace ConnMetrics {

// Each map holds at most this many keys.
const size_t kMaxKeys = 10000;

// ---- text (ConnMetricsText.cpp)

const size_t kCodesetNameSize = 48;

// The LC_CTYPE codeset of the calling thread's locale, copied (empty when
// its name does not fit).
struct Codeset {
    char name[kCodesetNameSize];
    bool ascii;  // every byte 0x01..0x7F is the character of that code
};

const char* codesetName();
// Whether `name` is a codeset in which every byte 0x01..0x7F is the
// character of that code and stands alone (text made only of such bytes
// converts byte by byte): the C locale's and UTF-8.
inline bool isAsciiCodeset(const char* name) {
    return (name[0] == 'A' && strcmp(name, "ANSI_X3.4-1968") == 0) ||
           (name[0] == 'U' && strcmp(name, "UTF-8") == 0);
}
void currentCodeset(Codeset& out);
bool sameCodeset(const Codeset& before);
bool isPlainAscii(const char* s, size_t len);
bool isPlainAscii(const wchar_t* text, size_t len);
// Narrows text[0, len) into out[0, len), one byte a character; whether every
// character is in U+0001..U+007F (only then, under an ASCII codeset, are
// these bytes the text's narrow form).
inline bool narrowAscii(const wchar_t* text, size_t len, char* out) {
    uint32_t outside = 0;  // some character is not in U+0001..U+007F
    for (size_t i = 0; i < len; ++i) {
        uint32_t c = static_cast<uint32_t>(text[i]);
        outside |= c - 1u >= 0x7Fu;
        out[i] = static_cast<char>(c);
    }
    return !outside;
}
// The text of a Lua string in the locale (a string it cannot convert is
// escaped whole); false only when memory ran out.
bool fromLua(const char* s, size_t len, std::wstring& out);
// The same line by line: only a line the locale cannot convert is escaped.
bool linesFromLua(const char* s, size_t len, std::wstring& out);
// The UTF-8 form of a text (byte order is code point order); false only
// when memory ran out.
bool utf8Form(const wchar_t* text, size_t len, std::string& out);
// The narrow form of a text in the locale, empty when the locale cannot
// convert it; false only when memory ran out.
bool toNarrow(const wchar_t* text, size_t len, const Codeset& codeset, std::string& out);

// ---- records and the snapshot (ConnMetricsRecords.cpp)

// A key's bytes and their feedbackHash: the script's own, or their UTF-8 form.
struct KeyBytes {
    const char* bytes;
    size_t size;
    uint64_t hash;
};

// A feedback record in one block: this header, then the key's text in UTF-8
// form (keySize bytes), then the attributes: the script's own plain ASCII
// bytes and a NUL (`wideAttributes` 0), or their converted text
// (`wideAttributes` 1, aligned for wchar_t). `count` wraps modulo 2^32.
struct FeedbackRecord {
    FeedbackRecord* next;  // the records of its map
    uint64_t hash;         // feedbackHash of the key's bytes
    uint32_t count;
    uint32_t keySize;
    uint32_t attributesLength;  // bytes or characters
    uint32_t wideAttributes;
    char* key() { return reinterpret_cast<char*>(this + 1); }
    const char* key() const { return reinterpret_cast<const char*>(this + 1); }
    size_t attributesOffset() const {
        size_t at = sizeof(FeedbackRecord) + keySize;
        return wideAttributes ? (at + alignof(wchar_t) - 1) & ~(alignof(wchar_t) - 1) : at;
    }
    const char* narrowAttributes() const {
        return reinterpret_cast<const char*>(this) + attributesOffset();
    }
    const wchar_t* wideText() const {
        return reinterpret_cast<const wchar_t*>(reinterpret_cast<const char*>(this) +
                                                attributesOffset());
    }
};

// The slots of the snapshot's hash table: a power of two, well above kMaxKeys.
const size_t kMapSlots = 16384;

// A slot of a record table: the high half of the key's hash, the table's
// generation when it was filled (a slot of an older one is free) and the
// record.
struct RecordSlot {
    uint32_t tag;
    uint32_t generation;
    FeedbackRecord* record;
};

// The snapshot: its records in no order and, once a fold has merged into it,
// a fixed open-addressing table of them (linear probing; emptied at once by
// moving to the next generation). Zero-initialised it is empty.
struct ConnMetricMap {
    RecordSlot slots[kMapSlots];
    uint32_t generation;
    uint32_t size;
    FeedbackRecord* head;
    bool hashed;  // every record is in `slots`
};

// Whether a[0, len) and b[0, len) are the same bytes; eight at a time.
inline bool sameBytes(const char* a, const char* b, size_t len) {
    uint64_t x, y;
    if (len < 8) return memcmp(a, b, len) == 0;
    for (size_t i = 0; i + 8 < len; i += 8) {
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y) return false;
    }
    memcpy(&x, a + len - 8, 8);  // the last eight, overlapping
    memcpy(&y, b + len - 8, 8);
    return x == y;
}

bool keyBefore(const FeedbackRecord* a, const FeedbackRecord* b);
void freeRecords(FeedbackRecord* record);
bool slotUsed(const ConnMetricMap& map, const RecordSlot& slot);
RecordSlot& findRecord(ConnMetricMap& map, const char* key, size_t keySize, uint64_t hash);
void putRecord(ConnMetricMap& map, RecordSlot& slot, FeedbackRecord* record);
void hashRecords(ConnMetricMap& map);
void clearMap(ConnMetricMap& map);
// A new record of the key (UTF-8 form) with the attributes as a Lua string:
// kept as they came when plain ASCII under an ASCII codeset, else converted
// line by line.
// Null when memory ran out.
FeedbackRecord* newFeedbackRecord(const KeyBytes& key, const char* attributes, size_t attrLen,
                                  bool asciiCodeset);

// ---- the live map (ConnMetricsLive.cpp)

// The live map's generation: a shard's slot filled in an older one is free,
// so that the fold empties every shard at once by moving it on, touching
// none (a shard stays in the cache of the thread that counts into it, and a
// fold of one record took a third of the time it took with each shard locked
// and cleared). Every 2^32nd fold clears the shards.
extern uint32_t g_liveGeneration;
// Makes the thread key of the threads' counts; called once at load.
void initLiveMap();
// AddToConnMetrics's work: its arguments read and counted.
int addToConnMetrics(lua_State* L);
// Empties the live map: every count is added to its record, and the records
// are handed over (`size` of them). Under g_cmfb_map_fin_cs; allocates nothing.
FeedbackRecord* takeLiveRecords(size_t& size);

// ---- the fold (ConnMetricsFold.cpp)

// Merges `records` into `snapshot` by the fold's rules; returns the records
// left over, for the caller to free. Under g_cmfb_map_fin_cs; allocates nothing.
FeedbackRecord* mergeInto(ConnMetricMap& snapshot, FeedbackRecord* records);
void foldConnMetrics(time_t now);
// The same at the time read under the fold's lock: UpdateConnMetrics.
void foldConnMetricsNow();
// Gives records taken by a report that could not be built back to the
// snapshot, as if it had held them all along.
void returnToSnapshot(FeedbackRecord* records, size_t count);

// ---- module state (ConnMetrics.cpp; the lock and the time are module-wide)

extern ConnMetricMap g_cmfb_map_fin;

// ---- the report (ConnMetricsReport.cpp)

// GetConnMetrics's work: the snapshot's records as an array of tables, or
// the error raised (then the records are the snapshot's again).
int reportConnMetrics(lua_State* L);

}  // namespace ConnMetrics

#endif
