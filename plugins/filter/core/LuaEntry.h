// The one way into fc from Lua: every function registered in "SLB.filter"
// runs through luaEntry, so that no C++ exception reaches Lua's C code.
//
// A function's own failures are its business (it traces them and returns its
// documented result); luaEntry is the last line for an exception that still
// escapes: std::bad_alloc becomes Lua's memory error ("not enough memory"),
// anything else the function's documented result, pushed by its fallback.
#ifndef FC_PLUGINS_FILTER_LUAENTRY_H
#define FC_PLUGINS_FILTER_LUAENTRY_H

#include <lua.hpp>

#include <cstddef>
#include <new>

namespace Filter {

// The message of Lua's own memory error.
inline const char kNoMemoryMessage[] = "not enough memory";

// Raises Lua's own memory error (its message, no position, as Lua's
// allocator raises it); every out-of-memory answer of fc to Lua is this one.
inline int raiseNoMemory(lua_State* L) {
    lua_pushstring(L, kNoMemoryMessage);
    return lua_error(L);
}

// Runs `Function`. When it throws, the stack is cut back to the arguments
// and the exception object is gone before Lua is told: std::bad_alloc raises
// kNoMemoryMessage, any other exception returns what `Fallback` pushes. A
// Lua error raised by `Function` passes through untouched (this frame owns
// nothing that unwinding would have to release).
template <lua_CFunction Function, lua_CFunction Fallback>
int luaEntry(lua_State* L) {
    const int top = lua_gettop(L);
    bool noMemory = false;
    try {
        return Function(L);
    } catch (const std::bad_alloc&) {
        noMemory = true;
    } catch (...) {}
    lua_settop(L, top);
    if (noMemory) return raiseNoMemory(L);
    return Fallback(L);
}

// The plain C functions of "SLB.filter", in registry order, each as
// luaEntry runs it. (EnableNativeFirewall and DisableNativeFirewall are the
// binder's typed functions: they return 0 and throw nothing.)
struct LuaEntryRow {
    const char* name;
    lua_CFunction entry;
};
extern const LuaEntryRow kLuaEntries[];
extern const size_t kLuaEntryCount;  // the rows of kLuaEntries, counted from the table

}  // namespace Filter

#endif
