// Numbers made Lua integers.
#ifndef FC_PLUGINS_FILTER_CORE_LUAINTEGER_H
#define FC_PLUGINS_FILTER_CORE_LUAINTEGER_H

#include <lua.hpp>

namespace Filter {

// v truncated toward zero as a Lua integer: NaN gives 0, values beyond the
// integer range give its nearest end.
lua_Integer truncateToInteger(double v);

}  // namespace Filter

#endif
