/*
 * Keeps a bound class as a metatable in the Lua registry and represents an object as a full
 * user-data block holding one pointer. DefineClass has to run first, because SetMethod,
 * DefineConversion and PushObject look that metatable up and raise a Lua error when it is absent.
 * GetOrConvert and ObjectSlot go the other way: they read the type string back from a value's
 * metatable to decide whether its pointer may be handed out. Namespace is independent of classes
 * and only walks or builds nested tables.
 */
#include "SLB3.h"

#include <cstring>
#include <string>

namespace SLB3 {

namespace {

const char kTypeField[] = "__slb3_type";
const char kConvField[] = "__slb3_conv";

// Pushes the metatable of the class `type`, or nil when it is not registered.
void PushClassTable(lua_State* L, const char* type) {
    // The two strings are joined into one key, so type "3Foo" is looked up as "SLB3.class.3Foo";
    // the net effect is one pushed value.
    lua_pushliteral(L, "SLB3.class.");
    lua_pushstring(L, type);
    lua_concat(L, 2);
    lua_rawget(L, LUA_REGISTRYINDEX);
}

// Pushes the class name kept in the metatable on top (read raw, so that no
// metamethod runs) and returns it; null when that is not a class table.
const char* PushOwnType(lua_State* L) {
    lua_pushstring(L, kTypeField);
    lua_rawget(L, -2);
    // The type test comes first because lua_tostring would also accept a number.
    return lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
}

}  // namespace

Table::Table(lua_State* L, int index) : L_(L), index_(0) {
    lua_pushvalue(L, index);
    // Taken after the push, so the index is absolute and stays right while later pushes move the
    // top.
    index_ = lua_gettop(L);
}

void Table::push() const { lua_pushvalue(L_, index_); }

void Table::rawSet(const char* name) {
    lua_pushstring(L_, name);  // value name
    lua_insert(L_, -2);        // name value
    lua_rawset(L_, index_);
}

Namespace::Namespace(lua_State* L, const char* dotted) : Table(L) {
    lua_pushglobaltable(L);
    const char* part = dotted;
    for (;;) {
        const char* dot = std::strchr(part, '.');
        size_t len = dot ? size_t(dot - part) : std::strlen(part);
        lua_pushlstring(L, part, len);
        lua_rawget(L, -2);
        // A non-table value under this name is replaced by a new table. For "SLB.filter" the first
        // pass looks up "SLB" in the globals, the second "filter" in that table.
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            lua_newtable(L);
            lua_pushlstring(L, part, len);
            lua_pushvalue(L, -2);
            lua_rawset(L, -4);
        }
        // Drops the parent and leaves the child in its place, so one slot remains at any depth.
        lua_remove(L, -2);
        if (!dot) break;
        part = dot + 1;
    }
    index_ = lua_gettop(L);
}

const BaseInfo Function<int (*)()>::info = {"int (*)()"};

int Function<int (*)()>::Call(lua_State* L) {
    int (*f)() = internal::RawFunc<int (*)()>(L);
    lua_pushinteger(L, f());
    return 1;
}

void SetMethod(lua_State* L, const char* type, const char* name, lua_CFunction fn) {
    PushClassTable(L, type);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        luaL_error(L, "SLB3: class %s is not registered", type);
        return;
    }
    // Objects share this table through their metatable, so those already pushed see the new method
    // too.
    lua_getfield(L, -1, "__index");
    lua_pushcfunction(L, fn);
    lua_setfield(L, -2, name);
    lua_pop(L, 2);
}

namespace internal {

void PushInfoUpvalue(lua_State* L, const BaseInfo* info) {
    lua_pushlightuserdata(L, const_cast<BaseInfo*>(info));
}

void DefineClass(lua_State* L, const char* type, const char* name, lua_CFunction gc) {
    PushClassTable(L, type);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushstring(L, type);
        lua_setfield(L, -2, kTypeField);
        lua_newtable(L);
        lua_setfield(L, -2, "__index");
        lua_newtable(L);
        lua_setfield(L, -2, kConvField);
        lua_pushliteral(L, "SLB3.class.");
        lua_pushstring(L, type);
        lua_concat(L, 2);
        lua_pushvalue(L, -2);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }
    lua_pushstring(L, name);
    lua_setfield(L, -2, "__name");
    // Lua marks an object for finalization when its metatable is set, so gc must be in place
    // before objects are pushed.
    if (gc) {
        lua_pushcfunction(L, gc);
    } else {
        lua_pushnil(L);
    }
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 1);
}

// Only direct conversions are found: registering A to B and B to C does not let an A pass as a C.
void DefineConversion(lua_State* L, const char* from, const char* to, Caster cast) {
    PushClassTable(L, from);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        luaL_error(L, "SLB3: class %s is not registered", from);
        return;
    }
    lua_getfield(L, -1, kConvField);
    void* block = lua_newuserdata(L, sizeof(Caster));
    *static_cast<Caster*>(block) = cast;
    lua_setfield(L, -2, to);
    lua_pop(L, 2);
}

void PushObject(lua_State* L, const char* type, void* object) {
    PushClassTable(L, type);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        luaL_error(L, "SLB3: class %s is not registered", type);
        return;
    }
    // Pushing the same pointer twice makes two user-data, and a registered gc runs for both.
    void** slot = static_cast<void**>(lua_newuserdata(L, sizeof(void*)));
    *slot = object;
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
}

std::pair<void*, bool> GetOrConvert(lua_State* L, int index, const char* type) {
    const std::pair<void*, bool> none(nullptr, true);
    index = lua_absindex(L, index);
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return none;
    // The height before lua_getmetatable pushed its result; restoring it drops everything pushed
    // here.
    int top = lua_gettop(L) - 1;
    const char* own = PushOwnType(L);
    if (!own) {
        lua_settop(L, top);
        return none;
    }
    // Only user-data of a registered class hold an object pointer.
    void* object = *static_cast<void**>(lua_touserdata(L, index));
    if (std::strcmp(own, type) == 0) {
        lua_settop(L, top);
        return std::make_pair(object, false);
    }
    lua_pushstring(L, kConvField);
    lua_rawget(L, -3);
    Caster cast = nullptr;
    if (lua_istable(L, -1)) {
        lua_pushstring(L, type);
        lua_rawget(L, -2);
        if (lua_type(L, -1) == LUA_TUSERDATA) cast = *static_cast<Caster*>(lua_touserdata(L, -1));
    }
    lua_settop(L, top);
    if (!cast) return none;
    // A null object of a matching class gives (null, false), which differs from the (null, true)
    // of a mismatch.
    return std::make_pair(object ? cast(object) : nullptr, false);
}

// Ignores conversions and returns the slot's address, so the caller can change the stored pointer;
// it stays valid only while the user-data lives.
void** ObjectSlot(lua_State* L, int index, const char* type) {
    index = lua_absindex(L, index);
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
    int top = lua_gettop(L) - 1;
    const char* own = PushOwnType(L);
    bool same = own && std::strcmp(own, type) == 0;
    lua_settop(L, top);
    return same ? static_cast<void**>(lua_touserdata(L, index)) : nullptr;
}

}  // namespace internal

}  // namespace SLB3
