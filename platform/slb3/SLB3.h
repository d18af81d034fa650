// A small Lua binder: namespace tables, typed function binding and classes
// whose objects cross shared-object boundaries.
//
// Class information lives in the Lua registry, keyed by the C++ type's mangled
// name, so every shared object of the process that links this code sees the
// same classes in the same Lua state.
#ifndef FC_SLB3_H
#define FC_SLB3_H

#include <lua.hpp>

#include <type_traits>
#include <typeinfo>
#include <utility>

// Each shared object carries its own copy of the binder; none exports it.
#pragma GCC visibility push(hidden)

namespace SLB3 {

// A Lua table kept on the Lua stack of the calling C function, in the slot
// the constructor pushes it to, for the life of this object; the caller
// leaves that slot in place. The object owns nothing and its destructor is
// trivial, so a Lua error that unwinds past it (a longjmp) skips no cleanup
// and leaves nothing behind.
class Table {
public:
    Table(lua_State* L, int index);  // pushes the table at `index`
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // Pops the value on top of the stack and stores it raw under `name`.
    void rawSet(const char* name);
    // Pushes the table.
    void push() const;
    lua_State* state() const { return L_; }

protected:
    explicit Table(lua_State* L) : L_(L), index_(0) {}
    lua_State* L_;
    int index_;  // absolute stack index of the table
};

// The table reached in Lua by a dotted name ("SLB.filter"), each level created
// when absent, starting from the globals; pushed like any Table.
class Namespace : public Table {
public:
    Namespace(lua_State* L, const char* dotted);
};

static_assert(std::is_trivially_destructible<Namespace>::value,
              "a Lua error may unwind past a Table without running its destructor");

// What a bound function knows about itself.
struct BaseInfo {
    const char* signature;
};

template <class F>
struct Function;

// int (*)(): Lua arguments are ignored; the result is one Lua integer.
template <>
struct Function<int (*)()> {
    static const BaseInfo info;
    static int Call(lua_State* L);
};

namespace internal {

// Pushes the function's description (upvalue 2 of a typed binding).
void PushInfoUpvalue(lua_State* L, const BaseInfo* info);

// Pushes `func` as a closure of `call`: upvalue 1 holds the function pointer,
// upvalue 2 its description.
template <class F>
void PushRAWFunc(lua_State* L, F func, lua_CFunction call, const BaseInfo* info) {
    void* block = lua_newuserdata(L, sizeof(F));
    *static_cast<F*>(block) = func;
    PushInfoUpvalue(L, info);
    lua_pushcclosure(L, call, 2);
}

// The function pointer stored by PushRAWFunc, inside a call of the closure.
template <class F>
F RawFunc(lua_State* L) {
    return *static_cast<F*>(lua_touserdata(L, lua_upvalueindex(1)));
}

using Caster = void* (*)(void*);

// Untyped halves of the class machinery (SLB3.cpp).
void DefineClass(lua_State* L, const char* type, const char* name, lua_CFunction gc);
void DefineConversion(lua_State* L, const char* from, const char* to, Caster cast);
void PushObject(lua_State* L, const char* type, void* object);
std::pair<void*, bool> GetOrConvert(lua_State* L, int index, const char* type);
void** ObjectSlot(lua_State* L, int index, const char* type);

template <class From, class To>
void* StaticCast(void* p) {
    return static_cast<To*>(static_cast<From*>(p));
}

// The object pointer of the value at `index` as a T: (pointer, false) for an
// object of T's class or of a class registered as convertible to it, (null,
// true) for anything else (not a user-data, another class, nil, none).
template <class T>
std::pair<T*, bool> GetOrConvertPtr(lua_State* L, int index) {
    std::pair<void*, bool> r = GetOrConvert(L, index, typeid(T).name());
    return std::make_pair(static_cast<T*>(r.first), r.second);
}

}  // namespace internal

// Pushes a typed binding of `func`.
template <class F>
void PushFunc(lua_State* L, F func) {
    internal::PushRAWFunc(L, func, &Function<F>::Call, &Function<F>::info);
}

// Registers T under the class name `name` (for example "SLB.Dom") in this
// Lua state. `gc`, when given, runs when Lua collects an object of the class;
// it finds the pointer with ObjectSlot<T>. Registering again keeps the class
// and its methods and replaces only the name and `gc`.
template <class T>
void RegisterClass(lua_State* L, const char* name, lua_CFunction gc = nullptr) {
    internal::DefineClass(L, typeid(T).name(), name, gc);
}

// Sets method `name` of the class T (already registered).
void SetMethod(lua_State* L, const char* type, const char* name, lua_CFunction fn);
template <class T>
void SetMethod(lua_State* L, const char* name, lua_CFunction fn) {
    SetMethod(L, typeid(T).name(), name, fn);
}

// Lets objects of From be taken where a To is expected.
template <class From, class To>
void RegisterConversion(lua_State* L) {
    internal::DefineConversion(L, typeid(From).name(), typeid(To).name(),
                               &internal::StaticCast<From, To>);
}

// Pushes an object of the registered class T (raises a Lua error when T was
// never registered in this state).
template <class T>
void PushObject(lua_State* L, T* object) {
    internal::PushObject(L, typeid(T).name(), object);
}

// The pointer slot of an object of exactly class T at `index`, or null.
template <class T>
T** ObjectSlot(lua_State* L, int index) {
    return reinterpret_cast<T**>(internal::ObjectSlot(L, index, typeid(T).name()));
}

}  // namespace SLB3

#pragma GCC visibility pop

#endif
