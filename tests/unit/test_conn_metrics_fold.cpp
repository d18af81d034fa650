// The feedback store's snapshot table and its fold (ConnMetricsRecords.cpp,
// ConnMetricsFold.cpp), at the level no script reaches: probes that run off
// the end of the table go on at its start, an emptied table reuses its slots
// (also when its generation wraps), and folds racing reports on other threads
// lose no count and count none twice; the live map's shards are empty after
// a fold also when its generation wraps.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConnMetricsInternal.h"
#include "FilterExports.h"

namespace {

using namespace ConnMetrics;

const uint64_t kLastSlotHash = (uint64_t(0x5eed) << 32) | (kMapSlots - 1);

// A record of `key` with `hash` and no attributes.
FeedbackRecord* NewRecord(const std::string& key, uint64_t hash) {
    FeedbackRecord* record = newFeedbackRecord({key.data(), key.size(), hash}, "", 0, true);
    EXPECT_NE(record, nullptr);
    return record;
}

// The slot number of `slot` in `map`.
size_t SlotOf(const ConnMetricMap& map, const RecordSlot& slot) {
    return size_t(&slot - map.slots);
}

TEST(SnapshotTable, ProbesThatRunOffTheEndGoOnAtTheStart) {
    auto map = std::make_unique<ConnMetricMap>();
    hashRecords(*map);  // empty: now hashed
    for (const char* key : {"a", "b", "c"}) {
        RecordSlot& slot = findRecord(*map, key, 1, kLastSlotHash);
        ASSERT_FALSE(slotUsed(*map, slot)) << key;
        putRecord(*map, slot, NewRecord(key, kLastSlotHash));
    }
    const struct {
        const char* key;
        size_t slot;
        bool used;
    } cases[] = {{"a", kMapSlots - 1, true}, {"b", 0, true}, {"c", 1, true}, {"d", 2, false}};
    for (const auto& c : cases) {
        RecordSlot& slot = findRecord(*map, c.key, 1, kLastSlotHash);
        EXPECT_EQ(SlotOf(*map, slot), c.slot) << c.key;
        ASSERT_EQ(slotUsed(*map, slot), c.used) << c.key;
        if (c.used) {
            EXPECT_EQ(std::string(slot.record->key(), 1), c.key);
        }
    }
    EXPECT_EQ(map->size, 3u);
    freeRecords(map->head);
}

TEST(SnapshotTable, AnEmptiedTableReusesItsSlotsAlsoWhenItsGenerationWraps) {
    auto map = std::make_unique<ConnMetricMap>();
    for (uint32_t generation : {5u, 0xFFFFFFFFu}) {
        map->generation = generation;
        hashRecords(*map);
        putRecord(*map, findRecord(*map, "a", 1, kLastSlotHash), NewRecord("a", kLastSlotHash));
        putRecord(*map, findRecord(*map, "b", 1, kLastSlotHash), NewRecord("b", kLastSlotHash));
        FeedbackRecord* taken = map->head;
        clearMap(*map);  // the records are the caller's now
        EXPECT_EQ(map->generation, generation + 1);
        EXPECT_EQ(map->size, 0u);
        EXPECT_EQ(map->head, nullptr);
        freeRecords(taken);
        // "b" again: the first slot of its run is free, whatever it held.
        RecordSlot& slot = findRecord(*map, "b", 1, kLastSlotHash);
        EXPECT_EQ(SlotOf(*map, slot), kMapSlots - 1) << generation;
        EXPECT_FALSE(slotUsed(*map, slot)) << generation;
        putRecord(*map, slot, NewRecord("b", kLastSlotHash));
        EXPECT_TRUE(slotUsed(*map, findRecord(*map, "b", 1, kLastSlotHash)));
        EXPECT_FALSE(slotUsed(*map, map->slots[0])) << "b's old slot: " << generation;
        freeRecords(map->head);
        clearMap(*map);
    }
}

const int kKeys = 16;
const int kCountsPerKey = 3000;

// Sums the "count" fields of the report on top and pops it.
long long SumOfReport(lua_State* L) {
    long long sum = 0;
    for (size_t i = 1; i <= lua_rawlen(L, -1); ++i) {
        lua_rawgeti(L, -1, int(i));
        lua_getfield(L, -1, "count");
        sum += static_cast<long long>(lua_tonumber(L, -1));
        lua_pop(L, 2);
    }
    lua_pop(L, 1);
    return sum;
}

// Takes one report of the snapshot; its counts' sum.
long long Report(lua_State* L) {
    lua_pushcfunction(L, GetConnMetrics);
    EXPECT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
    return SumOfReport(L);
}

TEST(FeedbackFold, FoldsRacingReportsLoseNoCountAndCountNoneTwice) {
    std::atomic<bool> adding{true};
    time_t now;
    {
        std::lock_guard<std::mutex> hold(g_cmfb_map_fin_cs);
        now = g_last_fb_time;
    }
    // Two threads count; one folds a minute later each time (as the clock
    // would have it); one reports.
    auto add = [] {
        lua_State* L = luaL_newstate();
        for (int round = 0; round < kCountsPerKey; ++round) {
            for (int k = 0; k < kKeys; ++k) {
                lua_pushcfunction(L, AddToConnMetrics);
                lua_pushstring(L, ("key-" + std::to_string(k)).c_str());
                lua_pushstring(L, "dst_port\t443");
                lua_pushnumber(L, 1);
                lua_call(L, 3, 0);
            }
        }
        lua_close(L);
    };
    std::thread first(add), second(add);
    std::thread folder([&] {
        time_t at = now;
        while (adding) foldConnMetrics(at += 61);
        now = at;
    });
    long long reported = 0;
    std::thread reporter([&] {
        lua_State* L = luaL_newstate();
        while (adding) reported += Report(L);
        lua_close(L);
    });
    first.join();
    second.join();
    adding = false;
    folder.join();
    reporter.join();
    // What the counting threads left: handed to the shared counts as they
    // ended, and folded now.
    foldConnMetrics(now + 61);
    lua_State* L = luaL_newstate();
    reported += Report(L);
    EXPECT_EQ(Report(L), 0) << "a report empties the snapshot";
    lua_close(L);
    EXPECT_EQ(reported, 2LL * kKeys * kCountsPerKey);
}

// Counts n occurrences of `key` on this thread.
void Add(lua_State* L, const char* key, double n) {
    lua_pushcfunction(L, AddToConnMetrics);
    lua_pushstring(L, key);
    lua_pushstring(L, "");
    lua_pushnumber(L, n);
    ASSERT_EQ(lua_pcall(L, 3, 0, 0), LUA_OK);
}

// The report as "key-less" counts in key order (every record here has
// empty attributes, so its count tells it apart).
std::vector<int> Counts(lua_State* L) {
    lua_pushcfunction(L, GetConnMetrics);
    EXPECT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
    std::vector<int> counts;
    for (size_t i = 1; i <= lua_rawlen(L, -1); ++i) {
        lua_rawgeti(L, -1, int(i));
        lua_getfield(L, -1, "count");
        counts.push_back(int(lua_tonumber(L, -1)));
        lua_pop(L, 2);
    }
    lua_pop(L, 1);
    return counts;
}

TEST(LiveMap, AFoldThatWrapsTheGenerationLeavesNoOldRecordInTheShards) {
    time_t now;
    {
        std::lock_guard<std::mutex> hold(g_cmfb_map_fin_cs);
        now = g_last_fb_time;
    }
    lua_State* L = luaL_newstate();
    foldConnMetrics(now += 61);
    Counts(L);
    // "a" is put in its shard in generation 0, and its record freed by the
    // report; 2^32 - 1 folds later the next one comes back to generation 0.
    g_liveGeneration = 0;
    Add(L, "a", 1);
    foldConnMetrics(now += 61);
    EXPECT_EQ(g_liveGeneration, 1u);
    EXPECT_EQ(Counts(L), std::vector<int>({1}));
    g_liveGeneration = 0xFFFFFFFFu;
    Add(L, "b", 2);
    foldConnMetrics(now += 61);
    EXPECT_EQ(g_liveGeneration, 0u);
    EXPECT_EQ(Counts(L), std::vector<int>({2}));
    Add(L, "a", 3);  // a new record: the old slot of "a" is not taken for it
    Add(L, "b", 4);
    foldConnMetrics(now += 61);
    EXPECT_EQ(Counts(L), std::vector<int>({3, 4}));
    lua_close(L);
}

}  // namespace
