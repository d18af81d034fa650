// The Lua face of the stand-ins: `local agent = require "zqa_core"` gives a
// script what an agent script has (configuration objects, package writers,
// driver handles) and the control surface of both stand-in libraries. The
// driver's half (driver handles and controls) is the driver stand-in's own
// module, zqi_standin.so (platform/driver/ZqiLua.cpp): its functions join this
// table when it is found on package.cpath, so that this library neither
// links nor needs the driver stand-in.
//
// Every function checks its arguments first; records are copied out and
// built as StandInLua.h says.
#include <lua.hpp>

#include <wx/mstream.h>

#include <new>
#include <vector>

#include "SLB3.h"
#include "StandInLua.h"
#include "ZqaStandIn.h"

namespace {

using namespace StandInLua;

const char kDomExpected[] = "SLB.Dom expected";
const char kZipExpected[] = "SLB.wx.ZipOutputStream expected";
const char kDriverModule[] = "zqi_standin";
const char kDriverOpen[] = "luaopen_zqi_standin";

// ---- arguments

// Argument `arg` as a configuration object ("SLB.Dom" or convertible to it).
ZqaStandIn::Dom* CheckDom(lua_State* L, int arg) {
    std::pair<ZqaCore::CDom*, bool> dom = SLB3::internal::GetOrConvertPtr<ZqaCore::CDom>(L, arg);
    if (!dom.first || dom.second) luaL_argerror(L, arg, kDomExpected);
    return static_cast<ZqaStandIn::Dom*>(dom.first);
}

// Argument `arg` as a package writer ("SLB.wx.ZipOutputStream").
ZqaStandIn::Zip* CheckZip(lua_State* L, int arg) {
    std::pair<ZqaCore::CZipOutputStream*, bool> zip =
        SLB3::internal::GetOrConvertPtr<ZqaCore::CZipOutputStream>(L, arg);
    if (!zip.first || zip.second) luaL_argerror(L, arg, kZipExpected);
    return static_cast<ZqaStandIn::Zip*>(zip.first);
}

// ---- results built under protection

// {component=, file=, line=, func=, message=} for each trace.
int BuildTraces(lua_State* L) {
    const auto& traces = Given<std::vector<ZqaStandIn::Trace>>(L);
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
    const auto& events = Given<std::vector<ZqaStandIn::Event>>(L);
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
    const auto& lines = Given<std::vector<ZqaStandIn::LogLine>>(L);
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
    const auto& members = Given<std::vector<ZqaStandIn::Member>>(L);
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
ZqaStandIn::Zip* MakeZip(const char* path) noexcept {
    try {
        return new ZqaStandIn::Zip(path);
    } catch (...) {
        return nullptr;
    }
}

// ---- agent objects

// agent.new_dom() -> a configuration object ("SLB.Dom").
int NewDom(lua_State* L) {
    PushOwned<ZqaCore::CDom>(
        L, [] { return static_cast<ZqaCore::CDom*>(MakeNew<ZqaStandIn::Dom>()); });
    return 1;
}

// agent.new_dom_view() -> an "SLB.DomView", which converts to "SLB.Dom".
int NewDomView(lua_State* L) {
    PushOwned<ZqaStandIn::DomView>(L, MakeNew<ZqaStandIn::DomView>);
    return 1;
}

// agent.new_other() -> an object of the unrelated class "SLB.Other".
int NewOther(lua_State* L) {
    PushOwned<ZqaStandIn::Other>(L, MakeNew<ZqaStandIn::Other>);
    return 1;
}

// agent.new_zip(path) -> a package writer ("SLB.wx.ZipOutputStream") writing
// the zip file at path (kept in memory only for ""); nil and a message when
// the file cannot be created.
int NewZip(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    ZqaCore::CZipOutputStream* zip = PushOwned<ZqaCore::CZipOutputStream>(
        L, [path] { return static_cast<ZqaCore::CZipOutputStream*>(MakeZip(path)); });
    if (static_cast<ZqaStandIn::Zip*>(zip)->IsOk()) return 1;
    lua_pushnil(L);
    lua_pushfstring(L, "cannot create zip file %s", path);
    return 2;
}

// zip:close() -> true when the file is complete. Closing twice is harmless.
int ZipClose(lua_State* L) {
    ZqaStandIn::Zip* zip = CheckZip(L, 1);
    lua_pushboolean(L, zip->Close());
    return 1;
}

// Adds one member through the agent's entry point; true when it was added.
bool AddBytes(ZqaStandIn::Zip* zip, const char* name, const char* bytes, size_t size,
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
    ZqaStandIn::Zip* zip = CheckZip(L, 1);
    const char* name = luaL_checkstring(L, 2);
    size_t size = 0;
    const char* bytes = luaL_checklstring(L, 3, &size);
    bool text = lua_toboolean(L, 4);
    lua_pushboolean(L, AddBytes(zip, name, bytes, size, text));
    return 1;
}

// zip:members() -> {{name=, text=, size=}, ...} in the order added.
int ZipMembers(lua_State* L) {
    ZqaStandIn::Zip* zip = CheckZip(L, 1);
    int status = BuildFromCopy(
        L, [zip] { return zip->Members(); }, BuildMembers);
    return Finish(L, status);
}

// The bytes of the first member called `name`.
std::optional<std::string> MemberData(const ZqaStandIn::Zip* zip, const char* name) {
    for (ZqaStandIn::Member& member : zip->Members()) {
        if (member.name == name) return std::move(member.data);
    }
    return std::nullopt;
}

// zip:data(name) -> the member's bytes, or nil when there is no such member.
int ZipData(lua_State* L) {
    ZqaStandIn::Zip* zip = CheckZip(L, 1);
    const char* name = luaL_checkstring(L, 2);
    int status = BuildFromCopy(
        L, [zip, name] { return MemberData(zip, name); }, BuildData);
    return Finish(L, status);
}

// agent.setting(dom, name) -> the boolean written on dom, or nil.
int Setting(lua_State* L) {
    ZqaStandIn::Dom* dom = CheckDom(L, 1);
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
    CallOrRaise(L, [&] { ZqaStandIn::SetTrace(component, on); });
    return 0;
}

// agent.traces() -> {{component=, file=, line=, func=, message=}, ...}
int Traces(lua_State* L) {
    int status = BuildFromCopy(L, ZqaStandIn::Traces, BuildTraces);
    return Finish(L, status);
}

// agent.events() -> {{id=, text=}, ...}
int Events(lua_State* L) {
    int status = BuildFromCopy(L, ZqaStandIn::Events, BuildEvents);
    return Finish(L, status);
}

// agent.set_verbose(on)
int SetVerbose(lua_State* L) {
    ZqaStandIn::SetVerbose(lua_toboolean(L, 1));
    return 0;
}

// agent.set_echo(on): log lines echoed on stderr (true) or only kept (false).
int SetEcho(lua_State* L) {
    ZqaStandIn::SetEcho(lua_toboolean(L, 1));
    return 0;
}

// agent.log() -> {{level=, text=}, ...}
int Log(lua_State* L) {
    int status = BuildFromCopy(L, ZqaStandIn::Log, BuildLog);
    return Finish(L, status);
}

// agent.clear(): forgets traces, events, log lines and recorded driver calls.
int Clear(lua_State* L) {
    CallOrRaise(L, ZqaStandIn::Clear);
    return 0;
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
    {"set_echo", SetEcho},
    {"log", Log},
    {"clear", Clear},
    {nullptr, nullptr},
};

const luaL_Reg kZipMethods[] = {
    {"add", ZipAdd},   {"close", ZipClose}, {"members", ZipMembers},
    {"data", ZipData}, {nullptr, nullptr},
};

// Adds the driver stand-in's functions to the table on top of the stack when
// its module is on package.cpath: loaded with package.loadlib (it does not
// become a package.loaded entry of its own) and its table's fields copied.
// Raises when the module is there but cannot be loaded. The stack is as it
// was afterwards.
void AddDriverFunctions(lua_State* L) {
    const int agent = lua_gettop(L);
    lua_getglobal(L, "package");
    if (!lua_istable(L, -1)) {
        lua_settop(L, agent);
        return;
    }
    lua_getfield(L, agent + 1, "searchpath");
    lua_pushstring(L, kDriverModule);
    lua_getfield(L, agent + 1, "cpath");
    lua_call(L, 2, 1);
    if (lua_isnil(L, -1)) {  // no driver stand-in here
        lua_settop(L, agent);
        return;
    }
    lua_getfield(L, agent + 1, "loadlib");
    lua_insert(L, -2);
    lua_pushstring(L, kDriverOpen);
    lua_call(L, 2, 2);
    if (lua_isnil(L, -2)) luaL_error(L, "cannot load %s: %s", kDriverModule, lua_tostring(L, -1));
    lua_pop(L, 1);
    lua_call(L, 0, 1);
    if (!lua_istable(L, -1)) luaL_error(L, "%s gave no table", kDriverModule);
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, agent);
    }
    lua_settop(L, agent);
}

}  // namespace

namespace ZqaStandIn {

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

}  // namespace ZqaStandIn

// require "zqa_core": the table of the stand-ins' functions.
extern "C" __attribute__((visibility("default"))) int luaopen_zqa_core(lua_State* L) {
    ZqaStandIn::RegisterClasses(L);
    luaL_newlib(L, kFunctions);
    AddDriverFunctions(L);
    return 1;
}
