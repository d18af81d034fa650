// Speed of the connection metric feedback functions as Lua calls them:
// counting into the live map, the fold into the snapshot and the report.
// Benchmarks whose set-up is much longer than what they measure run a fixed
// number of iterations.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "FilterExports.h"
#include "TestClock.h"

namespace {

const int kMaxKeys = 10000;
const int64_t kPastTheMinute = 61 * int64_t(1000000);

const char kAttributes[] =
    "flags\t261\npid\t1234\ndst_port\t443\nprocess\tnginx\ntls_version\t771\ncipher\t49199";

// A Lua state for the calls, closed at the end of a benchmark.
struct State {
    lua_State* L = luaL_newstate();
    ~State() { lua_close(L); }
};

// The keys "key-00000", "key-00001", ...
std::vector<std::string> Keys(int count) {
    std::vector<std::string> keys;
    char key[32];
    for (int i = 0; i < count; ++i) {
        snprintf(key, sizeof key, "key-%05d", i);
        keys.push_back(key);
    }
    return keys;
}

// Calls fn with the given Lua arguments, dropping its results.
void Call(lua_State* L, lua_CFunction fn, const std::string* key, double n) {
    lua_pushcfunction(L, fn);
    int args = 0;
    if (key) {
        lua_pushlstring(L, key->data(), key->size());
        lua_pushstring(L, kAttributes);
        lua_pushnumber(L, n);
        args = 3;
    }
    lua_call(L, args, 0);
}

// Both maps empty: a fold of what is left, then a report.
void Drain(lua_State* L) {
    TestClock::Advance(kPastTheMinute);
    Call(L, UpdateConnMetrics, nullptr, 0);
    Call(L, GetConnMetrics, nullptr, 0);
}

// Counting `range(0)` keys again and again (every key already present).
void BM_AddExisting(benchmark::State& bench) {
    State s;
    Drain(s.L);
    std::vector<std::string> keys = Keys(int(bench.range(0)));
    for (const std::string& key : keys) Call(s.L, AddToConnMetrics, &key, 1);
    size_t i = 0;
    for (auto _ : bench) {
        Call(s.L, AddToConnMetrics, &keys[i], 1);
        if (++i == keys.size()) i = 0;
    }
    Drain(s.L);
}
BENCHMARK(BM_AddExisting)->Arg(1)->Arg(100)->Arg(kMaxKeys);

// Filling an empty live map with 10000 new keys.
void BM_AddNewKeys(benchmark::State& bench) {
    State s;
    std::vector<std::string> keys = Keys(kMaxKeys);
    for (auto _ : bench) {
        bench.PauseTiming();
        Drain(s.L);
        bench.ResumeTiming();
        for (const std::string& key : keys) Call(s.L, AddToConnMetrics, &key, 1);
    }
    bench.SetItemsProcessed(bench.iterations() * kMaxKeys);
    Drain(s.L);
}
BENCHMARK(BM_AddNewKeys)->Unit(benchmark::kMillisecond)->Iterations(20);

// A fold of range(0) records, into an empty snapshot (range(1) == 0) or
// into one that holds the same keys (range(1) == 1).
void BM_Fold(benchmark::State& bench) {
    State s;
    std::vector<std::string> keys = Keys(int(bench.range(0)));
    for (auto _ : bench) {
        bench.PauseTiming();
        Drain(s.L);
        if (bench.range(1)) {
            for (const std::string& key : keys) Call(s.L, AddToConnMetrics, &key, 1);
            TestClock::Advance(kPastTheMinute);
            Call(s.L, UpdateConnMetrics, nullptr, 0);
        }
        for (const std::string& key : keys) Call(s.L, AddToConnMetrics, &key, 1);
        TestClock::Advance(kPastTheMinute);
        bench.ResumeTiming();
        Call(s.L, UpdateConnMetrics, nullptr, 0);
    }
    Drain(s.L);
}
BENCHMARK(BM_Fold)->Args({100, 0})->Args({kMaxKeys, 0})->Args({kMaxKeys, 1})
    ->Unit(benchmark::kMicrosecond)->Iterations(20);

// UpdateConnMetrics within the minute: nothing to fold.
void BM_UpdateWithinMinute(benchmark::State& bench) {
    State s;
    Drain(s.L);
    for (auto _ : bench) Call(s.L, UpdateConnMetrics, nullptr, 0);
}
BENCHMARK(BM_UpdateWithinMinute);

// The report of range(0) folded records.
void BM_Report(benchmark::State& bench) {
    State s;
    std::vector<std::string> keys = Keys(int(bench.range(0)));
    for (auto _ : bench) {
        bench.PauseTiming();
        Drain(s.L);
        for (const std::string& key : keys) Call(s.L, AddToConnMetrics, &key, 1);
        TestClock::Advance(kPastTheMinute);
        Call(s.L, UpdateConnMetrics, nullptr, 0);
        lua_gc(s.L, LUA_GCCOLLECT, 0);
        bench.ResumeTiming();
        Call(s.L, GetConnMetrics, nullptr, 0);
    }
    bench.SetItemsProcessed(bench.iterations() * bench.range(0));
}
BENCHMARK(BM_Report)->Arg(100)->Arg(kMaxKeys)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
