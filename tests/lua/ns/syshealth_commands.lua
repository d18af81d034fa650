-- Sampler commands that do not finish, through SLB.filter in the private
-- mount namespace: fake uptime and nproc scripts that hang, a fixture
-- /proc/meminfo and the clock set by the test. The time limit of the commands
-- is shortened (host.set_command_limit), so the test waits for a fraction of
-- a second where the agent would wait 10 s.
local check = require "check"
local ns = require "nstest"
local agent, f = ns.agent, ns.filter

local FAKE = ns.FAKE
local write, read, messages = ns.write, ns.read, ns.messages
local PIDS = FAKE .. "/pids"
local LIMIT = 0.25

local UPTIME = " 10:00:00 up 3 days,  2:01,  1 user,  load average: 0.50, 0.50, 0.40\n"

-- A healthy host: the fakes print their fixtures and exit.
local function set_host()
  ns.set_host()
  os.remove(FAKE .. "/uptime.sh")
  os.remove(FAKE .. "/nproc.sh")
  os.remove(PIDS)
end

-- Fake scripts that do not finish, given the output of the command when it
-- works; each writes the pids of its processes (its shell first) to PIDS.
local PID_LINES = 'echo $$ > "$FC_FAKE_DIR/pids"\nsleep 20 & echo $! >> "$FC_FAKE_DIR/pids"\n'
local HANGS = {
  {"sleeps past the limit", function() return PID_LINES .. "wait\n" end},
  {"prints, then sleeps past the limit", function(output)
    return 'printf "%s\\n" "' .. output .. '"\n' .. PID_LINES .. "wait\n" end},
  {"ends, leaving a child that keeps the output open", function() return PID_LINES .. "exit 0\n" end},
}

-- Whether process `pid` has ended (gone, or dead and waiting for its parent
-- to collect it). A killed process takes a moment to end: look for up to 2 s
-- of this process's time.
local function ended(pid)
  local start = os.clock()
  repeat
    local stat = read("/proc/" .. pid .. "/stat")
    if not stat then return true end
    local state = stat:match("^%d+ %b() (%a)")
    if state == "Z" or state == "X" then return true end
  until os.clock() - start > 2
  return false
end

-- The pids the fake wrote; each has ended.
local function check_nothing_left(what)
  local text = read(PIDS)
  check.ok(text, what .. ": the fake ran")
  local count = 0
  for pid in (text or ""):gmatch("%d+") do
    count = count + 1
    check.ok(ended(pid), what .. ": process " .. pid .. " still runs")
  end
  check.eq(count, 2, what .. ": pids")
end

local dom = agent.new_dom()
local POLICY = '{"SYS_THR_RUNQ":{"value":150}}'

agent.set_trace("SysHealth.eng", true)
agent.set_trace("SysHealth.metr", true)
agent.set_verbose(true)
os.remove("/etc/zq_filter.conf")
host.set_command_limit(LIMIT)
host.set_time(1700000000, 0)

check.test("a sampler command that does not finish is ended: the check answers 5", function()
  local CLOUD = 'cloud_config size[30]:{"SYS_THR_RUNQ":{"value":150}} '
  local commands = {
    {"uptime", {CLOUD, 'command "uptime" did not finish within 0.25 s, ended',
                "could not retrieve command output, failing", "failed to collect rqLen, exiting",
                "Setting status: enabled"}},
    {"nproc", {CLOUD, 'command "nproc" did not finish within 0.25 s, ended',
               "failed to parse cpu count", "failed to collect numCpus, exiting",
               "Setting status: enabled"}},
  }
  local outputs = {uptime = UPTIME:sub(1, -2), nproc = "4"}
  for _, c in ipairs(commands) do
    local cmd, traces = c[1], c[2]
    for _, h in ipairs(HANGS) do
      local what = cmd .. " " .. h[1]
      set_host()
      write(FAKE .. "/" .. cmd .. ".sh", h[2](outputs[cmd]))
      host.advance(10)
      agent.clear()
      check.eq(f.CheckSystemHealthMetrics(dom, "Deactivated", POLICY), {action = 5}, what)
      check.eq(messages("SysHealth.eng"), traces, what)
      check.eq(agent.log(), {}, what .. ": no status line")
      check_nothing_left(what)
    end
  end
end)

check.test("the CPU count of GetSysHealthMetrics is 0 when nproc does not finish", function()
  set_host()
  write(FAKE .. "/nproc.sh", PID_LINES .. "wait\n")
  agent.clear()
  local ok, list = f.GetSysHealthMetrics()
  check.eq(ok, true)
  check.eq(list[7], {cpu_count = 0})
  check.eq(messages("SysHealth.eng"), {'command "nproc" did not finish within 0.25 s, ended',
    "failed to parse cpu count"})
  check.eq(messages("SysHealth.metr"), {"GetSysHealthMetrics() called",
    "GetSysHealthMetrics() returning"})
  check_nothing_left("GetSysHealthMetrics")
  -- The lock is free again: a query on another thread answers.
  local runs = host.run_states(1, 'require "fc" return tostring(SLB.filter.GetSysHealthEnabled())', 20)
  check.eq(runs[1], {ok = true, result = "true"})
end)

check.test("a query whose nproc hangs holds a check on another thread only until the limit", function()
  -- The first nproc to run hangs, the next answers; one state queries while
  -- another checks, and both are done long before the fake would end.
  set_host()
  os.remove(FAKE .. "/once")
  write(FAKE .. "/nproc.sh", 'if mkdir "$FC_FAKE_DIR/once" 2>/dev/null; then\n' .. PID_LINES ..
        'wait\nfi\necho 4\n')
  host.advance(10)
  local code = string.format([[
    require "fc"
    local f = SLB.filter
    if os.execute("mkdir %s/querier 2>/dev/null") then
      local ok, list = f.GetSysHealthMetrics()
      return "cpu_count " .. list[7].cpu_count
    end
    return "action " .. f.CheckSystemHealthMetrics(require("zqa_core").new_dom(), "Deactivated",
                                                   %q).action
  ]], FAKE, POLICY)
  os.remove(FAKE .. "/querier")
  local results = ns.results(host.run_states(2, code, 10))
  -- Whichever ran nproc first met the hang.
  check.ok(results[1] == "action 0" and results[2] == "cpu_count 0" or
           results[1] == "action 5" and results[2] == "cpu_count 4", table.concat(results, ", "))
  check_nothing_left("query and check")
  os.remove(FAKE .. "/once")
  os.remove(FAKE .. "/querier")
end)

check.test("after commands that did not finish, the next check runs as usual", function()
  set_host()
  host.advance(10)
  agent.clear()
  check.eq(f.CheckSystemHealthMetrics(dom, "Deactivated", POLICY), {action = 0})
  local status = agent.log()
  check.eq(#status, 1)
  check.ok(status[1].text:find(" rqpct=0.500(150.000) ", 1, true), status[1].text)
  local _, list = f.GetSysHealthMetrics()
  check.eq(list[7], {cpu_count = 4})
end)

check.finish()
