-- setup_tbtrace and the driver trace lines as a plugin script sees them:
-- the level and handler set on the driver handle, and the records the
-- driver library fires, from any thread, in the "ZQI" trace.
local check = require "check"
local agent = require "zqa_core"
require "fc"
local f = SLB.filter

local function fresh(traced)
  agent.driver_reset()
  agent.set_trace("ZQI", traced)
  agent.clear()
end

-- The recorded calls as {name, args}.
local function calls()
  local out = {}
  for i, c in ipairs(agent.driver_call_details()) do out[i] = { c.name, c.args } end
  return out
end

-- The "ZQI" trace records, without their line numbers (checked to be set).
local function zqiTraces()
  local out = {}
  for _, t in ipairs(agent.traces()) do
    if t.component == "ZQI" then
      check.ok(type(t.line) == "number" and t.line > 0, "line of the call")
      out[#out + 1] = { file = t.file, func = t.func, message = t.message }
    end
  end
  return out
end

local function line(message)
  return { file = "plugins/filter/fc", func = "tb_trace_handler", message = message }
end

local handle = assert(agent.open_driver())

check.test("with ZQI untraced: level 0 and no handler", function()
  fresh(false)
  f.setup_tbtrace(handle)
  check.eq(calls(), { { "zqi_set_trace_level", { 0 } } })
  check.eq(agent.driver_trace_level(), 0)
  check.eq(agent.driver_fire_trace(1, "zqi", "x.c", 1, "dropped"), 0, "nothing installed")
end)

check.test("with ZQI traced: level 3, then the handler", function()
  fresh(true)
  f.setup_tbtrace(handle)
  check.eq(calls(), { { "zqi_set_trace_level", { 3 } }, { "zqi_set_trace_handler", {} } })
  check.eq(agent.driver_trace_level(), 3)
  check.eq(agent.driver_fire_trace(7, "zqi_lib", "conn.c", 42, "opened"), 1)
  check.eq(zqiTraces(), { line("zqi_lib/7  | opened | conn.c:42\n") })
end)

check.test("records fired on other threads arrive whole, % kept", function()
  fresh(true)
  f.setup_tbtrace(handle)
  agent.clear()
  local message = "100% done %s %d %n"
  check.eq(agent.driver_fire_trace(-3, "zqi%s", "a%d.c", 9, message, 6), 6)
  local expected = {}
  for i = 1, 6 do expected[i] = line("zqi%s/-3  | 100% done %s %d %n | a%d.c:9\n") end
  check.eq(zqiTraces(), expected)

  -- Records fired from other Lua states on their own threads, at once.
  agent.clear()
  local results = host.run_states(4, [[
    local agent = require "zqa_core"
    local delivered = 0
    for i = 1, 25 do delivered = delivered + agent.driver_fire_trace(i, "st", "f.c", i, "m") end
    return tostring(delivered)
  ]], 60)
  for _, r in ipairs(results) do check.eq(r, { ok = true, result = "25" }) end
  local traces = zqiTraces()
  check.eq(#traces, 100)
  for _, t in ipairs(traces) do check.ok(t.message:sub(-1) == "\n", "ends in a newline") end
end)

check.test("tracing switched off later drops records at the handler", function()
  fresh(true)
  f.setup_tbtrace(handle)
  agent.set_trace("ZQI", false)
  agent.clear()
  check.eq(agent.driver_fire_trace(1, "zqi", "x.c", 1, "dropped"), 1, "still delivered")
  check.eq(zqiTraces(), {})
  -- A later setup with tracing off lowers the level; the handler stays.
  f.setup_tbtrace(handle)
  check.eq(agent.driver_trace_level(), 0)
  check.eq(agent.driver_fire_trace(1, "zqi", "x.c", 1, "not sent"), 0)
end)

check.test("setting up twice installs the same handler, one line a record", function()
  fresh(true)
  f.setup_tbtrace(handle)
  f.setup_tbtrace(handle)
  check.eq(#calls(), 4)
  agent.clear()
  agent.driver_fire_trace(2, "zqi", "y.c", 5, "once")
  check.eq(zqiTraces(), { line("zqi/2  | once | y.c:5\n") })
end)

check.test("bad handles are refused before the driver is called", function()
  fresh(true)
  local closed = assert(agent.open_driver())
  closed:close()
  local cases = {
    { "no argument", {}, 0, "zqi handle expected" },
    { "a table", { {} }, 1, "zqi handle expected" },
    { "a package writer", { agent.new_zip("") }, 1, "zqi handle expected" },
    { "a closed handle", { closed }, 1, "zqi handle already closed" },
  }
  for _, c in ipairs(cases) do
    agent.clear()
    check.raises(function() f.setup_tbtrace(table.unpack(c[2], 1, c[3])) end,
                 "bad argument #1 to 'setup_tbtrace' (" .. c[4] .. ")", c[1])
    check.eq(agent.driver_calls(), {}, c[1])
  end
end)

agent.set_trace("ZQI", false)
handle:close()
check.finish()
