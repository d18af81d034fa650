// Connection metric feedback: Lua scripts count feedback records into a live
// map by key, fold the live map into a snapshot at most once a minute, and
// take the snapshot back as an array of tables with typed fields.
//
// The three Lua functions may run on several threads (one Lua state each), so
// g_cmfb_map_fin_cs guards both maps, the spare record blocks and
// g_last_fb_time. No heap allocation happens under it: records are built
// before it is taken and moved between the maps whole, and what a call throws
// away is freed after it is released.
//
// A record is one block: its key, its attributes and its count. The key is
// kept as the UTF-8 form of its text (the text the locale converts it to,
// every character as its code point), so that byte order is the order of the
// report and a plain ASCII key under a codeset that reads ASCII byte for byte
// is its own text, found and stored without converting. Attributes made of
// plain ASCII under such a codeset are kept as they came; others are kept as
// their converted text. Both maps are hash tables of a fixed size; the order
// is made where it shows: the report sorts its records, and a fold into a
// snapshot too small for all the new keys keeps the first of them.
//
// The live map is a byte index: a fixed table of entries, each telling where
// one key's bytes lead under one LC_CTYPE codeset (which alone decides how
// the C library reads multibyte text). Every record has the entry of its own
// key's UTF-8 form, which a plain ASCII key under an ASCII codeset finds
// directly; any other key is converted once, and its bytes are then indexed
// under the codeset of the conversion, so a lookup under another codeset
// misses and converts. Counts stay in the entries until the fold.
#include "FilterExports.h"

#include <langinfo.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <wx/strconv.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <new>
#include <string>
#include <utility>

static_assert(sizeof(wchar_t) == 4, "a character is a 32-bit code");

namespace {

// Each map holds at most this many keys.
const size_t kMaxKeys = 10000;

// The slots of a map's hash table: a power of two, well above kMaxKeys.
const size_t kMapSlots = 16384;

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

// Record blocks are allocated in multiples of this many bytes, so that a
// spare block fits most new records; larger than kBlockUnit * 65535 bytes
// they are never reused.
const size_t kBlockUnit = 32;

// The report reads the record this many records ahead early.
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

#define FC_ATTRIBUTE(name) \
    { name, sizeof name - 1 }
const NumericAttribute kNumericAttributes[] = {
    FC_ATTRIBUTE("pid"),    FC_ATTRIBUTE("dst_port"),       FC_ATTRIBUTE("tls_version"),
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

// A feedback record in one block: this header, then the key's text in UTF-8
// form (keySize bytes), then the attributes: the script's own plain ASCII
// bytes and a NUL (`wideAttributes` 0), or their converted text
// (`wideAttributes` 1, aligned for wchar_t). `count` wraps modulo 2^32.
struct FeedbackRecord {
    FeedbackRecord* next;  // the records of its map (or the spare blocks)
    uint64_t hash;         // of the key's bytes
    uint32_t count;
    uint32_t keySize;
    uint32_t attributesLength;  // bytes or characters
    uint16_t wideAttributes;
    uint16_t capacity;  // of the block, in kBlockUnit bytes (0: too large to reuse)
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

// A slot of a map's table: the high half of the key's hash, the map's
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

}  // namespace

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
                syscall(SYS_futex, reinterpret_cast<int*>(&m_word), FUTEX_WAIT_PRIVATE, 2, nullptr,
                        nullptr, 0);  // EAGAIN, EINTR: looks again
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
    unsigned m_depth = 0;                         // guarded by the lock
};
static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is an int");

// A lock of its own: the counting of an existing key is short enough that
// the layers of a wx critical section were a third of its cost.
RecursiveLock g_cmfb_map_fin_cs;
time_t g_last_fb_time = time(nullptr);

namespace {

// The snapshot (the live map is the byte index below). Guarded by
// g_cmfb_map_fin_cs.
ConnMetricMap g_cmfb_map_fin;

// The live records a fold found new to the snapshot (under the lock).
FeedbackRecord* s_newRecords[kMaxKeys];

// Holds g_cmfb_map_fin_cs for its scope.
class MapsLock {
public:
    MapsLock() { g_cmfb_map_fin_cs.lock(); }
    ~MapsLock() { g_cmfb_map_fin_cs.unlock(); }
    MapsLock(const MapsLock&) = delete;
    MapsLock& operator=(const MapsLock&) = delete;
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
const char* codesetName() { return nl_langinfo(CODESET); }

// Whether the codeset `name` is one of kAsciiCodesets.
bool isAsciiCodeset(const char* name) {
    for (const char* ascii : kAsciiCodesets)
        if (name[0] == ascii[0] && strcmp(name, ascii) == 0) return true;
    return false;
}

// Reads the calling thread's codeset into `out`.
void currentCodeset(Codeset& out) {
    const char* name = codesetName();
    size_t len = strnlen(name, kCodesetNameSize);
    if (len == kCodesetNameSize) len = 0;
    memcpy(out.name, name, len);
    out.name[len] = '\0';
    out.ascii = isAsciiCodeset(out.name);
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

// The text of a Lua string that is not plain ASCII under an ASCII codeset,
// converted in the process's locale. A string the locale cannot convert
// keeps its ASCII bytes and gets every other byte as one escaped character,
// so different strings never become the same text (and its lines, TABs and
// numbers still read as such).
wxString fromLua(const char* s, size_t len) {
    if (len == 0) return wxString();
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

// `out` = the UTF-8 form of text[0, len): every character as its code point
// in one to six bytes (conversions yield none above 0x7FFFFFFF; a larger
// code takes seven, after all others), so that byte order is code point
// order and different texts stay different.
void utf8Form(const wchar_t* text, size_t len, std::string& out) {
    out.resize(len * 7);
    size_t n = 0;
    for (size_t i = 0; i < len; ++i) {
        uint32_t c = static_cast<uint32_t>(text[i]);
        if (c < 0x80) {
            out[n++] = char(c);
            continue;
        }
        int tail = c < 0x800         ? 1
                   : c < 0x10000     ? 2
                   : c < 0x200000    ? 3
                   : c < 0x4000000   ? 4
                   : c < 0x80000000u ? 5
                                     : 6;
        static const unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
        out[n++] = char(kLead[tail] | (tail < 6 ? c >> (6 * tail) : 0));
        for (int k = tail - 1; k >= 0; --k)
            out[n++] = char(0x80 | ((uint64_t(c) >> (6 * k)) & 0x3F));
    }
    out.resize(n);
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

// A hash of s[0, len), eight bytes at a time in two independent lanes.
inline __attribute__((always_inline)) uint64_t hashBytes(const char* s, size_t len) {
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

// ---- the records and the snapshot

// Whether `slot` of `map` holds a record.
inline bool slotUsed(const ConnMetricMap& map, const RecordSlot& slot) {
    return slot.record && slot.generation == map.generation;
}

// The slot of the key bytes in `map`, or the free slot where they would go.
// Under the lock.
RecordSlot& findRecord(ConnMetricMap& map, const char* key, size_t keySize, uint64_t hash) {
    uint32_t tag = uint32_t(hash >> 32);
    for (size_t i = hash & (kMapSlots - 1);; i = (i + 1) & (kMapSlots - 1)) {
        RecordSlot& slot = map.slots[i];
        if (!slotUsed(map, slot)) return slot;
        if (slot.tag == tag && slot.record->keySize == keySize &&
            sameBytes(slot.record->key(), key, keySize))
            return slot;
    }
}

// Puts `record` into the free `slot` of `map`.
void fillSlot(const ConnMetricMap& map, RecordSlot& slot, FeedbackRecord* record) {
    slot.tag = uint32_t(record->hash >> 32);
    slot.generation = map.generation;
    slot.record = record;
}

// Adds `record` to `map`, into its free `slot`. Under the lock.
void putRecord(ConnMetricMap& map, RecordSlot& slot, FeedbackRecord* record) {
    fillSlot(map, slot, record);
    record->next = map.head;
    map.head = record;
    ++map.size;
}

// Puts every record of `map` into its table, unless they are there. Under
// the lock; allocates nothing.
void hashRecords(ConnMetricMap& map) {
    if (map.hashed) return;
    for (FeedbackRecord* record = map.head; record; record = record->next)
        fillSlot(map, findRecord(map, record->key(), record->keySize, record->hash), record);
    map.hashed = true;
}

// Empties `map` (its records are the caller's now). Under the lock.
void clearMap(ConnMetricMap& map) {
    map.head = nullptr;
    map.size = 0;
    if (map.hashed && ++map.generation == 0)
        memset(map.slots, 0, sizeof map.slots);  // every 2^32nd time
    map.hashed = false;
}

// Frees a list of records.
void freeRecords(FeedbackRecord* record) {
    while (record) {
        FeedbackRecord* next = record->next;
        free(record);
        record = next;
    }
}

// Whether record a's key comes before b's: byte order of the UTF-8 forms,
// which is the order of the texts by code point (a text before any longer
// text that begins with it).
bool keyBefore(const FeedbackRecord* a, const FeedbackRecord* b) {
    size_t n = a->keySize < b->keySize ? a->keySize : b->keySize;
    int c = memcmp(a->key(), b->key(), n);
    return c < 0 || (c == 0 && a->keySize < b->keySize);
}

// A new record with no count yet of the key bytes (in UTF-8 form) with the
// attributes at `attributes`: `length` plain ASCII bytes, or with `wide`
// `length` characters of converted text; in the block `reuse` when it is
// large enough (then `reuse` is set to null). Null when memory ran out.
FeedbackRecord* newRecord(const char* key, size_t keySize, uint64_t hash, const void* attributes,
                          size_t length, bool wide, FeedbackRecord*& reuse) {
    FeedbackRecord head{
        nullptr, hash, 0, uint32_t(keySize), uint32_t(length), uint16_t(wide ? 1 : 0), 0};
    if (keySize > UINT32_MAX || length > UINT32_MAX) return nullptr;  // no such memory
    size_t at = head.attributesOffset();
    size_t bytes = wide ? length * sizeof(wchar_t) : length;
    size_t units = (at + bytes + 1 + kBlockUnit - 1) / kBlockUnit;
    void* block;
    if (reuse && reuse->capacity >= units) {
        units = reuse->capacity;
        block = reuse;
        reuse = nullptr;
    } else {
        block = malloc(units * kBlockUnit);
        if (!block) return nullptr;
    }
    head.capacity = uint16_t(units <= 0xFFFF ? units : 0);
    FeedbackRecord* record = new (block) FeedbackRecord(head);
    memcpy(record->key(), key, keySize);
    char* text = static_cast<char*>(block) + at;
    if (bytes) memcpy(text, attributes, bytes);
    text[bytes] = '\0';
    return record;
}

// A new record for a key whose UTF-8 form is key[0, keySize): the attributes
// kept as they came when they are plain ASCII under an ASCII codeset, else
// converted; in the block `reuse` when it fits. Null when memory ran out.
FeedbackRecord* newFeedbackRecord(const char* key, size_t keySize, uint64_t hash,
                                  const char* attributes, size_t attrLen, bool asciiCodeset,
                                  FeedbackRecord*& reuse) {
    if (asciiCodeset && isPlainAscii(attributes, attrLen))
        return newRecord(key, keySize, hash, attributes, attrLen, false, reuse);
    try {
        wxString text = fromLua(attributes, attrLen);
        return newRecord(key, keySize, hash, text.wc_str(), text.length(), true, reuse);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// ---- the live map: the byte index

// The bytes of a key too long to be kept in its index entry.
struct LongKey {
    LongKey* next;  // every long key indexed, for the fold to free
    size_t size;
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
};

// One entry of the byte index, one cache line: the record of the live map
// that one key's bytes lead to under one codeset (kKeyForm: the record's own
// key, the bytes of its UTF-8 form), and the occurrences counted through it
// since (added to the record at the next fold, which empties the index).
// Entries fill a fixed pool in the order they come.
struct KeyIndexEntry {
    FeedbackRecord* record;
    uint32_t pending;  // modulo 2^32, like the record's count
    uint16_t size;     // of an inline key
    uint8_t codeset;
    uint8_t isLong;      // the bytes are at `longKey`
    uint16_t slot;       // its slot in s_keyIndex
    uint8_t plainAscii;  // every byte is in 0x01..0x7F
    union {
        char bytes[kInlineKeyMax];
        struct {
            const char* data;  // the record's key or a LongKey's bytes
            size_t size;
        } longKey;
    };
};
static_assert(sizeof(KeyIndexEntry) == 64, "an entry is one cache line");

// The codeset number of an entry holding a record's own key.
const unsigned kKeyForm = 0xFF;

// A slot of the open-addressing table: the high half of the key's hash and
// the entry's number plus one (0: free).
struct KeyIndexSlot {
    uint32_t tag;
    uint32_t entry;
};

// Guarded by g_cmfb_map_fin_cs. The live map holds s_liveSize records, each
// with its kKeyForm entry; the other entries take the pool's rest, so the
// pool always has room for the records the map may still take.
KeyIndexSlot s_keyIndex[kIndexSlots];
alignas(64) KeyIndexEntry s_keyIndexEntries[kIndexMaxEntries];
size_t s_keyIndexCount = 0;  // entries in use, from the start of the pool
size_t s_liveSize = 0;
// Blocks of reported records kept for new records (in the order they were
// allocated, so that the records they become lie together again).
FeedbackRecord* s_spareRecords = nullptr;
size_t s_spareCount = 0;
LongKey* s_longKeys = nullptr;
char s_codesets[kMaxCodesets][kCodesetNameSize];
size_t s_codesetCount = 0;
static_assert(kIndexMaxEntries > kMaxKeys && kIndexSlots > kIndexMaxEntries,
              "room for every record's entry");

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

// Whether `entry` holds these bytes under codeset `number`.
inline bool entryHolds(const KeyIndexEntry& entry, const char* key, size_t keyLen,
                       unsigned number) {
    if (entry.codeset != number) return false;
    if (!entry.isLong) return entry.size == keyLen && sameBytes(entry.bytes, key, keyLen);
    return entry.longKey.size == keyLen && memcmp(entry.longKey.data, key, keyLen) == 0;
}

// The slot of these bytes under codeset `number`, or the free slot where
// they would go. Under the lock.
inline __attribute__((always_inline)) KeyIndexSlot& findSlot(const char* key, size_t keyLen,
                                                             uint64_t hash, unsigned number) {
    uint32_t tag = uint32_t(hash >> 32);
    for (size_t i = hash & (kIndexSlots - 1);; i = (i + 1) & (kIndexSlots - 1)) {
        KeyIndexSlot& slot = s_keyIndex[i];
        if (!slot.entry) return slot;
        if (slot.tag == tag && entryHolds(s_keyIndexEntries[slot.entry - 1], key, keyLen, number))
            return slot;
    }
}

// Fills the next entry of the pool with these bytes under codeset `number`
// leading to `record`, in the free `slot`; a key longer than an entry holds
// is kept at `longData`. Under the lock.
KeyIndexEntry& fillEntry(KeyIndexSlot& slot, const char* key, size_t keyLen, uint64_t hash,
                         unsigned number, FeedbackRecord* record, const char* longData,
                         bool plainAscii) {
    KeyIndexEntry& entry = s_keyIndexEntries[s_keyIndexCount];
    entry.record = record;
    entry.pending = 0;
    entry.codeset = uint8_t(number);
    entry.plainAscii = plainAscii;
    entry.slot = uint16_t(&slot - s_keyIndex);
    if (keyLen <= kInlineKeyMax) {
        entry.isLong = 0;
        entry.size = uint16_t(keyLen);
        memcpy(entry.bytes, key, keyLen);
    } else {
        entry.isLong = 1;
        entry.longKey.data = longData;
        entry.longKey.size = keyLen;
    }
    slot.tag = uint32_t(hash >> 32);
    slot.entry = uint32_t(++s_keyIndexCount);
    return entry;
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

// Indexes these bytes under `codeset` as leading to `record`, while the
// pool has room beside the records the live map may still take and the
// index does not know them yet; a long key takes `longKey` (then set to
// null). Under the lock; allocates nothing.
void indexKey(const char* key, size_t keyLen, uint64_t hash, LongKey*& longKey,
              FeedbackRecord* record, const Codeset& codeset) {
    unsigned number;
    if (s_keyIndexCount + (kMaxKeys - s_liveSize) >= kIndexMaxEntries ||
        (keyLen > kInlineKeyMax && !longKey) || !codesetNumber(codeset.name, number))
        return;
    KeyIndexSlot& slot = findSlot(key, keyLen, hash, number);
    if (slot.entry) return;
    fillEntry(slot, key, keyLen, hash, number, record, longKey ? longKey->bytes() : nullptr, false);
    if (longKey) {
        longKey->next = s_longKeys;
        s_longKeys = longKey;
        longKey = nullptr;
    }
}

// Adds the counts kept in the index to their records, empties the index and
// the live map, whose records it hands over in `records` (`size` of them),
// and its long keys as the result, to be freed after the lock is released.
// Under the lock.
LongKey* clearIndex(FeedbackRecord*& records, size_t& size) {
    records = nullptr;
    for (size_t i = 0; i < s_keyIndexCount; ++i) {
        KeyIndexEntry& entry = s_keyIndexEntries[i];
        entry.record->count += entry.pending;
        s_keyIndex[entry.slot].entry = 0;
        if (entry.codeset == kKeyForm) {
            entry.record->next = records;
            records = entry.record;
        }
    }
    size = s_liveSize;
    s_keyIndexCount = 0;
    s_liveSize = 0;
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

// ---- counting

// The outcome of looking a key's bytes up in the index.
enum IndexResult {
    kCounted,   // the occurrence is counted (or dropped: a new key, the map full)
    kNewAscii,  // a plain ASCII key under an ASCII codeset, not in the live map
    kUnknown,   // the index does not know these bytes under this codeset
};

// A spare block for a new record, or null. Under the lock.
FeedbackRecord* takeSpare() {
    FeedbackRecord* spare = s_spareRecords;
    if (spare) {
        s_spareRecords = spare->next;
        --s_spareCount;
    }
    return spare;
}

// Adds `increment` to the count of the record that the key's bytes lead to
// under codeset `name`, when the index knows them. Under an ASCII codeset
// the bytes are first looked up as a record's own key: a record of plain
// ASCII bytes is their text in every such codeset. For a new such key
// `spare` is set to a spare block for its record (or null).
IndexResult countIndexed(const char* key, size_t keyLen, uint64_t hash, const char* name,
                         uint32_t increment, FeedbackRecord*& spare) {
    MapsLock lock;
    if (isAsciiCodeset(name)) {
        KeyIndexSlot& slot = findSlot(key, keyLen, hash, kKeyForm);
        if (slot.entry && s_keyIndexEntries[slot.entry - 1].plainAscii) {
            s_keyIndexEntries[slot.entry - 1].pending += increment;
            return kCounted;
        }
        if (!slot.entry && isPlainAscii(key, keyLen)) {
            if (s_liveSize >= kMaxKeys) return kCounted;
            spare = takeSpare();
            return kNewAscii;
        }
    }
    unsigned number;
    if (!codesetNumber(name, number)) return kUnknown;
    KeyIndexSlot& slot = findSlot(key, keyLen, hash, number);
    if (!slot.entry) return kUnknown;
    s_keyIndexEntries[slot.entry - 1].pending += increment;
    return kCounted;
}

// Counts `increment` occurrences of the key whose UTF-8 form is in `record`
// (built for it): the record joins the live map unless the key came in
// meanwhile (then it counts there) or the map is full. Returns the record
// when it did not join (for the caller to free after the lock), else null.
// The record found or added is indexed by the key's bytes `bytes` (when not
// null) under `codeset`.
FeedbackRecord* addRecord(FeedbackRecord* record, uint32_t increment, const char* bytes,
                          size_t size, uint64_t hash, LongKey*& longKey, const Codeset* codeset) {
    MapsLock lock;
    KeyIndexSlot& slot = findSlot(record->key(), record->keySize, record->hash, kKeyForm);
    FeedbackRecord* spare = record;
    if (slot.entry) {
        KeyIndexEntry& entry = s_keyIndexEntries[slot.entry - 1];
        entry.pending += increment;
        record = entry.record;
    } else if (s_liveSize >= kMaxKeys) {
        return spare;
    } else {
        fillEntry(slot, record->key(), record->keySize, record->hash, kKeyForm, record,
                  record->key(), isPlainAscii(record->key(), record->keySize))
            .pending = increment;
        ++s_liveSize;
        spare = nullptr;
    }
    if (bytes) indexKey(bytes, size, hash, longKey, record, *codeset);
    return spare;
}

// Counts `increment` occurrences of a plain ASCII key under an ASCII
// codeset (its bytes are its UTF-8 form) that the live map does not hold;
// a new key gets `attributes` unless the map is full. False only when memory
// ran out (then nothing changed).
// `spare`: a block for the record, or null.
__attribute__((noinline)) bool addNewKey(const char* key, size_t keyLen, uint64_t hash,
                                         const char* attributes, size_t attrLen, uint32_t increment,
                                         FeedbackRecord* spare) {
    FeedbackRecord* record = newFeedbackRecord(key, keyLen, hash, attributes, attrLen, true, spare);
    free(spare);  // too small
    if (!record) return false;
    LongKey* none = nullptr;
    free(addRecord(record, increment, nullptr, 0, 0, none, nullptr));
    return true;
}

// Adds `increment` to the count of the key whose UTF-8 form is `form` when
// the live map holds it, and indexes the key's bytes under `codeset` as
// leading there (when `indexable`). True also when the map is full.
bool countConverted(const std::string& form, uint64_t formHash, const char* key, size_t keyLen,
                    uint64_t hash, LongKey*& longKey, const Codeset& codeset, bool indexable,
                    uint32_t increment) {
    MapsLock lock;
    KeyIndexSlot& slot = findSlot(form.data(), form.size(), formHash, kKeyForm);
    if (slot.entry) {
        KeyIndexEntry& entry = s_keyIndexEntries[slot.entry - 1];
        entry.pending += increment;
        if (indexable) indexKey(key, keyLen, hash, longKey, entry.record, codeset);
        return true;
    }
    return s_liveSize >= kMaxKeys;
}

// Counts `increment` occurrences of a key that must be converted (not plain
// ASCII, or a codeset that does not read ASCII byte for byte) and whose
// bytes the index does not know under the current codeset: the key is
// converted and looked up in the live map; a new key gets `attributes`
// (converted only then) unless the map is full. False only when memory ran
// out (then nothing changed).
__attribute__((noinline)) bool addUnindexedFeedback(const char* key, size_t keyLen, uint64_t hash,
                                                    const char* attributes, size_t attrLen,
                                                    uint32_t increment) {
    Codeset codeset;
    currentCodeset(codeset);
    LongKey* longKey = newLongKey(key, keyLen);
    FeedbackRecord* spare = nullptr;
    bool counted = true;
    try {
        std::string form;
        {
            wxString text = fromLua(key, keyLen);
            utf8Form(text.wc_str(), text.length(), form);
        }
        bool indexable = sameCodeset(codeset);
        uint64_t formHash = hashBytes(form.data(), form.size());
        if (!countConverted(form, formHash, key, keyLen, hash, longKey, codeset, indexable,
                            increment)) {
            FeedbackRecord* none = nullptr;
            FeedbackRecord* record = newFeedbackRecord(form.data(), form.size(), formHash,
                                                       attributes, attrLen, codeset.ascii, none);
            if (record)
                spare = addRecord(record, increment, indexable ? key : nullptr, keyLen, hash,
                                  longKey, &codeset);
            else
                counted = false;
        }
    } catch (const std::bad_alloc&) {
        counted = false;
    }
    free(spare);
    freeLongKeys(longKey);
    return counted;
}

// The hash of a key's bytes, with the index slot where its search starts
// read early (the slot is read under the lock a little later).
uint64_t keyHash(const char* key, size_t keyLen) {
    uint64_t hash = hashBytes(key, keyLen);
    __builtin_prefetch(&s_keyIndex[hash & (kIndexSlots - 1)]);
    return hash;
}

// Counts `increment` occurrences of `key` (whose keyHash is `hash`) in the
// live map; a new key gets `attributes` unless the map is full. A key whose
// bytes the index knows is counted without converting them, and so is a new
// plain ASCII key under an ASCII codeset. False only when memory ran out
// (then nothing changed).
bool addFeedback(const char* key, size_t keyLen, uint64_t hash, const char* attributes,
                 size_t attrLen, uint32_t increment) {
    FeedbackRecord* spare = nullptr;
    IndexResult found = countIndexed(key, keyLen, hash, codesetName(), increment, spare);
    if (found == kCounted) return true;
    if (found == kNewAscii)
        return addNewKey(key, keyLen, hash, attributes, attrLen, increment, spare);
    return addUnindexedFeedback(key, keyLen, hash, attributes, attrLen, increment);
}

// ---- the fold

// Merges the live records `live` into `snapshot`: common keys add their
// counts, new keys move over while the snapshot has room, the first in key
// order first. Returns the records left over (for the caller to free after
// the lock). Allocates nothing.
FeedbackRecord* mergeInto(ConnMetricMap& snapshot, FeedbackRecord* live) {
    hashRecords(snapshot);
    FeedbackRecord* spent = nullptr;
    size_t fresh = 0;
    for (FeedbackRecord* record = live; record;) {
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

// Folds the live map into the snapshot and empties it, when `now` is more
// than a minute after the last fold. A clock earlier than the last fold (set
// back) starts the minute again from `now`, so the folds go on a minute later
// instead of waiting for the old time to come round.
void foldConnMetrics(time_t now) {
    FeedbackRecord* spent = nullptr;
    FeedbackRecord* spares = nullptr;
    LongKey* spentKeys = nullptr;
    {
        MapsLock lock;
        if (now < g_last_fb_time) {
            g_last_fb_time = now;
            return;
        }
        if (now - g_last_fb_time <= kFoldInterval) return;
        if (s_spareCount > s_liveSize) {  // more than a minute's new keys took: let them go
            spares = s_spareRecords;
            s_spareRecords = nullptr;
            s_spareCount = 0;
        }
        FeedbackRecord* live;
        size_t liveSize;
        spentKeys = clearIndex(live, liveSize);
        if (g_cmfb_map_fin.size == 0) {
            g_cmfb_map_fin.head = live;
            g_cmfb_map_fin.size = uint32_t(liveSize);
        } else {
            spent = mergeInto(g_cmfb_map_fin, live);
        }
        g_last_fb_time = now;
    }
    freeRecords(spent);
    freeRecords(spares);
    freeLongKeys(spentKeys);
}

// ---- the report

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

// A record of the report with the first eight bytes of its key (big-endian,
// zero after a shorter key), which decide most comparisons of the sort.
struct SortedRecord {
    uint64_t prefix;
    FeedbackRecord* record;
};

// The order of the report: key order.
bool sortedBefore(const SortedRecord& a, const SortedRecord& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return keyBefore(a.record, b.record);
}

// The records of one report (as taken from the snapshot, and sorted into
// `order`), the calling thread's codeset and the texts of the attribute line
// being pushed. It lives in a Lua user-data, so a Lua error while the report
// is built (out of memory) cannot leak it: __gc frees it.
struct ConnMetricsReport {
    FeedbackRecord* records = nullptr;
    size_t count = 0;
    SortedRecord* order = nullptr;
    Codeset codeset;
    NarrowText name;
    NarrowText value;
    std::wstring wide;  // narrow attributes widened for a codeset that is not ASCII
    ~ConnMetricsReport() {
        freeRecords(records);
        free(order);
    }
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

// Moves the snapshot's records into `report` and leaves the snapshot empty.
void takeSnapshot(ConnMetricsReport& report) {
    MapsLock lock;
    report.records = g_cmfb_map_fin.head;
    report.count = g_cmfb_map_fin.size;
    clearMap(g_cmfb_map_fin);
}

// Hands the blocks of the report's records, all pushed, over to be reused
// for new records when no blocks are kept yet; else frees them.
void keepSpares(ConnMetricsReport& report) {
    FeedbackRecord* records = report.records;
    report.records = nullptr;
    {
        MapsLock lock;
        if (!s_spareRecords) {
            s_spareRecords = records;
            s_spareCount = report.count;
            records = nullptr;
        }
    }
    freeRecords(records);
}

// Sorts the report's records into key order (they stay in their list);
// false when memory ran out.
bool sortReport(ConnMetricsReport& report) {
    if (report.count == 0) return true;
    report.order = static_cast<SortedRecord*>(malloc(report.count * sizeof(SortedRecord)));
    if (!report.order) return false;
    size_t i = 0;
    for (FeedbackRecord* record = report.records; record; record = record->next) {
        unsigned char bytes[8] = {};
        memcpy(bytes, record->key(), record->keySize < 8 ? record->keySize : 8);
        uint64_t prefix = 0;
        for (unsigned char byte : bytes) prefix = (prefix << 8) | byte;
        report.order[i++] = SortedRecord{prefix, record};
    }
    std::sort(report.order, report.order + report.count, sortedBefore);
    return true;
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
bool narrowAsciiLine(const wchar_t* line, size_t rest, ConnMetricsReport& report, size_t& lineLen) {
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

// Reads the next non-empty line of the text[0, len) from `pos` into the
// report's name and value (split at the first TAB; no TAB: an empty value),
// each converted to the locale's narrow form or empty when it cannot be.
LineResult nextAttributeLine(const wchar_t* text, size_t len, size_t& pos,
                             ConnMetricsReport& report) {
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

// A decimal attribute value value[0, size) as strtol reads it (white space,
// a sign, digits up to the first other byte or a NUL; beyond the range of
// long it stands at the nearest end), truncated to 32 bits.
int32_t parseInt32(const char* value, size_t size) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(value);
    const unsigned char* end = p + size;
    while (p < end && isspace(*p)) ++p;
    bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    const uint64_t limit = negative ? uint64_t(LONG_MAX) + 1 : uint64_t(LONG_MAX);
    uint64_t v = 0;
    bool overflow = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = *p - '0';
        if (v > (limit - digit) / 10)
            overflow = true;
        else
            v = v * 10 + digit;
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

// Whether name[0, size) is the `constant` of `constantLen` bytes.
bool nameIs(const char* name, size_t size, const char* constant, size_t constantLen) {
    return size == constantLen && memcmp(name, constant, constantLen) == 0;
}

// Sets the number `v` as the field named at stack index `name` of the table at `table`.
void setNumber(lua_State* L, int table, int name, lua_Number v) {
    lua_pushvalue(L, name);
    lua_pushnumber(L, v);
    lua_rawset(L, table);
}

// Sets the fields of one attribute line, name[0, nameSize) and
// value[0, valueSize), on the element table on top; the field names start
// at stack index `names`. A field's name ends at a NUL.
void pushAttribute(lua_State* L, int names, const char* name, size_t nameSize, const char* value,
                   size_t valueSize) {
    int table = lua_gettop(L);
    if (nameIs(name, nameSize, kFlagsAttribute, sizeof kFlagsAttribute - 1)) {
        int32_t flags = parseInt32(value, valueSize);
        for (int i = 0; i < kFieldFlags; ++i)
            setNumber(L, table, names + i, (flags & kConnFlagFields[i].bit) ? 1 : 0);
        setNumber(L, table, names + kFieldFlags, flags);
        return;
    }
    for (int i = 0; i < kFieldCount - kFieldNumeric; ++i) {
        if (nameIs(name, nameSize, kNumericAttributes[i].name, kNumericAttributes[i].size)) {
            setNumber(L, table, names + kFieldNumeric + i, parseInt32(value, valueSize));
            return;
        }
    }
    lua_pushlstring(L, name, strnlen(name, nameSize));
    lua_pushlstring(L, value, valueSize);
    lua_rawset(L, table);
}

// Room for the fields of `lines` attribute lines and "count": a line gives
// one field, or thirteen when it is "flags" (counted for any line here).
int fieldRoom(size_t lines) { return int(lines < 64 ? lines + kFieldFlags + 1 : 64); }

// The number of lines of a text (pieces between LFs, empty ones too).
size_t lineCount(const char* text, size_t len) {
    size_t lines = len ? 1 : 0;
    for (const char* lf = text;
         (lf = static_cast<const char*>(memchr(lf, '\n', len - (lf - text)))); ++lf)
        ++lines;
    return lines;
}

// The same for a wide text.
size_t lineCount(const wchar_t* text, size_t len) {
    size_t lines = len ? 1 : 0;
    for (const wchar_t* lf = text;
         (lf = static_cast<const wchar_t*>(wmemchr(lf, L'\n', len - (lf - text)))); ++lf)
        ++lines;
    return lines;
}

// Sets the fields of the attribute text[0, len), kept as plain ASCII bytes,
// on the element table on top: under an ASCII codeset these bytes are their
// narrow form.
void pushNarrowAttributes(lua_State* L, int names, const char* text, size_t len) {
    size_t pos = 0;
    while (pos < len) {
        if (text[pos] == '\n') {
            ++pos;
            continue;
        }
        const char* line = text + pos;
        const char* lf = static_cast<const char*>(memchr(line, '\n', len - pos));
        size_t lineLen = lf ? size_t(lf - line) : len - pos;
        pos += lineLen;
        const char* tab = static_cast<const char*>(memchr(line, '\t', lineLen));
        size_t nameLen = tab ? size_t(tab - line) : lineLen;
        size_t valueAt = tab ? nameLen + 1 : lineLen;
        pushAttribute(L, names, line, nameLen, line + valueAt, lineLen - valueAt);
    }
}

// Sets the fields of the attribute text[0, len) on the element table on top,
// each name and value converted to the locale's narrow form.
void pushWideAttributes(lua_State* L, int names, const wchar_t* text, size_t len,
                        ConnMetricsReport& report) {
    size_t pos = 0;
    LineResult line;
    while ((line = nextAttributeLine(text, len, pos, report)) == kLineRead)
        pushAttribute(L, names, report.name.data, report.name.size, report.value.data,
                      report.value.size);
    if (line == kLineNoMemory) raiseNoMemory(L);
}

// Pushes one record as a table: its attribute fields, then "count".
void pushRecord(lua_State* L, int names, const FeedbackRecord& record, ConnMetricsReport& report) {
    size_t len = record.attributesLength;
    if (!record.wideAttributes) {
        const char* text = record.narrowAttributes();
        lua_createtable(L, 0, fieldRoom(lineCount(text, len)));
        if (report.codeset.ascii) {
            pushNarrowAttributes(L, names, text, len);
        } else {
            try {
                report.wide.assign(text, text + len);  // ASCII: one character a byte
            } catch (const std::bad_alloc&) {
                raiseNoMemory(L);
            }
            pushWideAttributes(L, names, report.wide.data(), len, report);
        }
    } else {
        const wchar_t* text = record.wideText();
        lua_createtable(L, 0, fieldRoom(lineCount(text, len)));
        pushWideAttributes(L, names, text, len, report);
    }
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
    uint64_t hash = keyHash(key, keyLen);  // its slot is read while the others are
    const char* attributes = lua_tolstring(L, 2, &attrLen);
    if (!attributes) attributes = luaL_checklstring(L, 2, &attrLen);
    int isNumber = 0;
    lua_Number n = lua_tonumberx(L, 3, &isNumber);
    if (!isNumber) n = luaL_checknumber(L, 3);
    uint32_t increment = feedbackIncrement(n);
    if (increment != 0 && !addFeedback(key, keyLen, hash, attributes, attrLen, increment))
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
    takeSnapshot(*report);
    if (!sortReport(*report)) return raiseNoMemory(L);
    size_t count = report->count;
    lua_createtable(L, int(count), 0);
    for (size_t i = 0; i < count; ++i) {
        if (i + kPrefetchRecords < count) {  // the record's block, a few records early
            const char* ahead =
                reinterpret_cast<const char*>(report->order[i + kPrefetchRecords].record);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
            __builtin_prefetch(ahead + 128);
        }
        pushRecord(L, holder + 1, *report->order[i].record, *report);
        lua_rawseti(L, -2, int(i + 1));
    }
    keepSpares(*report);
    lua_replace(L, holder);
    lua_settop(L, holder);
    return 1;
}
