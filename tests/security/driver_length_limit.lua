-- The lengths the driver claims for the blacklist and the rule profile are
-- capped at 64 MiB: a larger claim is refused before anything is allocated
-- or fetched, traced, and costs that member alone.
local check = require "check"
local agent = require "zqa_core"
require "fc"
local f = SLB.filter

local le = require("bytes").le

local dom = agent.new_dom()
local handle = assert(agent.open_driver())

local function count(list, name)
  local n = 0
  for _, v in ipairs(list) do if v == name then n = n + 1 end end
  return n
end

local function memberNames(zip)
  local out = {}
  for _, m in ipairs(zip:members()) do out[#out + 1] = m.name end
  return out
end

-- The "diagnostics" trace messages of one function.
local function tracesOf(func)
  local out = {}
  for _, t in ipairs(agent.traces()) do
    if t.component == "diagnostics" and t.func == func then out[#out + 1] = t.message end
  end
  return out
end

local function eventTexts()
  local out = {}
  for _, e in ipairs(agent.events()) do out[#out + 1] = e.text end
  return out
end

-- Where each claim goes: the call that answers it and the byte offset of
-- the length word in its record.
local PROFILE = { call = "zqi_get_profile_stats", offset = 0, func = "AddDriverRuleStats" }
local BLACKLIST = { call = "zqi_get_blacklist", offset = 36, func = "getDriverBlacklist" }

local ALL = { "zqa_stats.txt", "zqa_variables.txt", "zqa_conn_track.txt", "zqa_blacklist.txt",
              "zqa.tpf" }
local NO_PROFILE = { "zqa_stats.txt", "zqa_variables.txt", "zqa_conn_track.txt",
                     "zqa_blacklist.txt" }
local NO_BLACKLIST = { "zqa_stats.txt", "zqa_variables.txt", "zqa_conn_track.txt", "zqa.tpf" }

-- The claim answers the first call of its operation; a second call, should
-- it come, fails with -5, so that no block is ever filled. Each case: the
-- operation, the claim, the calls of the operation made, the traces of the
-- operation's function, the package assembly's traces, the events, the
-- members.
local cases = {
  { PROFILE, 67108864, 2, { "AddDriverRuleStats()" }, { "AddDriverContent()" },
    { "zqi_get_profile_stats()|fffffffb (no error)" }, ALL },
  { PROFILE, 67108865, 1,
    { "AddDriverRuleStats()", "length 67108865 above the limit of 67108864 bytes, refused" },
    { "AddDriverContent()", "AddDriverRuleStats diagnostics failed" }, {}, NO_PROFILE },
  { PROFILE, 4294967200, 1,
    { "AddDriverRuleStats()", "length 4294967200 above the limit of 67108864 bytes, refused" },
    { "AddDriverContent()", "AddDriverRuleStats diagnostics failed" }, {}, NO_PROFILE },
  { PROFILE, 4294967295, 1,
    { "AddDriverRuleStats()", "length 4294967295 above the limit of 67108864 bytes, refused" },
    { "AddDriverContent()", "AddDriverRuleStats diagnostics failed" }, {}, NO_PROFILE },
  { BLACKLIST, 67108864, 2, {}, { "AddDriverContent()", "AddDriverBlacklist diagnostics failed" },
    { "BLACKLIST_ADD|fffffffb (no error)" }, NO_BLACKLIST },
  { BLACKLIST, 67108865, 1, { "length 67108865 above the limit of 67108864 bytes, refused" },
    { "AddDriverContent()", "AddDriverBlacklist diagnostics failed" }, {}, NO_BLACKLIST },
  { BLACKLIST, 4294967264, 1, { "length 4294967264 above the limit of 67108864 bytes, refused" },
    { "AddDriverContent()", "AddDriverBlacklist diagnostics failed" }, {}, NO_BLACKLIST },
}

check.test("a claim above the limit is refused and costs its member alone", function()
  agent.set_trace("diagnostics", true)
  for _, c in ipairs(cases) do
    local o, claim, calls, traces, package, events, members = table.unpack(c)
    local what = o.call .. " claiming " .. claim .. " bytes"
    agent.driver_reset()
    agent.driver_set_conntrack(1, 1)
    agent.clear()
    agent.driver_reply_next(o.call, 0, le(claim, 4), o.offset)
    agent.driver_fail_next(o.call, -5)
    local zip = agent.new_zip("")
    check.eq(f.AddDriverDiagnostics(dom, handle, zip), true, what)
    check.eq(count(agent.driver_calls(), o.call), calls, what .. ": calls")
    check.eq(tracesOf(o.func), traces, what .. ": its traces")
    check.eq(tracesOf("AddDriverContent"), package, what .. ": the package's traces")
    check.eq(eventTexts(), events, what .. ": events")
    check.eq(memberNames(zip), members, what .. ": members")
  end
  agent.set_trace("diagnostics", false)
  agent.driver_reset()
end)

check.finish()
