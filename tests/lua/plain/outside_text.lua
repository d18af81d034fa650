-- Outside text that the locale cannot convert, as a plugin script sees it in
-- the trace, the wx log and the agent events: converted when the locale can,
-- else its ASCII bytes kept and every other byte shown as \xNN. Each case in
-- the C locale (the plain interpreter's) and in C.UTF-8.
local check = require "check"
local agent = require "zqa_core"
require "fc"
local f = SLB.filter

check.eq(os.setlocale(nil), "C", "the interpreter starts in the C locale")

local each_locale = check.each_locale

local function errors()
  local out = {}
  for _, l in ipairs(agent.log()) do
    if l.level == "error" then out[#out + 1] = l.text end
  end
  return out
end

local dom = agent.new_dom()

each_locale("the state string in the log line", function(i)
  local cases = {
    -- state            in C                  in C.UTF-8
    {"Akt\195\164",     "Akt\\xc3\\xa4",      "Akt\195\164"},
    {"Akt\228",         "Akt\\xe4",           "Akt\\xe4"},
    {"Aktiv\255iert",   "Aktiv\\xffiert",     "Aktiv\\xffiert"},
    {"inactive",        "inactive",           "inactive"},
  }
  for _, c in ipairs(cases) do
    agent.clear()
    check.eq(f.CheckSystemHealthMetrics(dom, c[1], "").action, 6, "action")
    check.eq(errors(), {"incorrect state value " .. c[i + 1] .. " for state string"}, c[1])
  end
end)

local handle = assert(agent.open_driver())

each_locale("a driver trace record", function(i)
  agent.driver_reset()
  agent.set_trace("ZQI", true)
  f.setup_tbtrace(handle)
  local cases = {
    -- number, source, file, line, message; the trace line in C, in C.UTF-8
    {1, "s\233rc", "f", 2, "caf\195\169 \255 msg",
     "s\\xe9rc/1  | caf\\xc3\\xa9 \\xff msg | f:2\n", "s\\xe9rc/1  | caf\\xc3\\xa9 \\xff msg | f:2\n"},
    {3, "zqi", "d\195\169j\195\160.c", 4, "caf\195\169",
     "zqi/3  | caf\\xc3\\xa9 | d\\xc3\\xa9j\\xc3\\xa0.c:4\n", "zqi/3  | caf\195\169 | d\195\169j\195\160.c:4\n"},
    {5, "zqi", "x.c", 6, "100% \254 %s", "zqi/5  | 100% \\xfe %s | x.c:6\n", "zqi/5  | 100% \\xfe %s | x.c:6\n"},
  }
  for _, c in ipairs(cases) do
    agent.clear()
    check.eq(agent.driver_fire_trace(c[1], c[2], c[3], c[4], c[5]), 1, "delivered")
    local messages = {}
    for _, t in ipairs(agent.traces()) do
      if t.component == "ZQI" then messages[#messages + 1] = t.message end
    end
    check.eq(messages, {c[5 + i]}, c[5])
  end
  agent.set_trace("ZQI", false)
end)

each_locale("the driver's error text in event 1001", function(i)
  local cases = {
    -- driver text      in C                                     in C.UTF-8
    {"caf\195\169",     "GET_STATS|00000001 (caf\\xc3\\xa9)",    "GET_STATS|00000001 (caf\195\169)"},
    {"caf\233",         "GET_STATS|00000001 (caf\\xe9)",         "GET_STATS|00000001 (caf\\xe9)"},
  }
  for _, c in ipairs(cases) do
    agent.driver_reset()
    agent.clear()
    agent.driver_error_text(c[1])
    agent.driver_fail_next("zqi_get_stats", 1)
    check.eq(f.AddDriverDiagnostics(dom, handle, agent.new_zip("")), true, "result")
    check.eq(agent.events(), {{id = 1001, text = c[i + 1]}}, c[1])
  end
end)

handle:close()
check.finish()
