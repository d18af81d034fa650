-- health_facts.lua, which the build prints from the health monitor's tables
-- for the operator's tools, against what the module does: each configuration
-- row's key, file key, form and largest value, each port check's line, the
-- metrics of the status line, the action codes and the scan record's
-- offsets. In the mount namespace: the check runs its samplers.
local check = require "check"
local ns = require "nstest"

require "fc"
local agent = require "zqa_core"
local f = SLB.filter

local fcPath = assert(package.searchpath("fc", package.cpath), "fc.so on the search path")
local facts = assert(dofile(fcPath:match("^(.*)/[^/]*$") .. "/health_facts.lua"))

agent.set_trace("SysHealth.eng", true)
agent.set_trace("SysHealth.conf", true)
agent.set_verbose(true)
os.remove("/etc/zq_filter.conf")
ns.set_host()

-- A policy member: the row's key with `v` in the row's form.
local function member(row, v)
  local n = string.format("%.17g", v)
  return string.format('"%s":%s', row.key, row.form == "object" and ('{"value":' .. n .. "}") or n)
end

-- Runs one check of a policy of `members` (texts) after a clear; the action.
local function run(members, state)
  agent.clear()
  local policy = "{" .. table.concat(members, ",") .. "}"
  return f.CheckSystemHealthMetrics(agent.new_dom(), state or "Deactivated", policy).action
end

local RUNQ = '"SYS_THR_RUNQ":{"value":150}'

local function errors()
  local out = {}
  for _, line in ipairs(agent.log()) do
    if line.level == "error" then out[#out + 1] = line.text end
  end
  return out
end

check.test("the configuration rows are the module's, in its order", function()
  local members, keys = {}, {}
  for _, row in ipairs(facts.config) do
    members[#members + 1] = member(row, -1)
    keys[#keys + 1] = row.key
  end
  run(members)
  local refused = {}
  for _, m in ipairs(ns.messages("SysHealth.eng")) do
    refused[#refused + 1] = m:match("^ value out of boundary %[(.-)%]$")
  end
  check.eq(refused, keys)
end)

check.test("each configuration row: its largest value is stored under its file key, the next one refused", function()
  for _, row in ipairs(facts.config) do
    run({member(row, row.max)})
    check.ok(ns.has(ns.messages("SysHealth.conf"), string.format("stored %s  %f", row.fileKey, row.max)),
             row.key .. " stored")
    run({member(row, row.max + math.max(row.max, 1) * 2 ^ -40)})
    check.ok(ns.has(ns.messages("SysHealth.eng"), " value out of boundary [" .. row.key .. "]"),
             row.key .. " refused")
  end
end)

check.test("each port check's line comes with its key and no port", function()
  local byKey = {}
  for _, row in ipairs(facts.config) do byKey[row.key] = row end
  for text, key in pairs(facts.portErrors) do
    run({member(byKey[key], 1)})
    check.eq(errors(), {text}, key)
  end
  -- Every threshold the port check unsets is in the table.
  local members = {}
  for _, row in ipairs(facts.config) do
    if row.form == "object" then members[#members + 1] = member(row, 1) end
  end
  run(members)
  local unset = {}
  for _, e in ipairs(errors()) do unset[#unset + 1] = facts.portErrors[e] or e end
  table.sort(unset)
  local expected = {}
  for _, key in pairs(facts.portErrors) do expected[#expected + 1] = key end
  table.sort(expected)
  check.eq(unset, expected)
end)

check.test("the status line names the metrics in their order", function()
  run({RUNQ})
  local names = {}
  for _, line in ipairs(agent.log()) do
    if line.text:find("SysHealth: rc=", 1, true) == 1 then
      for name in line.text:match(" port=%S+ (.*)$"):gmatch("([%w_]+)=") do names[#names + 1] = name end
    end
  end
  local expected = {}
  for _, m in ipairs(facts.metrics) do expected[#expected + 1] = m.short end
  check.eq(names, expected)
end)

check.test("the module's answers have a meaning", function()
  local cases = {
    {"Deactivated", {RUNQ}, 0}, {"Deactivated", {}, 2}, {"neither", {RUNQ}, 6},
  }
  for _, c in ipairs(cases) do
    check.eq(run(c[2], c[1]), c[3], c[1] .. " " .. table.concat(c[2]))
    check.ok(facts.actions[c[3]] ~= nil, "meaning of " .. c[3])
  end
end)

check.test("the scan record's offsets are those of the read the module makes", function()
  local function le(s, at, n)
    local v = 0
    for i = at + n, at + 1, -1 do v = v * 256 + s:byte(i) end
    return v
  end
  agent.driver_set_scan_counters{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}
  run({'"SYS_CONF_CONN_REFUSAL_PORT":4242', '"SYS_CONF_CONN_REFUSAL_OUTBOUND":1', RUNQ})
  local read
  for _, call in ipairs(agent.driver_call_details()) do
    if call.name == "zqi_get_scan_metrics" then read = call end
  end
  local s = facts.scan
  check.eq({le(read.input, s.port, 2), le(read.input, s.direction, 4)}, {4242, s.outbound}, "request")
  local counters = {}
  for i = 0, s.counters - 1 do counters[#counters + 1] = le(read.output, s.counter + 8 * i, 8) end
  check.eq(counters, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "counters")
  check.eq({le(read.output, s.counter_ct, 4), le(read.output, s.entry_ct, 4)}, {s.counters, 1}, "counts")
end)

check.finish()
