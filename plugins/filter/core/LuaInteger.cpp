// Numbers made Lua integers (LuaInteger.h).
#include "LuaInteger.h"

#include <limits>

// v truncated toward zero as a Lua integer: NaN gives 0, values beyond the
// integer range give its nearest end.
lua_Integer Filter::truncateToInteger(double v) {
    const lua_Integer kMin = std::numeric_limits<lua_Integer>::min();
    const double kLimit = -double(kMin);  // a power of two, exactly representable
    if (v != v) return 0;
    if (v >= kLimit) return std::numeric_limits<lua_Integer>::max();
    if (v < -kLimit) return kMin;
    return lua_Integer(v);
}
