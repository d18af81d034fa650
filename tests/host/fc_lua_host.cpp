// The Lua test host: `fc_lua_host script.lua [args...]`.
//
// Runs the script in a fresh Lua 5.2 state with the standard libraries, the
// `arg` table and the global `host`, the test scripts' handle on the process:
//   host.set_time(sec[, usec]), host.advance(seconds), host.real_time(),
//   host.now() -> sec, usec          the clock that fc.so sees (TestClock)
//   host.fail_alloc_after(n|nil)     the state's allocator fails every
//                                    allocation after n more have succeeded
//   host.alloc_bytes()               bytes the state's allocator holds now
//   host.fail_point(n)               (fc_sweep_host only) counts the calling
//                                    thread's C and C++ allocation points
//                                    from now; the n-th fails (0: none)
//   host.points() -> count, reached  (fc_sweep_host only) stops counting: the
//                                    points counted, whether the n-th came
//   host.leak_check()                true unless the leak checker finds a
//                                    leak now (it prints it)
//   host.run_states(n, code[, timeout_sec])
//                                    runs `code` in n fresh states on n threads
//                                    started together; {ok=, result=} each;
//                                    raises "timeout" when one is not done in
//                                    time (its thread is left running)
//   host.is_mapped(name)             a file of that base name is mapped here
//   host.set_command_limit(sec|nil)  the time limit of fc's sampler commands
//                                    (nil: fc's own)
//   host.fail_getrandom(on)          getrandom fails with ENOSYS while on
// An error ends the script with a traceback on stderr and exit status 1.
#include <lua.hpp>

#include <pthread.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "TestClock.h"
#ifdef FC_ALLOC_POINTS
#include "AllocPoints.h"
#endif

// The leak checker, in a build with one.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

const int kDefaultTimeoutSec = 30;

// ---- the allocator

// What one state's allocator holds and whether it is set to fail.
struct AllocState {
    size_t bytes = 0;
    bool armed = false;
    long long left = 0;  // allocations that still succeed while armed
};

// Lua's allocator with accounting; refuses growth once the armed budget is
// spent (shrinking and freeing always succeed, as Lua requires).
void* Allocate(void* ud, void* ptr, size_t osize, size_t nsize) {
    AllocState* state = static_cast<AllocState*>(ud);
    size_t held = ptr ? osize : 0;
    if (nsize == 0) {
        free(ptr);
        state->bytes -= held;
        return nullptr;
    }
    if (nsize > held && state->armed) {
        if (state->left == 0) return nullptr;
        --state->left;
    }
    void* block = realloc(ptr, nsize);
    if (block) state->bytes = state->bytes - held + nsize;
    return block;
}

// The allocator state of L.
AllocState* StateOf(lua_State* L) {
    void* ud = nullptr;
    lua_getallocf(L, &ud);
    return static_cast<AllocState*>(ud);
}

// Prints an error that escaped every protected call, then aborts.
int Panic(lua_State* L) {
    fprintf(stderr, "fc_lua_host: unprotected error: %s\n", lua_tostring(L, -1));
    fflush(stderr);
    return 0;
}

// A new state on `alloc` with the standard libraries and the global `host`.
lua_State* NewState(AllocState* alloc);

// ---- host: the clock

const double kMicro = 1e6;

// host.set_time(sec[, usec]): the clock stands at sec + usec microseconds.
int HostSetTime(lua_State* L) {
    double sec = luaL_checknumber(L, 1);
    double usec = luaL_optnumber(L, 2, 0);
    TestClock::Set(static_cast<int64_t>(std::llround(sec * kMicro + usec)));
    return 0;
}

// host.advance(seconds): moves the clock; fractions of a second allowed.
int HostAdvance(lua_State* L) {
    double sec = luaL_checknumber(L, 1);
    TestClock::Advance(static_cast<int64_t>(std::llround(sec * kMicro)));
    return 0;
}

// host.real_time(): back to the real clock.
int HostRealTime(lua_State*) {
    TestClock::UseReal();
    return 0;
}

// host.now() -> sec, usec: what the module reads now (usec in 0..999999).
int HostNow(lua_State* L) {
    int64_t now = TestClock::Now();
    int64_t sec = now / 1000000;
    int64_t usec = now % 1000000;
    if (usec < 0) {
        usec += 1000000;
        --sec;
    }
    lua_pushnumber(L, lua_Number(sec));
    lua_pushnumber(L, lua_Number(usec));
    return 2;
}

// ---- host: the sampler commands' time limit

// Milliseconds; 0: fc's own limit.
std::atomic<int> g_command_limit_ms{0};

// host.set_command_limit(seconds): fc's sampler commands are ended after
// this long (at least a millisecond); nil: after fc's own limit.
int HostSetCommandLimit(lua_State* L) {
    if (lua_isnoneornil(L, 1)) {
        g_command_limit_ms = 0;
        return 0;
    }
    double sec = luaL_checknumber(L, 1);
    luaL_argcheck(L, sec >= 0.001 && sec <= 3600, 1, "limit out of range");
    g_command_limit_ms = int(std::llround(sec * 1000));
    return 0;
}

// ---- host: the random source

std::atomic<bool> g_getrandom_fails{false};

// host.fail_getrandom(on): this program's getrandom, which fc.so calls,
// fails as on a kernel without the call while on.
int HostFailGetrandom(lua_State* L) {
    luaL_checktype(L, 1, LUA_TBOOLEAN);
    g_getrandom_fails = lua_toboolean(L, 1);
    return 0;
}

// ---- host: memory

// host.fail_alloc_after(n): after n more successful allocations every one
// fails; nil disarms.
int HostFailAllocAfter(lua_State* L) {
    AllocState* state = StateOf(L);
    if (lua_isnoneornil(L, 1)) {
        state->armed = false;
        return 0;
    }
    lua_Number n = luaL_checknumber(L, 1);
    luaL_argcheck(L, n >= 0 && n < 1e15, 1, "count out of range");
    state->left = static_cast<long long>(n);
    state->armed = true;
    return 0;
}

// host.alloc_bytes(): bytes the state's allocator holds now.
int HostAllocBytes(lua_State* L) {
    lua_pushnumber(L, lua_Number(StateOf(L)->bytes));
    return 1;
}

#ifdef FC_ALLOC_POINTS
// host.fail_point(n): the calling thread's allocation points are counted
// from now on, and the n-th fails (0: none does).
int HostFailPoint(lua_State* L) {
    lua_Number n = luaL_checknumber(L, 1);
    luaL_argcheck(L, n >= 0 && n < 1e15, 1, "point out of range");
    AllocPoints::Arm(long(n));
    return 0;
}

// host.points() -> count, reached: stops counting; the points counted since
// fail_point and whether the one set to fail was reached.
int HostPoints(lua_State* L) {
    long count = AllocPoints::Disarm();
    lua_pushnumber(L, lua_Number(count));
    lua_pushboolean(L, AllocPoints::Reached());
    return 2;
}
#endif

// host.leak_check(): false when the leak checker finds memory that nothing
// refers to any more (and prints where it was allocated); true without one.
int HostLeakCheck(lua_State* L) {
    bool clean = !__lsan_do_recoverable_leak_check || __lsan_do_recoverable_leak_check() == 0;
    lua_pushboolean(L, clean);
    return 1;
}

// ---- host: the process

// host.is_mapped(name): whether a file with base name `name` is mapped.
int HostIsMapped(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    bool found = false;
    FILE* maps = fopen("/proc/self/maps", "r");
    if (maps) {
        char* line = nullptr;
        size_t cap = 0;
        while (!found && getline(&line, &cap, maps) > 0) {
            line[strcspn(line, "\n")] = '\0';
            const char* path = strchr(line, '/');
            if (!path) continue;
            const char* base = strrchr(path, '/') + 1;
            found = strcmp(base, name) == 0;
        }
        free(line);
        fclose(maps);
    }
    lua_pushboolean(L, found);
    return 1;
}

// ---- host: states on threads

// One state run by one thread of run_states.
struct Job {
    std::string code;
    std::string path, cpath;
    bool ok = false;
    bool done = false;
    std::string result;
};

// The threads of one run_states call, started together.
struct Run {
    std::mutex mutex;
    std::condition_variable cv;
    int waiting = 0;  // threads at the start line, or out before it
    int total = 0;
    int finished = 0;
    std::vector<Job> jobs;
    Run* nextAbandoned = nullptr;
};

const char kNotAString[] = "(error object is not a string)";
const char kNoThread[] = "cannot start a thread";
const char kTimeout[] = "timeout";

// Runs whose threads were not all done in time: they may still use them, so
// they are kept, reachable, until the process ends.
std::mutex g_abandonedMutex;
Run* g_abandoned = nullptr;

// Sets package[field] of L to `value`.
void SetPackageField(lua_State* L, const char* field, const std::string& value) {
    lua_getglobal(L, "package");
    lua_pushlstring(L, value.data(), value.size());
    lua_setfield(L, -2, field);
    lua_pop(L, 1);
}

// Copies tostring of its second argument into the std::string its first
// points to; returns the memory error's text when the copy cannot be made.
// Called protected: tostring may raise.
int ResultText(lua_State* L) {
    std::string* out = static_cast<std::string*>(lua_touserdata(L, 1));
    size_t len = 0;
    const char* s = luaL_tolstring(L, 2, &len);
    try {
        out->assign(s, len);
    } catch (...) {
        lua_pushstring(L, "not enough memory");
        return 1;
    }
    return 0;
}

// Protected part of a job: package paths, the start line, the chunk; its
// result is left for ResultText.
int JobBody(lua_State* L) {
    Job* job = static_cast<Job*>(lua_touserdata(L, 1));
    Run* run = static_cast<Run*>(lua_touserdata(L, 2));
    SetPackageField(L, "path", job->path);
    SetPackageField(L, "cpath", job->cpath);
    if (luaL_loadbuffer(L, job->code.data(), job->code.size(), "=run_states") != LUA_OK)
        return lua_error(L);
    {
        std::unique_lock<std::mutex> lock(run->mutex);
        ++run->waiting;
        run->cv.notify_all();
        run->cv.wait(lock, [run] { return run->waiting >= run->total; });
    }
    lua_call(L, 0, 1);
    return 1;
}

// Runs one job in a fresh state on the calling thread and reports it done.
void RunJob(Run* run, Job* job) {
    AllocState alloc;
    lua_State* L = NewState(&alloc);
    bool ok = false;
    std::string result;
    if (!L) {
        result = "cannot create a Lua state";
    } else {
        lua_pushcfunction(L, JobBody);
        lua_pushlightuserdata(L, job);
        lua_pushlightuserdata(L, run);
        ok = lua_pcall(L, 2, 1, 0) == LUA_OK;
        // The result, or the error, as text (tostring of it, itself protected).
        lua_pushcfunction(L, ResultText);
        lua_pushlightuserdata(L, &result);
        lua_pushvalue(L, -3);
        if (lua_pcall(L, 2, 1, 0) != LUA_OK || !lua_isnil(L, -1)) {
            ok = false;
            const char* error = lua_tostring(L, -1);
            result = error ? error : kNotAString;
        }
        lua_close(L);
    }
    std::lock_guard<std::mutex> lock(run->mutex);
    job->ok = ok;
    job->result.swap(result);
    job->done = true;
    ++run->finished;
    // A job that failed before the start line must not hold the others back
    // (one that passed it found every other one there).
    if (!ok && run->waiting < run->total) ++run->waiting;
    run->cv.notify_all();
}

// Starts a thread for each job of `run`; a job without a thread is done at
// once, with kNoThread. The threads started.
std::vector<std::thread> Start(Run* run) {
    std::vector<std::thread> threads;
    threads.reserve(run->jobs.size());
    for (Job& job : run->jobs) {
        try {
            threads.emplace_back(RunJob, run, &job);
        } catch (...) {
            std::lock_guard<std::mutex> lock(run->mutex);
            job.result = kNoThread;
            job.done = true;
            ++run->finished;
            ++run->waiting;
            run->cv.notify_all();
        }
    }
    return threads;
}

// Runs every job of `run` on a thread of its own; true when all were done
// within `seconds` (then every thread is joined). Otherwise the threads are
// left running and the Run is kept for them until the process ends.
bool Launch(std::unique_ptr<Run>& run, double seconds) {
    std::vector<std::thread> threads = Start(run.get());
    Run* r = run.get();
    std::unique_lock<std::mutex> lock(r->mutex);
    bool all = r->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                              [r] { return r->finished == r->total; });
    lock.unlock();
    if (all) {
        for (std::thread& t : threads) t.join();
        return true;
    }
    for (size_t i = 0; i < r->jobs.size(); ++i) {
        std::lock_guard<std::mutex> jobLock(r->mutex);
        if (!r->jobs[i].done)
            fprintf(stderr, "fc_lua_host: run_states: state %zu not done after %g s\n", i + 1,
                    seconds);
    }
    for (std::thread& t : threads) t.detach();
    std::lock_guard<std::mutex> keep(g_abandonedMutex);
    run->nextAbandoned = g_abandoned;
    g_abandoned = run.release();
    return false;
}

// The results of a finished run, copied out of it.
struct Outcome {
    bool ok;
    std::string result;
};

// Runs `count` states on the chunk; false when memory ran out, a timeout
// sets `timedOut`. Nothing here is a Lua call.
bool RunStates(int count, const std::string& code, const char* path, const char* cpath,
               double seconds, std::vector<Outcome>& outcomes, bool& timedOut) noexcept {
    try {
        std::unique_ptr<Run> run(new Run);
        run->total = count;
        run->jobs.resize(size_t(count));
        for (Job& job : run->jobs) {
            job.code = code;
            job.path = path;
            job.cpath = cpath;
        }
        outcomes.reserve(size_t(count));
        timedOut = !Launch(run, seconds);
        if (timedOut) return true;
        for (Job& job : run->jobs) outcomes.push_back(Outcome{job.ok, std::move(job.result)});
        return true;
    } catch (...) {
        return false;
    }
}

// The outcomes as {{ok=, result=}, ...}; run protected (it allocates).
int BuildOutcomes(lua_State* L) {
    const auto& outcomes = *static_cast<const std::vector<Outcome>*>(lua_touserdata(L, 1));
    lua_createtable(L, int(outcomes.size()), 0);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        lua_createtable(L, 0, 2);
        lua_pushboolean(L, outcomes[i].ok);
        lua_setfield(L, -2, "ok");
        lua_pushlstring(L, outcomes[i].result.data(), outcomes[i].result.size());
        lua_setfield(L, -2, "result");
        lua_rawseti(L, -2, int(i + 1));
    }
    return 1;
}

// The status of running the states and building their results: LUA_OK with
// the table on the stack, else an error with its message there (or -1 when
// memory ran out before anything was pushed, -2 on a timeout).
int RunAndBuild(lua_State* L, int count, const char* code, size_t len, const char* path,
                const char* cpath, double seconds) noexcept {
    try {
        std::vector<Outcome> outcomes;
        bool timedOut = false;
        if (!RunStates(count, std::string(code, len), path, cpath, seconds, outcomes, timedOut))
            return -1;
        if (timedOut) return -2;
        lua_pushcfunction(L, BuildOutcomes);
        lua_pushlightuserdata(L, &outcomes);
        return lua_pcall(L, 1, 1, 0);
    } catch (...) {
        return -1;
    }
}

// host.run_states(n, code[, timeout_sec]) -> {{ok=, result=}, ...}; raises
// "timeout" when a state is not done in time (its thread is left running).
int HostRunStates(lua_State* L) {
    lua_Number n = luaL_checknumber(L, 1);
    size_t len = 0;
    const char* code = luaL_checklstring(L, 2, &len);
    lua_Number timeout = luaL_optnumber(L, 3, kDefaultTimeoutSec);
    luaL_argcheck(L, n >= 1 && n <= 256, 1, "between 1 and 256 states");
    luaL_argcheck(L, timeout > 0 && timeout <= 3600, 3, "timeout out of range");
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "path");
    lua_getfield(L, -2, "cpath");
    const char* path = luaL_checkstring(L, -2);
    const char* cpath = luaL_checkstring(L, -1);
    int status = RunAndBuild(L, int(n), code, len, path, cpath, double(timeout));
    if (status == -1) return luaL_error(L, "not enough memory");
    if (status == -2) return luaL_error(L, kTimeout);
    if (status != LUA_OK) return lua_error(L);
    return 1;
}

const luaL_Reg kHostFunctions[] = {
    {"set_time", HostSetTime},
    {"advance", HostAdvance},
    {"real_time", HostRealTime},
    {"now", HostNow},
    {"fail_alloc_after", HostFailAllocAfter},
    {"alloc_bytes", HostAllocBytes},
#ifdef FC_ALLOC_POINTS
    {"fail_point", HostFailPoint},
    {"points", HostPoints},
#endif
    {"leak_check", HostLeakCheck},
    {"run_states", HostRunStates},
    {"is_mapped", HostIsMapped},
    {"set_command_limit", HostSetCommandLimit},
    {"fail_getrandom", HostFailGetrandom},
    {nullptr, nullptr},
};

// Protected part of NewState.
int OpenState(lua_State* L) {
    luaL_openlibs(L);
    luaL_newlib(L, kHostFunctions);
    lua_setglobal(L, "host");
    return 0;
}

lua_State* NewState(AllocState* alloc) {
    lua_State* L = lua_newstate(Allocate, alloc);
    if (!L) return nullptr;
    lua_atpanic(L, Panic);
    lua_pushcfunction(L, OpenState);
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
        fprintf(stderr, "fc_lua_host: %s\n", lua_tostring(L, -1));
        lua_close(L);
        return nullptr;
    }
    return L;
}

// ---- the script

// Message handler: the error with a traceback.
int Traceback(lua_State* L) {
    const char* msg = lua_tostring(L, 1);
    if (!msg) {
        if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
        msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    luaL_traceback(L, L, msg, 1);
    return 1;
}

// Protected main: `arg`, then the script with its arguments as `...`.
int RunScript(lua_State* L) {
    int argc = int(lua_tointeger(L, 1));
    char** argv = static_cast<char**>(lua_touserdata(L, 2));
    lua_createtable(L, argc - 2, 2);
    for (int i = 0; i < argc; ++i) {
        lua_pushstring(L, argv[i]);
        lua_rawseti(L, -2, i - 1);
    }
    lua_setglobal(L, "arg");
    lua_pushcfunction(L, Traceback);
    int handler = lua_gettop(L);
    if (luaL_loadfile(L, argv[1]) != LUA_OK) return lua_error(L);
    luaL_checkstack(L, argc, "too many arguments");
    for (int i = 2; i < argc; ++i) lua_pushstring(L, argv[i]);
    if (lua_pcall(L, argc - 2, 0, handler) != LUA_OK) return lua_error(L);
    return 0;
}

}  // namespace

// What fc.so asks for its sampler commands' time limit (a weak reference
// there, resolved to this program's definition).
extern "C" int fc_test_command_time_limit_ms() { return g_command_limit_ms; }

// getrandom as fc.so sees it: the system call, or ENOSYS while
// host.fail_getrandom is on.
extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    if (g_getrandom_fails) {
        errno = ENOSYS;
        return -1;
    }
    return syscall(SYS_getrandom, buffer, length, flags);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s script.lua [args...]\n", argv[0]);
        return 2;
    }
    AllocState alloc;
    lua_State* L = NewState(&alloc);
    if (!L) return 1;
    lua_pushcfunction(L, RunScript);
    lua_pushinteger(L, argc);
    lua_pushlightuserdata(L, argv);
    int status = lua_pcall(L, 2, 0, 0);
    if (status != LUA_OK) {
        const char* msg = lua_tostring(L, -1);
        fprintf(stderr, "%s: %s\n", argv[0], msg ? msg : "(error object is not a string)");
        fflush(stderr);
    }
    lua_close(L);
    return status == LUA_OK ? 0 : 1;
}
