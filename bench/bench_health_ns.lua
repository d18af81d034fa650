-- The system health check as a plugin script sees it, side by side with what
-- a script author would write instead in plain Lua: CheckSystemHealthMetrics
-- with a policy that names a port, against `uptime` and `nproc` read through
-- io.popen plus "/proc/meminfo" read through io.open, each read as the check
-- reads it (the first line of each command, lines of meminfo up to MemFree).
-- Both sides run the same commands on the same PATH.
--
-- The check writes "/var/opt/zq_agent/diag/zq_filter_json.log", so this
-- script runs only inside the private mount namespace (tools/bench runs every
-- bench/*_ns.lua through tests/ns/run-in-ns), where uptime and nproc are the
-- namespace's fakes printing fixed output. `quick` (or FC_BENCH_QUICK=1): one
-- round of a few checks.
local bench = require "benchlib"
assert(os.getenv("FC_IN_NS") == "1",
       "bench_health_ns.lua: run it in the mount namespace (tools/bench does)")
require "fc"
local agent = require "zqa_core"
local f = SLB.filter

local ROUNDS = bench.quick and 1 or 15
local CHECKS = bench.quick and 2 or 40  -- checks per timed run

local FAKE = assert(os.getenv("FC_FAKE_DIR"))

local function write(path, text)
  local file = assert(io.open(path, "wb"))
  file:write(text)
  assert(file:close())
end

-- A healthy host with 4 CPUs; meminfo as the host has it.
write(FAKE .. "/uptime.out", " 10:00:00 up 3 days,  2:01,  1 user,  load average: 0.50, 0.50, 0.40\n")
write(FAKE .. "/nproc.out", "4\n")

local dom = agent.new_dom()
local POLICY = '{"SYS_CONF_CONN_REFUSAL_PORT":80,"SYS_THR_CONN_EST_PER_CPU":{"value":100}}'

-- One whole cycle: its action is to deactivate or to activate (0 or 1), never
-- a failure.
local function fcCheck()
  local action = f.CheckSystemHealthMetrics(dom, "Deactivated", POLICY).action
  if action ~= 0 and action ~= 1 then error("bench_health_ns.lua: the check answered " .. action) end
  agent.clear()
end

-- The first line a command prints.
local function firstLine(command)
  local p = assert(io.popen(command, "r"))
  local line = p:read("*l")
  p:close()
  return line
end

local function luaCheck()
  local load = firstLine("uptime"):match("load average: ([%d.]+)")
  local cpus = tonumber(firstLine("nproc"))
  local total, free
  local m = assert(io.open("/proc/meminfo", "r"))
  for line in m:lines() do
    total = total or tonumber(line:match("^MemTotal:%s*(%d+)"))
    free = free or tonumber(line:match("^MemFree:%s*(%d+)"))
    if total and free then break end
  end
  m:close()
  if not (tonumber(load) and cpus and total and free) then
    error("bench_health_ns.lua: the plain-Lua reads failed")
  end
end

local function run(check)
  return function()
    return bench.time(function() for _ = 1, CHECKS do check() end end)
  end
end

fcCheck()
luaCheck()
local ratio, fcTime = bench.compare(ROUNDS, run(fcCheck), run(luaCheck))
bench.peritem("CheckSystemHealthMetrics with a port", 1, fcTime / CHECKS * 1e6)
bench.result("CheckSystemHealthMetrics with a port",
             "uptime and nproc through popen, /proc/meminfo", ratio, 1.03)
