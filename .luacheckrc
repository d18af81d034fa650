-- luacheck's rules for the Lua of examples/, tests/ and bench/: Lua 5.2, and
-- the two globals that are given, not made: `host` (the test host's controls)
-- and `SLB` (where fc puts SLB.filter).
std = "lua52"
read_globals = {"host", "SLB"}
