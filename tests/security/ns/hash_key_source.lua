-- The feedback store's hash key: drawn when fc is loaded from getrandom, else
-- from /dev/urandom; when both fail it comes from the clock, and fc says so
-- once in the wx log. Each case loads fc in a process of its own (the key is
-- drawn once per process), in a mount namespace of its own where
-- /dev/urandom may be /dev/null (it then gives no bytes).
if arg[1] == "load" then
  -- The child: load fc with getrandom failing or not, print the log lines.
  local agent = require "zqa_core"
  host.fail_getrandom(arg[2] == "fails")
  require "fc"
  host.fail_getrandom(false)
  for _, l in ipairs(agent.log()) do print(l.level .. " " .. l.text) end
  os.exit(0, true)
end

local check = require "check"
require "nstest"

local function quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

-- The log lines of a process that loads fc.
local function loadLines(getrandom, urandom)
  local child = quote(arg[-1]) .. " " .. quote(arg[0]) .. " load " .. getrandom
  if urandom == "empty" then child = "mount --bind /dev/null /dev/urandom && exec " .. child end
  local pipe = assert(io.popen("unshare -m --propagation private sh -c " .. quote(child)))
  local lines = {}
  for line in pipe:lines() do lines[#lines + 1] = line end
  check.eq(pipe:close(), true, "the child's exit")
  return lines
end

local CLOCK = "error no random source: the feedback hash key is taken from the clock"

check.test("a key from the clock is logged once; a key from either source is not", function()
  local cases = {
    { "fails", "empty", { CLOCK } },
    { "fails", "kept", {} },
    { "works", "empty", {} },
    { "works", "kept", {} },
  }
  for _, c in ipairs(cases) do
    local getrandom, urandom, lines = c[1], c[2], c[3]
    check.eq(loadLines(getrandom, urandom), lines,
             "getrandom " .. getrandom .. ", /dev/urandom " .. urandom)
  end
end)

check.finish()
