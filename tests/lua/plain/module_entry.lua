-- The module entry as a plugin script sees it: require "fc", the functions of
-- SLB.filter, the once-per-process registration of the driver profiler hooks
-- and the module staying loaded. Runs in the test host and in the plain
-- interpreter (there, without `host`, the parts that need several states are
-- left out).
local check = require "check"
local agent = require "zqa_core"

-- The eleven functions of SLB.filter, in registry order.
local ALL = {
  "EnableNativeFirewall", "DisableNativeFirewall", "AddDriverDiagnostics", "setup_tbtrace",
  "AddToConnMetrics", "UpdateConnMetrics", "GetConnMetrics", "CheckSystemHealthMetrics",
  "GetSysHealthMetrics", "GetSysHealthEnabled", "GetScanMetricPort",
}

-- The names in SLB.filter of this state, sorted, as one text (what a state
-- started by host.run_states can hand back).
local NAMES_CODE = [[
  local loaded = require "fc"
  local names = {}
  for name, value in pairs(SLB.filter) do names[#names + 1] = name .. ":" .. type(value) end
  table.sort(names)
  return tostring(loaded) .. " " .. table.concat(names, " ")
]]

if host then
  check.test("two states requiring fc at once both get SLB.filter; fc stays mapped", function()
    check.eq(agent.profiler_registrations(), 0, "registrations before any require")
    check.eq(host.is_mapped("fc.so"), false, "mapped before any require")
    local results = host.run_states(2, NAMES_CODE)
    check.ok(results[1].ok, results[1].result)
    check.eq(results[2], results[1], "the second state")
    check.eq(agent.profiler_registrations(), 1, "registrations")
    check.eq(host.is_mapped("fc.so"), true, "mapped after both states are closed")
  end)
end

check.test("require \"fc\" yields true", function()
  check.eq(require "fc", true)
end)

check.test("SLB.filter holds the eleven functions and nothing else", function()
  local found = {}
  for name, value in pairs(SLB.filter) do found[name] = type(value) end
  local expected = {}
  for _, name in ipairs(ALL) do expected[name] = "function" end
  check.eq(found, expected)
end)

check.test("EnableNativeFirewall and DisableNativeFirewall return the number 0", function()
  local calls = {
    {"no arguments", table.pack()},
    {"arguments", table.pack(1, "x", {}, true)},
    {"a nil first", table.pack(nil, 2)},
  }
  for _, name in ipairs({"EnableNativeFirewall", "DisableNativeFirewall"}) do
    local fn = SLB.filter[name]
    for _, call in ipairs(calls) do
      local results = table.pack(fn(table.unpack(call[2], 1, call[2].n)))
      check.eq(results.n, 1, name .. " with " .. call[1] .. ": results")
      check.eq(type(results[1]), "number", name .. " with " .. call[1])
      check.eq(results[1], 0, name .. " with " .. call[1])
    end
  end
end)

check.test("the profiler hooks are registered once, with the driver library's own", function()
  check.eq(agent.profiler_registrations(), 1)
  check.eq(agent.profiler_hooks_are_own(), true)
end)

if host then
  check.test("a later state sees the same functions and registers nothing", function()
    local here = assert(load(NAMES_CODE))()
    local results = host.run_states(2, NAMES_CODE)
    check.eq(results, {{ok = true, result = here}, {ok = true, result = here}})
    check.eq(agent.profiler_registrations(), 1)
  end)
end

if host then
  -- The integer keys of the registry: the references taken with luaL_ref.
  local function registryRefs()
    local refs = 0
    for key in pairs(debug.getregistry()) do
      if type(key) == "number" then refs = refs + 1 end
    end
    return refs
  end

  check.test("a require that runs out of memory leaves no registry reference behind", function()
    check.ok(pcall(require, "fc"))  -- whatever a require needs for good exists now
    local before = registryRefs()
    local failures = 0
    for n = 0, 10000 do
      package.loaded.fc = nil
      host.fail_alloc_after(n)
      local ok, err = pcall(require, "fc")
      host.fail_alloc_after(nil)
      if ok then break end
      check.eq(err, "not enough memory", "after " .. n .. " allocations")
      failures = failures + 1
    end
    check.ok(failures > 0, "the require allocates")
    check.eq(registryRefs(), before, "registry references")
    check.eq(agent.profiler_registrations(), 1)
    check.eq(SLB.filter.EnableNativeFirewall(), 0)
    -- another thread takes the once-only lock at once
    check.eq(host.run_states(1, "return require 'fc'", 10), {{ok = true, result = "true"}})
  end)
end

check.finish()
