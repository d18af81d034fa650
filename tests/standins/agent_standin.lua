-- The stand-ins as a Lua script sees them: `require "zqa_core"`.
local check = require "check"
local agent = require "zqa_core"

local function reset()
  agent.driver_reset()
  agent.clear()
end

check.test("configuration objects: settings start unset, views convert, others are refused", function()
  check.eq(agent.setting(agent.new_dom(), "zqp.filter.FailOpenUnloadDriver"), nil)
  check.eq(agent.setting(agent.new_dom_view(), "zqp.filter.FailOpenUnloadDriver"), nil)
  local refused = { nil, 1, "dom", {}, agent.new_other(), agent.new_zip(""), agent.open_driver() }
  for i = 1, 7 do
    check.raises(function() agent.setting(refused[i], "x") end,
                 "bad argument #1 to 'setting' (SLB.Dom expected)")
  end
  check.raises(function() agent.setting(agent.new_dom()) end, "~bad argument #2 to 'setting'")
end)

check.test("package writer in memory: members in order with their flags, bytes read back", function()
  local zip = agent.new_zip("")
  check.eq(zip:add("zqa_stats.txt", "stats\n", true), true)
  check.eq(zip:add("zqa.tpf", "\0\1\255", false), true)
  check.eq(zip:add("zqa_blacklist.txt", "", true), true)
  check.eq(zip:members(), {
    { name = "zqa_stats.txt", text = true, size = 6 },
    { name = "zqa.tpf", text = false, size = 3 },
    { name = "zqa_blacklist.txt", text = true, size = 0 },
  })
  check.eq(zip:data("zqa.tpf"), "\0\1\255")
  check.eq(zip:data("zqa_blacklist.txt"), "")
  check.eq(zip:data("absent"), nil)
  check.eq(zip:close(), true)
  check.eq(zip:close(), true)
  check.eq(zip:add("late.txt", "x", true), false)
  check.eq(#zip:members(), 3)
  check.raises(function() zip.members(agent.new_dom()) end,
               "bad argument #1 to 'members' (SLB.wx.ZipOutputStream expected)")
end)

check.test("package writer on a file: a zip that unzip lists; a path that cannot be made", function()
  local path = os.tmpname()
  local zip = assert(agent.new_zip(path))
  zip:add("zqa_stats.txt", "line\n", true)
  zip:add("zqa.tpf", "blob", false)
  check.eq(zip:close(), true)
  local list = io.popen("unzip -Z1 '" .. path .. "'"):read("*a")
  check.eq(list, "zqa_stats.txt\nzqa.tpf\n")
  os.remove(path)
  local none, message = agent.new_zip(path .. ".d/package.zip")
  check.eq(none, nil)
  check.eq(message, "cannot create zip file " .. path .. ".d/package.zip")
end)

check.test("driver handles: close twice, __gc closes, a failed open gives nil and a message", function()
  collectgarbage(); collectgarbage()  -- handles of earlier tests
  reset()
  local open = agent.driver_open_handles()
  local h = agent.open_driver()
  check.eq(type(h), "userdata")
  check.eq(getmetatable(h), debug.getregistry()["zqi_handle_t*"])
  check.eq(agent.driver_open_handles(), open + 1)
  h:close()
  h:close()
  check.eq(agent.driver_open_handles(), open)
  agent.open_driver()
  collectgarbage(); collectgarbage()
  check.eq(agent.driver_open_handles(), open)
  check.eq(agent.driver_calls(), { "zqi_open", "zqi_close", "zqi_open", "zqi_close" })
  agent.driver_open_fails(true)
  check.eq({ agent.open_driver() }, { nil, "zqi_open failed" })
  agent.driver_open_fails(false)
  check.raises(function() h.close(agent.new_dom()) end, "~zqi_handle_t* expected")
  agent.clear()
  check.eq(agent.driver_calls(), {})
end)

check.test("driver programming: variables, replies, pending answers and call details", function()
  reset()
  agent.driver_set_variable(62, 4000000000)
  check.eq(agent.driver_variable(62), 4000000000)
  agent.driver_fail_next("zqi_get_stats", -5)
  agent.driver_reply_next("zqi_get_var", 0, "\1\0\0\0", 4)
  check.eq(agent.driver_pending(), 2)
  agent.driver_reset()
  check.eq(agent.driver_pending(), 0)
  agent.driver_set_scan_counters({ 0, 1, 2, 3, 4, 5, 6, 7, 8, 2 ^ 53 })
  agent.driver_set_conntrack(3, 2)
  agent.driver_set_profile("blob")
  agent.driver_set_blacklist("\1\2\3\4", 1)
  agent.driver_error_text("device gone")
  agent.driver_host_conntrack()
  local h = agent.open_driver()
  h:close()
  local details = agent.driver_call_details()
  check.eq(details[1].name, "zqi_open")
  check.eq(type(details[1].args), "table")
  check.eq(type(details[1].size), "number")
end)

check.test("bad driver arguments are refused before anything changes", function()
  reset()
  local cases = {
    { function() agent.driver_set_variable(-1, 0) end,
      "bad argument #1 to 'driver_set_variable' (integer out of range)" },
    { function() agent.driver_set_variable(1, 2 ^ 32) end,
      "bad argument #2 to 'driver_set_variable' (integer out of range)" },
    { function() agent.driver_set_variable(1.5, 0) end,
      "bad argument #1 to 'driver_set_variable' (integer out of range)" },
    { function() agent.driver_fail_next("zqi_open", 2 ^ 31) end,
      "bad argument #2 to 'driver_fail_next' (integer out of range)" },
    { function() agent.driver_set_scan_counters({ 1, 2 }) end,
      "bad argument #1 to 'driver_set_scan_counters' (table of 10 non-negative counters expected)" },
    { function() agent.driver_set_scan_counters({ -1, 0, 0, 0, 0, 0, 0, 0, 0, 0 }) end,
      "bad argument #1 to 'driver_set_scan_counters' (table of 10 non-negative counters expected)" },
    { function() agent.driver_set_scan_counters({ 2 ^ 64, 0, 0, 0, 0, 0, 0, 0, 0, 0 }) end,
      "bad argument #1 to 'driver_set_scan_counters' (table of 10 non-negative counters expected)" },
    { function() agent.driver_set_conntrack(65536, 0) end,
      "bad argument #1 to 'driver_set_conntrack' (integer out of range)" },
    { function() agent.driver_fire_trace(1, "s", "f", 1, "m", 0) end,
      "bad argument #6 to 'driver_fire_trace' (integer out of range)" },
  }
  for _, c in ipairs(cases) do check.raises(c[1], c[2]) end
  check.eq(agent.driver_pending(), 0)
end)

check.test("driver trace records reach the trace log from many threads", function()
  reset()
  local fc = require "fc"
  check.ok(fc)
  check.eq(agent.driver_fire_trace(1, "src", "fn", 2, "nobody listens"), 0)
  local h = agent.open_driver()
  agent.set_trace("ZQI", true)
  SLB.filter.setup_tbtrace(h)
  check.ok(agent.driver_trace_level() > 0)
  check.eq(agent.driver_fire_trace(1, "src", "fn", 2, "on this thread"), 1)
  check.eq(agent.driver_fire_trace(1, "src", "fn", 2, "on threads", 16), 16)
  local traces = agent.traces()
  check.eq(#traces, 17)
  for _, t in ipairs(traces) do
    check.eq(t.component, "ZQI")
    check.eq(type(t.file), "string")
    check.eq(type(t.line), "number")
    check.eq(type(t.func), "string")
    check.eq(type(t.message), "string")
  end
  agent.set_trace("ZQI", false)
  h:close()
  agent.clear()
  check.eq(agent.traces(), {})
  check.eq(agent.events(), {})
  check.eq(agent.log(), {})
end)

-- Every read-back builds its tables under a failing allocator; each either
-- succeeds or raises the memory error, and the next call works again.
check.test("read-backs survive memory errors at every allocation", function()
  reset()
  local zip = agent.new_zip("")
  for i = 1, 5 do zip:add("member" .. i, string.rep("x", i), i % 2 == 0) end
  local h = agent.open_driver()
  h:close()
  local calls = {
    traces = agent.traces, events = agent.events, log = agent.log,
    driver_calls = agent.driver_calls, driver_call_details = agent.driver_call_details,
    members = function() return zip:members() end,
    data = function() return zip:data("member3") end,
    new_dom = agent.new_dom, new_zip = function() return agent.new_zip("") end,
  }
  for name, call in pairs(calls) do
    local expected = call()
    for n = 0, 40 do
      host.fail_alloc_after(n)
      local ok, result = pcall(call)
      host.fail_alloc_after(nil)
      if ok then
        if type(expected) ~= "userdata" then check.eq(result, expected, name) end
      else
        check.eq(result, "not enough memory", name .. " after " .. n)
      end
    end
    if type(expected) ~= "userdata" then check.eq(call(), expected, name .. " afterwards") end
  end
end)

check.finish()
