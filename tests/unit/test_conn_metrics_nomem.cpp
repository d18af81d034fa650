// The feedback store when C++ allocations fail (operator new, which the
// conversions' buffers come from): a key or attributes that cannot be
// converted for want of memory raise Lua's memory error and count nothing;
// they are never taken for text the locale cannot convert (which would keep
// the key as escaped bytes).
#include <gtest/gtest.h>

#include <lua.hpp>

#include <clocale>
#include <cstdlib>
#include <new>
#include <string>

#include "FilterExports.h"
#include "TestClock.h"

namespace {

// operator new fails once this many more calls have succeeded (-1: never).
thread_local long t_newLeft = -1;

}  // namespace

void* operator new(size_t size) {
    if (t_newLeft == 0) throw std::bad_alloc();
    if (t_newLeft > 0) --t_newLeft;
    void* block = malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
}
void operator delete(void* block) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }

namespace {

const int64_t kPastTheMinute = 61 * int64_t(1000000);

// Calls fn protected with the given string arguments and n, operator new
// failing after `newLeft` calls; the error text, or "" when it returned.
std::string Call(lua_State* L, lua_CFunction fn, const char* key, const char* attributes,
                 long newLeft) {
    lua_pushcfunction(L, fn);
    lua_pushstring(L, key);
    lua_pushstring(L, attributes);
    lua_pushnumber(L, 1);
    t_newLeft = newLeft;
    int status = lua_pcall(L, 3, 0, 0);
    t_newLeft = -1;
    std::string error;
    if (status != LUA_OK) {
        error = lua_tostring(L, -1);
        lua_pop(L, 1);
    }
    return error;
}

TEST(ConnMetricsNoMemory, AConversionWithoutMemoryRaisesAndCountsNothing) {
    if (!setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
    lua_State* L = luaL_newstate();
    int counted = 0;
    int failed = 0;
    for (long n = 0; n < 40; ++n) {
        std::string error = Call(L, AddToConnMetrics, "h\xC3\xB4te", "name\tcaf\xC3\xA9", n);
        if (error.empty()) {
            ++counted;
        } else {
            EXPECT_EQ(error, "not enough memory") << n;
            ++failed;
        }
    }
    EXPECT_GT(failed, 0);
    TestClock::Advance(kPastTheMinute);
    lua_pushcfunction(L, UpdateConnMetrics);
    lua_call(L, 0, 0);
    lua_pushcfunction(L, GetConnMetrics);
    lua_call(L, 0, 1);
    ASSERT_EQ(lua_rawlen(L, -1), 1u);  // one key: never the escaped bytes beside it
    lua_rawgeti(L, -1, 1);
    lua_getfield(L, -1, "count");
    EXPECT_EQ(lua_tointeger(L, -1), counted);
    lua_getfield(L, -2, "name");
    EXPECT_STREQ(lua_tostring(L, -1), "caf\xC3\xA9");
    lua_close(L);
    setlocale(LC_CTYPE, "C");
}

}  // namespace
