// The connection feedback store on arbitrary keys, attribute texts and counts,
// in the C and in a UTF-8 locale, through its Lua functions: one input adds a
// few records, folds them and takes the report. Every key is its own record
// (keys that differ in any byte never meet), each counted occurrence is
// reported once, and the flag fields agree with "flags".
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "FilterExports.h"
#include "FuzzSupport.h"

// The time of the last fold (the module's own): moved back before each fold,
// so that a run needs no clock of its own.
extern time_t g_last_fb_time;

namespace {

// More than the minute that separates two folds.
const time_t kFoldAge = 61;
const int kMaxAdds = 32;

struct FlagField {
    int32_t bit;
    const char* field;
};
const FlagField kFlagFields[] = {
    {0x001, "cf_ssl_connection"},
    {0x002, "cf_udp_connection"},
    {0x004, "cf_outbound_connection"},
    {0x008, "cf_rsa_key_imported"},
    {0x010, "cf_nuagent_key_imported"},
    {0x020, "cf_do_dpi"},
    {0x040, "cf_nuagent_key_not_found"},
    {0x080, "cf_nuagent_key_error"},
    {0x100, "cf_start_tls"},
    {0x200, "cf_nuagent_fail_open"},
    {0x400, "cf_nuagent_throttled"},
    {0x800, "cf_nuagent_banned"},
};

// The one Lua state of the run.
lua_State* State() {
    static lua_State* L = luaL_newstate();
    return L;
}

// Calls `fn` with the `nargs` values on top of the stack; it must not raise.
void Call(lua_State* L, lua_CFunction fn, int nargs, int nresults) {
    lua_pushcfunction(L, fn);
    lua_insert(L, -nargs - 1);
    if (lua_pcall(L, nargs, nresults, 0) != LUA_OK) {
        std::fprintf(stderr, "fuzz: raised: %s\n", lua_tostring(L, -1));
        std::abort();
    }
}

// The number field `name` of the table on top, or -1 when it is not a number.
double NumberField(lua_State* L, const char* name) {
    lua_getfield(L, -1, name);
    const double v = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : -1.0;
    lua_pop(L, 1);
    return v;
}

// Checks one report element (on top) and returns its count.
uint32_t CheckElement(lua_State* L) {
    FUZZ_REQUIRE(lua_type(L, -1) == LUA_TTABLE);
    const double count = NumberField(L, "count");
    FUZZ_REQUIRE(count >= 0.0 && count <= 4294967295.0);
    lua_getfield(L, -1, "flags");
    const bool has_flags = lua_type(L, -1) == LUA_TNUMBER;
    const int32_t flags = has_flags ? int32_t(lua_tonumber(L, -1)) : 0;
    lua_pop(L, 1);
    if (has_flags) {
        // A later attribute line may name a flag field itself; then it is text.
        for (const FlagField& flag : kFlagFields) {
            const double bit = NumberField(L, flag.field);
            if (bit >= 0.0) FUZZ_REQUIRE(bit == ((flags & flag.bit) ? 1.0 : 0.0));
        }
    }
    return uint32_t(count);
}

}  // namespace

// One input: the locale, then up to 32 additions, one fold and the report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    lua_State* L = State();
    std::setlocale(LC_ALL, in.ConsumeBool() ? "C.UTF-8" : "C");

    // Counts by key bytes, while every count is a small integer.
    std::map<std::string, uint32_t> expected;
    bool exact = true;
    for (int add = 0; add < kMaxAdds && in.remaining_bytes() > 0; ++add) {
        const std::string key = in.ConsumeRandomLengthString(64);
        const std::string attributes = in.ConsumeRandomLengthString(512);
        lua_Number n;
        if (in.ConsumeBool()) {
            const int v = in.ConsumeIntegralInRange<int>(-3, 5);
            n = v;
            if (v != 0) expected[key] += uint32_t(v);
        } else {
            const uint64_t bits = in.ConsumeIntegral<uint64_t>();
            std::memcpy(&n, &bits, sizeof n);
            exact = false;
        }
        lua_pushlstring(L, key.data(), key.size());
        lua_pushlstring(L, attributes.data(), attributes.size());
        lua_pushnumber(L, n);
        Call(L, AddToConnMetrics, 3, 0);
    }

    g_last_fb_time = time(nullptr) - kFoldAge;
    Call(L, UpdateConnMetrics, 0, 0);
    Call(L, GetConnMetrics, 0, 1);
    FUZZ_REQUIRE(lua_type(L, -1) == LUA_TTABLE);
    std::vector<uint32_t> counts;
    const size_t records = lua_rawlen(L, -1);
    for (size_t i = 1; i <= records; ++i) {
        lua_rawgeti(L, -1, int(i));
        counts.push_back(CheckElement(L));
        lua_pop(L, 1);
    }
    lua_settop(L, 0);
    std::setlocale(LC_ALL, "C");

    if (exact) {
        std::vector<uint32_t> want;
        for (const auto& record : expected) want.push_back(record.second);
        std::sort(want.begin(), want.end());
        std::sort(counts.begin(), counts.end());
        FUZZ_REQUIRE(counts == want);
    }
    return 0;
}
