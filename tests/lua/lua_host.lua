-- The test host's own functions that the other scripts rely on to show what
-- they claim: states on threads and their results, and the timeout that
-- shows a lock held for good.
local check = require "check"

check.test("run_states: each state's result, or its error, as text", function()
  local cases = {
    {"return 7", {ok = true, result = "7"}},
    {"return 'text', 'dropped'", {ok = true, result = "text"}},
    {"return nil", {ok = true, result = "nil"}},
    {"local x = 1", {ok = true, result = "nil"}},
    {"error('boom', 0)", {ok = false, result = "boom"}},
    {"error('where')", {ok = false, result = "run_states:1: where"}},
    {"error(setmetatable({}, {__tostring = function() return 'shown' end}))",
     {ok = false, result = "shown"}},
    {"error(setmetatable({}, {__tostring = function() error('in tostring', 0) end}))",
     {ok = false, result = "in tostring"}},
    {"return setmetatable({}, {__tostring = function() error('in tostring', 0) end})",
     {ok = false, result = "in tostring"}},
    {"return (", {ok = false, result = "run_states:1: unexpected symbol near <eof>"}},
  }
  for _, case in ipairs(cases) do
    check.eq(host.run_states(2, case[1]), {case[2], case[2]}, case[1])
  end
end)

check.test("run_states raises timeout for a state not done in time; later runs work", function()
  check.raises(function() host.run_states(2, "while true do end", 0.05) end, "timeout")
  check.eq(host.run_states(3, "return 1", 10),
           {{ok = true, result = "1"}, {ok = true, result = "1"}, {ok = true, result = "1"}})
end)

check.finish()
