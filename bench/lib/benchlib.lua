-- Helpers of the Lua benchmarks in bench/: quick mode, side-by-side rounds
-- and the result lines that tools/bench collects (see tools/bench):
--   RESULT|<figure>|<baseline>|<ratio>|<=<goal>|<yes/no>
--   PERITEM|<figure>|<size>|<microseconds per item>
--   PEAK|<figure>|<bytes>|<limit bytes or ->|<yes/no/->
local M = {}

-- Quick mode: one round at a tiny size, to show that the benchmark runs.
M.quick = os.getenv("FC_BENCH_QUICK") == "1" or (arg and arg[1] == "quick")

local ok, clock = pcall(require, "fc_bench_clock")
M.clock = ok and clock or nil

-- Seconds on a monotonic clock (the preloaded bench clock when there is one).
M.now = M.clock and M.clock.now or os.clock

-- The median of a list of numbers.
function M.median(list)
  local sorted = {}
  for i, v in ipairs(list) do sorted[i] = v end
  table.sort(sorted)
  local n = #sorted
  if n % 2 == 1 then return sorted[(n + 1) / 2] end
  return (sorted[n / 2] + sorted[n / 2 + 1]) / 2
end

-- Runs `rounds` rounds of the timed runs subject and each of the list
-- `baselines`, in turns: forward in odd rounds, backward in even ones; each
-- run returns the seconds it measured. Returns the list of median ratios
-- subject/baseline (one per baseline), the median seconds of the subject and
-- the list of the baselines' median seconds.
function M.compare_each(rounds, subject, baselines)
  local runs = {subject}
  for i, baseline in ipairs(baselines) do runs[i + 1] = baseline end
  local times = {}
  for i = 1, #runs do times[i] = {} end
  local ratios = {}
  for i = 1, #baselines do ratios[i] = {} end
  for round = 1, rounds do
    local got = {}
    for k = 1, #runs do
      local i = round % 2 == 1 and k or #runs + 1 - k
      got[i] = runs[i]()
    end
    for i = 1, #runs do times[i][round] = got[i] end
    for i = 1, #baselines do ratios[i][round] = got[1] / got[i + 1] end
  end
  local medianRatios, medianBaselines = {}, {}
  for i = 1, #baselines do
    medianRatios[i] = M.median(ratios[i])
    medianBaselines[i] = M.median(times[i + 1])
  end
  return medianRatios, M.median(times[1]), medianBaselines
end

-- The same for one baseline: the median ratio subject/baseline and the
-- median seconds of each.
function M.compare(rounds, subject, baseline)
  local ratios, s, b = M.compare_each(rounds, subject, {baseline})
  return ratios[1], s, b[1]
end

-- Seconds that fn takes, after a full garbage collection.
function M.time(fn)
  collectgarbage("collect")
  local t0 = M.now()
  fn()
  return M.now() - t0
end

function M.result(figure, baseline, ratio, goal)
  print(string.format("RESULT|%s|%s|%.3f|<=%g|%s", figure, baseline, ratio, goal,
                      ratio <= goal and "yes" or "no"))
end

function M.peritem(figure, size, usec)
  print(string.format("PERITEM|%s|%d|%.3f", figure, size, usec))
end

-- `limit` nil: a figure without a limit.
function M.peak(figure, bytes, limit)
  if limit then
    print(string.format("PEAK|%s|%d|%d|%s", figure, bytes, limit, bytes <= limit and "yes" or "no"))
  else
    print(string.format("PEAK|%s|%d|-|-", figure, bytes))
  end
end

-- The peak resident memory of this process so far, in bytes (VmHWM).
function M.peak_rss()
  local f = io.open("/proc/self/status")
  if not f then return 0 end
  local text = f:read("*a")
  f:close()
  return (tonumber(text:match("VmHWM:%s*(%d+)")) or 0) * 1024
end

return M
