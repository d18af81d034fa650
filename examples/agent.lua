-- What an agent's network-filter script does with fc, run against the
-- stand-in agent core and driver libraries:
--   lua5.2 examples/agent.lua [package.zip]
-- with LUA_CPATH pointing at fc.so and the stand-ins (tools/example does this).
-- Each section uses one part of SLB.filter and prints what it got.
--
-- The feedback report is folded at most once a minute, the first more than
-- 60 s after fc was loaded. So that it shows counted records at once, the
-- example moves the clock that fc sees 61 s on before the fold: in the test
-- host with host.advance, under libfaketime (tools/example) by writing the
-- offset "+61" into the timestamp file that FC_EXAMPLE_CLOCK names
-- (FAKETIME_TIMESTAMP_FILE, read anew at every call with
-- FAKETIME_NO_CACHE=1). Without either, the records wait in the live map.

local agent = require "zqa_core"
local loadedAt = os.time()
local loaded = require "fc"
local filter = SLB.filter

local zipPath = arg and arg[1] or "fc-diagnostics.zip"

-- Moves the clock that fc sees `seconds` on; a note of how, or nil when it
-- cannot be moved.
local function moveClock(seconds)
  if host then
    host.advance(seconds)
    return "the test host moved the clock " .. seconds .. " s on"
  end
  local clockFile = os.getenv("FC_EXAMPLE_CLOCK")
  if not clockFile then return nil end
  local file = assert(io.open(clockFile, "w"))
  file:write(string.format("+%d\n", seconds))
  assert(file:close())
  return "libfaketime moved the clock " .. seconds .. " s on"
end

-- The fields of a feedback record in name order on one line; of the flag
-- fields (cf_*) only the names of those that are set.
local function describe(record)
  local names, set = {}, {}
  for name, v in pairs(record) do
    if name:sub(1, 3) ~= "cf_" then names[#names + 1] = name elseif v == 1 then set[#set + 1] = name end
  end
  table.sort(names)
  table.sort(set)
  local parts = {}
  for _, name in ipairs(names) do
    local v = record[name]
    parts[#parts + 1] = name .. "=" .. (type(v) == "string" and string.format("%q", v) or tostring(v))
  end
  return table.concat(parts, " ") .. " set: " .. (#set > 0 and table.concat(set, ",") or "none")
end

---------------------------------------------------------------------------
-- The module and the agent objects
---------------------------------------------------------------------------
print("require \"fc\" -> " .. tostring(loaded))
local dom = agent.new_dom()
local zip = agent.new_zip(zipPath)
local handle = agent.open_driver()
print("made a configuration object, a driver handle and a package writer for " .. zipPath)
print("EnableNativeFirewall() -> " .. tostring(filter.EnableNativeFirewall()))
print("DisableNativeFirewall() -> " .. tostring(filter.DisableNativeFirewall()))

---------------------------------------------------------------------------
-- Connection feedback
---------------------------------------------------------------------------
print()
print("connection feedback:")
local feedback = {
  {"10.0.0.5:443/nginx", "flags\t261\npid\t1234\ndst_port\t443\nprocess\tnginx\ntls_version\t771\ncipher\t49199", 3},
  {"10.0.0.7:22/sshd", "flags\t4\npid\t812\ndst_port\t22\nprocess\tsshd", 1},
  {"10.0.0.5:443/nginx", "flags\t261\npid\t1234\ndst_port\t443\nprocess\tnginx", 2},
}
for _, record in ipairs(feedback) do
  filter.AddToConnMetrics(record[1], record[2], record[3])
  print(string.format("  AddToConnMetrics(%q, ..., %d)", record[1], record[3]))
end
local moved = moveClock(61)
if moved then print("  (" .. moved .. ", past the first fold)") end
filter.UpdateConnMetrics()
local report = filter.GetConnMetrics()
print(string.format("  UpdateConnMetrics(), then GetConnMetrics() -> %d records", #report))
if #report == 0 then
  print(string.format("  (the fold happens at most once a minute, the first more than 60 s after fc"
                      .. " was loaded; it was loaded %d s ago, so the records wait in the live map)",
                      os.time() - loadedAt))
end
for i, record in ipairs(report) do
  print(string.format("  %d: %s", i, describe(record)))
end

---------------------------------------------------------------------------
-- The system health check of this host
---------------------------------------------------------------------------
print()
print("system health check:")
local healthPolicy = ""
local configFile = io.open("/etc/zq_filter.conf", "r")
if configFile then
  configFile:close()
  print("  configuration: /etc/zq_filter.conf")
else
  healthPolicy = '{"SYS_CONF_CONN_REFUSAL_PORT":443,"SYS_THR_CONN_REFUSAL_PCT":{"value":10},' ..
                 '"SYS_THR_RUNQ":{"value":150},"SYS_THR_CONN_EST_PER_CPU":{"value":5000},' ..
                 '"SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU":{"value":1000},"SYS_THR_FREE_MEM":{"value":5},' ..
                 '"SYS_THR_MAX_ITERATION_INVL":{"value":60}}'
  print("  configuration: no /etc/zq_filter.conf, the policy " .. healthPolicy)
end
local actionMeaning = {[0] = "normal filtering", [1] = "fail-open", [2] = "monitor disabled",
                       [5] = "a host sampler failed", [6] = "bad call",
                       [7] = "the memory sampler failed"}
local diagDir = io.open("/var/opt/zq_agent/diag/.", "r")
if diagDir then
  diagDir:close()
else
  print("  (this host has no /var/opt/zq_agent/diag: the cloud configuration file cannot be written,"
        .. " which the check logs and goes on)")
end
local action = filter.CheckSystemHealthMetrics(dom, "Deactivated", healthPolicy).action
print(string.format("  CheckSystemHealthMetrics(dom, \"Deactivated\", policy) -> action %d (%s)",
                    action, actionMeaning[action] or "unknown"))
print("  (the first check of a process primes the driver's scan counters: their rates start at 0)")
print("  GetSysHealthEnabled() -> " .. tostring(filter.GetSysHealthEnabled()))
local portSet, port = filter.GetScanMetricPort()
print(string.format("  GetScanMetricPort() -> %s, %d", tostring(portSet), port))
local _, healthMetrics = filter.GetSysHealthMetrics()
for i = 1, 6 do
  local m = healthMetrics[i]
  print(string.format("  %-10s %12d  (threshold %d)", m.name, m.value, m.threshold))
end
print(string.format("  cpu_count  %12d", healthMetrics[7].cpu_count))

---------------------------------------------------------------------------
-- Driver diagnostics of this host, and the driver's trace lines
---------------------------------------------------------------------------
print()
print("driver diagnostics:")
agent.driver_host_conntrack()  -- the simulated driver tracks this host's own sockets
print("  AddDriverDiagnostics(dom, handle, zip) -> " ..
      tostring(filter.AddDriverDiagnostics(dom, handle, zip)))
local connTrack = zip:data("zqa_conn_track.txt") or ""
print("  zqa_conn_track.txt begins:")
local shown = 0
for text in connTrack:gmatch("[^\n]+") do
  if shown == 6 then print("  | ...") break end
  print("  | " .. text)
  shown = shown + 1
end

agent.set_trace("ZQI", true)
filter.setup_tbtrace(handle)
agent.driver_fire_trace(3, "zqi_lib", "filter.c", 120, "rule set 7 loaded, 100% active")
for _, t in ipairs(agent.traces()) do
  if t.component == "ZQI" then io.write("  ZQI trace: ", t.message) end
end
agent.set_trace("ZQI", false)

---------------------------------------------------------------------------
-- Closing the agent objects
---------------------------------------------------------------------------
print()
handle:close()
print("package " .. zipPath .. " closed: " .. tostring(zip:close()) .. "; its members:")
for _, member in ipairs(zip:members()) do
  print(string.format("  %-20s %7d bytes%s", member.name, member.size, member.text and ", text" or ""))
end
