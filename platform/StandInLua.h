// What the stand-ins' Lua faces (platform/agent/ZqaLua.cpp and
// platform/driver/ZqiLua.cpp) share: records copied out of a stand-in (under
// its lock) are turned into Lua values inside a protected call, so that a
// memory error raised while building cannot skip the copy's destructor; the
// error is raised again once the copy is gone.
#ifndef FC_PLATFORM_STANDINLUA_H
#define FC_PLATFORM_STANDINLUA_H

#include <lua.hpp>

#include <string>

// Each Lua face carries its own copy; none exports it.
#pragma GCC visibility push(hidden)

namespace StandInLua {

// Lua's memory error, as the module's is: the stand-ins never include module
// code, and Lua 5.2 keeps its own text in an internal header.
const char kNoMemory[] = "not enough memory";
const int kNoMemoryStatus = -1;  // a C++ allocation failed; nothing was pushed

// Runs build with `data` (a light user-data, its only argument) in protected
// mode; the one result, or the error object, is left on the stack.
inline int BuildProtected(lua_State* L, lua_CFunction build, const void* data) {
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
inline int Finish(lua_State* L, int status) {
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
inline void SetString(lua_State* L, const char* name, const std::string& text) {
    lua_pushlstring(L, text.data(), text.size());
    lua_setfield(L, -2, name);
}

// t[name] = n, for the table on top.
inline void SetNumber(lua_State* L, const char* name, lua_Number n) {
    lua_pushnumber(L, n);
    lua_setfield(L, -2, name);
}

}  // namespace StandInLua

#pragma GCC visibility pop

#endif
