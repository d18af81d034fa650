// Speed and peak memory of AddDriverDiagnostics as a script calls it, side by
// side with what the same work costs without fc: the same driver queries and
// formatters writing into plain byte buffers, those buffers then added as
// members to the same package writer (a real zip file). The driver stand-in
// tracks n connections, one in four UDP.
//
// Without arguments it prints, for tools/bench:
//   RESULT|<figure>|<baseline>|<ratio>|<goal>|<yes/no>
//   PERITEM|<figure>|<connections>|<microseconds per connection>
//   PEAK|<figure>|<bytes>|<limit bytes>|<yes/no>
// and, as lines starting with "#", the times and peaks behind them. The ratio
// is the median of 15 interleaved rounds at 65535 connections (fc and the
// baseline take turns going first); the cost per connection is fc's median at
// 1, 100, 10000 and 65535 connections. The peak is measured in a child
// process: the kernel's high-water mark of resident memory (VmHWM, reset by
// writing 5 to /proc/self/clear_refs) minus the resident memory just before
// the call, the largest of three calls after one to warm up; the limit is the
// connection-tracking block (72 n + 32 bytes) and twice the largest member.
// The child runs with the allocator's default settings, as the agent does.
// FC_BENCH_QUICK=1 runs everything once with 10 connections and judges
// nothing. With --benchmark_* arguments it runs the two calls as Google
// Benchmark benchmarks instead.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <wx/mstream.h>

#include "FilterExports.h"
#include "SLB3.h"
#include "StatsLayout.h"
#include "ZqaStandIn.h"
#include "ZqiStandIn.h"

extern "C" int luaopen_zqa_core(lua_State* L);

namespace {

const int kMaxConnections = 65535;
const size_t kConnEntrySize = 72;
const char kFigure[] = "AddDriverDiagnostics 65535 connections";
const char kBaseline[] =
    "driver queries and formatters into plain byte buffers, added to the same package writer";
const double kRatioGoal = 1.2;

bool Quick() {
    const char* quick = std::getenv("FC_BENCH_QUICK");
    return quick && std::strcmp(quick, "1") == 0;
}

// ---- the simulated driver's table

// `n` connections, one in four UDP, every entry with its own addresses.
void SetConnections(int n) {
    std::vector<zqa_conntrack_entry_s> udp, tcp;
    for (int i = 0; i < n; ++i) {
        zqa_conntrack_entry_s e;
        std::memset(&e, 0, sizeof e);
        bool isUdp = i % 4 == 3;
        e.family = 4;
        e.protocol = isUdp ? 17 : 6;
        e.state = isUdp ? 7 : static_cast<uint16_t>(1 + i % 11);
        e.src_port = static_cast<uint16_t>(1024 + i % 60000);
        e.dst_port = isUdp ? 53 : 443;
        e.src_addr[0] = 10;
        e.src_addr[1] = static_cast<uint8_t>(i >> 16);
        e.src_addr[2] = static_cast<uint8_t>(i >> 8);
        e.src_addr[3] = static_cast<uint8_t>(i);
        e.dst_addr[0] = 192;
        e.dst_addr[2] = 2;
        e.dst_addr[3] = static_cast<uint8_t>(1 + i % 200);
        e.uid = static_cast<uint32_t>(i % 1000);
        e.inode = static_cast<uint32_t>(100000 + i);
        (isUdp ? udp : tcp).push_back(e);
    }
    ZqiStandIn::SetConnTrack(udp, tcp);
}

// ---- fc, called from Lua

// A Lua state with fc and the stand-in agent, a configuration object and an
// open driver handle; AddDriverDiagnostics is called as a script calls it.
class Script {
public:
    Script() : L_(luaL_newstate()) {
        luaL_openlibs(L_);
        luaL_requiref(L_, "zqa_core", luaopen_zqa_core, 0);
        lua_pop(L_, 1);
        luaopen_fc(L_);
        lua_pop(L_, 1);
        lua_getglobal(L_, "SLB");
        lua_getfield(L_, -1, "filter");
        lua_getfield(L_, -1, "AddDriverDiagnostics");
        function_ = luaL_ref(L_, LUA_REGISTRYINDEX);
        lua_pop(L_, 2);
        handle_ = zqi_open();
        zqi_handle_ops_s** slot =
            static_cast<zqi_handle_ops_s**>(lua_newuserdata(L_, sizeof handle_));
        *slot = handle_;
        luaL_setmetatable(L_, "zqi_handle_t*");
        handleRef_ = luaL_ref(L_, LUA_REGISTRYINDEX);
    }
    ~Script() { lua_close(L_); }  // the handle's __gc closes it

    // AddDriverDiagnostics(dom, handle, zip); its result.
    bool Run(ZqaStandIn::Zip& zip) {
        lua_rawgeti(L_, LUA_REGISTRYINDEX, function_);
        SLB3::PushObject<ZqaCore::CDom>(L_, &dom_);
        lua_rawgeti(L_, LUA_REGISTRYINDEX, handleRef_);
        SLB3::PushObject<ZqaCore::CZipOutputStream>(L_, &zip);
        lua_call(L_, 3, 1);
        bool result = lua_toboolean(L_, -1);
        lua_pop(L_, 1);
        return result;
    }

    ZqaStandIn::Dom& dom() { return dom_; }
    zqi_handle_ops_s* handle() { return handle_; }

private:
    lua_State* L_;
    ZqaStandIn::Dom dom_;
    zqi_handle_ops_s* handle_ = nullptr;
    int function_ = LUA_NOREF;
    int handleRef_ = LUA_NOREF;
};

// ---- the baseline: the same queries and formatters, plain byte buffers

struct PlainSink {
    tb_dump_s sink;  // first, so that the formatter's record is the buffer
    std::string bytes;
};

void PlainPrint(tb_dump_s* dump, const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf_safe(buffer, sizeof buffer, format, args);
    va_end(args);
    reinterpret_cast<PlainSink*>(dump)->bytes.append(buffer, size_t(n));
}

struct PlainText {
    PlainSink out{{&PlainPrint, nullptr}, std::string()};
    tb_dump_s* sink() { return &out.sink; }
};

bool AddPlain(ZqaCore::CZipOutputStream& zip, const std::string& bytes, bool text, const char* name,
              bool toPackage) {
    if (!toPackage) return true;
    static const wxString kEmpty;
    wxMemoryInputStream in(bytes.data(), bytes.size());
    return zip.AddFromStream(in, text, name, kEmpty);
}

// What AddDriverDiagnostics does, written plainly: every driver call and
// formatter call it makes, in its order; the members into the package when
// `toPackage`.
void Plain(zqi_handle_ops_s* handle, ZqaCore::CZipOutputStream& zip, bool toPackage) {
    {  // statistics
        zqa_stats_v2_s* stats =
            static_cast<zqa_stats_v2_s*>(std::calloc(1, sizeof(zqa_stats_v2_s)));
        SetStatsLayout(stats);
        PlainText text;
        if (zqi_driver_available(handle) > 0 && zqi_get_stats(handle, stats, sizeof *stats) == 0 &&
            stats->layout_id == 275 && stats->layout_sections == 30 &&
            stats->layout_revision == 1) {
            tb_dump_stats(text.sink(), stats);
            std::free(stats);
            AddPlain(zip, text.out.bytes, true, "zqa_stats.txt", toPackage);
        } else {
            std::free(stats);
        }
    }
    {  // variables
        zqa_filter_variable_s vars[173];
        for (unsigned i = 0; i < 173; ++i) vars[i].id = i;
        bool ok = zqi_driver_available(handle) > 0;
        for (unsigned i = 0; ok && i < 173; ++i) ok = zqi_get_varv(handle, &vars[i]) == 0;
        if (ok) {
            PlainText text;
            for (unsigned i = 0; i < 173; ++i) tb_dump_filter_variable(text.sink(), &vars[i], 0);
            AddPlain(zip, text.out.bytes, true, "zqa_variables.txt", toPackage);
        }
    }
    {  // connection tracking
        zqa_dump_conntrack_s total;
        std::memset(&total, 0, sizeof total);
        total.first_word = 3;
        uint32_t word = 0;
        if (zqi_driver_available(handle) > 0 &&
            zqi_get_conntrack(handle, &total, sizeof total, &word) == 0 && total.entry_ct != 0) {
            const uint16_t n = total.entry_ct;
            uint32_t bytes = uint32_t(kConnEntrySize * n + 2 * sizeof total);
            zqa_dump_conntrack_s* udp = static_cast<zqa_dump_conntrack_s*>(std::malloc(bytes));
            *udp = zqa_dump_conntrack_s{3, n, 0, 0, 17, {0, 0, 0}};
            if (zqi_get_conntrack(handle, udp, uint32_t(16 + kConnEntrySize * n), &word) != 0)
                udp->entry_ct = 0;
            uint16_t u = std::min(udp->entry_ct, n);
            uint16_t rest = uint16_t(n - u);
            zqa_dump_conntrack_s* tcp = reinterpret_cast<zqa_dump_conntrack_s*>(
                reinterpret_cast<uint8_t*>(udp + 1) + kConnEntrySize * u);
            *tcp = zqa_dump_conntrack_s{3, rest, 0, 0, 6, {0, 0, 0}};
            if (rest &&
                zqi_get_conntrack(handle, tcp, uint32_t(16 + kConnEntrySize * rest), &word) != 0)
                tcp->entry_ct = 0;
            PlainText text;
            tb_dump_all_conn_track(text.sink(), udp);
            std::free(udp);
            AddPlain(zip, text.out.bytes, true, "zqa_conn_track.txt", toPackage);
        }
    }
    {  // blacklist
        zqa_blacklist_get_addrs_s head;
        std::memset(&head, 0, sizeof head);
        if (zqi_driver_available(handle) > 0 && zqi_get_blacklist(handle, &head) == 0) {
            zqa_blacklist_get_addrs_s* list =
                static_cast<zqa_blacklist_get_addrs_s*>(std::malloc(sizeof head + head.data_len));
            std::memcpy(list, &head, sizeof head);
            if (zqi_get_blacklist(handle, list) == 0) {
                PlainText text;
                tb_dump_blacklist(text.sink(), list);
                std::free(list);
                AddPlain(zip, text.out.bytes, true, "zqa_blacklist.txt", toPackage);
            } else {
                std::free(list);
            }
        }
    }
    {  // rule profile
        std::string blob;
        uint32_t size = 0;
        if (zqi_get_profile_stats(handle, &size) == 0 && size != 0) {
            uint32_t* request = static_cast<uint32_t*>(std::malloc(4 + size_t(size)));
            request[0] = size;
            if (zqi_get_profile_stats(handle, request) == 0) {
                blob.assign(reinterpret_cast<const char*>(request + 1), std::min(request[0], size));
                zqa_filter_variable_s var = {0, 0};
                if (zqi_get_var(handle, 62, &var) == 0 && var.value == 1)
                    zqi_set_var(handle, 62, 0);
            }
            std::free(request);
        }
        AddPlain(zip, blob, false, "zqa.tpf", toPackage);
    }
}

// ---- measuring

using Clock = std::chrono::steady_clock;

// A package writer on a zip file of its own, removed afterwards.
class PackageFile {
public:
    PackageFile() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fc_bench_diag_XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = mkstemp(name.data());
        if (fd >= 0) close(fd);
        path_ = name.data();
    }
    ~PackageFile() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Seconds one call takes, the package written to `file`; the driver's
// record of calls is dropped afterwards.
template <class Call>
double TimeOnce(const PackageFile& file, Call call) {
    double seconds;
    {
        ZqaStandIn::Zip zip(file.path());
        Clock::time_point start = Clock::now();
        call(zip);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        zip.Close();
    }
    ZqiStandIn::ClearCalls();
    return seconds;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct SideBySide {
    double fc;     // median seconds
    double plain;  // median seconds, with the package
    double bare;   // median seconds, the buffers alone
};

// Interleaved rounds of fc and the baseline at `n` connections.
SideBySide Measure(Script& script, const PackageFile& file, int n, int rounds) {
    SetConnections(n);
    auto fc = [&](ZqaStandIn::Zip& zip) { script.Run(zip); };
    auto plain = [&](ZqaStandIn::Zip& zip) { Plain(script.handle(), zip, true); };
    auto bare = [&](ZqaStandIn::Zip& zip) { Plain(script.handle(), zip, false); };
    TimeOnce(file, fc);  // warm-up
    TimeOnce(file, plain);
    std::vector<double> a, b, c;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2) {
            a.push_back(TimeOnce(file, fc));
            b.push_back(TimeOnce(file, plain));
        } else {
            b.push_back(TimeOnce(file, plain));
            a.push_back(TimeOnce(file, fc));
        }
        c.push_back(TimeOnce(file, bare));
    }
    return {Median(a), Median(b), Median(c)};
}

// A figure of /proc/self/status in bytes ("VmRSS", "VmHWM").
long long StatusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::atoll(line.c_str() + length + 1) * 1024;
    return -1;
}

// Sets the high-water mark of resident memory back to what is resident now.
bool ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

struct Peak {
    long long fc = -1;     // growth of resident memory during AddDriverDiagnostics
    long long plain = -1;  // the same for the baseline
    long long member = 0;  // the largest member's size
};

// How far resident memory rises above what it was just before `call`.
template <class Call>
long long PeakOf(const PackageFile& file, Peak& peak, Call call) {
    long long rise = -1;
    {
        ZqaStandIn::Zip zip(file.path());
        ZqiStandIn::ClearCalls();
        malloc_trim(0);
        if (ResetPeak()) {
            long long before = StatusBytes("VmRSS");
            call(zip);
            long long high = StatusBytes("VmHWM");
            if (before > 0 && high > 0) rise = high - before;
        }
        for (const ZqaStandIn::Member& m : zip.Members())
            peak.member = std::max<long long>(peak.member, (long long)m.data.size());
    }
    ZqiStandIn::ClearCalls();
    return rise;
}

// The peaks at `n` connections, measured in a child process of their own
// with the allocator's default settings: after one call to warm up, the
// largest rise of `samples` calls each. What the allocator keeps cached of
// the blocks freed during a call counts.
Peak MeasurePeak(const PackageFile& file, int n, int samples) {
    int pipes[2];
    if (pipe(pipes) != 0) return Peak();
    pid_t child = fork();
    if (child == 0) {
        close(pipes[0]);
        Peak peak;
        {
            Script script;
            SetConnections(n);
            auto fc = [&](ZqaStandIn::Zip& zip) { script.Run(zip); };
            auto plain = [&](ZqaStandIn::Zip& zip) { Plain(script.handle(), zip, true); };
            PeakOf(file, peak, fc);
            PeakOf(file, peak, plain);
            for (int i = 0; i < samples; ++i) {
                peak.fc = std::max(peak.fc, PeakOf(file, peak, fc));
                peak.plain = std::max(peak.plain, PeakOf(file, peak, plain));
            }
        }
        ssize_t written = write(pipes[1], &peak, sizeof peak);
        _exit(written == sizeof peak ? 0 : 1);
    }
    close(pipes[1]);
    Peak peak;
    if (child < 0 || read(pipes[0], &peak, sizeof peak) != sizeof peak) peak = Peak();
    close(pipes[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return peak;
}

int PrintTable() {
    const bool quick = Quick();
    const int top = quick ? 10 : kMaxConnections;
    ZqaStandIn::SetTrace("diagnostics", false);
    ZqaStandIn::SetTrace("filter", false);
    PackageFile file;

    Peak peak = MeasurePeak(file, top, quick ? 1 : 3);
    const long long block = (long long)(kConnEntrySize * top + 32);
    const long long limit = block + 2 * peak.member;
    std::printf("PEAK|%s|%lld|%lld|%s\n", kFigure, peak.fc, limit,
                peak.fc >= 0 && peak.fc <= limit ? "yes" : "no");
    std::printf("# peak: fc %.2f MB, baseline %.2f MB; block %.2f MB, largest member %.2f MB\n",
                peak.fc / 1e6, peak.plain / 1e6, block / 1e6, peak.member / 1e6);

    Script script;
    const int sizes[] = {1, 100, 10000, kMaxConnections};
    for (int n : sizes) {
        if (quick && n != 1) continue;
        int rounds = quick ? 1 : n <= 100 ? 41 : n <= 10000 ? 21 : 15;
        SideBySide m = Measure(script, file, n, rounds);
        std::printf("PERITEM|AddDriverDiagnostics|%d|%.3f\n", n, m.fc * 1e6 / n);
        std::printf(
            "# %d connections: fc %.3f ms, baseline %.3f ms (%.3fx), buffers alone %.3f ms "
            "(%.2fx)\n",
            n, m.fc * 1e3, m.plain * 1e3, m.fc / m.plain, m.bare * 1e3, m.fc / m.bare);
        if (n == kMaxConnections || quick) {
            double ratio = m.fc / m.plain;
            std::printf("RESULT|%s|%s|%.3f|<=%.1f|%s\n", kFigure, kBaseline, ratio, kRatioGoal,
                        ratio <= kRatioGoal ? "yes" : "no");
        }
    }
    return 0;
}

// ---- the same calls as Google Benchmark benchmarks

// Times `write` (the script's call or the plain buffers) adding the
// diagnostics of bench.range(0) connections to a fresh package each round;
// making and closing the package is not timed.
template <typename Write>
void TimePackages(benchmark::State& bench, Write write) {
    Script script;
    PackageFile file;
    SetConnections(int(bench.range(0)));
    for (auto _ : bench) {
        bench.PauseTiming();
        {
            ZqaStandIn::Zip zip(file.path());
            bench.ResumeTiming();
            write(script, zip);
            bench.PauseTiming();
        }
        ZqiStandIn::ClearCalls();
        bench.ResumeTiming();
    }
    bench.SetItemsProcessed(bench.iterations() * bench.range(0));
}

void BM_AddDriverDiagnostics(benchmark::State& bench) {
    TimePackages(bench, [](Script& script, ZqaStandIn::Zip& zip) { script.Run(zip); });
}
BENCHMARK(BM_AddDriverDiagnostics)
    ->Arg(1)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(kMaxConnections)
    ->Unit(benchmark::kMillisecond);

void BM_PlainBuffers(benchmark::State& bench) {
    TimePackages(bench,
                 [](Script& script, ZqaStandIn::Zip& zip) { Plain(script.handle(), zip, true); });
}
BENCHMARK(BM_PlainBuffers)
    ->Arg(1)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(kMaxConnections)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    bool gbench = false;
    for (int i = 1; i < argc; ++i) gbench = gbench || std::strncmp(argv[i], "--benchmark", 11) == 0;
    if (!gbench) return PrintTable();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
