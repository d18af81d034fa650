-- The health check cycle, its fail-open state machine and the Lua health
-- queries, through SLB.filter, in the private mount namespace: fake uptime and
-- nproc, a fixture /proc/meminfo, fixture configuration files and policies,
-- and the clock set by the test.
--
-- The module keeps its state for the whole process, so the tests below run in
-- this order and each sets what it relies on.
local check = require "check"
local ns = require "nstest"
local agent, f = ns.agent, ns.filter

local FAKE = ns.FAKE
local write, read, messages, has = ns.write, ns.read, ns.messages, ns.has
local CONFIG = "/etc/zq_filter.conf"
local CLOUD = "/var/opt/zq_agent/diag/zq_filter_json.log"
local T0 = 1700000000

-- The host as the samplers see it: load (first figure of uptime), cpus
-- (nproc's output) and the meminfo text.
local function set_host(t)
  t = t or {}
  write(FAKE .. "/uptime.out", string.format(
    " 10:00:00 up 3 days,  2:01,  1 user,  load average: %s, 0.50, 0.40\n", t.load or "0.50"))
  write(FAKE .. "/nproc.out", t.cpus or "4\n")
  write("/proc/meminfo", t.meminfo or
        string.format("MemTotal:       %d kB\nMemFree:        %d kB\nMemAvailable:   1 kB\n",
                      t.total or 1000, t.free or 500))
  os.remove(FAKE .. "/uptime.missing")
end

local dom = agent.new_dom()

-- Runs one cycle after clearing the records; the action.
local function cycle(state, policy)
  agent.clear()
  local result = f.CheckSystemHealthMetrics(dom, state, policy)
  check.eq(type(result), "table", "result")
  return result.action
end

local function log_lines(level)
  local out = {}
  for _, line in ipairs(agent.log()) do
    if line.level == level then out[#out + 1] = line.text end
  end
  return out
end

-- The status lines written since the last clear.
local function status_lines()
  local out = {}
  for _, text in ipairs(log_lines("verbose")) do
    if text:find("SysHealth: ", 1, true) == 1 then out[#out + 1] = text end
  end
  return out
end

local function metrics()
  local ok, list = f.GetSysHealthMetrics()
  check.eq(ok, true, "first result")
  return list
end

local RUNQ2 = '{"SYS_THR_RUNQ":{"value":2}}'
local TRANSITION = "SysHealth transitioning to Fail-Open, metrics over threshold = %d"

for _, c in ipairs{"SysHealth.eng", "SysHealth.metr"} do agent.set_trace(c, true) end
agent.set_verbose(true)
os.remove(CONFIG)
set_host()

check.test("before any cycle the queries show the initial table", function()
  agent.clear()
  check.eq(metrics(), {
    {name = "rqpct", value = 0, threshold = 50},
    {name = "refusalpct", value = 0, threshold = 10},
    {name = "estab", value = 0, threshold = 50},
    {name = "scanmb", value = 0, threshold = 100},
    {name = "frepct", value = 0, threshold = 100},
    {name = "delta_t", value = 0, threshold = 100},
    {cpu_count = 4},
  })
  check.eq(f.GetSysHealthEnabled("ignored", 1), false)
  check.eq({f.GetScanMetricPort()}, {false, 0})
  check.eq(messages("SysHealth.metr"), {"GetSysHealthMetrics() called",
    "GetSysHealthMetrics() returning", "GetScanMetricPort() called"})
  check.eq(messages("SysHealth.eng"), {"GetSysHealthEnabled() called",
    "GetSysHealthEnabled() returning 0", "GetScanMetricPort() returning"})
end)

check.test("the first cycle has delta_t 0; Activated right after load leaves at once", function()
  host.set_time(T0, 250)
  check.eq(cycle("Activated", RUNQ2), 0)
  check.eq(status_lines(), {"SysHealth: rc=0 tval=1700000000.000250 delta_t=0.000 startSt=Act " ..
    "endSt=Act min_dur=1800 act_dur=1700000000 port=0 rqpct=0.500(2.000) refusalpct=0.000(0.000) " ..
    "estab=0.000(0.000) scanmb=0.000(0.000) frepct=0.000(0.000) delta_t=0.000(45.000)"})
  local eng = messages("SysHealth.eng")
  check.ok(has(eng, 'cloud_config size[28]:{"SYS_THR_RUNQ":{"value":2}} '), "policy trace")
  check.eq(eng[#eng], "Setting status: enabled")
  check.eq(f.GetSysHealthEnabled(), true)
  check.eq(read(CLOUD), '{\n\t"SYS_THR_RUNQ":\t{\n\t\t"value":\t2\n\t}\n}\n')
end)

check.test("fail-open: enter on a breach, stay 29 minutes, leave at 30 whatever the metrics", function()
  set_host{load = "5.00"}
  host.set_time(T0 + 10, 250)
  check.eq(cycle("Deactivated", RUNQ2), 1)
  check.ok(has(messages("SysHealth.eng"), TRANSITION:format(1)), "transition trace")
  check.eq(status_lines(), {"SysHealth: rc=1 tval=1700000010.000250 delta_t=10.000 startSt=Deact " ..
    "endSt=Act min_dur=1800 act_dur=0 port=0 rqpct=5.000(2.000) refusalpct=0.000(0.000) " ..
    "estab=0.000(0.000) scanmb=0.000(0.000) frepct=0.000(0.000) delta_t=10.000(45.000)"})

  host.advance(29 * 60)
  check.eq(cycle("Activated", RUNQ2), 1)
  check.eq(status_lines(), {"SysHealth: rc=1 tval=1700001750.000250 delta_t=1740.000 startSt=Act " ..
    "endSt=Act min_dur=1800 act_dur=1740 port=0 rqpct=5.000(2.000) refusalpct=0.000(0.000) " ..
    "estab=0.000(0.000) scanmb=0.000(0.000) frepct=0.000(0.000) delta_t=1740.000(45.000)"})
  check.ok(not has(messages("SysHealth.eng"), TRANSITION:format(2)), "no transition")

  host.advance(60)
  check.eq(cycle("Activated", RUNQ2), 0)
  check.eq(status_lines(), {"SysHealth: rc=0 tval=1700001810.000250 delta_t=60.000 startSt=Act " ..
    "endSt=Act min_dur=1800 act_dur=1800 port=0 rqpct=5.000(2.000) refusalpct=0.000(0.000) " ..
    "estab=0.000(0.000) scanmb=0.000(0.000) frepct=0.000(0.000) delta_t=60.000(45.000)"})
  local eng = messages("SysHealth.eng")
  check.ok(has(eng, "runnable_processes_per_cpu_pct value of 5.000000 exceeds threshold of " ..
    "2.000000 (1.000000 x 2.000000) "), "thresholds traced")
  check.ok(not has(eng, TRANSITION:format(2)), "no transition")

  set_host()
  host.advance(10)
  check.eq(cycle("Deactivated", RUNQ2), 0)
  check.eq(#status_lines(), 1)
  check.ok(status_lines()[1]:find("rc=0 tval=1700001820.000250 delta_t=10.000 startSt=Deact " ..
    "endSt=Deact min_dur=1800 act_dur=0 ", 1, true), "deactivated status")
end)

check.test("the cycle's own traces name CheckSystemHealthMetrics and its source", function()
  -- A bad call, a deciding check with a transition, and the end of each.
  local calls = {
    {{dom, 5, RUNQ2}, {"incorrect type 3 for state string", "Setting status: enabled"}},
    {{dom, "Deactivated", RUNQ2}, {"cloud_config size[28]:" .. RUNQ2 .. " ", TRANSITION:format(1),
                                   "Setting status: enabled"}},
  }
  set_host{load = "5.00"}
  for _, c in ipairs(calls) do
    agent.clear()
    host.advance(1)
    f.CheckSystemHealthMetrics(c[1][1], c[1][2], c[1][3])
    local found = {}
    for _, t in ipairs(agent.traces()) do
      if t.component == "SysHealth.eng" and has(c[2], t.message) then
        found[#found + 1] = {t.message, t.func, t.file}
      end
    end
    local expected = {}
    for i, message in ipairs(c[2]) do
      expected[i] = {message, "CheckSystemHealthMetrics", "plugins/filter/SystemHealth"}
    end
    check.eq(found, expected, c[2][1])
  end
  set_host()
  host.advance(1)
  check.eq(cycle("Activated", '{"SYS_CONF_MIN_ACT_DURATION":0,"SYS_THR_RUNQ":{"value":2}}'), 0)
end)

check.test("a pause longer than the interval threshold sends Deactivated into fail-open", function()
  set_host()
  host.advance(45)
  check.eq(cycle("Deactivated", RUNQ2), 0)  -- equal to the threshold: no breach
  host.advance(45.5)
  check.eq(cycle("Deactivated", RUNQ2), 1)
  check.ok(has(messages("SysHealth.eng"), TRANSITION:format(1)), "transition trace")
  check.ok(has(messages("SysHealth.eng"), "iteration interval value of 45.500000 exceeds " ..
    "threshold of 45.000000 (1.000000 x 45.000000) "), "interval trace")
end)

check.test("the configured minimum active duration counts in minutes", function()
  local policy = '{"SYS_THR_RUNQ":{"value":2},"SYS_CONF_MIN_ACT_DURATION":1.9}'
  set_host{load = "3"}
  host.advance(10)
  check.eq(cycle("Deactivated", policy), 1)
  host.advance(59)
  check.eq(cycle("Activated", policy), 1)
  check.ok(status_lines()[1]:find(" min_dur=60 act_dur=59 ", 1, true), "min_dur in seconds")
  host.advance(1)
  check.eq(cycle("Activated", policy), 0)
end)

check.test("a clock that steps back counts as no time passed", function()
  set_host()
  host.set_time(T0 + 7200, 0)
  cycle("Deactivated", RUNQ2)  -- a long pause: whatever it decides
  host.advance(10)
  check.eq(cycle("Deactivated", RUNQ2), 0)
  host.set_time(T0 + 3600, 0)
  check.eq(cycle("Deactivated", RUNQ2), 0)
  check.ok(status_lines()[1]:find(" delta_t=0.000 startSt=Deact ", 1, true), "delta_t 0")
  check.ok(status_lines()[1]:find(" delta_t=0.000(45.000)", 1, true), "interval metric 0")

  -- Stepping back behind the transition restarts the minimum active duration.
  set_host{load = "5"}
  host.set_time(T0 + 7200, 0)
  check.eq(cycle("Deactivated", RUNQ2), 1)
  host.set_time(T0 + 3600, 0)
  check.eq(cycle("Activated", RUNQ2), 1)
  check.ok(status_lines()[1]:find(" act_dur=0 ", 1, true), "act_dur 0")
  host.advance(29 * 60)
  check.eq(cycle("Activated", RUNQ2), 1)
  host.advance(60)
  check.eq(cycle("Activated", RUNQ2), 0)
  check.ok(status_lines()[1]:find(" act_dur=1800 ", 1, true), "act_dur from the corrected clock")
end)

check.test("the state string is matched by its prefix, exactly", function()
  set_host()
  local cases = {
    {"Activated ", nil},
    {"Activated\0and more", nil},
    {"Deactivated", nil},
    {"activated", "incorrect state value activated for state string"},
    {"Deactivate", "incorrect state value Deactivate for state string"},
    {"Activ\0ated", "incorrect state value Activ for state string"},
    {"", "incorrect state value  for state string"},
  }
  for _, c in ipairs(cases) do
    host.advance(1)
    local action = cycle(c[1], RUNQ2)
    if c[2] then
      check.eq(action, 6, c[1])
      check.eq(log_lines("error"), {c[2]}, c[1])
      check.eq(status_lines(), {}, c[1])
    else
      check.ok(action == 0 or action == 1, c[1])
      check.eq(log_lines("error"), {}, c[1])
    end
  end
end)

check.test("arguments of the wrong type give 6 and the type trace", function()
  local cases = {
    {{dom, 5, RUNQ2}, "incorrect type 3 for state string"},
    {{dom, nil, RUNQ2}, "incorrect type 0 for state string"},
    {{dom, "Deactivated", nil}, "incorrect type 0 for state string"},
    {{dom, "Deactivated", {}}, "incorrect type 5 for state string"},
    {{dom, "Deactivated", 12}, "incorrect type 3 for state string"},
  }
  for _, c in ipairs(cases) do
    agent.clear()
    check.eq(f.CheckSystemHealthMetrics(c[1][1], c[1][2], c[1][3]), {action = 6}, c[2])
    check.eq(messages("SysHealth.eng"), {c[2], "Setting status: enabled"}, c[2])
    check.eq(status_lines(), {})
  end
  agent.clear()
  check.eq(f.CheckSystemHealthMetrics(dom, "Deactivated"), {action = 6})
  check.eq(messages("SysHealth.eng"), {"incorrect type -1 for state string",
    "Setting status: enabled"})
end)

check.test("a first argument that is not a configuration object gives 6 without a message", function()
  local zip = agent.new_zip("")
  for _, bad in ipairs{{nil}, {42}, {"dom"}, {{}}, {agent.new_other()}, {zip}} do
    agent.clear()
    check.eq(f.CheckSystemHealthMetrics(bad[1], "Deactivated", RUNQ2), {action = 6})
    check.eq(messages("SysHealth.eng"), {"Setting status: enabled"})
    check.eq(agent.log(), {})
  end
  agent.clear()
  check.eq(f.CheckSystemHealthMetrics(), {action = 6})
  check.eq(messages("SysHealth.eng"), {"Setting status: enabled"})
  -- An object of a class that converts to the configuration class is one.
  host.advance(1)
  local action = f.CheckSystemHealthMetrics(agent.new_dom_view(), "Deactivated", RUNQ2).action
  check.ok(action == 0 or action == 1, "converted object")
end)

check.test("every early finish still sets the time of the call and the enabled flag", function()
  set_host()
  os.remove(CONFIG)
  host.advance(1)
  check.eq(cycle("Deactivated", ""), 2)
  check.eq(f.GetSysHealthEnabled(), false)
  host.advance(2)
  check.eq(f.CheckSystemHealthMetrics(nil, "Deactivated", RUNQ2), {action = 6})
  check.eq(f.GetSysHealthEnabled(), true)
  host.advance(3)
  check.eq(cycle("Deactivated", RUNQ2), 0)
  check.ok(status_lines()[1]:find(" delta_t=3.000 ", 1, true), "delta_t from the bad call")
end)

check.test("port-dependent thresholds without a port disable the monitor", function()
  set_host()
  local all = '{"SYS_THR_CONN_REFUSAL_PCT":{"value":10},"SYS_THR_CONN_EST_PER_CPU":{"value":50},' ..
              '"SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU":{"value":100},"SYS_THR_RUNQ":{"value":150}}'
  host.advance(1)
  check.eq(cycle("Deactivated", all), 2)
  check.eq(log_lines("error"), {
    "SysHealth - Conn Refusal enabled but monitoring port not configured",
    "SysHealth - Conn Established enabled but monitoring port not configured",
    "SysHealth - Scan Mbytes enabled but monitoring port not configured"})
  local eng = messages("SysHealth.eng")
  check.eq(eng[#eng], "Setting status: disabled")
  check.eq(status_lines(), {})
  check.eq(f.GetSysHealthEnabled(), false)
  check.eq({f.GetScanMetricPort()}, {false, 0})
  -- The cloud output is written before the port check, with the rows as read.
  check.ok(read(CLOUD):find('"SYS_THR_CONN_REFUSAL_PCT"', 1, true), "cloud output before the check")

  host.advance(1)
  check.eq(cycle("Deactivated", '{"SYS_THR_CONN_EST_PER_CPU":{"value":50}}'), 2)
  check.eq(log_lines("error"),
           {"SysHealth - Conn Established enabled but monitoring port not configured"})

  -- Activated: the readers drop these rows, so there is nothing to warn of.
  host.advance(1)
  local action = cycle("Activated", all)
  check.ok(action == 0 or action == 1, "activated goes on")
  check.eq(log_lines("error"), {})
  check.eq(f.GetSysHealthEnabled(), true)
end)

check.test("no accepted value disables the monitor; a policy that does not parse does not", function()
  set_host()
  os.remove(CONFIG)
  host.advance(1)
  check.eq(cycle("Deactivated", ""), 2)
  check.eq(agent.log(), {})
  check.eq(f.GetSysHealthEnabled(), false)
  check.eq(read(CLOUD), "{\n}\n")

  write(CONFIG, "SYSTEM_RUNQ_PCT_THRESHOLD=0\n")
  host.advance(1)
  check.eq(cycle("Deactivated", ""), 2)
  check.eq(log_lines("error"), {"value 0.000000 for  SYSTEM_RUNQ_PCT_THRESHOLD= is out of range, " ..
    "max= 200.000000"})

  host.advance(1)
  check.eq(cycle("Deactivated", "{}"), 2)

  -- Not JSON: the reader counts 1, only the interval threshold applies.
  host.advance(1)
  check.eq(cycle("Deactivated", "this is not json"), 0)
  check.ok(status_lines()[1]:find(" rqpct=0.000(0.000) refusalpct=0.000(0.000) estab=0.000(0.000) " ..
    "scanmb=0.000(0.000) frepct=0.000(0.000) delta_t=1.000(45.000)", 1, true), "interval only")

  -- The configuration file is read for an empty policy.
  write(CONFIG, "SYSTEM_RUNQ_PCT_THRESHOLD=150\nSYSTEM_UNLOAD_DRIVER=1\n")
  host.advance(1)
  check.eq(cycle("Deactivated", ""), 0)
  check.eq(agent.setting(dom, "zqp.filter.FailOpenUnloadDriver"), true)
  check.ok(status_lines()[1]:find(" rqpct=0.500(150.000) ", 1, true), "file thresholds")
  os.remove(CONFIG)
end)

check.test("sampler failures give 5 and 7 and keep the last metrics", function()
  set_host{load = "0.90", total = 1000, free = 378}
  local policy = '{"SYS_THR_RUNQ":{"value":150},"SYS_THR_FREE_MEM":{"value":20},' ..
                 '"SYS_THR_MAX_ITERATION_INVL":{"value":30}}'
  host.advance(10.5)
  write(FAKE .. "/nproc.out", "6\n")
  check.eq(cycle("Deactivated", policy), 0)
  local decided = {
    {name = "rqpct", value = 0, threshold = 150},
    {name = "refusalpct", value = 0, threshold = 0},
    {name = "estab", value = 0, threshold = 0},
    {name = "scanmb", value = 0, threshold = 0},
    {name = "frepct", value = 37, threshold = 20},
    {name = "delta_t", value = 10, threshold = 30},
    {cpu_count = 6},
  }
  check.eq(metrics(), decided)

  local failures = {
    {"uptime missing", function() write(FAKE .. "/uptime.missing", "") end, 5,
     "failed to collect rqLen, exiting"},
    {"no cpu count", function() write(FAKE .. "/nproc.out", "") end, 5,
     "failed to collect numCpus, exiting"},
    {"cpu count 0", function() write(FAKE .. "/nproc.out", "0\n") end, 5,
     "failed to collect numCpus, exiting"},
    {"meminfo without MemFree", function() write("/proc/meminfo", "MemTotal: 1000 kB\n") end, 7,
     "failed to collect vmstat metrics, exiting"},
  }
  for _, c in ipairs(failures) do
    set_host{load = "0.90", total = 1000, free = 378}
    write(FAKE .. "/nproc.out", "6\n")
    c[2]()
    host.advance(1)
    check.eq(cycle("Deactivated", policy), c[3], c[1])
    local eng = messages("SysHealth.eng")
    check.ok(has(eng, c[4]), c[1])
    check.eq(eng[#eng], "Setting status: enabled", c[1])
    check.eq(status_lines(), {}, c[1])
    check.eq(f.GetSysHealthEnabled(), true, c[1])
    write(FAKE .. "/nproc.out", "6\n")
    check.eq(metrics(), decided, c[1])
  end
  set_host()
end)

check.test("free memory with a total of 0 is reported as 0 (NaN) or the largest integer", function()
  local policy = '{"SYS_THR_FREE_MEM":{"value":20}}'
  set_host{total = 0, free = 0}
  host.advance(1)
  check.eq(cycle("Deactivated", policy), 1)  -- NaN is below every floor
  check.eq(metrics()[5], {name = "frepct", value = 0, threshold = 20})
  set_host{total = 0, free = 5}
  host.advance(1)
  check.eq(cycle("Deactivated", policy), 0)
  check.eq(metrics()[5], {name = "frepct", value = 2^63, threshold = 20})
  set_host()
end)

check.test("a monitored port: scan rates, the port in the status line and GetScanMetricPort", function()
  set_host{cpus = "4\n"}
  local policy = '{"SYS_CONF_CONN_REFUSAL_PORT":443,"SYS_THR_CONN_EST_PER_CPU":{"value":50},' ..
                 '"SYS_THR_RUNQ":{"value":150}}'
  agent.driver_set_scan_counters{100, 0, 1000, 0, 0, 0, 0, 0, 0, 0}
  host.advance(1)
  check.eq(cycle("Deactivated", policy), 0)
  check.eq(agent.driver_calls(), {"zqi_open", "zqi_set_scan_monitoring", "zqi_get_scan_metrics",
    "zqi_close"})
  check.ok(status_lines()[1]:find(" port=443 ", 1, true), "port in the status line")
  check.eq({f.GetScanMetricPort()}, {true, 443})

  -- 10 s later 3000 more established connections on 4 CPUs: 75 per CPU.
  agent.driver_set_scan_counters{200, 0, 4000, 0, 0, 0, 0, 0, 0, 0}
  host.advance(10)
  check.eq(cycle("Deactivated", policy), 1)
  check.eq(agent.driver_calls(), {"zqi_open", "zqi_get_scan_metrics", "zqi_close"})
  check.eq(metrics()[3], {name = "estab", value = 75, threshold = 50})

  -- The driver cannot be opened: the scan thresholds are off for the cycle.
  agent.driver_open_fails(true)
  host.advance(1)
  check.eq(cycle("Deactivated", policy), 0)
  check.eq(metrics()[3], {name = "estab", value = 0, threshold = 0})
  agent.driver_open_fails(false)

  -- A disabling cycle hides the port.
  host.advance(1)
  check.eq(cycle("Deactivated", ""), 2)
  check.eq({f.GetScanMetricPort()}, {false, 0})
end)

check.test("the status line pads the seconds and is written only when verbose", function()
  set_host()
  host.set_time(12345, 7)
  check.eq(cycle("Deactivated", RUNQ2), 0)
  check.eq(status_lines(), {"SysHealth: rc=0 tval=     12345.000007 delta_t=0.000 startSt=Deact " ..
    "endSt=Deact min_dur=1800 act_dur=0 port=0 rqpct=0.500(2.000) refusalpct=0.000(0.000) " ..
    "estab=0.000(0.000) scanmb=0.000(0.000) frepct=0.000(0.000) delta_t=0.000(45.000)"})
  agent.set_verbose(false)
  host.advance(1)
  check.eq(cycle("Deactivated", RUNQ2), 0)
  check.eq(agent.log(), {})
  agent.set_verbose(true)
end)

check.finish()
