// The Lua health queries against the enabled flag that the last cycle left:
// GetScanMetricPort names the configured port only while the monitor is
// enabled. In the private mount namespace, since a cycle writes the cloud
// configuration file.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <cstdlib>
#include <string>

#include "FilterExports.h"
#include "SystemHealthInternal.h"

extern "C" int luaopen_zqa_core(lua_State* L);

namespace {

class HealthQueries : public ::testing::Test {
protected:
    void SetUp() override {
        const char* in_ns = getenv("FC_IN_NS");
        if (!in_ns || std::string(in_ns) != "1") GTEST_SKIP() << "not in the mount namespace";
        L = luaL_newstate();
        luaL_openlibs(L);
        luaL_requiref(L, "zqa_core", luaopen_zqa_core, 0);
        lua_setglobal(L, "agent");
        const struct {
            const char* name;
            lua_CFunction fn;
        } functions[] = {{"check", CheckSystemHealthMetrics},
                         {"enabled", GetSysHealthEnabled},
                         {"port", GetScanMetricPort}};
        for (const auto& f : functions) {
            lua_pushcfunction(L, f.fn);
            lua_setglobal(L, f.name);
        }
    }
    void TearDown() override {
        if (L) lua_close(L);
        zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_PORT].value = 0.0;
        zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_PORT].is_set = 0;
    }

    // The text of what a chunk returns, which must succeed.
    std::string Eval(const char* code) {
        EXPECT_EQ(luaL_loadstring(L, code), LUA_OK) << lua_tostring(L, -1);
        if (lua_pcall(L, 0, 1, 0) != LUA_OK) {
            std::string error = lua_tostring(L, -1);
            lua_pop(L, 1);
            ADD_FAILURE() << error;
            return error;
        }
        std::string result = luaL_tolstring(L, -1, nullptr);
        lua_pop(L, 2);
        return result;
    }

    lua_State* L = nullptr;
};

TEST_F(HealthQueries, ThePortIsReportedOnlyWhileTheLastCycleLeftTheMonitorEnabled) {
    const char* kQuery =
        "local ok, p = port() return tostring(enabled()) .. ' ' .. tostring(ok) .. ' ' .. p";
    // Nothing accepted: the monitor is disabled.
    EXPECT_EQ(Eval("return check(agent.new_dom(), 'Deactivated', '{}').action"), "2");
    // A port in the table, as a refill on another thread leaves it before its
    // cycle ends.
    zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_PORT].value = 443.7;
    zqa_syshealth_config[SYS_CONF_CONN_REFUSAL_PORT].is_set = 1;
    EXPECT_EQ(Eval(kQuery), "false false 0");
    // A bad call still leaves the monitor enabled, and the table as it was.
    EXPECT_EQ(Eval("return check(nil, 'Deactivated', '').action"), "6");
    EXPECT_EQ(Eval(kQuery), "true true 443");
}

}  // namespace
