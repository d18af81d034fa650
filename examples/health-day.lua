-- A synthetic recording of one day, for examples/health-replay.lua: the
-- inputs of a health check every 10 seconds on a host with 4 CPUs whose load
-- climbs in the early afternoon past common thresholds and recovers by the
-- evening: the run queue, free memory and the monitored port's connections,
-- refusals and scanned bytes rise and fall together.
--
--   lua5.2 examples/health-day.lua [--start EPOCH] [--checks N] [--interval SECONDS] > day.jsonl
--
-- The lines have the fields of examples/health-watch.lua --record, with the
-- action and states null: no module decided them, so a replay has nothing to
-- compare them with. The same arguments always give the same file.

local SCRIPT_DIR = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
package.path = SCRIPT_DIR .. "/lib/?.lua;" .. package.path
local json = require "health_json"

local USAGE = [[
usage: lua5.2 examples/health-day.lua [--start EPOCH] [--checks N] [--interval SECONDS] > day.jsonl

  --start EPOCH       the first check's time, seconds since the epoch (default
                      1798070400, 2026-12-24 00:00:00 UTC)
  --checks N          the number of checks (default 8640, a day at 10 s)
  --interval SECONDS  the time between checks (default 10)
]]

local opts = {start = 1798070400, checks = 8640, interval = 10}
do
  local i = 1
  while arg[i] do
    local name, v = arg[i], tonumber(arg[i + 1])
    local key = ({["--start"] = "start", ["--checks"] = "checks", ["--interval"] = "interval"})[name]
    if name == "--help" then io.write(USAGE) os.exit(0) end
    if not key or not v or v < (key == "start" and 0 or 1) or v ~= math.floor(v) then
      io.stderr:write("health-day: bad argument ", string.format("%q", name), "\n", USAGE)
      os.exit(2)
    end
    opts[key] = v
    i = i + 2
  end
end

-- A small deterministic noise source (a linear congruential generator), so
-- that the day is the same on every run.
local seed = 20261224
local function noise()
  seed = (seed * 1103515245 + 12345) % 2147483648
  return seed / 2147483648 - 0.5
end

-- The day's load, 0 at night to 1 at its peak around 14:30, as a smooth hump
-- from 12:30 to 16:30 (hours of the day, UTC).
local function load(hour)
  if hour < 12.5 or hour > 16.5 then return 0 end
  return (math.sin((hour - 12.5) / 4 * math.pi)) ^ 2
end

local CPUS = 4
local MEM_TOTAL = 16318428  -- kB
local PORT = 443
-- Scan counters and their rates per second at rest and at the peak, by
-- index: 0 new connections, 2 established, 3 half-open closed (refused),
-- 6 and 7 bytes scanned forward and backward.
local REST = {[0] = 40, [2] = 35, [3] = 0.4, [6] = 3e6, [7] = 1.5e6}
local PEAK = {[0] = 420, [2] = 300, [3] = 60, [6] = 5.2e7, [7] = 2.6e7}
local RATED = {0, 2, 3, 6, 7}

local counters = {}
for i = 0, 9 do counters[i] = 1000 * (i + 1) end
local avg1, avg5, avg15 = 0.6, 0.6, 0.6
local bootSec = opts.start - 3 * 86400 - 7380

for k = 0, opts.checks - 1 do
  local sec = opts.start + k * opts.interval
  local usec = 200000 + math.floor((noise() + 0.5) * 5000)
  local hour = (sec % 86400) / 3600
  local l = load(hour)
  -- Load averages follow the run queue as the kernel's do, over 1, 5 and 15 minutes.
  local runq = math.max(0, 0.6 + 6.8 * l + noise() * 0.2)
  avg1 = avg1 + (runq - avg1) * (1 - math.exp(-opts.interval / 60))
  avg5 = avg5 + (runq - avg5) * (1 - math.exp(-opts.interval / 300))
  avg15 = avg15 + (runq - avg15) * (1 - math.exp(-opts.interval / 900))
  local up = sec - bootSec
  local uptime = string.format(" %s up %d days, %2d:%02d,  1 user,  load average: %.2f, %.2f, %.2f\n",
                               os.date("!%H:%M:%S", sec), math.floor(up / 86400), math.floor(up / 3600) % 24,
                               math.floor(up / 60) % 60, avg1, avg5, avg15)
  local freePct = 0.42 - 0.3 * l + noise() * 0.006
  local free = math.floor(MEM_TOTAL * freePct)
  for _, i in ipairs(RATED) do
    local rate = REST[i] + (PEAK[i] - REST[i]) * l
    counters[i] = counters[i] + math.floor(rate * opts.interval * (1 + noise() * 0.03))
  end
  local list = {}
  for i = 0, 9 do list[#list + 1] = counters[i] end
  io.write(json.encode({
    _order = {"sec", "usec", "uptime", "nproc", "meminfo", "scan", "state_in", "action", "state_out"},
    sec = sec, usec = usec, uptime = uptime, nproc = CPUS .. "\n",
    meminfo = {string.format("MemTotal:       %d kB", MEM_TOTAL), string.format("MemFree:        %d kB", free)},
    scan = {_order = {"port", "outbound", "result", "counter_ct", "entry_ct", "counters"},
            port = PORT, outbound = 0, result = 0, counter_ct = 10, entry_ct = 1, counters = list},
    state_in = json.NULL, action = json.NULL, state_out = json.NULL}), "\n")
end
