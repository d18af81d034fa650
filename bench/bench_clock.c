/* The clock of the Lua benchmarks: fc_bench_clock.so, preloaded into the
 * plain lua5.2 interpreter (LD_PRELOAD) so that fc.so's calls of time() and
 * gettimeofday() come here. It follows the real clock, moved by an offset
 * that a script changes through require "fc_bench_clock":
 *   clock.advance(seconds)  moves the clock fc sees (folds without waiting)
 *   clock.now()             a monotonic time in seconds, for timing
 *   clock.preloaded()       whether this library is the process's time()
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <lauxlib.h>
#include <lua.h>

static _Atomic int64_t g_offset_usec;

/* Real time plus the offset, in microseconds since the epoch. */
static int64_t now_usec(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000 + atomic_load(&g_offset_usec);
}

time_t time(time_t* out) {
    time_t now = (time_t)(now_usec() / 1000000);
    if (out) *out = now;
    return now;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnonnull-compare"
int gettimeofday(struct timeval* tv, void* tz) {
    (void)tz;
    int64_t now = now_usec();
    if (tv) {
        tv->tv_sec = (time_t)(now / 1000000);
        tv->tv_usec = (suseconds_t)(now % 1000000);
    }
    return 0;
}
#pragma GCC diagnostic pop

/* clock.advance(seconds): the clock moves on by `seconds` (fractions allowed). */
static int advance(lua_State* L) {
    atomic_fetch_add(&g_offset_usec, (int64_t)(luaL_checknumber(L, 1) * 1e6));
    return 0;
}

/* clock.now(): seconds on a monotonic clock. */
static int now(lua_State* L) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    lua_pushnumber(L, (lua_Number)ts.tv_sec + (lua_Number)ts.tv_nsec * 1e-9);
    return 1;
}

/* clock.preloaded(): true when the process's time() is this library's. */
static int preloaded(lua_State* L) {
    lua_pushboolean(L, dlsym(RTLD_DEFAULT, "time") == (void*)&time);
    return 1;
}

int luaopen_fc_bench_clock(lua_State* L) {
    static const luaL_Reg functions[] = {
        {"advance", advance}, {"now", now}, {"preloaded", preloaded}, {NULL, NULL}};
    luaL_newlib(L, functions);
    return 1;
}
