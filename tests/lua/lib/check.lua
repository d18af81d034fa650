-- A small test library for the Lua scripts of the test suite.
--
--   local check = require "check"
--   check.test("what it shows", function() check.eq(f(1), 2) end)
--   check.finish()   -- prints "N passed, N failed" and exits non-zero on failure
local check = {}

local passed, failed = 0, 0

local function show(v, depth)
  depth = depth or 0
  if type(v) == "string" then return string.format("%q", v) end
  if type(v) ~= "table" or depth > 3 then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b)
    if type(a) == type(b) and (type(a) == "number" or type(a) == "string") then return a < b end
    return type(a) < type(b)
  end)
  local parts = {}
  for _, k in ipairs(keys) do
    parts[#parts + 1] = "[" .. show(k) .. "]=" .. show(v[k], depth + 1)
  end
  return "{" .. table.concat(parts, ", ") .. "}"
end
check.show = show

local function same(a, b)
  if type(a) ~= type(b) then return false end
  if type(a) ~= "table" then
    if a ~= a and b ~= b then return true end -- NaN equals NaN here
    return a == b
  end
  for k, v in pairs(a) do if not same(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end
check.same = same

-- Fails unless actual and expected are equal (tables compared deeply).
function check.eq(actual, expected, what)
  if not same(actual, expected) then
    error((what and (what .. ": ") or "") .. "expected " .. show(expected) ..
          ", got " .. show(actual), 2)
  end
end

-- Fails unless cond is true.
function check.ok(cond, what)
  if not cond then error(what or "condition is false", 2) end
end

-- Runs fn and fails unless it raises an error whose message is `message`
-- exactly (after the position prefix "file:line: " is removed) or, when
-- `message` starts with "~", contains the rest as plain text.
function check.raises(fn, message, what)
  local ok, err = pcall(fn)
  if ok then error((what or "call") .. " did not raise", 2) end
  err = tostring(err)
  local bare = err:gsub("^[^:]*:%d+: ", "")
  if message:sub(1, 1) == "~" then
    if not err:find(message:sub(2), 1, true) then
      error("expected an error containing " .. show(message:sub(2)) .. ", got " .. show(err), 2)
    end
  elseif bare ~= message then
    error("expected the error " .. show(message) .. ", got " .. show(err), 2)
  end
  return err
end

-- Runs one named test; an error fails it and the run goes on.
function check.test(name, fn)
  local ok, err = xpcall(fn, debug.traceback)
  if ok then
    passed = passed + 1
  else
    failed = failed + 1
    io.stderr:write("FAIL ", name, "\n", tostring(err), "\n")
  end
end

-- Runs fn as one test in each of the locales C and C.UTF-8, passing the
-- locale's index (1: C, 2: C.UTF-8); the locale is back to C afterwards.
function check.each_locale(name, fn)
  for i, locale in ipairs({"C", "C.UTF-8"}) do
    check.test(name .. " (" .. locale .. ")", function()
      check.ok(os.setlocale(locale), "locale " .. locale)
      local ok, err = pcall(fn, i)
      os.setlocale("C")
      if not ok then error(err, 0) end
    end)
  end
end

-- Skips the whole script (CTest counts exit code 77 as skipped).
function check.skip(reason)
  io.stdout:write("skipped: ", reason, "\n")
  os.exit(77, true)
end

function check.finish()
  io.stdout:write(string.format("%d passed, %d failed\n", passed, failed))
  os.exit(failed == 0 and 0 or 1, true)
end

return check
