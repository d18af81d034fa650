// Connection metric feedback: Lua scripts count feedback records into a live
// map by key, fold the live map into a snapshot at most once a minute, and
// take the snapshot back as an array of tables with typed fields.
//
// The three Lua functions may run on several threads (one Lua state each), so
// g_cmfb_map_fin_cs guards both maps, the byte index of the live map and
// g_last_fb_time. No allocation happens under it: records and index entries
// are built before it is taken and moved between the maps as whole nodes, and
// what a call throws away is freed after it is released.
//
// Counting an existing key is the hot path: the byte index finds its record
// by the key's bytes without converting them. An index entry only remembers
// where the conversion of those bytes led under one LC_CTYPE codeset (which
// alone decides how the C library reads multibyte text), so a lookup under
// another codeset misses and converts, as the map did before the index.
#include "FilterExports.h"

#include <langinfo.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <wx/strconv.h>

#include <cctype>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <iterator>
#include <map>
#include <new>
#include <string>
#include <utility>

// The wxString order (wxString::compare): character by character, a text
// before any longer text that begins with it; here without a call per key,
// the common beginning passed four characters at a time and the first
// different character of those four found from the bits that differ (the
// lower character of a 64-bit word is its low half).
struct KeyOrder {
    bool operator()(const wxString& a, const wxString& b) const {
        const wchar_t* p = a.wc_str();
        const wchar_t* q = b.wc_str();
        size_t aLen = a.length();
        size_t bLen = b.length();
        size_t n = aLen < bLen ? aLen : bLen;
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            uint64_t x0, x1, y0, y1;
            memcpy(&x0, p + i, 8);
            memcpy(&x1, p + i + 2, 8);
            memcpy(&y0, q + i, 8);
            memcpy(&y1, q + i + 2, 8);
            uint64_t d0 = x0 ^ y0;
            uint64_t d1 = x1 ^ y1;
            if (d0 | d1) {  // a difference among these four
                size_t k = d0 ? i + (__builtin_ctzll(d0) >> 5) : i + 2 + (__builtin_ctzll(d1) >> 5);
                return p[k] < q[k];
            }
        }
        for (; i < n; ++i)
            if (p[i] != q[i]) return p[i] < q[i];
        return aLen < bLen;
    }
};
static_assert(sizeof(wchar_t) == 4, "four characters are two 64-bit words");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a word's first character is its low half");

typedef std::map<wxString, zqa_conn_metric_feedback_s, KeyOrder> ConnMetricMap;

// A recursive lock with a short path: a futex word (0 free, 1 held, 2 held
// with waiters possible), the thread that holds it and how many times it took
// it. Taking a free lock or giving it back is one atomic instruction; a
// thread that finds it held sleeps in the kernel until the holder wakes it.
// Only the holder ever finds itself in `owner`, so a thread taking the lock
// again never touches the word. Nothing can fail, so nothing is reported.
class RecursiveLock {
public:
    // Returns with the lock held by the calling thread (once more when it
    // held it already).
    void lock() {
        const pthread_t self = pthread_self();
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_depth;
            return;
        }
        int c = 0;
        if (!m_word.compare_exchange_strong(c, 1, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            if (c != 2) c = m_word.exchange(2, std::memory_order_acquire);
            while (c != 0) {
                syscall(SYS_futex, reinterpret_cast<int*>(&m_word), FUTEX_WAIT_PRIVATE, 2,
                        nullptr, nullptr, 0);  // EAGAIN, EINTR: looks again
                c = m_word.exchange(2, std::memory_order_acquire);
            }
        }
        m_owner.store(self, std::memory_order_relaxed);
        m_depth = 1;
    }
    // Gives back one taking of the lock; the last one frees it and wakes a
    // waiting thread.
    void unlock() {
        if (--m_depth != 0) return;
        m_owner.store(pthread_t(), std::memory_order_relaxed);
        if (m_word.exchange(0, std::memory_order_release) == 2)
            syscall(SYS_futex, reinterpret_cast<int*>(&m_word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                    nullptr, 0);
    }

private:
    std::atomic<int> m_word{0};
    std::atomic<pthread_t> m_owner{pthread_t()};  // no thread is 0
    unsigned m_depth = 0;  // guarded by the lock
};
static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is an int");

// The counting of an existing key is short enough that the layers of a wx
// critical section were a third of its cost.
RecursiveLock g_cmfb_map_fin_cs;
ConnMetricMap g_cmfb_map;
ConnMetricMap g_cmfb_map_fin;
time_t g_last_fb_time = time(nullptr);

namespace {

// Holds g_cmfb_map_fin_cs for its scope.
class MapsLock {
public:
    MapsLock() { g_cmfb_map_fin_cs.lock(); }
    ~MapsLock() { g_cmfb_map_fin_cs.unlock(); }
    MapsLock(const MapsLock&) = delete;
    MapsLock& operator=(const MapsLock&) = delete;
};

// Each map holds at most this many keys.
const size_t kMaxKeys = 10000;

// A fold happens only more than this many seconds after the previous one.
const time_t kFoldInterval = 60;

// 2^63: numbers from -2^63 up to below this convert to a signed 64-bit integer.
const lua_Number kInt64Limit = 9223372036854775808.0;

// Bytes the locale cannot convert become U+DC80..U+DCFF (lone surrogates,
// which no conversion ever yields), one character per byte.
const wchar_t kEscapedByteBase = 0xDC00;

// The byte index: a fixed open-addressing table (linear probing) over a
// fixed pool of kIndexMaxEntries entries, so that it never grows under the
// lock. Keys up to kInlineKeyMax bytes are kept in their entry.
const size_t kIndexSlots = 16384;
const size_t kIndexMaxEntries = 12288;
const size_t kInlineKeyMax = 40;

// Codesets remembered by the index (names longer than the buffer are never
// indexed); a process seldom sees more than two.
const size_t kMaxCodesets = 8;
const size_t kCodesetNameSize = 48;

// The codesets in which every byte 0x01..0x7F is the character of that code
// and stands alone: text made only of such bytes converts byte by byte.
const char* const kAsciiCodesets[] = {"ANSI_X3.4-1968", "UTF-8"};

// The report reads the text of the record this many records ahead early.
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

#define FC_ATTRIBUTE(name) {name, sizeof name - 1}
const NumericAttribute kNumericAttributes[] = {
    FC_ATTRIBUTE("pid"), FC_ATTRIBUTE("dst_port"), FC_ATTRIBUTE("tls_version"),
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

// The increment a count stands for: the number truncated toward zero to a
// signed 64-bit integer, its low 32 bits. NaN, the infinities and numbers
// outside the signed 64-bit range give 0, so they change nothing.
uint32_t feedbackIncrement(lua_Number n) {
    if (!(n >= -kInt64Limit && n < kInt64Limit)) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(n)));
}

// The LC_CTYPE codeset of the calling thread's locale, copied (empty when
// its name does not fit).
struct Codeset {
    char name[kCodesetNameSize];
    bool ascii;  // one of kAsciiCodesets
};

// The name of the calling thread's LC_CTYPE codeset, as the C library holds it.
const char* codesetName() {
    return nl_langinfo(CODESET);
}

// Reads the calling thread's codeset into `out`.
void currentCodeset(Codeset& out) {
    const char* name = codesetName();
    size_t len = strnlen(name, kCodesetNameSize);
    if (len == kCodesetNameSize) len = 0;
    memcpy(out.name, name, len);
    out.name[len] = '\0';
    out.ascii = false;
    for (const char* ascii : kAsciiCodesets)
        if (strcmp(out.name, ascii) == 0) out.ascii = true;
}

// Whether every byte of s[0, len) is in 0x01..0x7F.
bool isPlainAscii(const char* s, size_t len) {
    const uint64_t high = 0x8080808080808080ull;
    const uint64_t ones = 0x0101010101010101ull;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, s + i, 8);
        if ((w & high) || ((w - ones) & ~w & high)) return false;
    }
    for (; i < len; ++i)
        if (static_cast<unsigned char>(s[i]) - 1u >= 0x7Fu) return false;
    return true;
}

// Whether every character of text[0, len) is in U+0001..U+007F.
bool isPlainAscii(const wchar_t* text, size_t len) {
    for (size_t i = 0; i < len; ++i)
        if (static_cast<uint32_t>(text[i]) - 1u >= 0x7Fu) return false;
    return true;
}

// The text of plain ASCII bytes, one character each.
wxString widenAscii(const char* s, size_t len) {
    wchar_t local[256];
    std::wstring heap;
    wchar_t* wide = local;
    if (len > sizeof local / sizeof local[0]) {
        heap.resize(len);
        wide = &heap[0];
    }
    for (size_t i = 0; i < len; ++i) wide[i] = static_cast<unsigned char>(s[i]);
    return wxString(wide, len);
}

// The text of a Lua string, converted in the process's locale (`codeset` is
// the calling thread's). A string the locale cannot convert keeps its ASCII
// bytes and gets every other byte as one escaped character, so different
// strings never become the same text (and its lines, TABs and numbers still
// read as such).
wxString fromLua(const char* s, size_t len, const Codeset& codeset) {
    if (len == 0) return wxString();
    if (codeset.ascii && isPlainAscii(s, len)) return widenAscii(s, len);
    size_t wideLen = 0;
    wxWCharBuffer wide = wxConvLibc.cMB2WC(s, len, &wideLen);
    if (wide.data()) return wxString(wide.data(), wideLen);
    wxString text;
    text.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        unsigned char byte = static_cast<unsigned char>(s[i]);
        text += byte < 0x80 ? wchar_t(byte) : wchar_t(kEscapedByteBase + byte);
    }
    return text;
}

// `out` = the narrow form of text[0, len) in the process's locale (`codeset`
// is the calling thread's), or the empty string when the locale cannot
// convert it.
void toNarrow(const wchar_t* text, size_t len, const Codeset& codeset, std::string& out) {
    out.clear();
    if (len == 0) return;
    if (codeset.ascii && isPlainAscii(text, len)) {
        out.resize(len);
        for (size_t i = 0; i < len; ++i) out[i] = static_cast<char>(text[i]);
        return;
    }
    size_t need = wxConvLibc.FromWChar(nullptr, 0, text, len);
    if (need == wxCONV_FAILED) return;
    out.resize(need);
    if (wxConvLibc.FromWChar(&out[0], need, text, len) == wxCONV_FAILED) out.clear();
}

// ---- the byte index of the live map

// The bytes of a key too long to be kept in its index entry.
struct LongKey {
    LongKey* next;  // every long key indexed, for the fold to free
    size_t size;
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
};

// One entry of the byte index, one cache line: where the conversion of one
// key's bytes under one codeset led in the live map, and the occurrences
// counted through it since (added to the record at the next fold, which
// empties the index). Entries fill a fixed pool in the order they come.
struct KeyIndexEntry {
    zqa_conn_metric_feedback_s* record;
    uint32_t pending;  // modulo 2^32, like the record's count
    uint16_t size;     // of an inline key
    uint8_t codeset;
    uint8_t isLong;    // the bytes are in `longKey`
    uint16_t slot;     // its slot in s_keyIndex
    union {
        char bytes[kInlineKeyMax];
        LongKey* longKey;
    };
};
static_assert(sizeof(KeyIndexEntry) == 64, "an entry is one cache line");

// A slot of the open-addressing table: the high half of the key's hash and
// the entry's number plus one (0: free).
struct KeyIndexSlot {
    uint32_t tag;
    uint32_t entry;
};

// Guarded by g_cmfb_map_fin_cs.
KeyIndexSlot s_keyIndex[kIndexSlots];
alignas(64) KeyIndexEntry s_keyIndexEntries[kIndexMaxEntries];
size_t s_keyIndexCount = 0;  // entries in use, from the start of the pool
LongKey* s_longKeys = nullptr;
char s_codesets[kMaxCodesets][kCodesetNameSize];
size_t s_codesetCount = 0;
uint64_t s_liveGeneration = 0;  // changes whenever g_cmfb_map gains or loses a key

// A hash of s[0, len), eight bytes at a time in two independent lanes.
uint64_t hashBytes(const char* s, size_t len) {
    const uint64_t k1 = 0x9E3779B97F4A7C15ull;
    const uint64_t k2 = 0xC2B2AE3D27D4EB4Full;
    uint64_t a = len * k1;
    uint64_t b = len ^ k2;
    size_t i = 0;
    for (; i + 16 <= len; i += 16) {
        uint64_t w1, w2;
        memcpy(&w1, s + i, 8);
        memcpy(&w2, s + i + 8, 8);
        a = (a ^ w1) * k1;
        b = (b ^ w2) * k2;
        a ^= a >> 31;
        b ^= b >> 29;
    }
    uint64_t t1 = 0;
    uint64_t t2 = 0;
    if (len >= 16) {  // the last sixteen bytes, overlapping
        memcpy(&t1, s + len - 16, 8);
        memcpy(&t2, s + len - 8, 8);
    } else if (len >= 8) {
        memcpy(&t1, s, 8);
        memcpy(&t2, s + len - 8, 8);
    } else {
        for (; i < len; ++i) t1 = (t1 << 8) | static_cast<unsigned char>(s[i]);
    }
    a = (a ^ t1) * k1;
    b = (b ^ t2) * k2;
    uint64_t h = (a ^ (b >> 32) ^ (b << 32)) * k1;
    return h ^ (h >> 29);
}

// The number of codeset `name` among the index's codesets, adding it when
// there is room; false when it has none (then nothing is indexed under it).
// Under the lock.
bool codesetNumber(const char* name, unsigned& number) {
    if (name[0] == '\0') return false;
    for (size_t i = 0; i < s_codesetCount; ++i) {
        if (strcmp(s_codesets[i], name) == 0) {
            number = unsigned(i);
            return true;
        }
    }
    size_t len = strnlen(name, kCodesetNameSize);
    if (s_codesetCount == kMaxCodesets || len == kCodesetNameSize) return false;
    memcpy(s_codesets[s_codesetCount], name, len + 1);
    number = unsigned(s_codesetCount++);
    return true;
}

// Whether the inline key `bytes` (kInlineKeyMax bytes of room) begins with
// key[0, keyLen), keyLen <= kInlineKeyMax; eight bytes at a time.
bool sameInlineBytes(const char* bytes, const char* key, size_t keyLen) {
    uint64_t a, b;
    if (keyLen < 8) return memcmp(bytes, key, keyLen) == 0;
    for (size_t i = 0; i + 8 < keyLen; i += 8) {
        memcpy(&a, bytes + i, 8);
        memcpy(&b, key + i, 8);
        if (a != b) return false;
    }
    memcpy(&a, bytes + keyLen - 8, 8);  // the last eight, overlapping
    memcpy(&b, key + keyLen - 8, 8);
    return a == b;
}

// Whether `entry` holds these bytes under codeset `number`.
bool entryHolds(const KeyIndexEntry& entry, const char* key, size_t keyLen, unsigned number) {
    if (entry.codeset != number) return false;
    if (!entry.isLong) return entry.size == keyLen && sameInlineBytes(entry.bytes, key, keyLen);
    return entry.longKey->size == keyLen && memcmp(entry.longKey->bytes(), key, keyLen) == 0;
}

// The slot of these bytes under codeset `number`, or the free slot where
// they would go. Under the lock.
inline __attribute__((always_inline)) KeyIndexSlot& findSlot(const char* key, size_t keyLen, uint64_t hash,
                                                            unsigned number) {
    uint32_t tag = uint32_t(hash >> 32);
    for (size_t i = hash & (kIndexSlots - 1);; i = (i + 1) & (kIndexSlots - 1)) {
        KeyIndexSlot& slot = s_keyIndex[i];
        if (!slot.entry) return slot;
        if (slot.tag == tag && entryHolds(s_keyIndexEntries[slot.entry - 1], key, keyLen, number))
            return slot;
    }
}

// The entry of these bytes under codeset `name`, or null when the index does
// not know them. Under the lock.
KeyIndexEntry* findIndexed(const char* key, size_t keyLen, uint64_t hash, const char* name) {
    unsigned number;
    if (!codesetNumber(name, number)) return nullptr;
    KeyIndexSlot& slot = findSlot(key, keyLen, hash, number);
    return slot.entry ? &s_keyIndexEntries[slot.entry - 1] : nullptr;
}

// A copy of a key too long for an entry, or null when it fits in one or memory
// ran out (the key is then counted without the index).
LongKey* newLongKey(const char* key, size_t keyLen) {
    if (keyLen <= kInlineKeyMax) return nullptr;
    void* block = malloc(sizeof(LongKey) + keyLen);
    if (!block) return nullptr;
    LongKey* longKey = new (block) LongKey{nullptr, keyLen};
    memcpy(reinterpret_cast<char*>(longKey + 1), key, keyLen);
    return longKey;
}

// Frees a list of long keys.
void freeLongKeys(LongKey* longKey) {
    while (longKey) {
        LongKey* next = longKey->next;
        free(longKey);
        longKey = next;
    }
}

// Indexes these bytes under `codeset` as leading to `record`, while the index
// has room and does not know them yet; a long key takes `longKey` (then set
// to null). Under the lock; allocates nothing.
void indexKey(const char* key, size_t keyLen, uint64_t hash, LongKey*& longKey,
              zqa_conn_metric_feedback_s* record, const Codeset& codeset) {
    unsigned number;
    if (s_keyIndexCount == kIndexMaxEntries || (keyLen > kInlineKeyMax && !longKey) ||
        !codesetNumber(codeset.name, number))
        return;
    KeyIndexSlot& slot = findSlot(key, keyLen, hash, number);
    if (slot.entry) return;
    KeyIndexEntry& entry = s_keyIndexEntries[s_keyIndexCount];
    entry.record = record;
    entry.pending = 0;
    entry.codeset = uint8_t(number);
    entry.slot = uint16_t(&slot - s_keyIndex);
    if (keyLen <= kInlineKeyMax) {
        entry.isLong = 0;
        entry.size = uint16_t(keyLen);
        memcpy(entry.bytes, key, keyLen);
    } else {
        entry.isLong = 1;
        entry.longKey = longKey;
        longKey->next = s_longKeys;
        s_longKeys = longKey;
        longKey = nullptr;
    }
    slot.tag = uint32_t(hash >> 32);
    slot.entry = uint32_t(++s_keyIndexCount);
}

// Adds the counts kept in the index to their records, empties the index (the
// live map is being emptied) and hands its long keys over, to be freed after
// the lock is released. Under the lock.
LongKey* clearIndex() {
    for (size_t i = 0; i < s_keyIndexCount; ++i) {
        KeyIndexEntry& entry = s_keyIndexEntries[i];
        entry.record->count += entry.pending;
        s_keyIndex[entry.slot].entry = 0;
    }
    s_keyIndexCount = 0;
    LongKey* longKeys = s_longKeys;
    s_longKeys = nullptr;
    return longKeys;
}

// Whether the codeset is still the one read before: only then may a
// conversion's result be indexed under it.
bool sameCodeset(const Codeset& before) {
    Codeset now;
    currentCodeset(now);
    return strcmp(now.name, before.name) == 0;
}

// Adds `increment` to the count of the record that the key's bytes led to
// under codeset `name`, when the index knows them. False when it does not.
bool countIndexed(const char* key, size_t keyLen, uint64_t hash, const char* name,
                  uint32_t increment) {
    MapsLock lock;
    KeyIndexEntry* entry = findIndexed(key, keyLen, hash, name);
    if (!entry) return false;
    entry->pending += increment;
    return true;
}

// A key of the live map as the index sees it: its bytes and their hash, the
// codeset they were converted in (`indexable` false when it changed under
// the conversion) and its text (moved into the record built for a new key).
struct LiveKey {
    const char* bytes;
    size_t size;
    uint64_t hash;
    Codeset codeset;
    bool indexable;
    LongKey* longKey;  // taken when indexed, else freed by the caller
    wxString text;
    // Where the text would go in the live map, valid while the map's
    // generation is still `generation`.
    ConnMetricMap::iterator position;
    uint64_t generation;
};

// Adds `increment` to the count of `key` in the live map. A key not there yet
// takes the record in `node` (moved, while the map has room); with `node`
// empty nothing changes and the result is false, unless the map is full
// (then the occurrence is dropped: there is nothing to build). The record
// found or added is indexed by the key's bytes.
bool countFeedback(LiveKey& key, uint32_t increment, ConnMetricMap::node_type& node) {
    MapsLock lock;
    ConnMetricMap::iterator found;
    if (node && key.generation == s_liveGeneration) {
        found = key.position;  // the map has not changed since the lookup
    } else {
        const wxString& text = node ? node.key() : key.text;
        found = g_cmfb_map.lower_bound(text);
        if (found != g_cmfb_map.end() && !KeyOrder()(text, found->first)) {
            found->second.count += increment;
            if (key.indexable)
                indexKey(key.bytes, key.size, key.hash, key.longKey, &found->second, key.codeset);
            return true;
        }
    }
    if (g_cmfb_map.size() >= kMaxKeys) return true;
    if (!node) {
        key.position = found;
        key.generation = s_liveGeneration;
        return false;
    }
    ConnMetricMap::iterator added = g_cmfb_map.insert(found, std::move(node));
    ++s_liveGeneration;
    if (key.indexable)
        indexKey(key.bytes, key.size, key.hash, key.longKey, &added->second, key.codeset);
    return true;
}

// A map node for a new record: the key's text and the record, both texts
// moved in.
ConnMetricMap::node_type newRecordNode(wxString& key, wxString& attributes, uint32_t count) {
    ConnMetricMap one;
    one.emplace(wxString(), zqa_conn_metric_feedback_s{wxString(), count});
    ConnMetricMap::node_type node = one.extract(one.begin());
    node.key().swap(key);
    node.mapped().attributes.swap(attributes);
    return node;
}

// Counts `increment` occurrences of `key`, whose bytes the index does not
// know under the current codeset: the key is converted and looked up in the
// live map; a new key gets `attributes` (converted only then) unless the map
// is full. False only when memory ran out (then nothing changed).
__attribute__((noinline)) bool addUnindexedFeedback(const char* key, size_t keyLen,
                                                    uint64_t hash, const char* attributes,
                                                    size_t attrLen, uint32_t increment) {
    LiveKey live;
    live.bytes = key;
    live.size = keyLen;
    live.hash = hash;
    currentCodeset(live.codeset);
    live.longKey = newLongKey(key, keyLen);
    live.generation = 0;
    bool counted = true;
    try {
        wxString keyText = fromLua(key, keyLen, live.codeset);
        live.text.swap(keyText);
        live.indexable = sameCodeset(live.codeset);
        ConnMetricMap::node_type node;  // freed after the lock is released
        if (!countFeedback(live, increment, node)) {
            wxString attributeText = fromLua(attributes, attrLen, live.codeset);
            node = newRecordNode(live.text, attributeText, increment);
            countFeedback(live, increment, node);
        }
    } catch (const std::bad_alloc&) {
        counted = false;
    }
    freeLongKeys(live.longKey);
    return counted;
}

// Counts `increment` occurrences of `key` in the live map; a new key gets
// `attributes` unless the map is full. A key whose bytes the index knows is
// counted without converting it. False only when memory ran out (then
// nothing changed).
bool addFeedback(const char* key, size_t keyLen, const char* attributes, size_t attrLen,
                 uint32_t increment) {
    uint64_t hash = hashBytes(key, keyLen);
    __builtin_prefetch(&s_keyIndex[hash & (kIndexSlots - 1)]);  // while the lock is taken
    if (countIndexed(key, keyLen, hash, codesetName(), increment)) return true;
    return addUnindexedFeedback(key, keyLen, hash, attributes, attrLen, increment);
}

// Merges `live` into `snapshot` in key order: common keys add their counts,
// new keys move over while the snapshot has room. What stays in `live` is
// spent. Allocates nothing.
void mergeInto(ConnMetricMap& snapshot, ConnMetricMap& live) {
    ConnMetricMap::iterator it = live.begin();
    while (it != live.end()) {
        ConnMetricMap::iterator common = snapshot.find(it->first);
        ConnMetricMap::iterator next = std::next(it);
        if (common != snapshot.end())
            common->second.count += it->second.count;
        else if (snapshot.size() < kMaxKeys)
            snapshot.insert(live.extract(it));
        it = next;
    }
}

// Folds the live map into the snapshot and empties it, when `now` is more
// than a minute after the last fold. A clock earlier than the last fold (set
// back) starts the minute again from `now`, so the folds go on a minute later
// instead of waiting for the old time to come round.
void foldConnMetrics(time_t now) {
    ConnMetricMap spent;  // freed after the lock is released
    LongKey* spentKeys = nullptr;
    {
        MapsLock lock;
        if (now < g_last_fb_time) {
            g_last_fb_time = now;
            return;
        }
        if (now - g_last_fb_time <= kFoldInterval) return;
        spentKeys = clearIndex();
        ++s_liveGeneration;
        if (g_cmfb_map_fin.empty())
            g_cmfb_map_fin.swap(g_cmfb_map);
        else
            mergeInto(g_cmfb_map_fin, g_cmfb_map);
        g_last_fb_time = now;
        spent.swap(g_cmfb_map);
    }
    freeLongKeys(spentKeys);
}

// The narrow form of one name or value: plain ASCII is narrowed into `local`,
// anything else is converted into `spill`. `data` is NUL-terminated.
struct NarrowText {
    char local[256];
    std::string spill;
    const char* data = local;
    size_t size = 0;
};

// `out` = the narrow form of text[0, len) in the process's locale (`codeset`
// is the calling thread's), or the empty string when the locale cannot
// convert it.
void narrowText(const wchar_t* text, size_t len, const Codeset& codeset, NarrowText& out) {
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
            return;
        }
    }
    toNarrow(text, len, codeset, out.spill);
    out.data = out.spill.c_str();
    out.size = out.spill.size();
}

// The records of one report, the calling thread's codeset and the texts of
// the attribute line being pushed. It lives in a Lua user-data, so a Lua
// error while the report is built (out of memory) cannot leak it: __gc frees it.
struct ConnMetricsReport {
    ConnMetricMap records;
    Codeset codeset;
    NarrowText name;
    NarrowText value;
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

// Moves the snapshot into `out` (empty) and leaves the snapshot empty.
void takeSnapshot(ConnMetricMap& out) {
    MapsLock lock;
    out.swap(g_cmfb_map_fin);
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
bool narrowAsciiLine(const wchar_t* line, size_t rest, ConnMetricsReport& report,
                     size_t& lineLen) {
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

// Reads the next non-empty line of `attributes` from `pos` into the report's
// name and value (split at the first TAB; no TAB: an empty value), each
// converted to the locale's narrow form or empty when it cannot be.
LineResult nextAttributeLine(const wxString& attributes, size_t& pos, ConnMetricsReport& report) {
    const wchar_t* text = attributes.wc_str();
    size_t len = attributes.length();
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
    try {
        narrowText(line, nameLen, report.codeset, report.name);
        narrowText(line + valueAt, lineLen - valueAt, report.codeset, report.value);
    } catch (const std::bad_alloc&) {
        return kLineNoMemory;
    }
    return kLineRead;
}

// A decimal attribute value as strtol reads it (white space, a sign, digits
// up to the first other byte; beyond the range of long it stands at the
// nearest end), truncated to 32 bits.
int32_t parseInt32(const char* value) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(value);
    while (isspace(*p)) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    const uint64_t limit = negative ? uint64_t(LONG_MAX) + 1 : uint64_t(LONG_MAX);
    uint64_t v = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = *p - '0';
        if (v > (limit - digit) / 10) overflow = true;
        else v = v * 10 + digit;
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

// Whether `name` (all of its bytes) is the NUL-terminated `constant` of
// `constantLen` bytes.
bool nameIs(const NarrowText& name, const char* constant, size_t constantLen) {
    return name.size == constantLen && memcmp(name.data, constant, constantLen) == 0;
}

// Sets the number `v` as the field named at stack index `name` of the table at `table`.
void setNumber(lua_State* L, int table, int name, lua_Number v) {
    lua_pushvalue(L, name);
    lua_pushnumber(L, v);
    lua_rawset(L, table);
}

// Sets the fields of one attribute line on the element table on top; the
// field names start at stack index `names`.
void pushAttribute(lua_State* L, int names, const NarrowText& name, const NarrowText& value) {
    int table = lua_gettop(L);
    if (nameIs(name, kFlagsAttribute, sizeof kFlagsAttribute - 1)) {
        int32_t flags = parseInt32(value.data);
        for (int i = 0; i < kFieldFlags; ++i)
            setNumber(L, table, names + i, (flags & kConnFlagFields[i].bit) ? 1 : 0);
        setNumber(L, table, names + kFieldFlags, flags);
        return;
    }
    for (int i = 0; i < kFieldCount - kFieldNumeric; ++i) {
        if (nameIs(name, kNumericAttributes[i].name, kNumericAttributes[i].size)) {
            setNumber(L, table, names + kFieldNumeric + i, parseInt32(value.data));
            return;
        }
    }
    lua_pushstring(L, name.data);  // the field's name ends at a NUL
    lua_pushlstring(L, value.data, value.size);
    lua_rawset(L, table);
}

// Room for the fields of `attributes` and "count": a line gives one field,
// or thirteen when it is "flags" (counted for any line here).
int fieldRoom(const wxString& attributes) {
    const wchar_t* text = attributes.wc_str();
    size_t len = attributes.length();
    size_t lines = len ? 1 : 0;
    for (const wchar_t* lf = text; (lf = static_cast<const wchar_t*>(wmemchr(lf, L'\n', len - (lf - text))));
         ++lf)
        ++lines;
    return int(lines < 64 ? lines + kFieldFlags + 1 : 64);
}

// Pushes one record as a table: its attribute fields, then "count".
void pushRecord(lua_State* L, int names, const zqa_conn_metric_feedback_s& record,
                ConnMetricsReport& report) {
    lua_createtable(L, 0, fieldRoom(record.attributes));
    size_t pos = 0;
    LineResult line;
    while ((line = nextAttributeLine(record.attributes, pos, report)) == kLineRead)
        pushAttribute(L, names, report.name, report.value);
    if (line == kLineNoMemory) raiseNoMemory(L);
    setNumber(L, lua_gettop(L), names + kFieldCount, record.count);
}

}  // namespace

// AddToConnMetrics(key, attributes, n): counts n occurrences of the record
// `key` (with `attributes` when it is new). Returns nothing.
int AddToConnMetrics(lua_State* L) {
    // lua_tolstring and lua_tonumberx first: the luaL_check functions are
    // called only to raise their error for an argument that is not valid.
    size_t keyLen = 0;
    size_t attrLen = 0;
    const char* key = lua_tolstring(L, 1, &keyLen);
    if (!key) key = luaL_checklstring(L, 1, &keyLen);
    const char* attributes = lua_tolstring(L, 2, &attrLen);
    if (!attributes) attributes = luaL_checklstring(L, 2, &attrLen);
    int isNumber = 0;
    lua_Number n = lua_tonumberx(L, 3, &isNumber);
    if (!isNumber) n = luaL_checknumber(L, 3);
    uint32_t increment = feedbackIncrement(n);
    if (increment != 0 && !addFeedback(key, keyLen, attributes, attrLen, increment))
        return raiseNoMemory(L);
    return 0;
}

// UpdateConnMetrics(): folds the live map into the snapshot, at most once in
// any 60 seconds. Returns nothing.
int UpdateConnMetrics(lua_State*) {
    foldConnMetrics(time(nullptr));
    return 0;
}

// GetConnMetrics(): the snapshot's records in key order as an array of
// tables; the snapshot is empty afterwards.
int GetConnMetrics(lua_State* L) {
    ConnMetricsReport* report = newReport(L);
    int holder = lua_gettop(L);
    currentCodeset(report->codeset);
    pushFieldNames(L);
    takeSnapshot(report->records);
    size_t count = report->records.size();
    lua_createtable(L, int(count < kMaxKeys ? count : kMaxKeys), 0);
    int index = 0;
    ConnMetricMap::const_iterator ahead = report->records.begin();
    for (int i = 0; i < kPrefetchRecords && ahead != report->records.end(); ++i) ++ahead;
    ConnMetricMap::iterator it = report->records.begin();
    while (it != report->records.end()) {
        if (ahead != report->records.end()) {  // the record's text, a few records early
            const wxString& text = ahead->second.attributes;
            const char* bytes = reinterpret_cast<const char*>(text.wc_str());
            for (size_t at = 0; at < text.length() * sizeof(wchar_t); at += 64)
                __builtin_prefetch(bytes + at);
            ++ahead;
        }
        pushRecord(L, holder + 1, it->second, *report);
        lua_rawseti(L, -2, ++index);
        it = report->records.erase(it);  // freed while it is still in the cache
    }
    lua_replace(L, holder);
    lua_settop(L, holder);
    return 1;
}
