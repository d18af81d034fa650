// The Lua face of the stand-ins: `local agent = require "zqa_core"` gives a
// script what an agent script has (configuration objects, package writers,
// driver handles) and the control surface of both stand-in libraries.
//
// Every function checks its arguments first. Records are copied out of the
// stand-ins (under their locks) and turned into Lua values inside a protected
// call, so that a memory error raised while building cannot skip the copy's
// destructor; the error is raised again once the copy is gone.
#include <lua.hpp>

#include <wx/mstream.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <thread>
#include <vector>

#include "SLB3.h"
#include "ZqaStub.h"
#include "ZqiStub.h"

namespace {

const char kHandleType[] = "zqi_handle_t*";
const char kNoMemory[] = "not enough memory";
const char kDomExpected[] = "SLB.Dom expected";
const char kZipExpected[] = "SLB.wx.ZipOutputStream expected";
const char kIntegerRange[] = "integer out of range";
const char kOpenFailed[] = "zqi_open failed";
const char kCountersExpected[] = "table of 10 non-negative counters expected";
const int kNoMemoryStatus = -1;    // a C++ allocation failed; nothing was pushed
const int kMaxFireThreads = 1024;  // threads of one driver_fire_trace call
const int kMaxConnEntries = 65535; // entries per protocol (the header's count is 16 bits)

// ---- arguments

// Argument `arg` as a whole number in [low, high]; a Lua argument error otherwise.
lua_Number CheckWhole(lua_State* L, int arg, lua_Number low, lua_Number high) {
    lua_Number n = luaL_checknumber(L, arg);
    if (!(n >= low && n <= high) || n != std::floor(n)) luaL_argerror(L, arg, kIntegerRange);
    return n;
}

// Argument `arg` as an int.
int CheckInt(lua_State* L, int arg) {
    return int(CheckWhole(L, arg, -2147483648.0, 2147483647.0));
}

// Argument `arg` as a 32-bit unsigned number.
uint32_t CheckUint32(lua_State* L, int arg) {
    return uint32_t(CheckWhole(L, arg, 0, 4294967295.0));
}

// Argument `arg` as a configuration object ("SLB.Dom" or convertible to it).
ZqaStub::Dom* CheckDom(lua_State* L, int arg) {
    std::pair<ZqaCore::CDom*, bool> dom = SLB3::internal::GetOrConvertPtr<ZqaCore::CDom>(L, arg);
    if (!dom.first || dom.second) luaL_argerror(L, arg, kDomExpected);
    return static_cast<ZqaStub::Dom*>(dom.first);
}

// Argument `arg` as a package writer ("SLB.wx.ZipOutputStream").
ZqaStub::Zip* CheckZip(lua_State* L, int arg) {
    std::pair<ZqaCore::CZipOutputStream*, bool> zip =
        SLB3::internal::GetOrConvertPtr<ZqaCore::CZipOutputStream>(L, arg);
    if (!zip.first || zip.second) luaL_argerror(L, arg, kZipExpected);
    return static_cast<ZqaStub::Zip*>(zip.first);
}

// Argument `arg` as the slot of a driver handle user-data.
zqi_handle_ops_s** CheckHandle(lua_State* L, int arg) {
    return static_cast<zqi_handle_ops_s**>(luaL_checkudata(L, arg, kHandleType));
}

// ---- results built under protection

// Runs build with `data` (a light user-data, its only argument) in protected
// mode; the one result, or the error object, is left on the stack.
int BuildProtected(lua_State* L, lua_CFunction build, const void* data) {
    lua_pushcfunction(L, build);
    lua_pushlightuserdata(L, const_cast<void*>(data));
    return lua_pcall(L, 1, 1, 0);
}

// The copy a build function was given.
template <class T>
const T& Given(lua_State* L) {
    return *static_cast<const T*>(lua_touserdata(L, 1));
}

// Takes a copy with take() and builds its Lua value; the status of the build,
// or kNoMemoryStatus when the copy could not be made.
template <class Take>
int BuildFromCopy(lua_State* L, Take take, lua_CFunction build) noexcept {
    try {
        const auto copy = take();
        return BuildProtected(L, build, &copy);
    } catch (...) {
        return kNoMemoryStatus;
    }
}

// Returns the one built result, or raises the build's error.
int Finish(lua_State* L, int status) {
    if (status == kNoMemoryStatus) return luaL_error(L, kNoMemory);
    if (status != LUA_OK) return lua_error(L);
    return 1;
}

// Runs a call into a stand-in that may fail to allocate; raises the memory
// error after it returned.
template <class Call>
void CallOrRaise(lua_State* L, Call call) {
    bool ok = true;
    try {
        call();
    } catch (...) {
        ok = false;
    }
    if (!ok) luaL_error(L, kNoMemory);
}

// t[name] = text, for the table on top.
void SetString(lua_State* L, const char* name, const std::string& text) {
    lua_pushlstring(L, text.data(), text.size());
    lua_setfield(L, -2, name);
}

// t[name] = n, for the table on top.
void SetNumber(lua_State* L, const char* name, lua_Number n) {
    lua_pushnumber(L, n);
    lua_setfield(L, -2, name);
}

// {component=, file=, line=, func=, message=} for each trace.
int BuildTraces(lua_State* L) {
    const auto& traces = Given<std::vector<ZqaStub::Trace>>(L);
    lua_createtable(L, int(traces.size()), 0);
    for (size_t i = 0; i < traces.size(); ++i) {
        lua_createtable(L, 0, 5);
        SetString(L, "component", traces[i].component);
        SetString(L, "file", traces[i].file);
        SetNumber(L, "line", traces[i].line);
        SetString(L, "func", traces[i].function);
        SetString(L, "message", traces[i].message);
        lua_rawseti(L, -2, int(i + 1));
    }
    return 1;
}

// {id=, text=} for each event.
int BuildEvents(lua_State* L) {
    const auto& events = Given<std::vector<ZqaStub::Event>>(L);
    lua_createtable(L, int(events.size()), 0);
    for (size_t i = 0; i < events.size(); ++i) {
        lua_createtable(L, 0, 2);
        SetNumber(L, "id", events[i].id);
        SetString(L, "text", events[i].text);
        lua_rawseti(L, -2, int(i + 1));
    }
    return 1;
}

// {level=, text=} for each log line.
int BuildLog(lua_State* L) {
    const auto& lines = Given<std::vector<ZqaStub::LogLine>>(L);
    lua_createtable(L, int(lines.size()), 0);
    for (size_t i = 0; i < lines.size(); ++i) {
        lua_createtable(L, 0, 2);
        SetString(L, "level", lines[i].level);
        SetString(L, "text", lines[i].text);
        lua_rawseti(L, -2, int(i + 1));
    }
    return 1;
}

// {name=, text=, size=} for each package member.
int BuildMembers(lua_State* L) {
    const auto& members = Given<std::vector<ZqaStub::Member>>(L);
    lua_createtable(L, int(members.size()), 0);
    for (size_t i = 0; i < members.size(); ++i) {
        lua_createtable(L, 0, 3);
        SetString(L, "name", members[i].name);
        lua_pushboolean(L, members[i].text);
        lua_setfield(L, -2, "text");
        SetNumber(L, "size", lua_Number(members[i].data.size()));
        lua_rawseti(L, -2, int(i + 1));
    }
    return 1;
}

// The bytes of a member, or nil.
int BuildData(lua_State* L) {
    const auto& data = Given<std::optional<std::string>>(L);
    if (data) {
        lua_pushlstring(L, data->data(), data->size());
    } else {
        lua_pushnil(L);
    }
    return 1;
}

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

// {name=, args={...}, input=, size=} for each recorded driver call (input:
// the bytes of the record passed in).
int BuildCallDetails(lua_State* L) {
    const auto& calls = Given<std::vector<ZqiStub::Call>>(L);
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
        lua_rawseti(L, -2, int(i + 1));
    }
    return 1;
}

// ---- objects owned by Lua

// Marks the object at `index` as Lua's own: its user value is its class
// table, which SLB3::PushObject never sets.
void MarkOwned(lua_State* L, int index) {
    index = lua_absindex(L, index);
    lua_getmetatable(L, index);
    lua_setuservalue(L, index);
}

// Whether the object at `index` was made by this library for Lua.
bool IsOwned(lua_State* L, int index) {
    index = lua_absindex(L, index);
    int top = lua_gettop(L);
    lua_getuservalue(L, index);
    bool owned = lua_getmetatable(L, index) && lua_rawequal(L, -1, -2);
    lua_settop(L, top);
    return owned;
}

// Pushes a new Lua-owned object of class T made by make(); raises when it
// cannot be made. The user-data comes first, so that nothing is lost if
// pushing it fails.
template <class T, class Make>
T* PushOwned(lua_State* L, Make make) {
    SLB3::PushObject<T>(L, static_cast<T*>(nullptr));
    T* object = make();
    if (!object) luaL_error(L, kNoMemory);
    *SLB3::ObjectSlot<T>(L, -1) = object;
    MarkOwned(L, -1);
    return object;
}

// __gc of class T: frees a Lua-owned object as an Owned.
template <class T, class Owned>
int CollectOwned(lua_State* L) {
    T** slot = SLB3::ObjectSlot<T>(L, 1);
    if (slot && *slot && IsOwned(L, 1)) delete static_cast<Owned*>(*slot);
    if (slot) *slot = nullptr;
    return 0;
}

// A new object, or null when memory runs out.
template <class Owned>
Owned* MakeNew() noexcept {
    return new (std::nothrow) Owned;
}

// A new package writer at `path`, or null when memory runs out.
ZqaStub::Zip* MakeZip(const char* path) noexcept {
    try {
        return new ZqaStub::Zip(path);
    } catch (...) {
        return nullptr;
    }
}

// ---- agent objects

// agent.new_dom() -> a configuration object ("SLB.Dom").
int NewDom(lua_State* L) {
    PushOwned<ZqaCore::CDom>(L, [] { return static_cast<ZqaCore::CDom*>(MakeNew<ZqaStub::Dom>()); });
    return 1;
}

// agent.new_dom_view() -> an "SLB.DomView", which converts to "SLB.Dom".
int NewDomView(lua_State* L) {
    PushOwned<ZqaStub::DomView>(L, MakeNew<ZqaStub::DomView>);
    return 1;
}

// agent.new_other() -> an object of the unrelated class "SLB.Other".
int NewOther(lua_State* L) {
    PushOwned<ZqaStub::Other>(L, MakeNew<ZqaStub::Other>);
    return 1;
}

// agent.new_zip(path) -> a package writer ("SLB.wx.ZipOutputStream") writing
// the zip file at path (kept in memory only for ""); nil and a message when
// the file cannot be created.
int NewZip(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    ZqaCore::CZipOutputStream* zip = PushOwned<ZqaCore::CZipOutputStream>(
        L, [path] { return static_cast<ZqaCore::CZipOutputStream*>(MakeZip(path)); });
    if (static_cast<ZqaStub::Zip*>(zip)->IsOk()) return 1;
    lua_pushnil(L);
    lua_pushfstring(L, "cannot create zip file %s", path);
    return 2;
}

// zip:close() -> true when the file is complete. Closing twice is harmless.
int ZipClose(lua_State* L) {
    ZqaStub::Zip* zip = CheckZip(L, 1);
    lua_pushboolean(L, zip->Close());
    return 1;
}

// Adds one member through the agent's entry point; true when it was added.
bool AddBytes(ZqaStub::Zip* zip, const char* name, const char* bytes, size_t size,
              bool text) noexcept {
    try {
        wxMemoryInputStream in(bytes, size);
        ZqaCore::CZipOutputStream& writer = *zip;
        return writer.AddFromStream(in, text, wxString::FromUTF8(name), wxString());
    } catch (...) {
        return false;
    }
}

// zip:add(name, bytes [, text]) -> true when the member was added (text
// marks a text member).
int ZipAdd(lua_State* L) {
    ZqaStub::Zip* zip = CheckZip(L, 1);
    const char* name = luaL_checkstring(L, 2);
    size_t size = 0;
    const char* bytes = luaL_checklstring(L, 3, &size);
    bool text = lua_toboolean(L, 4);
    lua_pushboolean(L, AddBytes(zip, name, bytes, size, text));
    return 1;
}

// zip:members() -> {{name=, text=, size=}, ...} in the order added.
int ZipMembers(lua_State* L) {
    ZqaStub::Zip* zip = CheckZip(L, 1);
    int status = BuildFromCopy(L, [zip] { return zip->Members(); }, BuildMembers);
    return Finish(L, status);
}

// The bytes of the first member called `name`.
std::optional<std::string> MemberData(const ZqaStub::Zip* zip, const char* name) {
    for (ZqaStub::Member& member : zip->Members()) {
        if (member.name == name) return std::move(member.data);
    }
    return std::nullopt;
}

// zip:data(name) -> the member's bytes, or nil when there is no such member.
int ZipData(lua_State* L) {
    ZqaStub::Zip* zip = CheckZip(L, 1);
    const char* name = luaL_checkstring(L, 2);
    int status = BuildFromCopy(L, [zip, name] { return MemberData(zip, name); }, BuildData);
    return Finish(L, status);
}

// agent.setting(dom, name) -> the boolean written on dom, or nil.
int Setting(lua_State* L) {
    ZqaStub::Dom* dom = CheckDom(L, 1);
    const char* name = luaL_checkstring(L, 2);
    int value = -1;  // never written
    CallOrRaise(L, [&] {
        std::optional<bool> setting = dom->Setting(name);
        if (setting) value = *setting ? 1 : 0;
    });
    if (value < 0) {
        lua_pushnil(L);
    } else {
        lua_pushboolean(L, value);
    }
    return 1;
}

// ---- traces, events, log

// agent.set_trace(component, on)
int SetTrace(lua_State* L) {
    const char* component = luaL_checkstring(L, 1);
    bool on = lua_toboolean(L, 2);
    CallOrRaise(L, [&] { ZqaStub::SetTrace(component, on); });
    return 0;
}

// agent.traces() -> {{component=, file=, line=, func=, message=}, ...}
int Traces(lua_State* L) {
    int status = BuildFromCopy(L, ZqaStub::Traces, BuildTraces);
    return Finish(L, status);
}

// agent.events() -> {{id=, text=}, ...}
int Events(lua_State* L) {
    int status = BuildFromCopy(L, ZqaStub::Events, BuildEvents);
    return Finish(L, status);
}

// agent.set_verbose(on)
int SetVerbose(lua_State* L) {
    ZqaStub::SetVerbose(lua_toboolean(L, 1));
    return 0;
}

// agent.log() -> {{level=, text=}, ...}
int Log(lua_State* L) {
    int status = BuildFromCopy(L, ZqaStub::Log, BuildLog);
    return Finish(L, status);
}

// agent.clear(): forgets traces, events, log lines and recorded driver calls.
int Clear(lua_State* L) {
    CallOrRaise(L, ZqaStub::Clear);
    return 0;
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
    CallOrRaise(L, [on = lua_toboolean(L, 1)] { ZqiStub::SetAvailable(on); });
    return 0;
}

// agent.driver_open_fails(on): zqi_open returns null while on.
int DriverOpenFails(lua_State* L) {
    CallOrRaise(L, [on = lua_toboolean(L, 1)] { ZqiStub::SetOpenFails(on); });
    return 0;
}

// agent.driver_reset(): the default simulation, no programming, no calls.
int DriverReset(lua_State* L) {
    CallOrRaise(L, ZqiStub::Reset);
    return 0;
}

// agent.driver_error_text(text): what zqi_get_error writes.
int DriverErrorText(lua_State* L) {
    size_t size = 0;
    const char* text = luaL_checklstring(L, 1, &size);
    CallOrRaise(L, [&] { ZqiStub::SetErrorText(std::string(text, size)); });
    return 0;
}

// agent.driver_fail_next(op, rc): the next call of op returns rc.
int DriverFailNext(lua_State* L) {
    const char* op = luaL_checkstring(L, 1);
    int rc = CheckInt(L, 2);
    CallOrRaise(L, [&] { ZqiStub::FailNext(op, rc); });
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
    CallOrRaise(L, [&] { ZqiStub::ReplyNext(op, rc, std::string(bytes, size), offset); });
    return 0;
}

// agent.driver_pending() -> programmed answers not yet taken.
int DriverPending(lua_State* L) {
    lua_pushinteger(L, ZqiStub::Pending());
    return 1;
}

// agent.driver_open_handles() -> handles opened and not yet closed.
int DriverOpenHandles(lua_State* L) {
    lua_pushinteger(L, ZqiStub::OpenHandles());
    return 1;
}

// agent.driver_set_variable(id, value)
int DriverSetVariable(lua_State* L) {
    uint32_t id = CheckUint32(L, 1);
    uint32_t value = CheckUint32(L, 2);
    CallOrRaise(L, [&] { ZqiStub::SetVariable(id, value); });
    return 0;
}

// agent.driver_variable(id) -> the simulated variable's value.
int DriverVariable(lua_State* L) {
    uint32_t id = CheckUint32(L, 1);
    uint32_t value = 0;
    CallOrRaise(L, [&] { value = ZqiStub::Variable(id); });
    lua_pushnumber(L, value);
    return 1;
}

// agent.driver_set_profile(blob): the rule-profile blob.
int DriverSetProfile(lua_State* L) {
    size_t size = 0;
    const char* blob = luaL_checklstring(L, 1, &size);
    CallOrRaise(L, [&] { ZqiStub::SetProfileBlob(std::string(blob, size)); });
    return 0;
}

// agent.driver_set_blacklist(data, addr_count): the blacklist's bytes and count.
int DriverSetBlacklist(lua_State* L) {
    size_t size = 0;
    const char* data = luaL_checklstring(L, 1, &size);
    uint32_t count = CheckUint32(L, 2);
    CallOrRaise(L, [&] { ZqiStub::SetBlacklist(std::string(data, size), count); });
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
    CallOrRaise(L, [&] { ZqiStub::SetScanCounters(counters); });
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
        ZqiStub::SetConnTrack(SyntheticConnections(udp, 17), SyntheticConnections(tcp, 6));
    });
    return 0;
}

// agent.driver_host_conntrack(): the connection table is the host's sockets.
int DriverHostConnTrack(lua_State* L) {
    CallOrRaise(L, ZqiStub::UseHostConnTrack);
    return 0;
}

// agent.driver_trace_level() -> the level last set through zqi_set_trace_level.
int DriverTraceLevel(lua_State* L) {
    lua_pushinteger(L, ZqiStub::TraceLevel());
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
        if (ZqiStub::FireTrace(r.number, r.source, r.function, r.line, r.message)) ++delivered;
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
            delivered = ZqiStub::FireTrace(r.number, r.source, r.function, r.line, r.message);
        });
    } else {
        delivered = FireOnThreads(r, int(CheckWhole(L, 6, 1, kMaxFireThreads)));
    }
    lua_pushinteger(L, delivered);
    return 1;
}

// agent.profiler_registrations() -> how often zqi_set_profiler was called.
int ProfilerRegistrations(lua_State* L) {
    lua_pushinteger(L, ZqiStub::ProfilerRegistrations());
    return 1;
}

// agent.profiler_hooks_are_own() -> whether the hooks registered last are the
// library's own profiler_blockfilter and profiler_running.
int ProfilerHooksAreOwn(lua_State* L) {
    lua_pushboolean(L, ZqiStub::ProfilerHooksAreOwn());
    return 1;
}

// agent.driver_calls() -> {"zqi_open", "zqi_get_stats", ...} in call order.
int DriverCalls(lua_State* L) {
    int status = BuildFromCopy(L, ZqiStub::CallNames, BuildNames);
    return Finish(L, status);
}

// agent.driver_call_details() -> {{name=, args={...}, input=, size=}, ...}
int DriverCallDetails(lua_State* L) {
    int status = BuildFromCopy(L, ZqiStub::Calls, BuildCallDetails);
    return Finish(L, status);
}

const luaL_Reg kFunctions[] = {
    {"new_dom", NewDom},
    {"new_dom_view", NewDomView},
    {"new_other", NewOther},
    {"new_zip", NewZip},
    {"setting", Setting},
    {"set_trace", SetTrace},
    {"traces", Traces},
    {"events", Events},
    {"set_verbose", SetVerbose},
    {"log", Log},
    {"clear", Clear},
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

const luaL_Reg kZipMethods[] = {
    {"add", ZipAdd},
    {"close", ZipClose},
    {"members", ZipMembers},
    {"data", ZipData},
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

namespace ZqaStub {

// The classes exist in L afterwards, with the package writer's methods;
// registering again is harmless.
void RegisterClasses(lua_State* L) {
    SLB3::RegisterClass<ZqaCore::CDom>(L, "SLB.Dom", CollectOwned<ZqaCore::CDom, Dom>);
    SLB3::RegisterClass<ZqaCore::CZipOutputStream>(L, "SLB.wx.ZipOutputStream",
                                                   CollectOwned<ZqaCore::CZipOutputStream, Zip>);
    for (const luaL_Reg* m = kZipMethods; m->name; ++m) {
        SLB3::SetMethod<ZqaCore::CZipOutputStream>(L, m->name, m->func);
    }
    SLB3::RegisterClass<DomView>(L, "SLB.DomView", CollectOwned<DomView, DomView>);
    SLB3::RegisterConversion<DomView, ZqaCore::CDom>(L);
    SLB3::RegisterClass<Other>(L, "SLB.Other", CollectOwned<Other, Other>);
}

}  // namespace ZqaStub

// require "zqa_core": the table of the stand-ins' functions.
extern "C" __attribute__((visibility("default"))) int luaopen_zqa_core(lua_State* L) {
    ZqaStub::RegisterClasses(L);
    RegisterHandleType(L);
    luaL_newlib(L, kFunctions);
    return 1;
}
