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
--
-- A check takes some 13 ms, nearly all of it the two commands, so the load
-- of the machine moves both sides by more than the difference between
-- them. The two sides therefore take turns check by check, the first of each
-- pair alternating (ABBA), a round's ratio is its fc time over its plain Lua
-- time, and the figure is the median of many short rounds. What the stand-in
-- agent and driver record of fc's calls is forgotten between rounds, outside
-- the timing: the plain Lua side has no such bookkeeping to pay for.
local bench = require "benchlib"
assert(os.getenv("FC_IN_NS") == "1",
       "bench_health_ns.lua: run it in the mount namespace (tools/bench does)")
require "fc"
local agent = require "zqa_core"
local f = SLB.filter

local ROUNDS = bench.quick and 1 or 41
local PAIRS = bench.quick and 2 or 10  -- checks of each side per round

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

-- Seconds that one call of fn takes.
local function timed(fn)
  local t0 = bench.now()
  fn()
  return bench.now() - t0
end

-- One round: PAIRS checks of each side, in turns. Returns the seconds of
-- each side.
local function round(number)
  agent.clear()
  collectgarbage("collect")
  local fc, lua = 0, 0
  for pair = 1, PAIRS do
    if (number + pair) % 2 == 0 then
      fc = fc + timed(fcCheck); lua = lua + timed(luaCheck)
    else
      lua = lua + timed(luaCheck); fc = fc + timed(fcCheck)
    end
  end
  return fc, lua
end

fcCheck()
luaCheck()
local ratios, fcTimes = {}, {}
for number = 1, ROUNDS do
  local fc, lua = round(number)
  ratios[number] = fc / lua
  fcTimes[number] = fc
end
agent.clear()
bench.peritem("CheckSystemHealthMetrics with a port", 1, bench.median(fcTimes) / PAIRS * 1e6)
bench.result("CheckSystemHealthMetrics with a port",
             "uptime and nproc through popen, /proc/meminfo", bench.median(ratios), 1.02)
