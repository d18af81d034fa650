-- Outside text in the health check's traces and logs, through SLB.filter in
-- the private mount namespace (fake uptime and nproc, fixture meminfo): the
-- policy text, the rest of a policy that does not parse, the uptime field
-- that does not convert, and the driver's error text of the scan step. What
-- the locale converts comes out converted, anything else with its ASCII
-- bytes kept and every other byte as \xNN; each case in C and in C.UTF-8.
local check = require "check"
local ns = require "nstest"
local agent, f = ns.agent, ns.filter

local set_host = ns.set_host

local function eng_traces() return ns.messages("SysHealth.eng") end

local function with_prefix(list, prefix)
  local out = {}
  for _, text in ipairs(list) do
    if text:sub(1, #prefix) == prefix then out[#out + 1] = text end
  end
  return out
end

local function errors()
  local out = {}
  for _, l in ipairs(agent.log()) do
    if l.level == "error" then out[#out + 1] = l.text end
  end
  return out
end

local each_locale = check.each_locale

local dom = agent.new_dom()
local T = 1700000000
agent.set_trace("SysHealth.eng", true)

-- One cycle at a clock 10 s after the previous one; the action.
local function cycle(policy)
  T = T + 10
  host.set_time(T)
  agent.clear()
  return f.CheckSystemHealthMetrics(dom, "Deactivated", policy).action
end

each_locale("the policy in its trace", function(i)
  set_host(" 0.50")
  local cases = {
    -- the name in the policy; as traced in C, in C.UTF-8
    {"Akt\195\164", "Akt\\xc3\\xa4", "Akt\195\164"},
    {"Akt\228",     "Akt\\xe4",      "Akt\\xe4"},
    {"Aktiv",       "Aktiv",         "Aktiv"},
  }
  for _, c in ipairs(cases) do
    local policy = '{"SYS_THR_RUNQ":{"value":200},"name":"' .. c[1] .. '"}'
    local shown = '{"SYS_THR_RUNQ":{"value":200},"name":"' .. c[i + 1] .. '"}'
    check.eq(cycle(policy), 0, "action")
    check.eq(with_prefix(eng_traces(), "cloud_config"),
             {string.format("cloud_config size[%d]:%s ", #policy, shown)}, c[1])
  end
end)

each_locale("the rest of a policy that does not parse", function(i)
  set_host(" 0.50")
  local cases = {
    -- policy                   the parse error trace in C, in C.UTF-8
    {'{"a":\255}',              "json parsing error [\\xff}]",          "json parsing error [\\xff}]"},
    {'{"a":1 caf\195\169}',     "json parsing error [caf\\xc3\\xa9}]",  "json parsing error [caf\195\169}]"},
  }
  for _, c in ipairs(cases) do
    cycle(c[1])
    check.eq(with_prefix(eng_traces(), "json parsing error"), {c[i + 1]}, c[1])
  end
end)

each_locale("an uptime field that is not a number", function(i)
  local cases = {
    -- the field; as traced in C, in C.UTF-8
    {" 1.25\255\254",    " 1.25\\xff\\xfe",    " 1.25\\xff\\xfe"},
    {" 1.25x",           " 1.25x",             " 1.25x"},
    {" 1.25\194\181s",   " 1.25\\xc2\\xb5s",   " 1.25\194\181s"},
  }
  for _, c in ipairs(cases) do
    set_host(c[1])
    check.eq(cycle('{"SYS_THR_RUNQ":{"value":200}}'), 5, "action")
    check.eq(with_prefix(eng_traces(), "failed to convert runqueue length string"),
             {"failed to convert runqueue length string " .. c[i + 1]}, c[1])
  end
end)

each_locale("the driver's error text in the scan step's logs", function(i)
  set_host(" 0.50")
  local cases = {
    -- driver text            shown in C                      in C.UTF-8
    {"port \195\169 busy",    "port \\xc3\\xa9 busy",         "port \195\169 busy"},
    {"port \233 busy",        "port \\xe9 busy",              "port \\xe9 busy"},
  }
  for _, c in ipairs(cases) do
    agent.driver_reset()
    agent.driver_error_text(c[1])
    agent.driver_fail_next("zqi_set_scan_monitoring", -13)
    agent.driver_fail_next("zqi_get_scan_metrics", -5)
    cycle('{"SYS_CONF_CONN_REFUSAL_PORT":80,"SYS_THR_RUNQ":{"value":200}}')
    local configured = false
    for _, name in ipairs(agent.driver_calls()) do
      if name == "zqi_set_scan_monitoring" then configured = true end
    end
    local shown = c[i + 1]
    local expected = {}
    if configured then
      expected[#expected + 1] = "zqi_set_scan_monitoring failed rc= -13 buf{" .. shown .. "}"
    end
    expected[#expected + 1] = "zqi_get_scan_metrics failed rc= -5, buf{" .. shown .. "}"
    expected[#expected + 1] = "get_scan_metrics() failed rc=-5, exiting, buf{" .. shown .. "}"
    check.eq(errors(), expected, c[1])
  end
  agent.driver_reset()
end)

check.finish()
