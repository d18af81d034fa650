-- One point of the allocation sweep: `fc_sweep_host alloc_case.lua CASE POINT`
-- (run by sweep/alloc-sweep, inside the private mount namespace, whose
-- fixtures it has written). Every trace component and verbose logging are
-- on. The case's call runs once with the POINT-th allocation point of this
-- thread failing (0: none fails), then:
--   the answer        the function's documented one, or Lua's "not enough
--                     memory" (any other error or result is wrong);
--   the next call     the same call again, nothing failing: the answer of a
--                     call that nothing disturbed, and what the case checks
--                     of fc's state after both calls (counted records kept,
--                     the texts written byte for byte);
--   another thread    a fresh state on another thread requires fc and calls
--                     into every lock of it (a lock left held: "timeout");
--   the leak check    nothing allocated is left unreachable.
-- Prints one line:
--   POINT <case> <point> <points counted> <answer> <next> <thread> <leaks>
-- with <answer> "documented", "nomem" or "wrong:<what came>", the others
-- "ok" or what failed.
local case_name, point = arg[1], tonumber(arg[2])
-- The clock before fc is loaded: its feedback minute starts at the load.
host.set_time(1700000000)
local agent = require "zqa_core"
require "fc"
local f = SLB.filter

local COMPONENTS = {"filter", "diagnostics", "ZQI", "SysHealth.eng", "SysHealth.conf",
                    "SysHealth.scan", "SysHealth.metr"}
for _, component in ipairs(COMPONENTS) do agent.set_trace(component, true) end
agent.set_verbose(true)

local NOMEM = "not enough memory"
-- A policy with a monitored port whose free-memory floor the host's 10 %
-- breaches (action 1 from "Deactivated"), and a member whose text is not
-- ASCII (traced escaped).
local POLICY = '{"SYS_CONF_CONN_REFUSAL_PORT": 8080, "SYS_THR_RUNQ": {"value": 10}, ' ..
               '"SYS_THR_FREE_MEM": {"value": 20}, "SYS_THR_CONN_EST_PER_CPU": ' ..
               '{"value": 1000}, "note": "caf\xc3\xa9"}'
local KEY = "10.0.0.5:443/caf\xc3\xa9"
local ATTRIBUTES = "flags\t257\npid\t1234\nprocess\tcaf\xc3\xa9"

-- The fields of a table, sorted, as one text (for messages).
local function show(v)
  if type(v) ~= "table" then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. "=" .. show(v[k]) end
  return "{" .. table.concat(parts, ",") .. "}"
end

-- Deep equality.
local function same(a, b)
  if type(a) ~= "table" or type(b) ~= "table" then return a == b end
  for k, v in pairs(a) do if not same(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end

-- The one record of the report, or nil and what came instead.
local function reportedRecords()
  host.advance(61)
  f.UpdateConnMetrics()
  return f.GetConnMetrics()
end

local DOM = agent.new_dom()
local function health(state, policy)
  return f.CheckSystemHealthMetrics(DOM, state, policy)
end

-- Each case: setup() once, call() twice; documented(results) says whether
-- the results of a call are the function's documented answer under a
-- failing allocation, normal(results) whether they are the answer of an
-- undisturbed call; after(first_ok) checks fc's state once both calls are
-- done (first_ok: the first call returned), returning nil or what is wrong.
local cases = {}

local function exactly(expected)
  return function(r) return same(r, expected) end
end

cases.EnableNativeFirewall = {
  call = function() return f.EnableNativeFirewall() end,
  normal = exactly({0}),
}
cases.DisableNativeFirewall = {
  call = function() return f.DisableNativeFirewall() end,
  normal = exactly({0}),
}

cases.AddDriverDiagnostics = {
  setup = function(env)
    env.dom = agent.new_dom()
    env.handle = assert(agent.open_driver())
    agent.driver_set_conntrack(50, 50)
    agent.driver_set_blacklist(string.rep("\10\0\0\1", 4), 4)
    agent.driver_set_profile(string.rep("profile-", 64))
    env.zip = agent.new_zip("")
  end,
  call = function(env) return f.AddDriverDiagnostics(env.dom, env.handle, env.zip) end,
  normal = exactly({true}),
}

-- A failing statistics query with a driver text that is not ASCII: event
-- 1001 written whole, byte for byte, or not at all; the other members stand.
local EVENT = "GET_STATS|ffffffff (stats 100% caf\\xc3\\xa9)"
cases.AddDriverDiagnostics_event = {
  setup = function(env)
    cases.AddDriverDiagnostics.setup(env)
    agent.driver_error_text("stats 100% caf\xc3\xa9")
    agent.driver_fail_next("zqi_get_stats", -1)
  end,
  call = function(env)
    local r = table.pack(f.AddDriverDiagnostics(env.dom, env.handle, env.zip))
    agent.driver_fail_next("zqi_get_stats", -1)  -- for the next call
    return table.unpack(r, 1, r.n)
  end,
  normal = exactly({true}),
  after = function()
    local events = agent.events()
    for _, e in ipairs(events) do
      if e.id ~= 1001 or e.text ~= EVENT then return "event " .. show(e) end
    end
    if #events < 1 or #events > 2 then return #events .. " events" end
  end,
}

cases.setup_tbtrace = {
  setup = function(env) env.handle = assert(agent.open_driver()) end,
  call = function(env) return f.setup_tbtrace(env.handle) end,
  normal = exactly({}),
  after = function()
    if agent.driver_trace_level() ~= 3 then return "trace level " .. agent.driver_trace_level() end
  end,
}

-- The driver's trace records through tb_trace_handler: a record is written
-- whole, byte for byte, or not at all.
local TRACE_LINE = "s\\xe9rc/7  | caf\\xc3\\xa9 100% | conn.c:42\n"
cases.tb_trace_handler = {
  setup = function()
    f.setup_tbtrace(assert(agent.open_driver()))
    agent.clear()
  end,
  call = function() return agent.driver_fire_trace(7, "s\xe9rc", "conn.c", 42, "caf\xc3\xa9 100%") end,
  normal = exactly({1}),
  after = function(first_ok)
    local lines = {}
    for _, t in ipairs(agent.traces()) do
      if t.component ~= "ZQI" or t.message ~= TRACE_LINE or t.func ~= "tb_trace_handler" then
        return "trace " .. show(t)
      end
      lines[#lines + 1] = t.message
    end
    if #lines < 1 or #lines > 2 or (not first_ok and #lines ~= 1) then
      return #lines .. " trace lines"
    end
  end,
}

-- (Under the C locale the process name does not convert: reported empty.)
cases.AddToConnMetrics = {
  call = function() return f.AddToConnMetrics(KEY, ATTRIBUTES, 1) end,
  normal = exactly({}),
  after = function(first_ok)
    local expected = {flags = 257, pid = 1234, process = "", count = first_ok and 2 or 1,
                      cf_ssl_connection = 1}
    local report = reportedRecords()
    if #report ~= 1 then return "report " .. show(report) end
    for k, v in pairs(expected) do
      if report[1][k] ~= v then return "record " .. show(report[1]) end
    end
  end,
}

-- Two records counted before the fold; the call folds them.
cases.UpdateConnMetrics = {
  setup = function()
    f.AddToConnMetrics("a", "pid\t1", 3)
    f.AddToConnMetrics(KEY, ATTRIBUTES, 2)
    host.advance(61)
  end,
  call = function() return f.UpdateConnMetrics() end,
  normal = exactly({}),
  after = function()
    local report = reportedRecords()
    local counts = {}
    for _, r in ipairs(report) do counts[#counts + 1] = r.count end
    if not same(counts, {2, 3}) and not same(counts, {3, 2}) then return "report " .. show(report) end
  end,
}

-- Two folded records; the call reports them, and a call that raised leaves
-- them for the next.
cases.GetConnMetrics = {
  setup = function(env)
    f.AddToConnMetrics("a", "pid\t1", 3)
    f.AddToConnMetrics(KEY, ATTRIBUTES, 2)
    host.advance(61)
    f.UpdateConnMetrics()
    env.reports = 0
  end,
  call = function(env)
    local report = f.GetConnMetrics()
    env.reports = env.reports + #report
    return #report
  end,
  normal = function(r) return r[1] == 2 or r[1] == 0 end,
  after = function(_, env)
    if env.reports ~= 2 then return env.reports .. " records reported" end
  end,
}

-- The health check: the answer of an undisturbed call, or action 6 for a
-- failure of fc's own memory.
local function checkCase(policy, action)
  return {
    call = function() return health("Deactivated", policy) end,
    normal = function(r) return #r == 1 and same(r[1], {action = action}) end,
    documented = function(r) return #r == 1 and same(r[1], {action = 6}) end,
  }
end
cases.CheckSystemHealthMetrics_policy = checkCase(POLICY, 1)
cases.CheckSystemHealthMetrics_file = checkCase("", 1)

-- The queries after a deciding check with the policy.
local function queryCase(call, expected)
  return {
    setup = function() assert(health("Deactivated", POLICY).action == 1) end,
    call = call,
    normal = exactly(expected),
  }
end
cases.GetSysHealthEnabled = queryCase(function() return f.GetSysHealthEnabled() end, {true})
cases.GetScanMetricPort = queryCase(function() return f.GetScanMetricPort() end, {true, 8080})
cases.GetSysHealthMetrics = queryCase(function() return f.GetSysHealthMetrics() end, {true, {
  {name = "rqpct", value = 0, threshold = 10}, {name = "refusalpct", value = 0, threshold = 0},
  {name = "estab", value = 0, threshold = 1000}, {name = "scanmb", value = 0, threshold = 0},
  {name = "frepct", value = 10, threshold = 20}, {name = "delta_t", value = 0, threshold = 45},
  {cpu_count = 4}}})

-- Another thread: a fresh state requires fc (initFcCS), runs a check cycle
-- that ends early (its locks) and calls the queries and the feedback store.
local THREAD = [[
  require "fc"
  local f = SLB.filter
  local action = f.CheckSystemHealthMetrics(nil, "Deactivated", "").action
  f.GetSysHealthEnabled()
  f.AddToConnMetrics("thread", "pid\t1", 1)
  f.UpdateConnMetrics()
  f.GetConnMetrics()
  return action
]]

local case = cases[case_name]
if not case then
  io.stderr:write("alloc_case: no case ", tostring(case_name), "\n")
  os.exit(2)
end
local env = {}
if case.setup then case.setup(env) end

local function run()
  return table.pack(pcall(case.call, env))
end

host.fail_point(point)
local first = run()
local count = host.points()

local answer
if first[1] then
  local results = {table.unpack(first, 2, first.n)}
  if case.normal(results) or (case.documented and case.documented(results)) then
    answer = "documented"
  else
    answer = "wrong:" .. show(results)
  end
elseif first[2] == NOMEM or tostring(first[2]):match(": " .. NOMEM .. "$") then
  -- (the stand-ins' own functions raise it with their position)
  answer = "nomem"
else
  answer = "wrong:error:" .. tostring(first[2])
end

local second = run()
local next_call = "ok"
if not second[1] then
  next_call = "error:" .. tostring(second[2])
elseif not case.normal({table.unpack(second, 2, second.n)}) then
  next_call = "answer:" .. show({table.unpack(second, 2, second.n)})
elseif case.after then
  local wrong = case.after(first[1], env)
  if wrong then next_call = "state:" .. wrong end
end

local thread = "ok"
local ran, runs = pcall(host.run_states, 1, THREAD, 20)
if not ran then
  thread = tostring(runs)
elseif not runs[1].ok or runs[1].result ~= "6" then
  thread = "answer:" .. runs[1].result
end

local leaks = host.leak_check() and "ok" or "leak"
local function word(text) return (text:gsub("%s", "_")) end
print(string.format("POINT %s %d %d %s %s %s %s", case_name, point, count, word(answer),
                    word(next_call), word(thread), leaks))
