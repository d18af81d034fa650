// The binder: namespaces, raw stores, the typed binding and the class
// machinery that objects of the agent cross.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <string>

#include "SLB3.h"
#include "ZqaStandIn.h"

extern "C" int luaopen_zqa_core(lua_State* L);

namespace {

struct Base {
    int base = 1;
};
struct Padding {
    int pad[3] = {0, 0, 0};
};
// Padding first, so that converting to Base has to move the pointer.
struct Derived : Padding, Base {};
struct Unrelated {
    int value = 0;
};

// A fresh state with the standard libraries; closed at the end of the test.
class Slb3Test : public ::testing::Test {
protected:
    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
    }
    void TearDown() override { lua_close(L); }

    // Runs a chunk that must succeed; its results stay on the stack.
    void Run(const char* code, int results = 0) {
        ASSERT_EQ(luaL_loadstring(L, code), LUA_OK) << lua_tostring(L, -1);
        ASSERT_EQ(lua_pcall(L, 0, results, 0), LUA_OK) << lua_tostring(L, -1);
    }

    // The string a chunk returns.
    std::string Eval(const char* code) {
        Run(code, 1);
        std::string result = lua_isstring(L, -1) ? lua_tostring(L, -1) : luaL_typename(L, -1);
        lua_pop(L, 1);
        return result;
    }

    lua_State* L = nullptr;
};

int FortyTwo() { return 42; }
int MinusSeven() { return -7; }

TEST_F(Slb3Test, NamespaceIsCreatedWhenAbsentAndReachableFromLua) {
    int top = lua_gettop(L);
    {
        SLB3::Namespace filter(L, "SLB.filter");
        EXPECT_EQ(lua_gettop(L), top + 1);  // the table, kept on the stack
        lua_pushinteger(L, 5);
        filter.rawSet("five");
        EXPECT_EQ(lua_gettop(L), top + 1);
    }
    EXPECT_EQ(Eval("return type(SLB) .. ' ' .. type(SLB.filter) .. ' ' .. SLB.filter.five"),
              "table table 5");
}

TEST_F(Slb3Test, NamespaceKeepsExistingTables) {
    Run("SLB = {keep = 'outer'}; SLB.filter = {old = 'inner'}; saved = SLB.filter");
    {
        SLB3::Namespace filter(L, "SLB.filter");
        filter.push();
        lua_setglobal(L, "pushed");
    }
    EXPECT_EQ(Eval("return SLB.keep .. ' ' .. SLB.filter.old .. ' ' .. "
                   "tostring(SLB.filter == saved and pushed == saved)"),
              "outer inner true");
}

TEST_F(Slb3Test, RawSetPopsTheValueAndBypassesMetamethods) {
    Run("guarded = setmetatable({}, {__newindex = function() error('metamethod ran') end})");
    lua_getglobal(L, "guarded");
    SLB3::Table guarded(L, -1);
    int top = lua_gettop(L);
    lua_pushliteral(L, "stored");
    guarded.rawSet("name");
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_EQ(Eval("return rawget(guarded, 'name')"), "stored");
}

// The integer keys of the registry: the references taken with luaL_ref.
int RegistryRefs(lua_State* L) {
    int refs = 0;
    lua_pushnil(L);
    while (lua_next(L, LUA_REGISTRYINDEX)) {
        if (lua_type(L, -2) == LUA_TNUMBER) ++refs;
        lua_pop(L, 1);
    }
    return refs;
}

// Fills a namespace and a table, then fails the way an allocation inside a
// push does: by a Lua error that unwinds past both objects.
int FillAndFail(lua_State* L) {
    SLB3::Namespace filter(L, "SLB.filter");
    lua_pushinteger(L, 1);
    filter.rawSet("one");
    SLB3::Table globals(L, LUA_REGISTRYINDEX);
    return luaL_error(L, "failed while filling");
}

TEST_F(Slb3Test, TablesLeftByALuaErrorLeaveNothingBehind) {
    int refs = RegistryRefs(L);
    for (int round = 0; round < 3; ++round) {
        lua_pushcfunction(L, FillAndFail);
        ASSERT_NE(lua_pcall(L, 0, 0, 0), LUA_OK);
        lua_pop(L, 1);
    }
    EXPECT_EQ(RegistryRefs(L), refs);
    EXPECT_EQ(Eval("return tostring(SLB.filter.one)"), "1");
}

TEST_F(Slb3Test, IntFunctionIgnoresArgumentsAndReturnsOneInteger) {
    SLB3::PushFunc(L, &FortyTwo);
    lua_setglobal(L, "f");
    SLB3::PushFunc(L, &MinusSeven);
    lua_setglobal(L, "g");
    EXPECT_EQ(Eval("return select('#', f()) .. ' ' .. f() .. ' ' .. f(1, 'x', {}, nil, f) .. "
                   "' ' .. g('ignored') .. ' ' .. type(f())"),
              "1 42 42 -7 number");
}

// The classes of the argument tests, registered in a state.
void RegisterTestClasses(lua_State* L) {
    SLB3::RegisterClass<Base>(L, "Test.Base");
    SLB3::RegisterClass<Derived>(L, "Test.Derived");
    SLB3::RegisterConversion<Derived, Base>(L);
    SLB3::RegisterClass<Unrelated>(L, "Test.Unrelated");
}

TEST_F(Slb3Test, GetOrConvertPtrAcceptsTheClassAndConvertibleClasses) {
    RegisterTestClasses(L);
    Base base;
    Derived derived;
    SLB3::PushObject(L, &base);          // 1
    SLB3::PushObject(L, &derived);       // 2
    SLB3::PushObject<Base>(L, nullptr);  // 3: an object of the class holding null

    const struct {
        int index;
        Base* expected;
    } cases[] = {
        {1, &base},
        {2, static_cast<Base*>(&derived)},
        {-2, static_cast<Base*>(&derived)},  // relative indices name the same value
        {3, nullptr},
    };
    for (const auto& c : cases) {
        int top = lua_gettop(L);
        std::pair<Base*, bool> got = SLB3::internal::GetOrConvertPtr<Base>(L, c.index);
        EXPECT_EQ(got.first, c.expected) << "index " << c.index;
        EXPECT_FALSE(got.second) << "index " << c.index;
        EXPECT_EQ(lua_gettop(L), top) << "index " << c.index;
    }
    ASSERT_NE(static_cast<void*>(static_cast<Base*>(&derived)), static_cast<void*>(&derived));
    EXPECT_EQ(SLB3::internal::GetOrConvertPtr<Derived>(L, 2).first, &derived);
}

// Values of plain Lua types, none of them an object.
const char kRefused[] = "return nil, 42, 'text', {}, print";

TEST_F(Slb3Test, GetOrConvertPtrFlagsEverythingElse) {
    RegisterTestClasses(L);
    Unrelated unrelated;
    Derived derived;
    Run(kRefused, 5);                   // 1..5: nil, number, string, table, function
    lua_newuserdata(L, sizeof(void*));  // 6: a plain full user-data
    lua_newuserdata(L, sizeof(void*));  // 7: a user-data of another library
    luaL_newmetatable(L, "Other.Library");
    lua_setmetatable(L, -2);
    lua_newuserdata(L, sizeof(void*));  // 8: a metatable whose reads would raise
    Run("return setmetatable({}, {__index = function() error('metamethod ran') end})", 1);
    lua_setmetatable(L, -2);
    SLB3::PushObject(L, &unrelated);     // 9: another registered class
    lua_pushlightuserdata(L, &derived);  // 10: a light user-data
    SLB3::PushObject(L, &derived);       // 11: convertible to Base, not to Unrelated
    int top = lua_gettop(L);

    const struct {
        int index;
        const char* what;
    } cases[] = {
        {1, "nil"},
        {2, "number"},
        {3, "string"},
        {4, "table"},
        {5, "function"},
        {6, "plain full user-data"},
        {7, "user-data of another library"},
        {8, "user-data whose metatable raises"},
        {9, "another class"},
        {10, "light user-data"},
        {top + 1, "index beyond the top"},
    };
    for (const auto& c : cases) {
        std::pair<Base*, bool> got = SLB3::internal::GetOrConvertPtr<Base>(L, c.index);
        EXPECT_EQ(got.first, nullptr) << c.what;
        EXPECT_TRUE(got.second) << c.what;
        EXPECT_EQ(lua_gettop(L), top) << c.what;
    }
    std::pair<Unrelated*, bool> noConversion = SLB3::internal::GetOrConvertPtr<Unrelated>(L, 11);
    EXPECT_EQ(noConversion.first, nullptr);
    EXPECT_TRUE(noConversion.second);
}

TEST_F(Slb3Test, ObjectSlotMatchesTheExactClassOnly) {
    RegisterTestClasses(L);
    Derived derived;
    SLB3::PushObject(L, &derived);
    Derived** slot = SLB3::ObjectSlot<Derived>(L, -1);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(*slot, &derived);
    EXPECT_EQ(SLB3::ObjectSlot<Base>(L, -1), nullptr);
    lua_pushnil(L);
    EXPECT_EQ(SLB3::ObjectSlot<Derived>(L, -1), nullptr);
}

int g_collected = 0;

// __gc of Test.Unrelated: counts the objects Lua collects.
int CountCollected(lua_State* L) {
    if (Unrelated** slot = SLB3::ObjectSlot<Unrelated>(L, 1)) {
        if (*slot) ++g_collected;
    }
    return 0;
}

// A method of Test.Unrelated: the object's value.
int UnrelatedValue(lua_State* L) {
    std::pair<Unrelated*, bool> self = SLB3::internal::GetOrConvertPtr<Unrelated>(L, 1);
    if (!self.first || self.second) return luaL_argerror(L, 1, "Unrelated expected");
    lua_pushinteger(L, self.first->value);
    return 1;
}

TEST_F(Slb3Test, RegisteringAgainKeepsMethodsAndReplacesTheCollector) {
    Unrelated object;
    object.value = 9;
    SLB3::RegisterClass<Unrelated>(L, "Test.Unrelated");
    SLB3::SetMethod<Unrelated>(L, "value", UnrelatedValue);
    SLB3::RegisterClass<Unrelated>(L, "Test.Unrelated", CountCollected);
    SLB3::PushObject(L, &object);
    lua_setglobal(L, "object");
    EXPECT_EQ(Eval("return object:value() .. ' ' .. getmetatable(object).__name"),
              "9 Test.Unrelated");
    g_collected = 0;
    Run("object = nil; collectgarbage(); collectgarbage()");
    EXPECT_EQ(g_collected, 1);
}

TEST_F(Slb3Test, PushingAnUnregisteredClassRaises) {
    Base base;
    lua_pushcfunction(L, [](lua_State* L) {
        SLB3::PushObject(L, static_cast<Base*>(lua_touserdata(L, 1)));
        return 1;
    });
    lua_pushlightuserdata(L, &base);
    ASSERT_NE(lua_pcall(L, 1, 1, 0), LUA_OK);
    EXPECT_NE(std::string(lua_tostring(L, -1)).find("is not registered"), std::string::npos);
}

// Class information lives in the state, so objects made by the agent library
// (its own copy of the binder) are taken by this copy, conversions included.
TEST_F(Slb3Test, ClassesRegisteredByAnotherLibraryAreShared) {
    luaL_requiref(L, "zqa_core", luaopen_zqa_core, 0);
    lua_setglobal(L, "agent");
    Run("return agent.new_dom(), agent.new_dom_view(), agent.new_other()", 3);
    std::pair<ZqaCore::CDom*, bool> dom = SLB3::internal::GetOrConvertPtr<ZqaCore::CDom>(L, -3);
    EXPECT_NE(dom.first, nullptr);
    EXPECT_FALSE(dom.second);
    ZqaStandIn::DomView** view = SLB3::ObjectSlot<ZqaStandIn::DomView>(L, -2);
    ASSERT_NE(view, nullptr);
    std::pair<ZqaCore::CDom*, bool> converted =
        SLB3::internal::GetOrConvertPtr<ZqaCore::CDom>(L, -2);
    EXPECT_EQ(converted.first, static_cast<ZqaCore::CDom*>(*view));
    EXPECT_FALSE(converted.second);
    EXPECT_TRUE(SLB3::internal::GetOrConvertPtr<ZqaCore::CDom>(L, -1).second);
}

}  // namespace
