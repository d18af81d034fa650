-- The health monitor's lock: a memory error inside a health function never
-- leaves it held, and queries on other threads see whole cycles only. In the
-- private mount namespace, with fake uptime and nproc and a fixture meminfo.
local check = require "check"
local ns = require "nstest"
local agent, f = ns.agent, ns.filter

local FAKE = ns.FAKE
local write = ns.write

write(FAKE .. "/uptime.out", " 10:00:00 up 3 days,  1 user,  load average: 0.50, 0.50, 0.40\n")
write(FAKE .. "/nproc.out", "4\n")
write("/proc/meminfo", "MemTotal: 1000 kB\nMemFree: 500 kB\n")
os.remove("/etc/zq_filter.conf")

local dom = agent.new_dom()
local POLICY = '{"SYS_THR_RUNQ":{"value":150},"SYS_THR_FREE_MEM":{"value":20}}'

-- Queries and a cycle from a fresh state on another thread; they hang (and
-- the host ends the run) when a lock was left held.
local QUERY = string.format([[
  require "fc"
  local f = SLB.filter
  local action = f.CheckSystemHealthMetrics(require("zqa_core").new_dom(), "Deactivated", %q).action
  local ok, list = f.GetSysHealthMetrics()
  local port_ok = f.GetScanMetricPort()
  return tostring(ok) .. " " .. #list .. " " .. tostring(f.GetSysHealthEnabled()) .. " " ..
         tostring(port_ok) .. " " .. action
]], POLICY)

check.test("a memory error in any health function leaves the lock free", function()
  -- name, arguments, whether the function allocates (and so can meet the error)
  local calls = {
    {"GetSysHealthMetrics", {}, true},
    {"GetSysHealthEnabled", {}, false},
    {"GetScanMetricPort", {}, false},
    {"CheckSystemHealthMetrics", {dom, "Deactivated", POLICY}, true},
  }
  for _, c in ipairs(calls) do
    local failed = 0
    for budget = 0, 200 do
      host.set_time(1700000000 + budget, 0)
      host.fail_alloc_after(budget)
      local ok, err = pcall(f[c[1]], table.unpack(c[2]))
      host.fail_alloc_after(nil)
      if ok then break end
      failed = failed + 1
      check.ok(tostring(err):find("not enough memory", 1, true), c[1] .. ": " .. tostring(err))
    end
    if c[3] then check.ok(failed > 0, c[1] .. " never met a memory error") end
    local runs = host.run_states(1, QUERY, 20)
    check.eq(runs[1].ok, true, c[1] .. ": " .. runs[1].result)
    check.ok(runs[1].result:find("^true 7 "), c[1] .. ": " .. runs[1].result)
  end
end)

-- The thresholds GetSysHealthMetrics reports, as one text.
local THRESHOLDS = [[
  local function thresholds()
    local ok, list = SLB.filter.GetSysHealthMetrics()
    local t = {}
    for i = 1, 6 do t[i] = list[i].threshold end
    return table.concat(t, ",")
  end
]]

check.test("queries on other threads see the thresholds of whole cycles", function()
  -- One state runs cycles alternating two policies; the others query meanwhile.
  -- The first to make the directory runs the cycles.
  local A = '{"SYS_THR_RUNQ":{"value":150},"SYS_THR_FREE_MEM":{"value":20},' ..
            '"SYS_THR_MAX_ITERATION_INVL":{"value":30}}'
  local B = '{"SYS_THR_CONN_REFUSAL_PCT":{"value":7},"SYS_THR_RUNQ":{"value":100},' ..
            '"SYS_CONF_CONN_REFUSAL_PORT":80,"SYS_THR_MAX_ITERATION_INVL":{"value":40}}'
  local code = THRESHOLDS .. string.format([[
    require "fc"
    local agent = require "zqa_core"
    local f = SLB.filter
    local A, B, lock = %q, %q, %q
    if os.execute("mkdir " .. lock .. " 2>/dev/null") then
      local dom = agent.new_dom()
      for i = 1, 40 do
        local action = f.CheckSystemHealthMetrics(dom, "Deactivated", i %% 2 == 1 and A or B).action
        if action ~= 0 and action ~= 1 then return "cycle action " .. action end
      end
      return "cycles done"
    end
    local seen = {}
    for i = 1, 60 do
      local t = thresholds()
      if t ~= "150,0,0,0,20,30" and t ~= "100,7,0,0,0,40" and t ~= "150,0,0,0,20,45" then
        return "mixed thresholds " .. t
      end
      seen[t] = true
    end
    return "queries done"
  ]], A, B, FAKE .. "/cycler")
  local runs = host.run_states(4, code, 120)
  local results = {}
  for i, run in ipairs(runs) do
    check.eq(run.ok, true, "state " .. i .. ": " .. run.result)
    results[run.result] = (results[run.result] or 0) + 1
  end
  check.eq(results, {["cycles done"] = 1, ["queries done"] = 3})
end)

check.test("cycles on two threads each decide on their own configuration", function()
  -- With the load at 0.50 a run-queue threshold of 0.1 is a breach and one of
  -- 150 is not; the clock stands still, so the interval never breaches. A
  -- cycle that applied the other thread's configuration answers wrongly.
  host.set_time(1700100000, 0)
  f.CheckSystemHealthMetrics(dom, "Deactivated", POLICY)  -- the previous call is now
  local code = string.format([[
    require "fc"
    local agent = require "zqa_core"
    local f = SLB.filter
    local first = os.execute("mkdir " .. %q .. " 2>/dev/null")
    local policy = first and '{"SYS_THR_RUNQ":{"value":0.1}}' or '{"SYS_THR_RUNQ":{"value":150}}'
    local expected = first and 1 or 0
    local dom = agent.new_dom()
    for i = 1, 30 do
      local action = f.CheckSystemHealthMetrics(dom, "Deactivated", policy).action
      if action ~= expected then return "cycle " .. i .. " answered " .. action end
    end
    return "answered " .. expected
  ]], FAKE .. "/first_cycler")
  local results = ns.results(host.run_states(2, code, 120))
  check.eq(results, {"answered 0", "answered 1"})
end)

check.finish()
