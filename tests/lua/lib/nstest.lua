-- What the Lua tests in the private mount namespace share: the skip outside
-- it, the module loaded (`ns.agent`, the stand-in agent; `ns.filter`,
-- SLB.filter), the fakes' directory, the host as the samplers see it, files
-- written and read whole, the trace messages of one component and the results
-- of states run on threads.
local check = require "check"

if os.getenv("FC_IN_NS") ~= "1" then check.skip("not in the mount namespace") end

require "fc"

local ns = {FAKE = assert(os.getenv("FC_FAKE_DIR")), agent = require "zqa_core", filter = SLB.filter}

-- Writes `text` as the whole file at `path`.
function ns.write(path, text)
  local file = assert(io.open(path, "wb"))
  file:write(text)
  assert(file:close())
end

-- The whole file at `path`, or nil when it cannot be opened.
function ns.read(path)
  local file = io.open(path, "rb")
  if not file then return nil end
  local text = file:read("*a")
  file:close()
  return text
end

-- A healthy host with 4 CPUs: uptime's line with `load_field` after
-- "average:" (default " 0.50"), nproc's output and the meminfo text.
function ns.set_host(load_field)
  ns.write(ns.FAKE .. "/uptime.out", " 10:00:00 up 3 days,  2:01,  1 user,  load average:" ..
           (load_field or " 0.50") .. ", 0.50, 0.40\n")
  ns.write(ns.FAKE .. "/nproc.out", "4\n")
  ns.write("/proc/meminfo", "MemTotal: 1000 kB\nMemFree: 500 kB\n")
  os.remove(ns.FAKE .. "/uptime.missing")
end

-- The messages of the traces of `component` recorded since the last clear.
function ns.messages(component)
  local out = {}
  for _, t in ipairs(ns.agent.traces()) do
    if t.component == component then out[#out + 1] = t.message end
  end
  return out
end

-- The results of host.run_states as text, sorted; each run must have ended
-- without an error.
function ns.results(runs)
  local results = {}
  for i, run in ipairs(runs) do
    check.eq(run.ok, true, "state " .. i .. ": " .. run.result)
    results[#results + 1] = run.result
  end
  table.sort(results)
  return results
end

-- Whether `list` holds `text`.
function ns.has(list, text)
  for _, v in ipairs(list) do if v == text then return true end end
  return false
end

return ns
