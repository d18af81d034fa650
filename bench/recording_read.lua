-- Reading a recording: the lines of a synthetic day (examples/health-day.lua)
-- as the replay reads them (health_json.decodeLine, through lua-cjson),
-- against the tools' own ordered reader (health_json.decode) over the same
-- lines, side by side. The figure is the ratio of their times.
--
--   lua5.2 bench/recording_read.lua [quick]
local bench = require "benchlib"

local SCRIPT_DIR = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
local ROOT = SCRIPT_DIR .. "/.."
package.path = ROOT .. "/examples/lib/?.lua;" .. package.path
local json = require "health_json"

local CHECKS = bench.quick and 10 or 8640
local ROUNDS = bench.quick and 1 or 7

local p = assert(io.popen("env -u LD_PRELOAD lua5.2 '" .. ROOT .. "/examples/health-day.lua' --checks " .. CHECKS))
local lines = {}
for line in p:lines() do lines[#lines + 1] = line end
p:close()
assert(#lines == CHECKS, "health-day.lua wrote " .. #lines .. " lines")

-- The seconds that `read` takes over every line.
local function over(read)
  return function()
    return bench.time(function()
      for _, line in ipairs(lines) do assert(read(line)) end
    end)
  end
end

local ratio, subject = bench.compare(ROUNDS, over(json.decodeLine), over(json.decode))
bench.peritem("recording read: lua-cjson", CHECKS, subject / CHECKS * 1e6)
bench.result("recording read: lua-cjson / own reader", "own reader", ratio, 0.5)
