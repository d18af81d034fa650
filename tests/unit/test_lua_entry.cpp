// The way into fc from Lua: an exception that escapes a function never
// reaches Lua's C code, and every plain function of "SLB.filter" goes
// through that guard.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <chrono>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FilterExports.h"
#include "LuaEntry.h"
#include "ZqaStandIn.h"

namespace {

// The functions under the guard: each pushes a value first, so that a test
// sees whether the stack was cut back.
int Returns(lua_State* L) {
    lua_pushstring(L, "result");
    return 1;
}
int ThrowsNoMemory(lua_State* L) {
    lua_pushstring(L, "half");
    throw std::bad_alloc();
}
int ThrowsRuntimeError(lua_State* L) {
    lua_pushstring(L, "half");
    throw std::runtime_error("boom");
}
int ThrowsInteger(lua_State* L) {
    lua_pushstring(L, "half");
    throw 7;
}
int RaisesLuaError(lua_State* L) { return luaL_error(L, "raised by the function"); }

int Fallback(lua_State* L) {
    lua_pushstring(L, "fallback");
    lua_pushinteger(L, 0);
    return 2;
}

class LuaEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
    }
    void TearDown() override { lua_close(L); }

    // Calls `function` with one argument under pcall; "error: MESSAGE" when
    // it raised, else its results as text, in order.
    std::vector<std::string> Call(lua_CFunction function) {
        lua_pushcfunction(L, function);
        lua_pushstring(L, "argument");
        const int status = lua_pcall(L, 1, LUA_MULTRET, 0);
        std::vector<std::string> results;
        const int count = lua_gettop(L);
        for (int i = 1; i <= count; ++i) {
            size_t length = 0;
            const char* text = luaL_tolstring(L, i, &length);
            results.push_back(std::string(status == LUA_OK ? "" : "error: ") +
                              std::string(text, length));
            lua_pop(L, 1);
        }
        lua_settop(L, 0);
        return results;
    }

    lua_State* L = nullptr;
};

TEST_F(LuaEntryTest, AnEscapingExceptionBecomesTheMemoryErrorOrTheFallbackResult) {
    const struct {
        const char* what;
        lua_CFunction entry;
        std::vector<std::string> results;
    } cases[] = {
        {"a normal return", &Filter::luaEntry<&Returns, &Fallback>, {"result"}},
        {"std::bad_alloc",
         &Filter::luaEntry<&ThrowsNoMemory, &Fallback>,
         {"error: not enough memory"}},
        {"another exception", &Filter::luaEntry<&ThrowsRuntimeError, &Fallback>, {"fallback", "0"}},
        {"not an exception class", &Filter::luaEntry<&ThrowsInteger, &Fallback>, {"fallback", "0"}},
        {"a Lua error",
         &Filter::luaEntry<&RaisesLuaError, &Fallback>,
         {"error: raised by the function"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Call(c.entry), c.results) << c.what;
}

// Every plain function of the namespace is its row's guarded entry, in
// registry order, and none is the bare function.
TEST_F(LuaEntryTest, EveryPlainFunctionOfTheNamespaceIsGuarded) {
    lua_pushcfunction(L, &luaopen_fc);
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK) << lua_tostring(L, -1);
    const std::vector<std::string> names = {
        "AddDriverDiagnostics", "setup_tbtrace",       "AddToConnMetrics",
        "UpdateConnMetrics",    "GetConnMetrics",      "CheckSystemHealthMetrics",
        "GetSysHealthMetrics",  "GetSysHealthEnabled", "GetScanMetricPort"};
    const lua_CFunction bare[] = {nullptr,
                                  nullptr,
                                  &AddToConnMetrics,
                                  &UpdateConnMetrics,
                                  &GetConnMetrics,
                                  &CheckSystemHealthMetrics,
                                  &GetSysHealthMetrics,
                                  &GetSysHealthEnabled,
                                  &GetScanMetricPort};
    ASSERT_EQ(names.size(), size_t(Filter::kLuaEntryCount));
    luaL_dostring(L, "return SLB.filter");
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(Filter::kLuaEntries[i].name, names[i]);
        lua_getfield(L, -1, names[i].c_str());
        EXPECT_EQ(lua_tocfunction(L, -1), Filter::kLuaEntries[i].entry) << names[i];
        if (bare[i]) {
            EXPECT_NE(lua_tocfunction(L, -1), bare[i]) << names[i];
        }
        lua_pop(L, 1);
    }
}

// Runs `code` in a fresh state with fc on a thread of its own; its first
// result as text, or "still waiting" when the thread is not done within 10 s
// (it is then left running: a lock stayed held).
std::string RunOnAnotherThread(const std::string& code) {
    auto done = std::make_shared<std::promise<std::string>>();
    std::future<std::string> result = done->get_future();
    std::thread([code, done] {
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        lua_pushcfunction(L, &luaopen_fc);
        lua_call(L, 0, 0);
        std::string text = luaL_dostring(L, code.c_str()) == LUA_OK ? "" : "error: ";
        text += lua_tostring(L, -1);
        lua_close(L);
        done->set_value(text);
    }).detach();
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return "still waiting";
    return result.get();
}

// An exception thrown by the agent's trace log out of a function's own code,
// inside its locks where it has them: the call gives Lua's memory error or
// the function's documented result, and afterwards the function runs as
// usual from another thread (nothing stayed locked).
TEST_F(LuaEntryTest, AnAgentCallThatThrowsCostsOnlyThatCall) {
    lua_pushcfunction(L, &luaopen_fc);
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK) << lua_tostring(L, -1);
    // Each row's code calls one function without arguments (a check without
    // a configuration object is a bad call that reads nothing of the host)
    // and gives its results as one text.
    const struct {
        const char* component;  // traced, so that the call writes a trace
        const char* code;
        const char* other;                           // the result after another exception
        const char* normal;                          // the result of a call that throws nothing
        const char* noMemory = "not enough memory";  // part of the result after std::bad_alloc
    } cases[] = {
        // The check raises no Lua error of its own: a cycle that could not be
        // made is action 6 whatever was thrown.
        {"SysHealth.eng",
         "local ok, r = pcall(SLB.filter.CheckSystemHealthMetrics)"
         " return tostring(ok) .. ' ' .. (ok and r.action or r)",
         "true 6", "true 6", "true 6"},
        // true: the row above ended with a check that returned 6
        {"SysHealth.eng", "return tostring(select(2, pcall(SLB.filter.GetSysHealthEnabled)))",
         "false", "true"},
        {"SysHealth.metr",
         "local ok, a, b = pcall(SLB.filter.GetSysHealthMetrics)"
         " return tostring(a) .. ' ' .. type(b)",
         "false nil", "true table"},
        {"SysHealth.metr",
         "local ok, a, b = pcall(SLB.filter.GetScanMetricPort)"
         " return tostring(a) .. ' ' .. tostring(b)",
         "false 0", "false 0"},
        {"filter", "return tostring(select(2, pcall(SLB.filter.AddDriverDiagnostics)))", "true",
         "bad argument #1 to '?' (CDom object expected)"},
    };
    for (const auto& c : cases) {
        ZqaStandIn::Clear();
        ZqaStandIn::SetTrace(c.component, true);
        ZqaStandIn::ThrowFromTraces(1, std::make_exception_ptr(std::bad_alloc()));
        ASSERT_EQ(luaL_dostring(L, c.code), LUA_OK) << lua_tostring(L, -1);
        const std::string noMemory = lua_tostring(L, -1);
        ZqaStandIn::ThrowFromTraces(1, std::make_exception_ptr(std::runtime_error("trace log")));
        ASSERT_EQ(luaL_dostring(L, c.code), LUA_OK) << lua_tostring(L, -1);
        const std::string other = lua_tostring(L, -1);
        lua_settop(L, 0);
        ZqaStandIn::ThrowFromTraces(0, nullptr);
        const std::string normal = RunOnAnotherThread(c.code);
        ZqaStandIn::SetTrace(c.component, false);
        EXPECT_NE(noMemory.find(c.noMemory), std::string::npos) << c.code << ": " << noMemory;
        EXPECT_EQ(other, c.other) << c.code;
        EXPECT_EQ(normal, c.normal) << c.code;
    }
    ZqaStandIn::Clear();
}

}  // namespace
