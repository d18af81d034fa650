-- fc for LuaRocks: `luarocks make` builds fc.so with CMake and installs it
-- into the tree's C module directory (FC_INSTALL_CMOD = $(LIBDIR)). This is a
-- stand-in build, so the stand-in agent core and driver libraries
-- (zqa_core.so, libzqi.so) and the driver's Lua face (zqi_standin.so) are
-- installed beside fc.so. The Lua language server definitions of SLB.filter,
-- doc/fc.d.lua, go to share/fc/types in the rock's directory
-- (`luarocks show --rock-dir fc`), the Prometheus rules for the watch view,
-- examples/prometheus/fc-health.rules.yml, to share/fc/prometheus there.
rockspec_format = "3.0"
package = "fc"
version = "1.0.0-1"
source = {
   url = "git+file://./fc",
   tag = "v1.0.0",
}
description = {
   summary = "Network-filter helper module of a host-security agent (Lua 5.2, C++)",
   detailed = [[
fc.so publishes eleven functions in SLB.filter: driver diagnostics into the
agent's package, the driver's trace records into the agent's trace log,
connection feedback counters, and the system health check that decides when
the filter fails open.]],
   license = "Proprietary",
}
dependencies = {
   "lua == 5.2",
}
build = {
   type = "cmake",
   variables = {
      CMAKE_BUILD_TYPE = "Release",
      CMAKE_INSTALL_PREFIX = "$(PREFIX)",
      FC_INSTALL_CMOD = "$(LIBDIR)",
      FC_TESTS = "OFF",
   },
}
