-- A synthetic recording of one day, for examples/health-replay.lua: the
-- inputs of a health check every 10 seconds on a host with 4 CPUs whose load
-- climbs in the early afternoon past common thresholds and recovers by the
-- evening: the run queue, free memory and the monitored port's connections,
-- refusals and scanned bytes rise and fall together.
--
--   lua5.2 examples/health-day.lua [--start EPOCH] [--checks N] [--interval SECONDS] > day.jsonl
--   lua5.2 examples/health-day.lua --hosts N [--seed S] --out DIR [--start ...] [--checks ...] [--interval ...]
--
-- With --hosts, a synthetic fleet: DIR/host-001.jsonl and onwards, each a
-- different day of the same dates: its own CPU count, baseline load and
-- memory, and an incident (the hump of load above) at its own time and of its
-- own size, or none.
--
-- The lines have the fields of examples/health-watch.lua --record, with the
-- action and states null: no module decided them, so a replay has nothing to
-- compare them with. The same arguments always give the same files.

local SCRIPT_DIR = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
package.path = SCRIPT_DIR .. "/lib/?.lua;" .. package.path
local cli = require "health_cli"
cli.modulePaths(SCRIPT_DIR)
local json = require "health_json"

local USAGE = [[
usage: lua5.2 examples/health-day.lua [--start EPOCH] [--checks N] [--interval SECONDS] > day.jsonl
       lua5.2 examples/health-day.lua --hosts N [--seed S] --out DIR [--start EPOCH] [--checks N]
                                      [--interval SECONDS]

  --start EPOCH       the first check's time, seconds since the epoch (default
                      1798070400, 2026-12-24 00:00:00 UTC)
  --checks N          the number of checks (default 8640, a day at 10 s)
  --interval SECONDS  the time between checks (default 10)
  --hosts N           write a fleet of N hosts' days, DIR/host-001.jsonl and onwards
  --seed S            the fleet's seed (default 1): the same seed gives the same fleet
  --out DIR           the fleet's directory (made when missing)
]]

local function usageError(message)
  io.stderr:write("health-day: ", message, "\n", USAGE)
  os.exit(2)
end

local opts = {start = 1798070400, checks = 8640, interval = 10}
do
  local NUMBERS = {["--start"] = "start", ["--checks"] = "checks", ["--interval"] = "interval",
                   ["--hosts"] = "hosts", ["--seed"] = "seed"}
  local i = 1
  while arg[i] do
    local name, text = arg[i], arg[i + 1]
    if name == "--help" then io.write(USAGE) os.exit(0) end
    local key, v = NUMBERS[name], tonumber(text)
    if name == "--out" and text then
      opts.out = text
    elseif not key or not v or v < ((key == "start" or key == "seed") and 0 or 1) or v ~= math.floor(v)
           or (key == "hosts" and v > 99999) then
      usageError("bad argument " .. string.format("%q", name))
    else
      opts[key] = v
    end
    i = i + 2
  end
  if (opts.hosts ~= nil) ~= (opts.out ~= nil) then usageError("--hosts N and --out DIR go together") end
  if opts.seed and not opts.hosts then usageError("--seed goes with --hosts") end
  opts.seed = opts.seed or 1
end

-- A small deterministic noise source (a linear congruential generator) from
-- `seed`: the same seed, the same numbers, in [-0.5, 0.5).
local function noiseSource(seed)
  return function()
    seed = (seed * 1103515245 + 12345) % 2147483648
    return seed / 2147483648 - 0.5
  end
end

local MEM_TOTAL = 16318428  -- kB
local PORT = 443
-- Scan counters and their rates per second at rest and at the peak, by
-- index: 0 new connections, 2 established, 3 half-open closed (refused),
-- 6 and 7 bytes scanned forward and backward.
local REST = {[0] = 40, [2] = 35, [3] = 0.4, [6] = 3e6, [7] = 1.5e6}
local PEAK = {[0] = 420, [2] = 300, [3] = 60, [6] = 5.2e7, [7] = 2.6e7}
local RATED = {0, 2, 3, 6, 7}

-- The single day: 4 CPUs, a run queue of 0.6 at rest and 6.8 more at the
-- incident's peak around 14:30 (a smooth hump from 12:30 to 16:30 UTC), 42 %
-- of the memory free at rest and 30 points less at the peak.
local DAY = {cpus = 4, memTotal = MEM_TOTAL, runq = 0.6, incidentRunq = 6.8, free = 0.42, incidentFree = 0.3,
             incidentStart = 12.5, incidentHours = 4, rates = 1, incidentRates = 1, bootAgo = 3 * 86400 + 7380,
             seed = 20261224}

-- Writes the day `d` to `out` (a file).
local function writeDay(out, d)
  local noise = noiseSource(d.seed)
  -- The incident's load, 0 outside it to 1 at its peak, as a smooth hump.
  local function load(hour)
    if not d.incidentStart then return 0 end
    local x = (hour - d.incidentStart) % 24
    if x > d.incidentHours then return 0 end
    return (math.sin(x / d.incidentHours * math.pi)) ^ 2
  end
  local counters = {}
  for i = 0, 9 do counters[i] = 1000 * (i + 1) end
  local avg1, avg5, avg15 = d.runq, d.runq, d.runq
  local bootSec = opts.start - d.bootAgo

  for k = 0, opts.checks - 1 do
    local sec = opts.start + k * opts.interval
    local usec = 200000 + math.floor((noise() + 0.5) * 5000)
    local hour = (sec % 86400) / 3600
    local l = load(hour)
    -- Load averages follow the run queue as the kernel's do, over 1, 5 and 15 minutes.
    local runq = math.max(0, d.runq + d.incidentRunq * l + noise() * 0.2)
    avg1 = avg1 + (runq - avg1) * (1 - math.exp(-opts.interval / 60))
    avg5 = avg5 + (runq - avg5) * (1 - math.exp(-opts.interval / 300))
    avg15 = avg15 + (runq - avg15) * (1 - math.exp(-opts.interval / 900))
    local up = sec - bootSec
    local uptime = string.format(" %s up %d days, %2d:%02d,  1 user,  load average: %.2f, %.2f, %.2f\n",
                                 os.date("!%H:%M:%S", sec), math.floor(up / 86400), math.floor(up / 3600) % 24,
                                 math.floor(up / 60) % 60, avg1, avg5, avg15)
    local freePct = math.max(0.01, d.free - d.incidentFree * l + noise() * 0.006)
    local free = math.floor(d.memTotal * freePct)
    for _, i in ipairs(RATED) do
      local rate = d.rates * REST[i] + (d.incidentRates * PEAK[i] - d.rates * REST[i]) * l
      counters[i] = counters[i] + math.floor(rate * opts.interval * (1 + noise() * 0.03))
    end
    local list = {}
    for i = 0, 9 do list[#list + 1] = counters[i] end
    out:write(json.encode({
      _order = {"sec", "usec", "uptime", "nproc", "meminfo", "scan", "state_in", "action", "state_out"},
      sec = sec, usec = usec, uptime = uptime, nproc = d.cpus .. "\n",
      meminfo = {string.format("MemTotal:       %d kB", d.memTotal), string.format("MemFree:        %d kB", free)},
      scan = {_order = {"port", "outbound", "result", "counter_ct", "entry_ct", "counters"},
              port = PORT, outbound = 0, result = 0, counter_ct = 10, entry_ct = 1, counters = list},
      state_in = json.NULL, action = json.NULL, state_out = json.NULL}), "\n")
  end
end

-- The day `d` as one text, the lines writeDay writes.
local function dayText(d)
  local parts = {}
  writeDay({write = function(_, ...)
    for i = 1, select("#", ...) do parts[#parts + 1] = select(i, ...) end
  end}, d)
  return table.concat(parts)
end

if not opts.hosts then
  writeDay(io.stdout, DAY)
  os.exit(0)
end

-- The fleet: each host's day drawn from the fleet's seed. A quarter of the
-- hosts have no incident; the others one from a third to one and a half
-- times the single day's, starting at any hour and lasting one to six hours.
local CPUS = {2, 4, 4, 8, 8, 16, 32}
local MEMORY = {4, 8, 16, 16, 32, 64, 128}  -- GiB
local draw = noiseSource(opts.seed * 7919 + 17)
local function pick(list) return list[math.floor((draw() + 0.5) * #list) + 1] end
local function between(low, high) return low + (draw() + 0.5) * (high - low) end

if not os.execute("mkdir -p -- '" .. opts.out:gsub("'", "'\\''") .. "'") then
  io.stderr:write("health-day: cannot make the directory ", opts.out, "\n")
  os.exit(1)
end
local width = math.max(3, #tostring(opts.hosts))
for h = 1, opts.hosts do
  local cpus = pick(CPUS)
  local d = {cpus = cpus, memTotal = pick(MEMORY) * 1048576 - math.floor(between(0, 400000)),
             runq = cpus * between(0.05, 0.35), free = between(0.3, 0.7), rates = cpus / 4 * between(0.5, 1.5),
             bootAgo = math.floor(between(3600, 90 * 86400)), seed = math.floor(between(0, 2147483647))}
  local size = between(1 / 3, 1.5)
  local incident = draw() >= -0.25
  d.incidentStart = incident and math.floor(between(0, 24) * 6) / 6 or nil
  d.incidentHours = between(1, 6)
  d.incidentRunq = cpus * 1.7 * size
  d.incidentFree = math.min(d.free - 0.02, 0.3 * size)
  d.incidentRates = d.rates * size
  local path = string.format("%s/host-%0" .. width .. "d.jsonl", opts.out, h)
  local ok, err = cli.replaceFile(path, dayText(d))
  if not ok then
    io.stderr:write("health-day: cannot write ", path, ": ", tostring(err), "\n")
    os.exit(1)
  end
end
