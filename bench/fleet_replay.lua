-- The fleet replay's throughput: examples/health-replay.lua --fleet over a
-- synthetic fleet (examples/health-day.lua --hosts) against one policy, at 1,
-- 2, 4, 8 and 14 workers, each worker with one host of the same length, so
-- that a perfect scaling keeps the wall time and multiplies the checks a
-- second. The figure is the wall time a check takes at each number of
-- workers (microseconds, flat or falling as workers are added); the checks a
-- second go to the log and to standard output when run by hand:
--
--   lua5.2 bench/fleet_replay.lua [quick]
--
-- A check starts two commands through /bin/sh, so the figures follow the
-- machine's load: run it on a quiet machine. Sizes above the processors that
-- the process may use are skipped. `quick` (or FC_BENCH_QUICK=1): 1 and 2
-- workers, a few checks each.
local bench = require "benchlib"

local SCRIPT_DIR = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
local ROOT = SCRIPT_DIR .. "/.."
local CHECKS = bench.quick and 5 or 1000
local WORKERS = bench.quick and {1, 2} or {1, 2, 4, 8, 14}
local FIGURE = "fleet replay: wall microseconds a check, by workers"

local function q(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

local function capture(cmd)
  local p = assert(io.popen(cmd))
  local text = p:read("*a")
  p:close()
  return text
end

local function wallNow() return tonumber(capture("date +%s.%N")) end

local processors = tonumber(capture("nproc")) or 1
local tmp = capture("mktemp -d"):match("^([^\n]+)")
assert(tmp, "fleet_replay.lua: cannot make a temporary directory")
-- The replay and its children run with their own clock (libfaketime), not
-- with the benchmarks' preloaded one.
local run = "env -u LD_PRELOAD lua5.2 "

local ok, err = pcall(function()
  local most = 0
  for _, w in ipairs(WORKERS) do most = math.max(most, w) end
  assert(os.execute(run .. q(ROOT .. "/examples/health-day.lua") .. " --hosts " .. most .. " --seed 5 --checks "
                    .. CHECKS .. " --out " .. q(tmp .. "/all")), "health-day.lua failed")
  for _, w in ipairs(WORKERS) do
    if w > processors then
      print(string.format("SKIPPED|%s|%d|%d processors", FIGURE, w, processors))
    else
      local dir = tmp .. "/" .. w
      os.execute("mkdir -p " .. q(dir))
      for h = 1, w do
        os.execute(string.format("ln -s %s %s", q(string.format("%s/all/host-%03d.jsonl", tmp, h)),
                                 q(string.format("%s/host-%03d.jsonl", dir, h))))
      end
      local t0 = wallNow()
      local out = capture(run .. q(ROOT .. "/examples/health-replay.lua") .. " --fleet " .. q(dir) .. " --policy "
                          .. q(ROOT .. "/examples/policies/day.json") .. " --jobs " .. w .. " 2>&1; echo \"exit $?\"")
      local seconds = wallNow() - t0
      assert(out:match("exit 0\n$"), "the fleet replay failed: " .. out)
      local checks = w * CHECKS
      print(string.format("workers %2d: %d checks in %.1f s, %.0f checks a second", w, checks, seconds,
                          checks / seconds))
      bench.peritem(FIGURE, w, seconds / checks * 1e6)
    end
  end
end)
os.execute("rm -rf " .. q(tmp))
if not ok then error(err, 0) end
