// The Lua face of the stand-in driver interface library: driver handles and
// the control surface of the driver. `require "zqa_core"` adds these
// functions to its table when it finds this module (zqi_standin.so) on
// package.cpath; `require "zqi_standin"` gives them alone.
//
// Every function checks its arguments first; records are copied out and
// built as in the agent's face (StandInLua.h).
#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "StandInLua.h"
#include "ZqiStandIn.h"

namespace {

using namespace StandInLua;

const char kHandleType[] = "zqi_handle_t*";
const char kIntegerRange[] = "integer out of range";
const char kOpenFailed[] = "zqi_open failed";
const char kCountersExpected[] = "table of 10 non-negative counters expected";
const int kMaxFireThreads = 1024;   // threads of one driver_fire_trace call
const int kMaxConnEntries = 65535;  // entries per protocol (the header's count is 16 bits)

// ---- arguments

// Argument `arg` as a whole number in [low, high]; a Lua argument error otherwise.
lua_Number CheckWhole(lua_State* L, int arg, lua_Number low, lua_Number high) {
    lua_Number n = luaL_checknumber(L, arg);
    if (!(n >= low && n <= high) || n != std::floor(n)) luaL_argerror(L, arg, kIntegerRange);
    return n;
}

// Argument `arg` as an int.
int CheckInt(lua_State* L, int arg) { return int(CheckWhole(L, arg, -2147483648.0, 2147483647.0)); }

// Argument `arg` as a 32-bit unsigned number.
uint32_t CheckUint32(lua_State* L, int arg) {
    return uint32_t(CheckWhole(L, arg, 0, 4294967295.0));
}

// Argument `arg` as the slot of a driver handle user-data.
zqi_handle_ops_s** CheckHandle(lua_State* L, int arg) {
    return static_cast<zqi_handle_ops_s**>(luaL_checkudata(L, arg, kHandleType));
}

// ---- results

// An array of strings.
int BuildNames(lua_State* L) {
    const auto& names = Given<std::vector<std::string>>(L);
    lua_createtable(L, int(names.size()), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        lua_pushlstring(L, names[i].data(), names[i].size());
        lua_rawseti(L, -2, int(i + 1));
    }
    return 1;
}

// {name=, args={...}, input=, size= [, result=, output=]} for each recorded
// driver call (input: the bytes of the record passed in; result and output,
// for a call whose answer is kept: its result and the record's bytes after it).
int BuildCallDetails(lua_State* L) {
    const auto& calls = Given<std::vector<ZqiStandIn::Call>>(L);
    lua_createtable(L, int(calls.size()), 0);
    for (size_t i = 0; i < calls.size(); ++i) {
        lua_createtable(L, 0, 3);
        SetString(L, "name", calls[i].name);
        lua_createtable(L, int(calls[i].args.size()), 0);
        for (size_t a = 0; a < calls[i].args.size(); ++a) {
            lua_pushnumber(L, lua_Number(calls[i].args[a]));
            lua_rawseti(L, -2, int(a + 1));
        }
        lua_setfield(L, -2, "args");
        SetString(L, "input", calls[i].in);
        SetNumber(L, "size", calls[i].size);
        if (calls[i].answered) {
            SetNumber(L, "result", calls[i].result);
            SetString(L, "output", calls[i].out);
        }
        lua_rawseti(L, -2, int(i + 1));
    }
    return 1;
}

// ---- the driver

// agent.open_driver() -> a "zqi_handle_t*" user-data on the stand-in driver;
// nil and a message when zqi_open fails.
int OpenDriver(lua_State* L) {
    zqi_handle_ops_s** slot = static_cast<zqi_handle_ops_s**>(lua_newuserdata(L, sizeof *slot));
    *slot = nullptr;
    luaL_setmetatable(L, kHandleType);
    *slot = zqi_open();
    if (*slot) return 1;
    lua_pushnil(L);
    lua_pushstring(L, kOpenFailed);
    return 2;
}

// h:close(), also __gc: closes an open handle; closing twice is harmless.
int HandleClose(lua_State* L) {
    zqi_handle_ops_s** slot = CheckHandle(L, 1);
    if (*slot) zqi_close(*slot);
    *slot = nullptr;
    return 0;
}

// agent.driver_available(on)
int DriverAvailable(lua_State* L) {
    CallOrRaise(L, [on = lua_toboolean(L, 1)] { ZqiStandIn::SetAvailable(on); });
    return 0;
}

// agent.driver_open_fails(on): zqi_open returns null while on.
int DriverOpenFails(lua_State* L) {
    CallOrRaise(L, [on = lua_toboolean(L, 1)] { ZqiStandIn::SetOpenFails(on); });
    return 0;
}

// agent.driver_reset(): the default simulation, no programming, no calls.
int DriverReset(lua_State* L) {
    CallOrRaise(L, ZqiStandIn::Reset);
    return 0;
}

// agent.driver_error_text(text): what zqi_get_error writes.
int DriverErrorText(lua_State* L) {
    size_t size = 0;
    const char* text = luaL_checklstring(L, 1, &size);
    CallOrRaise(L, [&] { ZqiStandIn::SetErrorText(std::string(text, size)); });
    return 0;
}

// agent.driver_fail_next(op, rc): the next call of op returns rc.
int DriverFailNext(lua_State* L) {
    const char* op = luaL_checkstring(L, 1);
    int rc = CheckInt(L, 2);
    CallOrRaise(L, [&] { ZqiStandIn::FailNext(op, rc); });
    return 0;
}

// agent.driver_reply_next(op, rc, bytes [, offset]): the next call of op
// writes bytes into its record at offset (default 0) and returns rc.
int DriverReplyNext(lua_State* L) {
    const char* op = luaL_checkstring(L, 1);
    int rc = CheckInt(L, 2);
    size_t size = 0;
    const char* bytes = luaL_checklstring(L, 3, &size);
    uint32_t offset = lua_isnoneornil(L, 4) ? 0 : CheckUint32(L, 4);
    CallOrRaise(L, [&] { ZqiStandIn::ReplyNext(op, rc, std::string(bytes, size), offset); });
    return 0;
}

// agent.driver_pending() -> programmed answers not yet taken.
int DriverPending(lua_State* L) {
    lua_pushinteger(L, ZqiStandIn::Pending());
    return 1;
}

// agent.driver_open_handles() -> handles opened and not yet closed.
int DriverOpenHandles(lua_State* L) {
    lua_pushinteger(L, ZqiStandIn::OpenHandles());
    return 1;
}

// agent.driver_set_variable(id, value)
int DriverSetVariable(lua_State* L) {
    uint32_t id = CheckUint32(L, 1);
    uint32_t value = CheckUint32(L, 2);
    CallOrRaise(L, [&] { ZqiStandIn::SetVariable(id, value); });
    return 0;
}

// agent.driver_variable(id) -> the simulated variable's value.
int DriverVariable(lua_State* L) {
    uint32_t id = CheckUint32(L, 1);
    uint32_t value = 0;
    CallOrRaise(L, [&] { value = ZqiStandIn::Variable(id); });
    lua_pushnumber(L, value);
    return 1;
}

// agent.driver_set_profile(blob): the rule-profile blob.
int DriverSetProfile(lua_State* L) {
    size_t size = 0;
    const char* blob = luaL_checklstring(L, 1, &size);
    CallOrRaise(L, [&] { ZqiStandIn::SetProfileBlob(std::string(blob, size)); });
    return 0;
}

// agent.driver_set_blacklist(data, addr_count): the blacklist's bytes and count.
int DriverSetBlacklist(lua_State* L) {
    size_t size = 0;
    const char* data = luaL_checklstring(L, 1, &size);
    uint32_t count = CheckUint32(L, 2);
    CallOrRaise(L, [&] { ZqiStandIn::SetBlacklist(std::string(data, size), count); });
    return 0;
}

// agent.driver_set_scan_counters({c0, ..., c9}): the next counters read.
int DriverSetScanCounters(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    uint64_t counters[ZQA_SCAN_COUNTERS];
    for (int i = 0; i < ZQA_SCAN_COUNTERS; ++i) {
        lua_rawgeti(L, 1, i + 1);
        int isnum = 0;
        lua_Number n = lua_tonumberx(L, -1, &isnum);
        lua_pop(L, 1);
        // 2^64: the first value a 64-bit counter cannot hold.
        if (!isnum || !(n >= 0 && n < 18446744073709551616.0) || n != std::floor(n))
            luaL_argerror(L, 1, kCountersExpected);
        counters[i] = uint64_t(n);
    }
    CallOrRaise(L, [&] { ZqiStandIn::SetScanCounters(counters); });
    return 0;
}

// `count` synthetic connections of one protocol (6 TCP, 17 UDP).
std::vector<zqa_conntrack_entry_s> SyntheticConnections(int count, uint8_t protocol) {
    std::vector<zqa_conntrack_entry_s> entries(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        zqa_conntrack_entry_s& e = entries[size_t(i)];
        e.family = 4;
        e.protocol = protocol;
        e.state = protocol == 6 ? 1 : 0;
        e.src_port = uint16_t(1024 + i % 60000);
        e.dst_port = protocol == 6 ? 443 : 53;
        const uint8_t src[4] = {10, 0, uint8_t(i >> 8), uint8_t(i)};
        const uint8_t dst[4] = {192, 168, 1, 1};
        std::copy(src, src + 4, e.src_addr);
        std::copy(dst, dst + 4, e.dst_addr);
        e.packets = uint64_t(i) + 1;
        e.bytes = (uint64_t(i) + 1) * 100;
        e.inode = uint32_t(10000 + i);
        e.uid = 0;
        e.age = uint64_t(i);
    }
    return entries;
}

// agent.driver_set_conntrack(udp_count, tcp_count): a table of synthetic
// connections instead of the host's sockets.
int DriverSetConnTrack(lua_State* L) {
    int udp = int(CheckWhole(L, 1, 0, kMaxConnEntries));
    int tcp = int(CheckWhole(L, 2, 0, kMaxConnEntries));
    CallOrRaise(L, [&] {
        ZqiStandIn::SetConnTrack(SyntheticConnections(udp, 17), SyntheticConnections(tcp, 6));
    });
    return 0;
}

// agent.driver_host_conntrack(): the connection table is the host's sockets.
int DriverHostConnTrack(lua_State* L) {
    CallOrRaise(L, ZqiStandIn::UseHostConnTrack);
    return 0;
}

// agent.driver_trace_level() -> the level last set through zqi_set_trace_level.
int DriverTraceLevel(lua_State* L) {
    lua_pushinteger(L, ZqiStandIn::TraceLevel());
    return 1;
}

// One trace record to fire.
struct TraceRecord {
    int number;
    const char* source;
    const char* function;
    int line;
    const char* message;
};

// Fires the record on `threads` new threads (started one after the other,
// all joined); how many were delivered.
int FireOnThreads(const TraceRecord& r, int threads) noexcept {
    std::atomic<int> delivered(0);
    auto fire = [&r, &delivered] {
        if (ZqiStandIn::FireTrace(r.number, r.source, r.function, r.line, r.message)) ++delivered;
    };
    std::vector<std::thread> pool;
    try {
        pool.reserve(size_t(threads));
    } catch (...) {
        return 0;
    }
    for (int i = 0; i < threads; ++i) {
        try {
            pool.emplace_back(fire);
        } catch (...) {
            break;  // no more threads to be had: join those running
        }
    }
    for (std::thread& t : pool) t.join();
    return delivered;
}

// agent.driver_fire_trace(number, source, func, line, message [, threads])
// -> how many records the installed handler received: one on the calling
// thread, or one on each of `threads` new threads.
int DriverFireTrace(lua_State* L) {
    TraceRecord r;
    r.number = CheckInt(L, 1);
    r.source = luaL_checkstring(L, 2);
    r.function = luaL_checkstring(L, 3);
    r.line = CheckInt(L, 4);
    r.message = luaL_checkstring(L, 5);
    int delivered = 0;
    if (lua_isnoneornil(L, 6)) {
        CallOrRaise(L, [&] {
            delivered = ZqiStandIn::FireTrace(r.number, r.source, r.function, r.line, r.message);
        });
    } else {
        delivered = FireOnThreads(r, int(CheckWhole(L, 6, 1, kMaxFireThreads)));
    }
    lua_pushinteger(L, delivered);
    return 1;
}

// agent.profiler_registrations() -> how often zqi_set_profiler was called.
int ProfilerRegistrations(lua_State* L) {
    lua_pushinteger(L, ZqiStandIn::ProfilerRegistrations());
    return 1;
}

// agent.profiler_hooks_are_own() -> whether the hooks registered last are the
// library's own profiler_blockfilter and profiler_running.
int ProfilerHooksAreOwn(lua_State* L) {
    lua_pushboolean(L, ZqiStandIn::ProfilerHooksAreOwn());
    return 1;
}

// agent.driver_calls() -> {"zqi_open", "zqi_get_stats", ...} in call order.
int DriverCalls(lua_State* L) {
    int status = BuildFromCopy(L, ZqiStandIn::CallNames, BuildNames);
    return Finish(L, status);
}

// agent.driver_call_details() -> {{name=, args={...}, input=, size= [, result=, output=]}, ...}
int DriverCallDetails(lua_State* L) {
    int status = BuildFromCopy(L, ZqiStandIn::Calls, BuildCallDetails);
    return Finish(L, status);
}

const luaL_Reg kFunctions[] = {
    {"open_driver", OpenDriver},
    {"driver_available", DriverAvailable},
    {"driver_open_fails", DriverOpenFails},
    {"driver_reset", DriverReset},
    {"driver_error_text", DriverErrorText},
    {"driver_fail_next", DriverFailNext},
    {"driver_reply_next", DriverReplyNext},
    {"driver_pending", DriverPending},
    {"driver_open_handles", DriverOpenHandles},
    {"driver_set_variable", DriverSetVariable},
    {"driver_variable", DriverVariable},
    {"driver_set_profile", DriverSetProfile},
    {"driver_set_blacklist", DriverSetBlacklist},
    {"driver_set_scan_counters", DriverSetScanCounters},
    {"driver_set_conntrack", DriverSetConnTrack},
    {"driver_host_conntrack", DriverHostConnTrack},
    {"driver_trace_level", DriverTraceLevel},
    {"driver_fire_trace", DriverFireTrace},
    {"profiler_registrations", ProfilerRegistrations},
    {"profiler_hooks_are_own", ProfilerHooksAreOwn},
    {"driver_calls", DriverCalls},
    {"driver_call_details", DriverCallDetails},
    {nullptr, nullptr},
};

// The metatable of driver handles: h:close() and __gc.
void RegisterHandleType(lua_State* L) {
    luaL_newmetatable(L, kHandleType);
    lua_pushcfunction(L, HandleClose);
    lua_setfield(L, -2, "__gc");
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, HandleClose);
    lua_setfield(L, -2, "close");
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
}

}  // namespace

// require "zqi_standin": the table of the driver stand-in's functions; the
// metatable of driver handles exists in L afterwards.
extern "C" __attribute__((visibility("default"))) int luaopen_zqi_standin(lua_State* L) {
    RegisterHandleType(L);
    luaL_newlib(L, kFunctions);
    return 1;
}
