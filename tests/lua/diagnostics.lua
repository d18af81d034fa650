-- AddDriverDiagnostics as a plugin script sees it: the argument checks in
-- order with their messages, the "filter" traces and the package it fills.
local check = require "check"
local agent = require "zqa_core"
require "fc"
local f = SLB.filter

local PACKAGE = { "zqa_stats.txt", "zqa_variables.txt", "zqa_conn_track.txt",
                  "zqa_blacklist.txt", "zqa.tpf" }

local function names(members)
  local out = {}
  for i, m in ipairs(members) do out[i] = m.name end
  return out
end

-- The "filter" traces as {message, func}, checking their source file.
local function filterTraces()
  local out = {}
  for _, t in ipairs(agent.traces()) do
    if t.component == "filter" then
      check.eq(t.file, "plugins/filter/fc", "trace source")
      out[#out + 1] = { t.message, t.func }
    end
  end
  return out
end

local function fresh()
  agent.driver_reset()
  agent.clear()
  agent.driver_set_conntrack(2, 3)
end

local dom = agent.new_dom()
local handle = assert(agent.open_driver())
local closed = assert(agent.open_driver())
closed:close()

check.test("each bad argument is refused at its position, later ones unexamined", function()
  local zip = agent.new_zip("")
  local cases = {
    { "no arguments", 0, {}, 1, "CDom object expected" },
    { "a number", 3, { 42, handle, zip }, 1, "CDom object expected" },
    { "a table", 3, { {}, handle, zip }, 1, "CDom object expected" },
    { "a package writer", 3, { zip, handle, zip }, 1, "CDom object expected" },
    { "an unrelated object", 3, { agent.new_other(), handle, zip }, 1, "CDom object expected" },
    { "no handle", 1, { dom }, 2, "zqi handle expected" },
    { "a string", 3, { dom, "zqi", zip }, 2, "zqi handle expected" },
    { "an object", 3, { dom, zip, zip }, 2, "zqi handle expected" },
    { "a closed handle, nothing after", 2, { dom, closed }, 2, "zqi handle already closed" },
    { "a closed handle, a bad package", 3, { dom, closed, 7 }, 2, "zqi handle already closed" },
    { "no package", 2, { dom, handle }, 3, "CZipOutputStream object expected" },
    { "a configuration object", 3, { dom, handle, dom }, 3, "CZipOutputStream object expected" },
    { "a number", 3, { dom, handle, 1 }, 3, "CZipOutputStream object expected" },
  }
  for _, c in ipairs(cases) do
    local what, n, args, position, message = c[1], c[2], c[3], c[4], c[5]
    fresh()
    check.raises(function() f.AddDriverDiagnostics(table.unpack(args, 1, n)) end,
                 string.format("bad argument #%d to 'AddDriverDiagnostics' (%s)", position, message),
                 what)
    check.eq(agent.driver_calls(), {}, what .. ": driver untouched")
  end
  check.eq(zip:members(), {}, "package untouched")
end)

check.test("called without a name, Lua names it '?'", function()
  local ok, err = pcall(f.AddDriverDiagnostics, dom)
  check.eq(ok, false)
  check.eq(err, "bad argument #2 to '?' (zqi handle expected)")
end)

check.test("a full package and the two filter traces in order", function()
  fresh()
  agent.set_trace("filter", true)
  local zip = agent.new_zip("")
  check.eq(f.AddDriverDiagnostics(dom, handle, zip), true)
  agent.set_trace("filter", false)
  check.eq(filterTraces(), { { "AddDriverDiagnostics", "AddDriverDiagnostics" },
                             { "AddDriverContent returned 1", "AddDriverDiagnostics" } })
  check.eq(names(zip:members()), PACKAGE)
  local texts = {}
  for i, m in ipairs(zip:members()) do texts[i] = m.text end
  check.eq(texts, { true, true, true, true, false })
  check.eq(agent.events(), {})
end)

check.test("the first trace comes before the arguments are looked at", function()
  fresh()
  agent.set_trace("filter", true)
  pcall(f.AddDriverDiagnostics)
  agent.set_trace("filter", false)
  check.eq(filterTraces(), { { "AddDriverDiagnostics", "AddDriverDiagnostics" } })
end)

check.test("a configuration object of a convertible class is taken", function()
  fresh()
  local zip = agent.new_zip("")
  check.eq(f.AddDriverDiagnostics(agent.new_dom_view(), handle, zip), true)
  check.eq(names(zip:members()), PACKAGE)
end)

check.test("with the driver unavailable the result is still true", function()
  fresh()
  agent.driver_available(false)
  local zip = agent.new_zip("")
  check.eq(f.AddDriverDiagnostics(dom, handle, zip), true)
  check.eq(zip:members(), { { name = "zqa.tpf", text = false, size = 0 } })
  check.eq(agent.events(), {})
end)

check.test("a failing driver call is reported as event 1001, the rest goes on", function()
  fresh()
  agent.driver_error_text("stats 100% gone")
  agent.driver_fail_next("zqi_get_stats", -1)
  local zip = agent.new_zip("")
  check.eq(f.AddDriverDiagnostics(dom, handle, zip), true)
  check.eq(agent.events(), { { id = 1001, text = "GET_STATS|ffffffff (stats 100% gone)" } })
  check.eq(names(zip:members()), { "zqa_variables.txt", "zqa_conn_track.txt",
                                   "zqa_blacklist.txt", "zqa.tpf" })
end)

check.test("memory errors of Lua leave nothing held", function()
  fresh()
  local before = #agent.driver_calls()
  for budget = 0, 12 do
    local zip = agent.new_zip("")
    host.fail_alloc_after(budget)
    local ok = pcall(f.AddDriverDiagnostics, dom, handle, zip)
    host.fail_alloc_after(nil)
    if ok then check.eq(names(zip:members()), PACKAGE, "budget " .. budget) end
  end
  -- Everything still works afterwards, also from other states at once.
  local zip = agent.new_zip("")
  check.eq(f.AddDriverDiagnostics(dom, handle, zip), true)
  check.ok(#agent.driver_calls() > before)
  local results = host.run_states(4, [[
    local agent = require "zqa_core"
    require "fc"
    local h = assert(agent.open_driver())
    local zip = agent.new_zip("")
    local ok = SLB.filter.AddDriverDiagnostics(agent.new_dom(), h, zip)
    h:close()
    return tostring(ok) .. " " .. #zip:members()
  ]], 60)
  for _, r in ipairs(results) do check.eq(r, { ok = true, result = "true 5" }) end
end)

handle:close()
check.finish()
