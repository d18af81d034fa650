// A thread's key index in the feedback store (ConnMetricsIndex.h/.cpp), at
// the level no script reaches: probes that run off the end of the table go
// on at its start, a drained index counts its entries into their records and
// reuses its slots, and the codeset table once full names nothing new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ConnMetricsIndex.h"

namespace {

using namespace ConnMetrics;

// An index of its own, freed at the end (a thread's counts live as long as
// their thread).
struct IndexTest : ::testing::Test {
    ThreadCounts counts;
    LongKey* spent = nullptr;
    FeedbackRecord records[4] = {};

    ~IndexTest() override {
        freeLongKeys(spent);
        freeLongKeys(counts.longKeys);
        if (counts.entries) free(counts.slots);
        free(counts.entries);
    }

    // The slot number of `slot` in the table.
    size_t SlotOf(const KeyIndexSlot& slot) { return size_t(&slot - counts.slots); }

    // Indexes `key` under codeset 0 with `hash`, for record `n`.
    KeyIndexEntry& Add(const std::string& key, uint64_t hash, int n) {
        KeyIndexSlot& slot = findSlot(counts, {key.data(), key.size(), hash}, 0);
        EXPECT_EQ(slot.entry, 0u) << key;
        return fillEntry(counts, slot, {key.data(), key.size(), hash}, 0, &records[n], nullptr);
    }
};

// Every key starts at the table's last slot and carries the same tag, so only
// the key's bytes tell them apart.
const uint64_t kLastSlotHash = (uint64_t(0x5eed) << 32) | 63;

TEST_F(IndexTest, ProbesThatRunOffTheEndGoOnAtTheStart) {
    ASSERT_TRUE(roomForEntry(counts));
    ASSERT_EQ(counts.slotMask, 63u);
    Add("a", kLastSlotHash, 0);
    Add("b", kLastSlotHash, 1);
    Add("c", kLastSlotHash, 2);
    const struct {
        const char* key;
        unsigned codeset;
        size_t slot;
        uint32_t entry;  // 0: free
    } cases[] = {
        {"a", 0, 63, 1}, {"b", 0, 0, 2},
        {"c", 0, 1, 3},  {"d", 0, 2, 0},  // the free slot after the wrapped run
        {"b", 1, 2, 0},                   // the same bytes under another codeset are another key
    };
    for (const auto& c : cases) {
        KeyIndexSlot& slot = findSlot(counts, {c.key, 1, kLastSlotHash}, c.codeset);
        EXPECT_EQ(SlotOf(slot), c.slot) << c.key << " under " << c.codeset;
        EXPECT_EQ(slot.entry, c.entry) << c.key << " under " << c.codeset;
        if (c.entry) {
            EXPECT_EQ(counts.entries[c.entry - 1].record, &records[c.entry - 1]);
        }
    }
}

TEST_F(IndexTest, ADrainedIndexCountsIntoItsRecordsAndReusesItsSlots) {
    ASSERT_TRUE(roomForEntry(counts));
    records[0].count = 10;
    records[1].count = 0xFFFFFFFFu;  // wraps, as the record's count does
    Add("short", kLastSlotHash, 0).pending = 5;
    const std::string longKey(kInlineKeyMax + 10, 'k');
    LongKey* copy = newLongKey(longKey.data(), longKey.size());
    ASSERT_NE(copy, nullptr);
    counts.longKeys = copy;
    KeyIndexSlot& slot = findSlot(counts, {longKey.data(), longKey.size(), kLastSlotHash}, 0);
    fillEntry(counts, slot, {longKey.data(), longKey.size(), kLastSlotHash}, 0, &records[1],
              copy->bytes())
        .pending = 2;
    unsigned number;
    ASSERT_TRUE(codesetNumber(counts, "UTF-8", number));

    drainIndex(counts, spent);

    EXPECT_EQ(records[0].count, 15u);
    EXPECT_EQ(records[1].count, 1u);
    EXPECT_EQ(counts.entryCount, 0u);
    EXPECT_EQ(counts.codesetCount, 0u);
    EXPECT_EQ(counts.longKeys, nullptr);
    EXPECT_EQ(spent, copy) << "the long key waits for the fold to free it";
    for (size_t i = 0; i <= counts.slotMask; ++i) EXPECT_EQ(counts.slots[i].entry, 0u) << i;
    // The same key again: the slot it had, the first entry, a fresh count.
    KeyIndexEntry& again = Add("short", kLastSlotHash, 2);
    EXPECT_EQ(&again, &counts.entries[0]);
    EXPECT_EQ(again.pending, 0u);
    EXPECT_EQ(SlotOf(findSlot(counts, {"short", 5, kLastSlotHash}, 0)), 63u);
}

TEST_F(IndexTest, TheCodesetTableWhenFullNamesNothingNew) {
    unsigned number = 99;
    for (unsigned i = 0; i < kMaxCodesets; ++i) {
        ASSERT_TRUE(codesetNumber(counts, ("CODESET-" + std::to_string(i)).c_str(), number));
        EXPECT_EQ(number, i);
    }
    EXPECT_FALSE(codesetNumber(counts, "ISO-8859-1", number)) << "full";
    EXPECT_EQ(counts.codesetCount, kMaxCodesets);
    ASSERT_TRUE(codesetNumber(counts, "CODESET-3", number)) << "a known one is still named";
    EXPECT_EQ(number, 3u);

    drainIndex(counts, spent);  // the fold empties the table
    ASSERT_TRUE(codesetNumber(counts, "ISO-8859-1", number));
    EXPECT_EQ(number, 0u);
    EXPECT_FALSE(codesetNumber(counts, "", number)) << "no name";
    const std::string tooLong(kCodesetNameSize, 'X');
    EXPECT_FALSE(codesetNumber(counts, tooLong.c_str(), number)) << "a name beyond the buffer";
    EXPECT_TRUE(codesetNumber(counts, tooLong.substr(1).c_str(), number)) << "one that fits";
    EXPECT_EQ(number, 1u);
}

}  // namespace
