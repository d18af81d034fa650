-- Connection feedback as a plugin script sees it, side by side with what a
-- script author would write instead in plain Lua:
--   counting: AddToConnMetrics against a table of {attributes, count} records
--     keyed by the same key, holding at most 10000 keys; an existing key also
--     against the floor of any C function called so (fc_bench_floor.so);
--   report: GetConnMetrics against the same report built in Lua from the same
--     records in key order (split lines, tonumber, the 12 flag bits); the Lua
--     side does not sort, so its baseline is the cheaper one.
-- Run by tools/bench: lua5.2 with fc_bench_clock.so preloaded (folds without
-- waiting a minute). `quick` (or FC_BENCH_QUICK=1): one round, tiny sizes.
local bench = require "benchlib"
local clock = bench.clock
assert(clock and clock.preloaded(),
       "conn_metrics.lua: run it with LD_PRELOAD=<build>/lib/fc_bench_clock.so (tools/bench does)")
require "fc"
local f = SLB.filter
local fcAdd, fcUpdate, fcReport = f.AddToConnMetrics, f.UpdateConnMetrics, f.GetConnMetrics
local now = bench.now

local SIZES = bench.quick and {1, 10} or {1, 100, 10000}
local LARGE = SIZES[#SIZES]
local ROUNDS = bench.quick and 1 or 15
local CALLS = bench.quick and 20 or 200000   -- existing-key calls per run
local ITEMS = bench.quick and 20 or 30000    -- new keys or records per run, at least

-- Keys with a common prefix, as connection keys have; six attribute lines each.
local keys, attrs = {}, {}
for i = 1, LARGE do
  keys[i] = string.format("10.1.%d.%d:443>10.2.0.%d:%d/nginx", i % 256, math.floor(i / 256),
                          i % 7, 30000 + i)
  attrs[i] = "flags\t" .. (261 + i % 3) .. "\npid\t" .. (1000 + i) ..
             "\ndst_port\t443\nprocess\tnginx\ntls_version\t771\ncipher\t49199"
end

-- ---- fc

-- Both maps empty: a fold of what is left, then a report.
local function fcDrain()
  clock.advance(61)
  fcUpdate()
  fcReport()
end

-- The snapshot holds the first n records.
local function fcSnapshot(n)
  fcDrain()
  for i = 1, n do fcAdd(keys[i], attrs[i], 1) end
  clock.advance(61)
  fcUpdate()
end

-- ---- the same in plain Lua

local live, nlive = {}, 0

local function luaAdd(key, attributes, n)
  local r = live[key]
  if r then
    r[2] = r[2] + n
  elseif nlive < 10000 then
    live[key] = {attributes, n}
    nlive = nlive + 1
  end
end

local function luaReset() live, nlive = {}, 0 end

local FLAGS = {
  {0x001, "cf_ssl_connection"}, {0x002, "cf_udp_connection"}, {0x004, "cf_outbound_connection"},
  {0x008, "cf_rsa_key_imported"}, {0x010, "cf_nuagent_key_imported"}, {0x020, "cf_do_dpi"},
  {0x040, "cf_nuagent_key_not_found"}, {0x080, "cf_nuagent_key_error"}, {0x100, "cf_start_tls"},
  {0x200, "cf_nuagent_fail_open"}, {0x400, "cf_nuagent_throttled"}, {0x800, "cf_nuagent_banned"},
}
local NUMERIC = {pid = true, dst_port = true, tls_version = true, cipher = true, container_type = true}
local band = bit32.band

-- The report of records {attributes, count}, given in key order.
local function luaReport(records)
  local out = {}
  for i = 1, #records do
    local record = records[i]
    local e = {}
    for line in record[1]:gmatch("[^\n]+") do
      local name, value = line:match("^([^\t]*)\t?(.*)$")
      if name == "flags" then
        local v = tonumber(value) or 0
        for j = 1, #FLAGS do
          local flag = FLAGS[j]
          e[flag[2]] = band(v, flag[1]) ~= 0 and 1 or 0
        end
        e.flags = v
      elseif NUMERIC[name] then
        e[name] = tonumber(value) or 0
      else
        e[name] = value
      end
    end
    e.count = record[2]
    out[i] = e
  end
  return out
end

-- The first n records as the Lua report takes them, in key order.
local function luaSnapshot(n)
  luaReset()
  for i = 1, n do luaAdd(keys[i], attrs[i], 1) end
  local order = {}
  for key in pairs(live) do order[#order + 1] = key end
  table.sort(order)
  local records = {}
  for i, key in ipairs(order) do records[i] = live[key] end
  return records
end

-- ---- both give the same report

local function same(a, b)
  if type(a) ~= "table" or type(b) ~= "table" then return a == b end
  for k, v in pairs(a) do if not same(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end

fcSnapshot(math.min(LARGE, 100))
assert(same(fcReport(), luaReport(luaSnapshot(math.min(LARGE, 100)))),
       "conn_metrics.lua: the plain-Lua report differs from GetConnMetrics")

-- ---- the runs

-- `reps` times: prepare() untimed, then run() timed; the summed seconds.
-- The garbage of one run is collected before the next when runs are few
-- (large), so that no run pays for another's.
local function timed(reps, prepare, run)
  local total = 0
  collectgarbage("collect")
  for _ = 1, reps do
    prepare()
    if reps <= 300 then collectgarbage("collect") end
    local t0 = now()
    run()
    total = total + now() - t0
  end
  return total
end

local function repsFor(size) return math.max(1, math.ceil(ITEMS / size)) end

-- Seconds of `passes` runs of pass(), after a full collection and one more
-- run untimed: both sides start with their data in the cache, as a counting
-- loop is after its first pass (the collection walks the Lua side's tables,
-- never fc's, which it pushes out of the cache).
local function timePasses(passes, pass)
  collectgarbage("collect")
  pass()
  local t0 = now()
  for _ = 1, passes do pass() end
  return now() - t0
end

-- The floor of a count through the Lua API: a C function of a library of
-- the benchmarks that reads the same three arguments, hashes the key with
-- the store's hash and returns (bench/fc_bench_floor.cpp).
local floorPath = assert(package.searchpath("fc_bench_floor", package.cpath),
                         "conn_metrics.lua: fc_bench_floor.so is not on LUA_CPATH")
local floorAdd = assert(package.loadlib(floorPath, "fc_bench_floor_add"))

-- Existing keys: `size` keys present, CALLS calls over them, side by side
-- with plain Lua and with the floor in the same rounds. The ratios to each.
local function existing(size)
  local passes = math.max(1, math.floor(CALLS / size))
  local function pass(add) return function() for i = 1, size do add(keys[i], attrs[i], 1) end end end
  local fcPass, luaPass, floorPass = pass(fcAdd), pass(luaAdd), pass(floorAdd)
  local function fcRun()
    fcSnapshot(0)
    fcPass()
    return timePasses(passes, fcPass)
  end
  local function luaRun()
    luaReset()
    luaPass()
    return timePasses(passes, luaPass)
  end
  local function floorRun() return timePasses(passes, floorPass) end
  local ratios, fcTime = bench.compare_each(ROUNDS, fcRun, {luaRun, floorRun})
  return ratios, fcTime / (passes * size) * 1e6
end

-- New keys: `size` keys into empty maps.
local function newKeys(size)
  local reps = repsFor(size)
  local function fill(add) return function() for i = 1, size do add(keys[i], attrs[i], 1) end end end
  local function fcRun() return timed(reps, fcDrain, fill(fcAdd)) end
  local function luaRun() return timed(reps, luaReset, fill(luaAdd)) end
  local ratio, fcTime = bench.compare(ROUNDS, fcRun, luaRun)
  return ratio, fcTime / (reps * size) * 1e6
end

-- The report of `size` records.
local function report(size)
  local reps = repsFor(size)
  local records = luaSnapshot(size)
  local function fcRun()
    return timed(reps, function() fcSnapshot(size) end, function() fcReport() end)
  end
  local function luaRun()
    return timed(reps, function() end, function() luaReport(records) end)
  end
  local ratio, fcTime = bench.compare(ROUNDS, fcRun, luaRun)
  return ratio, fcTime / (reps * size) * 1e6
end

-- {figure, run, {baseline, {size = goal}}...}: a run returns its ratio to
-- each baseline (one number for one), and the microseconds an item.
local figures = {
  {"AddToConnMetrics, existing key", existing,
   {"plain Lua: table of {attributes, count} records", {[LARGE] = 1.0}},
   {"API floor: read the three arguments, hash the key", {[LARGE] = 1.25}}},
  {"AddToConnMetrics, new key", newKeys,
   {"plain Lua: table of {attributes, count} records", {[LARGE] = 1.5}}},
  {"GetConnMetrics, six lines a record", report,
   {"plain Lua: split lines, tonumber, 12 flag bits", {[LARGE] = 0.25, [100] = 0.5}}},
}

for _, figure in ipairs(figures) do
  local name, run = figure[1], figure[2]
  for _, size in ipairs(SIZES) do
    local ratios, perItem = run(size)
    if type(ratios) == "number" then ratios = {ratios} end
    bench.peritem(name, size, perItem)
    for i = 3, #figure do
      local baseline, goals = figure[i][1], figure[i][2]
      if goals[size] then
        bench.result(string.format("%s, %d keys", name, size), baseline, ratios[i - 2], goals[size])
      end
    end
  end
end
fcDrain()
bench.peak("conn_metrics.lua process (" .. LARGE .. " keys, fc and plain Lua)", bench.peak_rss())
