// The feedback store where threads meet at the worst moment: a thread that
// read the clock and waits while another folds, a fold and a report while an
// add converts a long attribute text, and a child forked while other threads
// count. Each moment is forced: the test clock and the test allocator stop one
// thread where it stands and let another run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lua.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConnMetricsInternal.h"
#include "FailAlloc.h"
#include "FilterExports.h"
#include "TestClock.h"

namespace {

using namespace ConnMetrics;

// The sanitizers' own allocators keep locks of their own that a fork does not
// take: a child forked while another thread allocates can hang in its first
// malloc or free, whatever the module does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif
#else
constexpr bool kSanitizerAllocator = false;
#endif

time_t LastFold() {
    std::lock_guard<std::mutex> hold(g_cmfb_map_fin_cs);
    return g_last_fb_time;
}

void Call(lua_State* L, lua_CFunction fn, int results = 0) {
    lua_pushcfunction(L, fn);
    ASSERT_EQ(lua_pcall(L, 0, results, 0), LUA_OK);
}

void Add(lua_State* L, const std::string& key, const std::string& attributes, double n) {
    lua_pushcfunction(L, AddToConnMetrics);
    lua_pushlstring(L, key.data(), key.size());
    lua_pushlstring(L, attributes.data(), attributes.size());
    lua_pushnumber(L, n);
    ASSERT_EQ(lua_pcall(L, 3, 0, 0), LUA_OK);
}

// The report as {"id" attribute: count}.
std::map<std::string, long long> Report(lua_State* L) {
    std::map<std::string, long long> counts;
    Call(L, GetConnMetrics, 1);
    for (size_t i = 1; i <= lua_rawlen(L, -1); ++i) {
        lua_rawgeti(L, -1, int(i));
        lua_getfield(L, -1, "id");
        lua_getfield(L, -2, "count");
        const char* id = lua_tostring(L, -2);
        counts[id ? id : ""] += static_cast<long long>(lua_tonumber(L, -1));
        lua_pop(L, 3);
    }
    lua_pop(L, 1);
    return counts;
}

// Empties both maps by a fold a minute after the last one and a report;
// the time of that fold.
time_t EmptyStore(lua_State* L) {
    time_t at = LastFold() + 61;
    foldConnMetrics(at);
    Report(L);
    return at;
}

// A thread stopped by a hook (the test clock's or the test allocator's):
// while it stands, `work` runs on a thread of its own, and `doneMeanwhile`
// says whether it was done within `patience` (else the stopped thread goes
// on, and `work` ends when it can).
struct Stop {
    std::function<void()> work;
    std::chrono::milliseconds patience;
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    bool doneMeanwhile = false;
    std::thread other;
};

void RunWhileStopped(void* arg) {
    Stop& stop = *static_cast<Stop*>(arg);
    stop.other = std::thread([&stop] {
        stop.work();
        std::lock_guard<std::mutex> hold(stop.lock);
        stop.done = true;
        stop.changed.notify_all();
    });
    std::unique_lock<std::mutex> hold(stop.lock);
    stop.doneMeanwhile = stop.changed.wait_for(hold, stop.patience, [&stop] { return stop.done; });
}

// A thread calls UpdateConnMetrics 30 s after the last fold and, just after
// it read the clock, stops while another calls it 61 s after: the fold at
// 61 s stands, and the next one comes a minute after it.
TEST(FeedbackRaces, AThreadThatReadTheClockBeforeAnotherFoldedNeverMovesTheFoldBack) {
    lua_State* L = luaL_newstate();
    time_t last = LastFold();
    Stop stop;
    // Once the clock is read under the fold's lock the other waits for it,
    // whatever the patience; before, it folded at once.
    stop.patience = std::chrono::milliseconds(200);
    stop.work = [last] {
        TestClock::Set(int64_t(last + 61) * 1000000);
        lua_State* F = luaL_newstate();
        Call(F, UpdateConnMetrics);
        lua_close(F);
    };
    Add(L, "k", "id\tbefore", 1);
    TestClock::Set(int64_t(last + 30) * 1000000);
    TestClock::AfterNextRead(RunWhileStopped, &stop);
    Call(L, UpdateConnMetrics);
    stop.other.join();
    EXPECT_EQ(LastFold(), last + 61);
    EXPECT_EQ(Report(L), (std::map<std::string, long long>{{"before", 1}}));
    Add(L, "k", "id\tafter", 1);
    TestClock::Set(int64_t(last + 121) * 1000000);  // 60 s after the fold: none
    Call(L, UpdateConnMetrics);
    EXPECT_EQ(Report(L), (std::map<std::string, long long>{}));
    TestClock::Set(int64_t(last + 122) * 1000000);
    Call(L, UpdateConnMetrics);
    EXPECT_EQ(Report(L), (std::map<std::string, long long>{{"after", 1}}));
    TestClock::UseReal();
    lua_close(L);
}

// A new record whose attributes take long to convert: while the add makes
// the record, a fold and a report on other threads go on, and the add lands
// whole in the next fold.
TEST(FeedbackRaces, AFoldAndAReportGoOnWhileAnAddConvertsItsAttributes) {
    lua_State* L = luaL_newstate();
    time_t at = EmptyStore(L);
    Add(L, "old", "id\told", 2);
    Stop stop;
    stop.patience = std::chrono::seconds(10);  // a fold of one record on a loaded host
    stop.work = [&at] {
        lua_State* F = luaL_newstate();
        foldConnMetrics(at += 61);
        Call(F, GetConnMetrics, 1);
        lua_close(F);
    };
    // Under the C locale the byte 0xFF cannot be converted, so the record
    // keeps its attributes as converted text, four bytes a character.
    std::string attributes = "id\tlong\nx\t" + std::string(1 << 20, 'x') + "\xff";
    FailAlloc::RunAtNext(attributes.size() * sizeof(wchar_t), RunWhileStopped, &stop);
    Add(L, "new", attributes, 3);
    stop.other.join();
    EXPECT_TRUE(stop.doneMeanwhile) << "the fold waited for the add";
    foldConnMetrics(at += 61);
    EXPECT_EQ(Report(L), (std::map<std::string, long long>{{"long", 3}}));
    lua_close(L);
}

// Children forked while another thread counts existing and new keys and a
// third folds: each child folds and reports, and finds what the threads had
// counted before the fork.
TEST(FeedbackRaces, AChildForkedWhileOtherThreadsCountFoldsAndReports) {
    if (kSanitizerAllocator)
        GTEST_SKIP() << "a sanitizer's allocator is not safe across a fork while other threads "
                        "allocate; the plain builds run this test";
    const int kChildren = 40;
    const auto kChildLimit = std::chrono::seconds(30);
    lua_State* L = luaL_newstate();
    time_t at = EmptyStore(L);
    std::atomic<bool> stop{false};
    std::atomic<int> kept{0};  // counts of "kept" done
    std::thread counter([&] {
        lua_State* C = luaL_newstate();
        Add(C, "kept", "id\tkept", 5);
        kept = 1;
        for (int i = 0; !stop; ++i) {
            Add(C, "busy", "id\tbusy", 1);
            Add(C, "new-" + std::to_string(i % 20000), "id\tnew", 1);
        }
        lua_close(C);
    });
    while (!kept) std::this_thread::yield();
    std::thread folder([&] {
        time_t when = at;
        while (!stop) {
            foldConnMetrics(when += 61);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    int hung = 0, failed = 0;
    for (int child = 0; child < kChildren; ++child) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            // Every count made before the fork is in the store's copy: the
            // snapshot's and the live map's (of the counting thread too).
            lua_State* S = luaL_newstate();
            foldConnMetrics(time_t(1) << 40);
            _exit(Report(S)["kept"] == 5 ? 0 : 1);
        }
        auto deadline = std::chrono::steady_clock::now() + kChildLimit;
        int status = 0;
        pid_t got = 0;
        while ((got = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (got == 0) {
            ++hung;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
        }
    }
    stop = true;
    counter.join();
    folder.join();
    EXPECT_EQ(hung, 0) << "a child hung in its fold or report";
    EXPECT_EQ(failed, 0) << "children whose report lacked the counts made before the fork";
    lua_close(L);
}

// A child forked while another thread holds counts of its own reports them:
// the parent's other threads' counts are kept.
TEST(FeedbackRaces, AChildKeepsTheCountsOfTheParentsOtherThreads) {
    lua_State* L = luaL_newstate();
    time_t at = EmptyStore(L);
    std::mutex lock;
    std::condition_variable changed;
    int step = 0;  // 1: counted; 2: may end
    std::thread counter([&] {
        lua_State* C = luaL_newstate();
        Add(C, "a", "id\ta", 5);
        Add(C, "a", "id\ta", 2);
        Add(C, "b", "id\tb", 1);
        std::unique_lock<std::mutex> hold(lock);
        step = 1;
        changed.notify_all();
        changed.wait(hold, [&] { return step == 2; });
        hold.unlock();
        lua_close(C);
    });
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return step == 1; });
    }
    Add(L, "a", "id\ta", 10);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        foldConnMetrics(at + 61);
        std::map<std::string, long long> expected{{"a", 17}, {"b", 1}};
        _exit(Report(L) == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    {
        std::lock_guard<std::mutex> hold(lock);
        step = 2;
        changed.notify_all();
    }
    counter.join();
    // The parent's store goes on as it was.
    foldConnMetrics(at + 61);
    EXPECT_EQ(Report(L), (std::map<std::string, long long>{{"a", 17}, {"b", 1}}));
    lua_close(L);
}

}  // namespace
