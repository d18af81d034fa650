// Speed of the connection metric feedback functions called from C through
// the Lua API: counting into the live map, the fold into the snapshot and the
// report. Benchmarks whose set-up is much longer than what they measure run a
// fixed number of iterations. Besides Google Benchmark's own output it prints
// the PERITEM lines of tools/bench for the fold and the report at each size;
// FC_BENCH_QUICK=1 runs each once at tiny sizes.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Filling an empty live map with range(0) new keys.
void BM_AddNewKeys(benchmark::State& bench) {
    State s;
    std::vector<std::string> keys = Keys(int(bench.range(0)));
    for (auto _ : bench) {
        bench.PauseTiming();
        Drain(s.L);
        bench.ResumeTiming();
        for (const std::string& key : keys) Call(s.L, AddToConnMetrics, &key, 1);
    }
    bench.SetItemsProcessed(bench.iterations() * bench.range(0));
    Drain(s.L);
}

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
    bench.SetItemsProcessed(bench.iterations() * bench.range(0));
    Drain(s.L);
}

// UpdateConnMetrics within the minute: nothing to fold.
void BM_UpdateWithinMinute(benchmark::State& bench) {
    State s;
    Drain(s.L);
    for (auto _ : bench) Call(s.L, UpdateConnMetrics, nullptr, 0);
}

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

// Google Benchmark's console output, and a PERITEM line for each run of the
// benchmarks named in `perItem`.
class Reporter : public benchmark::ConsoleReporter {
public:
    Reporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            std::string name = run.benchmark_name();
            auto rate = run.counters.find("items_per_second");
            if (rate == run.counters.end() || rate->second.value <= 0) continue;
            std::string figure;
            long size = 0;
            long merge = 0;
            if (sscanf(name.c_str(), "BM_Fold/%ld/%ld", &size, &merge) == 2 && merge == 0)
                figure = "UpdateConnMetrics from C, fold into an empty snapshot";
            else if (sscanf(name.c_str(), "BM_Report/%ld", &size) == 1)
                figure = "GetConnMetrics from C";
            else
                continue;
            printf("PERITEM|%s|%ld|%.3f\n", figure.c_str(), size, 1e6 / rate->second.value);
        }
        fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const char* quickEnv = getenv("FC_BENCH_QUICK");
    bool quick = quickEnv && strcmp(quickEnv, "1") == 0;
    std::vector<int64_t> sizes =
        quick ? std::vector<int64_t>{1, 10} : std::vector<int64_t>{1, 100, kMaxKeys};
    int fixed = quick ? 1 : 20;
    for (int64_t size : sizes) {
        benchmark::RegisterBenchmark("BM_AddExisting", BM_AddExisting)->Arg(size);
        benchmark::RegisterBenchmark("BM_AddNewKeys", BM_AddNewKeys)
            ->Arg(size)
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(fixed);
        benchmark::RegisterBenchmark("BM_Fold", BM_Fold)
            ->Args({size, 0})
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(fixed);
        benchmark::RegisterBenchmark("BM_Fold", BM_Fold)
            ->Args({size, 1})
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(fixed);
        benchmark::RegisterBenchmark("BM_Report", BM_Report)
            ->Arg(size)
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(fixed);
    }
    benchmark::RegisterBenchmark("BM_UpdateWithinMinute", BM_UpdateWithinMinute);
    std::vector<char*> args(argv, argv + argc);
    char minTime[] = "--benchmark_min_time=0.001";
    if (quick) args.push_back(minTime);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
