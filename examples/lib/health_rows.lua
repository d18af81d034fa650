-- One health check as the operator's tools show it: the watch view
-- (examples/health-watch.lua) and the replay (examples/health-replay.lua)
-- run a check through this module and print its row with it, so that both
-- say the same things in the same words.
--
-- Every figure and every reason in a row comes from what fc traced and
-- logged during that check (its status line, its calculation and threshold
-- traces, its configuration traces and error lines) and from the agent
-- setting it wrote; this module decides no value and no range itself.

local cli = require "health_cli"
-- The module's facts, printed from its tables when fc is built (beside
-- fc.so; cli.modulePaths): nil and why when there is no build.
local haveFacts, facts = pcall(require, "health_facts")

local M = {}

M.CONFIG_PATH = "/etc/zq_filter.conf"
M.CLOUD_PATH = "/var/opt/zq_agent/diag/zq_filter_json.log"
M.COMPONENTS = {"SysHealth.eng", "SysHealth.conf", "SysHealth.scan", "SysHealth.metr"}
M.UNLOAD_SETTING = "zqp.filter.FailOpenUnloadDriver"

M.FACTS = haveFacts and facts or {config = {}, metrics = {}, portErrors = {}, actions = {}, scan = {}}

-- What each action code tells the caller.
M.ACTION_MEANING = M.FACTS.actions

-- The metrics in the order of the status line; the short names by the long
-- names of the threshold traces; the metrics whose threshold is a floor.
M.METRICS, M.SHORT_NAME, M.FLOORS = {}, {}, {}
for _, m in ipairs(M.FACTS.metrics) do
  M.METRICS[#M.METRICS + 1] = m.short
  M.SHORT_NAME[m.name] = m.short
  if m.direction == "floor" then M.FLOORS[#M.FLOORS + 1] = m.short end
end

-- The calculation trace that the module writes for each metric it computes
-- (it computes a metric only while the metric has a threshold). The
-- iteration interval has no trace: the module always gives it a threshold
-- and computes it.
local CALCULATION = {
  {"^rqlen=", "rqpct"}, {"^conn_halfopen2close=", "refusalpct"},
  {"^conn_established=", "estab"}, {"^scanbytes_fwd=", "scanmb"}, {"^fremem pages=", "frepct"},
}
local ALWAYS_COMPUTED = "delta_t"

-- The cycle's traces that say why a check finished early (samplers).
local EARLY_TRACES = {"exiting$", "failing$", "^failed to", "^no match on", "^could not", "^command .* ended$"}

local CLOUD_FAILED = "Failed to output cloud config"
local PARSE_ERROR = "^json parsing error %[(.*)%]$"
local OUT_OF_BOUNDARY = "^ value out of boundary %[(.-)%]$"
local READER_RETURNING = "^readSystemHealthConfig returning %d+$"

-- A module text on one line, its control characters written out
-- (cli.printable), cut after `max` bytes.
local function oneLine(text, max)
  local s = cli.printable(text)
  if max and #s > max then s = s:sub(1, max) .. "..." end
  return s
end

-- The status line's fields, or nil.
function M.parseStatus(line)
  if not line then return nil end
  local rc, sec, usec, delta, startSt, endSt, minDur, actDur, port, rest = line:match(
    "^SysHealth: rc=(%-?%d+) tval=%s*(%d+)%.(%d+) delta_t=%s*(%S+) startSt=(%a+) endSt=(%a+) "
    .. "min_dur=(%d+) act_dur=(%d+) port=(%-?%d+) (.*)$")
  if not rc then return nil end
  local s = {rc = tonumber(rc), sec = tonumber(sec), usec = tonumber(usec), delta_t = delta,
             startSt = startSt, endSt = endSt, min_dur = minDur, act_dur = actDur, port = port,
             metrics = {}}
  for name, value, threshold in rest:gmatch("([^%s=]+)=([^%s(]+)%(([^%s)]+)%)") do
    s.metrics[#s.metrics + 1] = {name = name, value = value, threshold = threshold}
  end
  return s
end

-- Loads the stand-in agent and fc: from the directories LUA_CPATH names,
-- else from build/release of the source tree whose examples/ holds
-- `scriptDir` (tools/example builds it there), never from the working
-- directory (cli.modulePaths). The agent's table and SLB.filter, or nil and
-- why not.
function M.load(scriptDir)
  cli.modulePaths(scriptDir)
  local okAgent, agent = pcall(require, "zqa_core")
  local okFc, fcErr = pcall(require, "fc")
  if okFc and not haveFacts then okFc, fcErr = false, facts end
  if not okAgent or not okFc then
    return nil, "cannot load " .. (okAgent and "fc" or "zqa_core") .. ": " .. tostring(okAgent and fcErr or agent)
      .. "\n(build it with tools/example, or set LUA_CPATH to the directory of fc.so and the stand-ins)"
  end
  return agent, SLB.filter
end

-- Switches on what the rows are made of: the health monitor's traces and the
-- status line (verbose logging).
function M.prepare(agent)
  for _, component in ipairs(M.COMPONENTS) do agent.set_trace(component, true) end
  agent.set_verbose(true)
end

-- Runs one check on a configuration object of its own (so that the agent
-- setting tells whether the reader opened the configuration file) and
-- returns what the module answered, traced and logged:
-- {action=, stateIn=, stateOut=, policy=, traces={{component=, message=}},
--  errors={text...}, status=<parsed status line>, statusLine=, setting=, dom=}.
-- The state is carried as the agent carries it: action 1 makes it
-- "Activated", action 0 "Deactivated", any other action leaves it.
function M.run(agent, filter, state, policy)
  agent.clear()
  local dom = agent.new_dom()
  local action = filter.CheckSystemHealthMetrics(dom, state, policy).action
  local c = {action = action, stateIn = state, policy = policy, traces = {}, errors = {}, dom = dom}
  c.stateOut = action == 1 and "Activated" or action == 0 and "Deactivated" or state
  for _, t in ipairs(agent.traces()) do
    c.traces[#c.traces + 1] = {component = t.component, message = t.message}
  end
  for _, line in ipairs(agent.log()) do
    if line.level == "error" then
      c.errors[#c.errors + 1] = line.text
    elseif line.text:match("^SysHealth: rc=") then
      c.statusLine = line.text
    end
  end
  c.status = M.parseStatus(c.statusLine)
  c.setting = agent.setting(dom, M.UNLOAD_SETTING)
  M.derive(c)
  return c
end

-- Fills in what the rows show of a check: the metrics the module computed,
-- those it traced as breaching, and the notes behind its action.
function M.derive(c)
  c.computed, c.breach = {[ALWAYS_COMPUTED] = true}, {}
  local eng = {}
  for _, t in ipairs(c.traces) do
    if t.component == "SysHealth.eng" then
      eng[#eng + 1] = t.message
      for _, calc in ipairs(CALCULATION) do
        if t.message:match(calc[1]) then c.computed[calc[2]] = true end
      end
      local name = t.message:match("^(.-) value of %S+ exceeds threshold of ")
                   or t.message:match("^(.-) value of %S+ less than threshold of ")
      if name then c.breach[M.SHORT_NAME[name] or name] = true end
      local parsed = t.message:match(PARSE_ERROR)
      if parsed then c.notJson = t.message end
      local refused = t.message:match(OUT_OF_BOUNDARY)
      if refused then c.refused = c.refused or {} table.insert(c.refused, t.message) end
      if t.message:match("^Failed to") or t.message:match("^Fail to") then c.cloudWhy = t.message end
    elseif t.component == "SysHealth.conf" and t.message:match(READER_RETURNING) then
      c.readerCounted = true
    end
  end
  c.engTraces = eng
end

-- Remembers across the checks of one run what is said once: that the cloud
-- document could not be written (said again after it was written once more).
function M.newRun(opts)
  return {policyName = opts and opts.policyName, cloudSaid = false}
end

-- The reasons behind a check's action, in the module's words, as a list:
-- what decided it first, then what the module said of the configuration,
-- every other error line, and last the cloud document once. Control
-- characters in them (a driver's text, a recorded one) are written out.
function M.reasons(c, run)
  local notes, usedError = {}, {}
  local function add(s) notes[#notes + 1] = cli.printable(s) end
  -- The error lines not taken yet that match `pattern` or, for a table, that it holds.
  local function take(pattern)
    local found = {}
    for i, e in ipairs(c.errors) do
      local matches = type(pattern) == "table" and pattern[e] ~= nil or type(pattern) == "string" and e:match(pattern)
      if not usedError[i] and matches then usedError[i] = true found[#found + 1] = e end
    end
    return found
  end
  local portErrors = take(M.FACTS.portErrors)
  local rangeErrors = take("^value %S+ for  %S+ is out of range, max= %S+$")
  local cloudFailed = #take("^" .. CLOUD_FAILED .. "$") > 0

  -- What decided the action.
  local s = c.status
  if s and c.action == 1 and c.stateIn == "Deactivated" then
    local over = {}
    for _, name in ipairs(M.METRICS) do if c.breach[name] then over[#over + 1] = name end end
    add("over threshold: " .. table.concat(over, ", "))
  elseif s and c.action == 1 then
    add("held: act_dur " .. s.act_dur .. " s < min_dur " .. s.min_dur .. " s")
  elseif s and c.action == 0 and c.stateIn == "Activated" then
    add("min_dur " .. s.min_dur .. " s passed (act_dur " .. s.act_dur .. " s)")
  elseif s and c.action == 0 then
    add("no metric over its threshold")
  elseif c.action == 2 then
    for _, e in ipairs(portErrors) do add(e) end
    if #portErrors == 0 and not c.readerCounted then
      if c.policy ~= "" then
        add("the policy sets no value")
      elseif c.setting == nil then
        -- The file reader writes the agent setting whenever it opened the file.
        local file, err = io.open(M.CONFIG_PATH, "r")
        if file then file:close() err = M.CONFIG_PATH .. ": not opened by the check" end
        add("no configuration: " .. tostring(err))
      else
        add("no value read from " .. M.CONFIG_PATH)
      end
    end
  elseif c.action == 5 or c.action == 7 then
    for _, m in ipairs(c.engTraces) do
      for _, p in ipairs(EARLY_TRACES) do
        if m:match(p) then add(m) break end
      end
    end
  end
  -- The configuration as the module read it.
  if c.notJson then add("policy refused, not JSON: " .. oneLine(c.notJson, 60)) end
  for _, r in ipairs(c.refused or {}) do add((oneLine(r:gsub("^ ", "")))) end
  for _, e in ipairs(rangeErrors) do add(e) end
  -- Every other error line of the check (the driver's, a bad state ...).
  for i, e in ipairs(c.errors) do
    if not usedError[i] then add(e) end
  end
  if c.action == 6 and #notes == 0 then add("the module said nothing") end
  -- The cloud document, said once until it is written again.
  if cloudFailed then
    if not run.cloudSaid then
      add(CLOUD_FAILED .. (c.cloudWhy and (": " .. c.cloudWhy) or "") .. " (" .. M.CLOUD_PATH
          .. "; not repeated while it fails)")
      run.cloudSaid = true
    end
  elseif c.action ~= 6 then
    run.cloudSaid = false
  end
  return notes
end

-- The cell of one metric: value(threshold), * when traced as breaching, "-"
-- when the module did not compute it (no threshold set).
function M.cell(c, m)
  if not c.computed[m.name] then return "-" end
  return m.value .. "(" .. m.threshold .. ")" .. (c.breach[m.name] and "*" or "")
end

local ROW = "%-8s  %-11s -> %-11s  %-24s %s  %-5s  %s"

-- The header lines.
function M.header()
  local cells = {}
  for _, name in ipairs(M.METRICS) do cells[#cells + 1] = string.format("%-17s", name) end
  return {
    "value(threshold) as the module's status line gives them; * marks a metric the module traced"
      .. " as over (" .. table.concat(M.FLOORS, ", ") .. ": under) its threshold; - a metric without a threshold"
      .. " (not computed)",
    string.format(ROW, "time", "state in", "out", "action", table.concat(cells, " "), "port", "reason"),
  }
end

-- The row of one check taken at `when` (seconds since the epoch, shown as
-- local time), with the reasons `notes`.
function M.row(c, when, notes)
  local cells = {}
  for i in ipairs(M.METRICS) do
    local m = c.status and c.status.metrics[i]
    cells[#cells + 1] = string.format("%-17s", m and M.cell(c, m) or "-")
  end
  return (string.format(ROW, os.date("%H:%M:%S", when), c.stateIn, c.stateOut,
                        c.action .. " " .. (M.ACTION_MEANING[c.action] or "unknown"),
                        table.concat(cells, " "), c.status and c.status.port or "-",
                        table.concat(notes, "; ")):gsub("%s+$", ""))
end

-- The Prometheus text of one check (lines): metrics without a threshold are
-- left out, as are all metrics of a check that finished early.
function M.prom(c)
  local lines = {}
  local function add(s) lines[#lines + 1] = s end
  local function num(s) return (s:gsub("^%-?nan$", "NaN"):gsub("^inf$", "+Inf"):gsub("^%-inf$", "-Inf")) end
  add("# HELP fc_health_action Action code of the last health check.")
  add("# TYPE fc_health_action gauge")
  add("fc_health_action " .. c.action)
  add("# HELP fc_health_failopen State after the last health check (1 Activated, 0 Deactivated).")
  add("# TYPE fc_health_failopen gauge")
  add("fc_health_failopen " .. (c.stateOut == "Activated" and 1 or 0))
  if c.status then
    local shown = {}
    for _, m in ipairs(c.status.metrics) do
      if c.computed[m.name] then shown[#shown + 1] = m end
    end
    add("# HELP fc_health_metric Value of a health metric in the last deciding check (absent: not computed).")
    add("# TYPE fc_health_metric gauge")
    for _, m in ipairs(shown) do
      add(string.format('fc_health_metric{metric="%s"} %s', m.name, num(m.value)))
    end
    add("# HELP fc_health_threshold Threshold of a health metric (absent: none set).")
    add("# TYPE fc_health_threshold gauge")
    for _, m in ipairs(shown) do
      add(string.format('fc_health_threshold{metric="%s"} %s', m.name, num(m.threshold)))
    end
    add("# HELP fc_health_breach 1 when the module traced the metric as breaching its threshold.")
    add("# TYPE fc_health_breach gauge")
    for _, m in ipairs(shown) do
      add(string.format('fc_health_breach{metric="%s"} %d', m.name, c.breach[m.name] and 1 or 0))
    end
    add("# HELP fc_health_monitored_port Port whose connections the check monitors (0: none).")
    add("# TYPE fc_health_monitored_port gauge")
    add("fc_health_monitored_port " .. c.status.port)
  end
  return lines
end

return M
