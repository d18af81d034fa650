// The floor of a feedback count called through the Lua API: fc_bench_floor.so,
// loaded by bench/conn_metrics.lua with package.loadlib. Its one function
// reads the three arguments as AddToConnMetrics reads them and hashes the key
// with the store's hash, then returns: what no counting function called from
// Lua can do without.
#include <lua.hpp>

#include <cstdint>

#include "ConnMetricsHash.h"

namespace {

// A key of the hash (any will do: the speed is the same) and whether the
// processor has AES instructions, as fc chooses its hash.
const ConnMetrics::HashKey kFloorKey = {{0x0123456789abcdefull, 0xfedcba9876543210ull,
                                         0x1111111111111111ull, 0x2222222222222222ull,
                                         0x3333333333333333ull, 0x4444444444444444ull}};
const bool s_aes = __builtin_cpu_supports("aes");
volatile uint64_t s_sink;

}  // namespace

// floor(key, attributes, n): reads them as AddToConnMetrics does and hashes
// the key. Returns nothing.
extern "C" __attribute__((visibility("default"), target("aes,sse2"))) int fc_bench_floor_add(
    lua_State* L) {
    size_t keyLen = 0;
    const char* key = lua_tolstring(L, 1, &keyLen);
    if (!key) key = luaL_checklstring(L, 1, &keyLen);
    if (lua_type(L, 2) != LUA_TSTRING && !lua_tolstring(L, 2, nullptr))
        luaL_checklstring(L, 2, nullptr);
    int isNumber = 0;
    lua_Number n = lua_tonumberx(L, 3, &isNumber);
    if (!isNumber) n = luaL_checknumber(L, 3);
    uint64_t hash = s_aes ? ConnMetrics::aesHash(key, keyLen, kFloorKey)
                          : ConnMetrics::sipHash<1, 3>(key, keyLen, kFloorKey);
    s_sink = hash + uint64_t(n);
    return 0;
}
