// Speed of the connection metric feedback functions called from C through
// the Lua API: counting into the live map, the fold into the snapshot and the
// report. Benchmarks whose set-up is much longer than what they measure run a
// fixed number of iterations. Besides Google Benchmark's own output it prints
// the PERITEM lines of tools/bench for the fold and the report at each size;
// FC_BENCH_QUICK=1 runs each once at tiny sizes.
//
// Then two figures of its own, timed by the wall clock:
//   - the threads table: n threads (1, 2, 4, 8, no more than the processors
//     it may use less one), each with its own Lua state running a Lua loop
//     of AddToConnMetrics, over keys that all threads share or keys of each
//     thread's own, existing or new, each thread kept on a processor of its
//     own (the drain between rounds on another); the total adds per second
//     and the scaling ratio (total / (n x the one-thread figure)), as lines
//       THREADS|<figure>|<n>|<million adds a second>|<ratio>|<goal>|<met>
//       SKIPPED|<figure>|<n>|<why>
//     and beside them plain Lua's own counting on as many threads, which
//     shows how far the machine itself scales (no goal);
//   - keys crafted offline to share one slot under a fixed hash key, counted
//     under the process's own secret key, against as many ordinary keys
//     (RESULT lines);
//   - keys refused by a full live map against existing keys, on one thread
//     (a RESULT line); the threads table has them too.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ConnMetricsHash.h"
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

// ---- threads

double Seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A Lua state that runs the counting loop of one thread: the global `add`
// is AddToConnMetrics, `keys` the thread's keys, `run(passes)` counts each
// key `passes` times.
struct LoopState {
    lua_State* L = luaL_newstate();
    // `plain`: `add` is what a script author would write instead, a table of
    // {attributes, count} records by key in this state, at most 10000 keys.
    LoopState(const std::vector<std::string>& keys, bool plain = false) {
        luaL_openlibs(L);
        lua_register(L, "add", AddToConnMetrics);
        if (plain &&
            luaL_dostring(L,
                          "local live, n = {}, 0\n"
                          "function add(key, attributes, count)\n"
                          "  local r = live[key]\n"
                          "  if r then r[2] = r[2] + count\n"
                          "  elseif n < 10000 then live[key] = {attributes, count}; n = n + 1 end\n"
                          "end\n") != LUA_OK)
            abort();
        lua_createtable(L, int(keys.size()), 0);
        for (size_t i = 0; i < keys.size(); ++i) {
            lua_pushlstring(L, keys[i].data(), keys[i].size());
            lua_rawseti(L, -2, int(i + 1));
        }
        lua_setglobal(L, "keys");
        const char* code =
            "local attrs = 'flags\\t261\\npid\\t1234\\ndst_port\\t443\\nprocess\\tnginx'\n"
            "function run(passes)\n"
            "  local add, keys = add, keys\n"
            "  for _ = 1, passes do for i = 1, #keys do add(keys[i], attrs, 1) end end\n"
            "end\n";
        if (luaL_dostring(L, code) != LUA_OK) abort();
    }
    ~LoopState() { lua_close(L); }
    void Run(int passes) {
        lua_getglobal(L, "run");
        lua_pushinteger(L, passes);
        if (lua_pcall(L, 1, 0, 0) != LUA_OK) abort();
    }
};

// Connection-like keys: "10.<t>.<i>:443>10.2.0.<i % 7>:<port>/nginx".
std::vector<std::string> ConnKeys(int thread, int count) {
    std::vector<std::string> keys;
    char key[64];
    for (int i = 0; i < count; ++i) {
        snprintf(key, sizeof key, "10.%d.%d.%d:443>10.2.0.%d:%d/nginx", thread, i % 256, i / 256,
                 i % 7, 30000 + i);
        keys.push_back(key);
    }
    return keys;
}

// Both maps empty.
void DrainFrom(lua_State* L) {
    TestClock::Advance(kPastTheMinute);
    Call(L, UpdateConnMetrics, nullptr, 0);
    Call(L, GetConnMetrics, nullptr, 0);
}

// Fills the live map with kMaxKeys keys that no counting loop uses.
void FillLiveMap(lua_State* L) {
    char key[32];
    for (int i = 0; i < kMaxKeys; ++i) {
        std::string filler(key, size_t(snprintf(key, sizeof key, "filler-%05d", i)));
        Call(L, AddToConnMetrics, &filler, 1);
    }
}

// The processors this process may run on, as it started.
const std::vector<int>& AllowedCpus() {
    static const std::vector<int> cpus = [] {
        std::vector<int> list;
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
            for (int i = 0; i < CPU_SETSIZE; ++i)
                if (CPU_ISSET(i, &allowed)) list.push_back(i);
        return list;
    }();
    return cpus;
}

// Keeps the calling thread on the `index`th of those processors (modulo
// their number), so that every run places its threads alike: the drain on
// the first, the n counting threads on the next n. Where that cannot be,
// the thread runs where it is put.
void PinTo(int index) {
    const std::vector<int>& cpus = AllowedCpus();
    if (cpus.empty()) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[size_t(index) % cpus.size()], &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// Lets the calling thread run on every processor it was allowed at the start.
void Unpin() {
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int cpu : AllowedCpus()) CPU_SET(cpu, &all);
    if (!AllowedCpus().empty()) pthread_setaffinity_np(pthread_self(), sizeof all, &all);
}

// Total adds per second of n threads, each in its own state over its keys
// (`shared`: the same keys for all), existing keys (`passes` passes, after
// one untimed pass) or new ones (one pass into empty maps, `rounds` times).
// The total is each thread's adds over its own time in the rounds, summed: a
// thread that the host slows down counts at its own rate instead of holding
// up the figure of all (one slowed processor of eight halved it).
// The threads live through every round, as filter workers do: each meets its
// keys on the thread that is timed, and no thread ends while another counts
// (a thread that ends gives its counts back to the records, which is not the
// counting measured here).
// `full`: the live map holds kMaxKeys other keys first, so that every key
// counted is refused (counted as existing ones are: an untimed pass first).
double AddsPerSecond(int n, bool shared, bool existing, int keyCount, int passes, int rounds,
                     bool plain, bool full = false) {
    std::vector<LoopState*> states;
    for (int t = 0; t < n; ++t)
        states.push_back(new LoopState(ConnKeys(shared ? 0 : t, keyCount), plain));
    PinTo(0);
    State drain;
    DrainFrom(drain.L);
    if (full) FillLiveMap(drain.L);
    std::atomic<int> ready{0};  // threads waiting for the round to start
    std::atomic<int> done{0};   // threads through with the round
    std::atomic<int> go{-1};    // the round that may start
    std::vector<double> ends(n);
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
        threads.emplace_back([&, t] {
            PinTo(t + 1);
            if (existing) states[t]->Run(1);
            for (int round = 0; round < rounds; ++round) {
                ready.fetch_add(1);
                while (go.load() != round) {}
                states[t]->Run(existing ? passes : 1);
                ends[t] = Seconds();
                done.fetch_add(1);
            }
        });
    }
    std::vector<double> busy(n);  // each thread's time in the rounds
    for (int round = 0; round < rounds; ++round) {
        if (round > 0) DrainFrom(drain.L);  // every thread waits for the round
        while (ready.load() != n) {}
        ready.store(0);
        done.store(0);
        double start = Seconds();
        go.store(round);
        while (done.load() != n) {}
        for (int t = 0; t < n; ++t) busy[t] += ends[t] - start;
    }
    for (std::thread& thread : threads) thread.join();
    DrainFrom(drain.L);
    Unpin();
    for (LoopState* state : states) delete state;
    double adds = double(keyCount) * (existing ? passes : 1) * rounds;  // each thread's
    double total = 0;
    for (double seconds : busy) total += adds / seconds;
    return total;
}

// The threads table. The machine's own speed moves from second to second
// (other work on the host), so each n is measured in pairs with one thread,
// back to back: the scaling ratio is the median of the pairs' ratios and the
// figure at n the median of its rates (the one-thread figure the median of
// all its runs). A ratio below 1/n means n threads count less than one.
void ThreadsTable(bool quick) {
    long cores = long(AllowedCpus().size());  // the processors it may use
    if (cores == 0) cores = sysconf(_SC_NPROCESSORS_ONLN);
    const int sizes[] = {1, 2, 4, 8};
    struct Figure {
        const char* name;
        bool shared, existing;
        double goal;  // of the scaling ratio; 0: no n below the one-thread figure; -1: none
        bool plain;
        bool full;  // the live map full: every key refused
    };
    const Figure figures[] = {
        {"AddToConnMetrics, existing keys all threads share", true, true, 0.7, false, false},
        {"AddToConnMetrics, existing keys of each thread's own", false, true, 0.7, false, false},
        {"AddToConnMetrics, new keys all threads share", true, false, 0, false, false},
        {"AddToConnMetrics, new keys of each thread's own", false, false, 0.8, false, false},
        {"AddToConnMetrics, refused keys of each thread's own (live map full)", false, true, 0.8,
         false, true},
        {"plain Lua, a table per state (how the machine scales)", false, true, -1, true, false},
    };
    int keyCount = quick ? 10 : 500;
    int passes = quick ? 2 : 400;
    int pairs = quick ? 1 : 5;
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        size_t n = values.size();
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    };
    for (const Figure& figure : figures) {
        // new keys: every thread's keys fit the live map together; a round
        // of them is short, so there are many
        int count = figure.existing ? keyCount : (quick ? 10 : 1000);
        int rounds = figure.existing ? 1 : (quick ? 1 : 100);
        auto rate = [&](int n) {
            return AddsPerSecond(n, figure.shared, figure.existing, count, passes, rounds,
                                 figure.plain, figure.full);
        };
        struct Row {
            int n;
            double rate, ratio;
        };
        std::vector<Row> rows;
        std::vector<double> ones;
        for (int n : sizes) {
            if (n == 1 || (quick && n > 2)) continue;
            if (n > cores - 1) {
                rows.push_back(Row{n, -1, 0});
                continue;
            }
            std::vector<double> rates, ratios;
            for (int i = 0; i < pairs; ++i) {
                double one = rate(1);
                double many = rate(n);
                ones.push_back(one);
                rates.push_back(many);
                ratios.push_back(many / (n * one));
            }
            rows.push_back(Row{n, median(rates), median(ratios)});
        }
        if (ones.empty()) ones.push_back(rate(1));
        rows.insert(rows.begin(), Row{1, median(ones), 1.0});
        for (const Row& row : rows) {
            if (row.rate < 0) {
                printf("SKIPPED|%s|%d|%ld cores: at most %ld threads beside the rest\n",
                       figure.name, row.n, cores, cores - 1);
                continue;
            }
            double goal = figure.goal > 0 ? figure.goal : 1.0 / row.n;
            char goalText[32] = "-";
            if (figure.goal >= 0) snprintf(goalText, sizeof goalText, ">=%.3g", goal);
            printf("THREADS|%s|%d|%.2f|%.3f|%s|%s\n", figure.name, row.n, row.rate / 1e6, row.ratio,
                   goalText,
                   figure.goal < 0     ? "-"
                   : row.ratio >= goal ? "yes"
                                       : "no");
        }
        fflush(stdout);
    }
}

// ---- crafted keys

// `count` keys whose hash under the fixed key {0, 0} falls into one slot of
// every table of up to 16384 slots (the same low 14 bits), found as an
// attacker would find them offline against a hash with a known key.
std::vector<std::string> CraftedKeys(int count) {
    std::vector<std::string> keys;
    char key[64];
    const ConnMetrics::HashKey fixed = {};
    for (uint64_t i = 0; int(keys.size()) < count; ++i) {
        int len = snprintf(key, sizeof key, "10.9.%llu:443>10.2.0.1:443/nginx",
                           static_cast<unsigned long long>(i));
        if ((ConnMetrics::feedbackHash(key, size_t(len), fixed) & 16383) == 0) keys.push_back(key);
    }
    return keys;
}

// Seconds for `passes` passes of AddToConnMetrics over `keys` (existing), or
// for one pass into empty maps (new), the median of `rounds`. `full`: the
// live map holds kMaxKeys other keys first (existing: every key refused).
double TimeKeys(const std::vector<std::string>& keys, bool existing, int passes, int rounds,
                bool full = false) {
    LoopState state(keys);
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        DrainFrom(state.L);
        if (full)  // from a thread of its own: this thread's index holds only `keys`
            std::thread([] {
                State filler;
                FillLiveMap(filler.L);
            }).join();
        if (existing) state.Run(1);
        double start = Seconds();
        state.Run(existing ? passes : 1);
        times.push_back(Seconds() - start);
    }
    DrainFrom(state.L);
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void CraftedRows(bool quick) {
    int count = quick ? 4 : 2000;
    std::vector<std::string> crafted = CraftedKeys(count);
    std::vector<std::string> ordinary;
    char key[64];
    for (int i = 0; i < count; ++i) {
        snprintf(key, sizeof key, "10.8.%d:443>10.2.0.1:443/nginx", 1000000 + i * 7919);
        ordinary.push_back(key);
    }
    for (bool existing : {true, false}) {
        int rounds = quick ? 1 : existing ? 15 : 41;  // a pass of new keys is short
        int passes = quick ? 2 : 100;
        double c = TimeKeys(crafted, existing, passes, rounds);
        double o = TimeKeys(ordinary, existing, passes, rounds);
        char figure[128];
        snprintf(figure, sizeof figure, "AddToConnMetrics, %s key, %d keys crafted to collide",
                 existing ? "existing" : "new", count);
        double ratio = c / o;
        printf("RESULT|%s|as many ordinary keys|%.3f|<=1.5|%s\n", figure, ratio,
               ratio <= 1.5 ? "yes" : "no");
    }
    fflush(stdout);
}

// A key refused by the full live map against an existing key, on one thread,
// timed in alternate rounds.
void RefusedRow(bool quick) {
    std::vector<std::string> keys = ConnKeys(0, quick ? 10 : 500);
    int passes = quick ? 2 : 400;
    int rounds = quick ? 1 : 25;  // the same work both ways: a ratio near 1, so many rounds
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        bool refusedFirst = round % 2 == 0;
        double first = TimeKeys(keys, true, passes, 1, refusedFirst);
        double second = TimeKeys(keys, true, passes, 1, !refusedFirst);
        ratios.push_back(refusedFirst ? first / second : second / first);
    }
    std::sort(ratios.begin(), ratios.end());
    double ratio = ratios[ratios.size() / 2];
    printf(
        "RESULT|AddToConnMetrics, refused key (live map full), %zu keys, one thread|an existing "
        "key, one thread|%.3f|<=1.0|%s\n",
        keys.size(), ratio, ratio <= 1.0 ? "yes" : "no");
    fflush(stdout);
}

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
    CraftedRows(quick);
    RefusedRow(quick);
    ThreadsTable(quick);
    return 0;
}
