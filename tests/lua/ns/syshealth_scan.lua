-- The scan rates and the monitored port through SLB.filter, in the private
-- mount namespace: fake uptime and nproc, a fixture /proc/meminfo, the
-- stand-in driver's counters and the clock set by the test.
--
-- A rate is measured over the time since the counters it is compared with
-- were read, however many cycles passed without a read; a changed port or
-- direction is sent to the driver again and its rates start afresh.
--
-- The module keeps its state for the whole process, so the tests below run in
-- this order and each sets what it relies on.
local check = require "check"
local ns = require "nstest"
local agent, f = ns.agent, ns.filter

local FAKE = ns.FAKE
local write, messages, has, set_host = ns.write, ns.messages, ns.has, ns.set_host
local T0 = 1700000000

local dom = agent.new_dom()

-- The counters the next read answers: established connections (index 2)
-- at `established`, the others 0.
local function set_established(established)
  agent.driver_set_scan_counters{0, 0, established, 0, 0, 0, 0, 0, 0, 0}
end

-- Runs one cycle at T0 + at after clearing the records; the action.
local function cycle_at(at, policy)
  host.set_time(T0 + at, 0)
  agent.clear()
  return f.CheckSystemHealthMetrics(dom, "Deactivated", policy).action
end

-- The one status line written since the last clear.
local function status_line()
  local out = {}
  for _, line in ipairs(agent.log()) do
    if line.level == "verbose" and line.text:find("SysHealth: ", 1, true) == 1 then
      out[#out + 1] = line.text
    end
  end
  check.eq(#out, 1, "status lines")
  return out[1]
end

-- The part of the status line after "port=".
local function status_tail()
  return status_line():match(" (port=.*)$")
end

-- The 32-bit little-endian word at byte `offset` (from 0) of `bytes`.
local function word(bytes, offset)
  local b1, b2, b3, b4 = bytes:byte(offset + 1, offset + 4)
  return b1 + b2 * 256 + b3 * 65536 + b4 * 16777216
end

-- The driver calls since the last clear, and for the configuration sent (if
-- any) the set and the bit of its one port, and the read's direction and port.
local function driver_view()
  local view = {calls = agent.driver_calls()}
  for _, call in ipairs(agent.driver_call_details()) do
    if call.name == "zqi_set_scan_monitoring" then
      local bits = {}
      for offset = 8, #call.input - 4, 4 do
        local w = word(call.input, offset)
        if w ~= 0 then
          local set = offset < 8200 and "inbound" or "outbound"
          local first = offset < 8200 and 8 or 8200
          bits[#bits + 1] = {set, (offset - first) / 4, w}
        end
      end
      view.config = bits
    elseif call.name == "zqi_get_scan_metrics" then
      view.read = {direction = word(call.input, 4), port = word(call.input, 8) % 65536}
    end
  end
  return view
end

local PORT80 = '{"SYS_CONF_CONN_REFUSAL_PORT":80,"SYS_THR_CONN_EST_PER_CPU":{"value":100}}'
local NO_PORT = '{"SYS_THR_RUNQ":{"value":150}}'
local READ_ONLY = {"zqi_open", "zqi_get_scan_metrics", "zqi_close"}
local CONFIGURE_AND_READ = {"zqi_open", "zqi_set_scan_monitoring", "zqi_get_scan_metrics",
  "zqi_close"}

agent.set_trace("SysHealth.eng", true)
agent.set_trace("SysHealth.scan", true)
agent.set_verbose(true)
os.remove("/etc/zq_filter.conf")
set_host()

check.test("reads one cycle apart: the rate over one cycle", function()
  set_established(0)
  check.eq(cycle_at(0, PORT80), 0)
  check.eq(agent.driver_calls(), CONFIGURE_AND_READ)
  check.eq(status_tail(), "port=80 rqpct=0.000(0.000) refusalpct=0.000(0.000) " ..
    "estab=0.000(100.000) scanmb=0.000(0.000) frepct=0.000(0.000) delta_t=0.000(45.000)")
  set_established(848)
  check.eq(cycle_at(10, PORT80), 0)
  check.eq(agent.driver_calls(), READ_ONLY)
  check.ok(has(messages("SysHealth.eng"),
    "conn_established=84.800000 numCpus=4.000000 conn_est_per_cpu=21.200000"), "rate trace")
  check.eq(status_tail(), "port=80 rqpct=0.000(0.000) refusalpct=0.000(0.000) " ..
    "estab=21.200(100.000) scanmb=0.000(0.000) frepct=0.000(0.000) delta_t=10.000(45.000)")
end)

check.test("cycles without the port in between: the rate over the time since the last read", function()
  -- 60 s of cycles with a policy without the port: no read.
  for at = 20, 70, 10 do
    check.eq(cycle_at(at, NO_PORT), 0)
    check.eq(agent.driver_calls(), {})
  end
  -- 9152 more established connections in the 70 s since the read at 10 s:
  -- 130.7 a second, 32.7 per CPU (over one cycle it would be 228.8: fail-open).
  set_established(10000)
  check.eq(cycle_at(80, PORT80), 0)
  check.eq(agent.driver_calls(), READ_ONLY)
  check.ok(has(messages("SysHealth.eng"),
    "conn_established=130.742857 numCpus=4.000000 conn_est_per_cpu=32.685714"), "rate trace")
  check.eq(status_tail(), "port=80 rqpct=0.000(0.000) refusalpct=0.000(0.000) " ..
    "estab=32.686(100.000) scanmb=0.000(0.000) frepct=0.000(0.000) delta_t=10.000(45.000)")
  local _, list = f.GetSysHealthMetrics()
  check.eq(list[3], {name = "estab", value = 32, threshold = 100})
end)

check.test("a cycle without a read in between: the rate over both cycles", function()
  -- Each row: one cycle (its configuration object, policy, action) after
  -- `prepare`; 10 s later a cycle that reads 6000 more established
  -- connections: 75 per CPU over the 20 s since the last read (150 over one
  -- cycle: fail-open). The last row's cycle reads, so the next counts from it.
  local PORT_ONLY = '{"SYS_CONF_CONN_REFUSAL_PORT":80,"SYS_THR_RUNQ":{"value":150}}'
  local rows = {
    {"a failed read", dom, PORT80, 0,
     function() agent.driver_fail_next("zqi_get_scan_metrics", -5) end},
    {"the driver not opened", dom, PORT80, 0, function() agent.driver_open_fails(true) end},
    {"no run queue", dom, PORT80, 5, function() write(FAKE .. "/uptime.missing", "") end},
    {"no CPU count", dom, PORT80, 5, function() write(FAKE .. "/nproc.out", "") end},
    {"no memory figures", dom, PORT80, 7,
     function() write("/proc/meminfo", "MemTotal: 1000 kB\n") end},
    {"a port-dependent threshold without the port", dom,
     '{"SYS_THR_CONN_EST_PER_CPU":{"value":100}}', 2, function() end},
    {"a bad call", nil, PORT80, 6, function() end},
    {"a policy without the port", dom, NO_PORT, 0, function() end},
    {"a read without scan thresholds", dom, PORT_ONLY, 0, function() end, 10},
  }
  local at, established = 80, 10000
  for _, row in ipairs(rows) do
    local name, row_dom, policy, action, prepare, since = table.unpack(row)
    since = since or 20
    if since == 10 then established = established + 1000 end  -- this cycle reads
    set_established(established)
    prepare()
    at = at + 10
    host.set_time(T0 + at, 0)
    check.eq(f.CheckSystemHealthMetrics(row_dom, "Deactivated", policy).action, action, name)
    agent.driver_open_fails(false)
    set_host()

    established = established + 75 * 4 * since
    set_established(established)
    at = at + 10
    check.eq(cycle_at(at, PORT80), 0, name)
    check.ok(status_tail():find(" estab=75.000(100.000) ", 1, true), name .. ": " .. status_tail())
  end
end)

check.test("a changed port or direction is sent to the driver and its rates start afresh", function()
  local function policy(port, outbound)
    return string.format('{"SYS_CONF_CONN_REFUSAL_PORT":%d,"SYS_CONF_CONN_REFUSAL_OUTBOUND":%d,' ..
                         '"SYS_THR_CONN_EST_PER_CPU":{"value":100}}', port, outbound)
  end
  local BIT_8080 = {252, 2 ^ 16}  -- 8080 = 252 x 32 + 16
  -- Each step, 10 s after the one before: the port and direction configured,
  -- the configuration sent to the driver (its one bit: set, word, word value;
  -- false: none sent), the established count read, the estab figure and the
  -- action.
  local steps = {
    {80, 0, false, 1000000, "3.000", 0},
    {8080, 1, {{"outbound", BIT_8080[1], BIT_8080[2]}}, 5000000, "0.000", 0},
    {8080, 1, false, 5002000, "50.000", 0},
    {8080, 0, {{"inbound", BIT_8080[1], BIT_8080[2]}}, 9000000, "0.000", 0},
    {8080, 0, false, 9006000, "150.000", 1},
    {80, 0, {{"inbound", 2, 2 ^ 16}}, 100, "0.000", 0},
    {80, 0, false, 580, "12.000", 0},
  }
  -- The read the first step counts from: 120 fewer, 10 s before it.
  local at = host.now() - T0 + 10
  set_established(1000000 - 120)
  check.eq(cycle_at(at, '{"SYS_CONF_CONN_REFUSAL_PORT":80,"SYS_THR_RUNQ":{"value":150}}'), 0)
  check.eq(agent.driver_calls(), READ_ONLY)
  for i, step in ipairs(steps) do
    local port, outbound, sent, established, estab, action = table.unpack(step)
    local name = string.format("step %d: port %d outbound %d", i, port, outbound)
    at = at + 10
    set_established(established)
    check.eq(cycle_at(at, policy(port, outbound)), action, name)
    local view = driver_view()
    check.eq(view.calls, sent and CONFIGURE_AND_READ or READ_ONLY, name)
    check.eq(view.config, sent or nil, name)
    check.eq(view.read, {direction = outbound + 1, port = port}, name)
    check.eq(has(messages("SysHealth.scan"),
                 string.format("setting scan config %d, %d", port, outbound)), sent and true, name)
    check.eq(status_tail():match("^port=%d+"), "port=" .. port, name)
    check.ok(status_tail():find(" estab=" .. estab .. "(100.000) ", 1, true),
             name .. ": " .. status_tail())
    check.eq({f.GetScanMetricPort()}, {true, port}, name)
  end
end)

check.test("the status line names the port of its own check", function()
  host.advance(10)
  agent.clear()
  check.eq(f.CheckSystemHealthMetrics(dom, "Deactivated", NO_PORT).action, 0)
  check.eq(status_tail():match("^port=%d+"), "port=0")
  check.eq({f.GetScanMetricPort()}, {false, 0})
  check.eq(agent.driver_calls(), {})
end)

check.finish()
