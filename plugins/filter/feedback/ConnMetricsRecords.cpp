// The feedback records and the snapshot: a record is one block (its key in
// UTF-8 form, its attributes and its count); the snapshot is its records in
// a list and, once a fold merges into it, a fixed hash table of them.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ConnMetricsInternal.h"

namespace ConnMetrics {

// Whether record a's key comes before b's: byte order of the UTF-8 forms,
// which is the order of the texts by code point (a text before any longer
// text that begins with it).
bool keyBefore(const FeedbackRecord* a, const FeedbackRecord* b) {
    size_t n = a->keySize < b->keySize ? a->keySize : b->keySize;
    int c = memcmp(a->key(), b->key(), n);
    return c < 0 || (c == 0 && a->keySize < b->keySize);
}

void freeRecords(FeedbackRecord* record) {
    while (record) {
        FeedbackRecord* next = record->next;
        free(record);
        record = next;
    }
}

// Whether `slot` of `map` holds a record.
bool slotUsed(const ConnMetricMap& map, const RecordSlot& slot) {
    return slot.record && slot.generation == map.generation;
}

// The slot of the key bytes in `map`, or the free slot where they would go.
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

namespace {

// Puts `record` into the free `slot` of `map`.
void fillSlot(const ConnMetricMap& map, RecordSlot& slot, FeedbackRecord* record) {
    slot.tag = uint32_t(record->hash >> 32);
    slot.generation = map.generation;
    slot.record = record;
}

}  // namespace

// Adds `record` to `map`, into its free `slot`.
void putRecord(ConnMetricMap& map, RecordSlot& slot, FeedbackRecord* record) {
    fillSlot(map, slot, record);
    record->next = map.head;
    map.head = record;
    ++map.size;
}

// Puts every record of `map` into its table, unless they are there.
// Allocates nothing.
void hashRecords(ConnMetricMap& map) {
    if (map.hashed) return;
    for (FeedbackRecord* record = map.head; record; record = record->next)
        fillSlot(map, findRecord(map, record->key(), record->keySize, record->hash), record);
    map.hashed = true;
}

// Empties `map` (its records are the caller's now).
void clearMap(ConnMetricMap& map) {
    map.head = nullptr;
    map.size = 0;
    if (map.hashed && ++map.generation == 0)
        memset(map.slots, 0, sizeof map.slots);  // every 2^32nd time
    map.hashed = false;
}

namespace {

// A new record with no count yet of the key bytes (in UTF-8 form) with the
// attributes at `attributes`: `length` plain ASCII bytes, or with `wide`
// `length` characters of converted text. Null when memory ran out.
FeedbackRecord* newRecord(const KeyBytes& key, const void* attributes, size_t length, bool wide) {
    if (key.size > UINT32_MAX || length > UINT32_MAX) return nullptr;  // no such memory
    FeedbackRecord head{nullptr, key.hash, 0, uint32_t(key.size), uint32_t(length), wide ? 1u : 0u};
    size_t at = head.attributesOffset();
    size_t bytes = wide ? length * sizeof(wchar_t) : length;
    void* block = malloc(at + bytes + 1);
    if (!block) return nullptr;
    FeedbackRecord* record = new (block) FeedbackRecord(head);
    memcpy(record->key(), key.bytes, key.size);
    char* text = static_cast<char*>(block) + at;
    if (bytes) memcpy(text, attributes, bytes);
    text[bytes] = '\0';
    return record;
}

}  // namespace

FeedbackRecord* newFeedbackRecord(const KeyBytes& key, const char* attributes, size_t attrLen,
                                  bool asciiCodeset) {
    if (asciiCodeset && isPlainAscii(attributes, attrLen))
        return newRecord(key, attributes, attrLen, false);
    std::wstring text;
    if (!linesFromLua(attributes, attrLen, text)) return nullptr;
    return newRecord(key, text.data(), text.size(), true);
}

}  // namespace ConnMetrics
