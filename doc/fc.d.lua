---@meta
-- Definitions of the functions that fc (fc.so) publishes in SLB.filter, for
-- the Lua language server (lua-language-server): add the directory of this
-- file to the setting "workspace.library" and `SLB.filter.` completes with
-- the eleven functions, their parameters and results. This file is never
-- loaded by Lua; doc/manual.md is the reference.

---The agent's binder namespace; fc creates `SLB` and `SLB.filter` when absent.
---@class SLB
---@field filter fc.filter
SLB = {}

---The plugin's configuration object (binder class "SLB.Dom"), borrowed for one call.
---@class SLB.Dom

---The writer of a diagnostic package (binder class "SLB.wx.ZipOutputStream").
---@class SLB.wx.ZipOutputStream

---An open handle on the filter driver: a full user-data with the metatable
---name "zqi_handle_t*" (it holds null once the agent has closed it).
---@class zqi_handle_t: userdata

---A fail-open state passed in: only the prefix is compared ("Activated " counts as "Activated").
---@alias fc.State "Activated"|"Deactivated"

---What the caller does: 0 normal filtering, 1 fail-open, 2 monitor disabled,
---5 a host sampler failed, 6 bad call, 7 the memory sampler failed.
---@alias fc.Action 0|1|2|5|6|7

---The answer of one health check.
---@class fc.CheckResult
---@field action fc.Action

---One folded connection feedback record: a field for each attribute line
---(`name<TAB>value`), numbers for the six numeric names, the twelve flag
---fields when `flags` was given, and the count. The key is not reported.
---@class fc.ConnMetricsRecord
---@field count integer the record's count, 0 to 2^32 - 1
---@field flags? integer the connection flags (decimal, signed 32-bit)
---@field pid? integer
---@field dst_port? integer
---@field tls_version? integer
---@field cipher? integer
---@field container_type? integer
---@field cf_ssl_connection? 0|1 flag 0x001
---@field cf_udp_connection? 0|1 flag 0x002
---@field cf_outbound_connection? 0|1 flag 0x004
---@field cf_rsa_key_imported? 0|1 flag 0x008
---@field cf_nuagent_key_imported? 0|1 flag 0x010
---@field cf_do_dpi? 0|1 flag 0x020
---@field cf_nuagent_key_not_found? 0|1 flag 0x040
---@field cf_nuagent_key_error? 0|1 flag 0x080
---@field cf_start_tls? 0|1 flag 0x100
---@field cf_nuagent_fail_open? 0|1 flag 0x200
---@field cf_nuagent_throttled? 0|1 flag 0x400
---@field cf_nuagent_banned? 0|1 flag 0x800
---@field [string] string any other attribute, as text

---One of the six metrics of the last deciding check, truncated toward zero
---(0 and 0 for a metric without a threshold).
---@class fc.HealthMetric
---@field name "rqpct"|"refusalpct"|"estab"|"scanmb"|"frepct"|"delta_t"
---@field value integer
---@field threshold integer

---The CPU count, counted at the query by running `nproc` (0 when that fails).
---@class fc.CpuCount
---@field cpu_count integer

---The seven entries of `GetSysHealthMetrics`.
---@class fc.SysHealthMetrics
---@field [1] fc.HealthMetric rqpct
---@field [2] fc.HealthMetric refusalpct
---@field [3] fc.HealthMetric estab
---@field [4] fc.HealthMetric scanmb
---@field [5] fc.HealthMetric frepct
---@field [6] fc.HealthMetric delta_t
---@field [7] fc.CpuCount

---The functions of fc in `SLB.filter`.
---@class fc.filter
local filter = {}
SLB.filter = filter

---Does nothing; returns 0.
---@param ... any ignored
---@return integer zero
function filter.EnableNativeFirewall(...) end

---Does nothing; returns 0.
---@param ... any ignored
---@return integer zero
function filter.DisableNativeFirewall(...) end

---Adds the driver's diagnostics (statistics, variables, connection table, blacklist, rule profile) to the package.
---@param dom SLB.Dom the configuration object; failed driver calls become its agent event 1001
---@param handle zqi_handle_t an open driver handle
---@param zip SLB.wx.ZipOutputStream the package being written
---@return true # always, also when a dump failed
function filter.AddDriverDiagnostics(dom, handle, zip) end

---Routes the driver library's trace records to the agent's trace log while the agent traces "ZQI".
---@param handle zqi_handle_t an open driver handle
function filter.setup_tbtrace(handle) end

---Counts n occurrences of the feedback record `key` (at most 10000 keys; counts wrap modulo 2^32).
---@param key string|number the record's identity, never reported
---@param attributes string|number one `name<TAB>value` per line, kept as first given
---@param n number truncated toward zero, its low 32 bits added
function filter.AddToConnMetrics(key, attributes, n) end

---Folds the counted records into the report, at most once a minute.
---@param ... any ignored
function filter.UpdateConnMetrics(...) end

---Returns the folded records in key order and empties the report.
---@param ... any ignored
---@return fc.ConnMetricsRecord[] records
function filter.GetConnMetrics(...) end

---Runs one health check: reads the configuration, samples the host and the driver, compares the metrics with their thresholds.
---@param dom SLB.Dom the configuration object; the agent setting "zqp.filter.FailOpenUnloadDriver" is written on it
---@param state fc.State the caller's fail-open state
---@param policy string the policy JSON text, or "" to read "/etc/zq_filter.conf"
---@return fc.CheckResult result
function filter.CheckSystemHealthMetrics(dom, state, policy) end

---Whether the monitor is enabled: false before the first check and after a check that returned 2.
---@param ... any ignored
---@return boolean enabled
function filter.GetSysHealthEnabled(...) end

---The six metrics of the last deciding check with their thresholds, and the CPU count.
---@param ... any ignored
---@return boolean ok true; false alone only after an unexpected failure inside fc
---@return fc.SysHealthMetrics metrics
function filter.GetSysHealthMetrics(...) end

---The monitored port: true and the port while the monitor is enabled with a port, else false and 0.
---@param ... any ignored
---@return boolean configured
---@return integer port
function filter.GetScanMetricPort(...) end
