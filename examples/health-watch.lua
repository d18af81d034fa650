-- The operator's health watch: runs fc's system health check of this host
-- every few seconds, the way the agent does, and prints one row per check.
--
--   lua5.2 examples/health-watch.lua [--policy FILE] [--interval SECONDS] [--count N] [--prom FILE]
--                                    [--verbose]
--   lua5.2 examples/health-watch.lua [--policy FILE] --explain [--verbose]
--
-- Without --policy the check reads /etc/zq_filter.conf, as it does when the
-- agent passes an empty policy. The fail-open state is carried from one check
-- to the next as the agent carries it: action 1 makes it "Activated", action 0
-- "Deactivated", any other action leaves it as it was.
--
-- Every figure and every fate shown comes from what fc traced and logged in
-- that check (its status line, its calculation and threshold traces, its
-- configuration traces and error lines, the cloud document it wrote); the
-- view decides no value and no range itself. The rows are made by
-- examples/lib/health_rows.lua, which the replay shares. To learn each key's
-- range for --explain it offers the module values through policies and reads
-- which ones the module's traces say it stored.
--
-- The view prints its rows and nothing else: the stand-in agent's echo of
-- the module's log lines on stderr is off unless --verbose is given.
--
-- fc.so and the stand-ins are found on LUA_CPATH, else in build/release of
-- this source tree (tools/example builds it there).

local USAGE = [[
usage: lua5.2 examples/health-watch.lua [--policy FILE] [--interval SECONDS] [--count N] [--prom FILE]
                                        [--verbose]
       lua5.2 examples/health-watch.lua [--policy FILE] --explain [--verbose]

  --policy FILE       the policy JSON to check with (default: read /etc/zq_filter.conf)
  --interval SECONDS  time between checks (default 10; 0 runs them back to back)
  --count N           stop after N checks (default: run until stopped)
  --prom FILE         after each check, write its figures to FILE in the Prometheus
                      text format (for node_exporter's textfile collector)
  --explain           check once and show the configuration in force, every line
                      or member that was ignored or refused and why, and the cloud document
  --verbose           also show the module's log lines (on stderr, as the stand-in
                      agent echoes them)
]]

-- The shared rows, beside this script whatever the current directory.
local SCRIPT_DIR = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
package.path = SCRIPT_DIR .. "/lib/?.lua;" .. package.path
local rows = require "health_rows"

local CLOUD_PATH = rows.CLOUD_PATH
local CONFIG_PATH = rows.CONFIG_PATH
local ACTION_MEANING = rows.ACTION_MEANING

-- The policy's keys and the form of their members: a plain number, or an
-- object whose member "value" is the number.
local POLICY_KEYS = {
  {"SYS_CONF_CONN_REFUSAL_PORT", "number"}, {"SYS_CONF_CONN_REFUSAL_OUTBOUND", "number"},
  {"SYS_CONF_RECOVER_FACTOR", "number"}, {"SYS_CONF_MIN_ACT_DURATION", "number"},
  {"SYS_THR_CONN_REFUSAL_PCT", "object"}, {"SYS_THR_RUNQ", "object"},
  {"SYS_THR_CONN_EST_PER_CPU", "object"}, {"SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU", "object"},
  {"SYS_THR_FREE_MEM", "object"}, {"SYS_THR_MAX_ITERATION_INVL", "object"},
  {"SYS_CONF_UNLOAD_DRIVER", "number"},
}

-- The port check's error lines, by the key whose threshold each one unsets.
local PORT_MISSING = {
  ["SysHealth - Conn Refusal enabled but monitoring port not configured"] = "SYS_THR_CONN_REFUSAL_PCT",
  ["SysHealth - Conn Established enabled but monitoring port not configured"] = "SYS_THR_CONN_EST_PER_CPU",
  ["SysHealth - Scan Mbytes enabled but monitoring port not configured"] = "SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU",
}

---------------------------------------------------------------------------
-- Arguments
---------------------------------------------------------------------------

local function die(message)
  io.stderr:write("health-watch: ", message, "\n")
  os.exit(1)
end

local function usageError(message)
  io.stderr:write("health-watch: ", message, "\n", USAGE)
  os.exit(2)
end

local function parseArgs(argv)
  local opts = {interval = 10}
  local i = 1
  local function value(name)
    i = i + 1
    if argv[i] == nil then usageError(name .. " needs a value") end
    return argv[i]
  end
  while argv[i] ~= nil do
    local a = argv[i]
    if a == "--policy" then
      opts.policy = value(a)
    elseif a == "--interval" then
      local v = value(a)
      opts.interval = tonumber(v)
      if not opts.interval or opts.interval < 0 or opts.interval ~= opts.interval
         or opts.interval == math.huge then
        usageError("--interval wants a number of seconds, 0 or more, not " .. string.format("%q", v))
      end
    elseif a == "--count" then
      local v = value(a)
      local n = tonumber(v)
      if not n or n < 1 or n ~= math.floor(n) or n == math.huge then
        usageError("--count wants a whole number, 1 or more, not " .. string.format("%q", v))
      end
      opts.count = n
    elseif a == "--prom" then
      opts.prom = value(a)
    elseif a == "--explain" then
      opts.explain = true
    elseif a == "--verbose" then
      opts.verbose = true
    elseif a == "--help" or a == "-h" then
      io.write(USAGE)
      os.exit(0)
    else
      usageError("unknown argument " .. string.format("%q", a))
    end
    i = i + 1
  end
  if opts.explain and (opts.prom or opts.count) then
    usageError("--explain checks once: it takes no --count or --prom")
  end
  return opts
end

local opts = parseArgs(arg or {})

local function readFile(path)
  local file, err = io.open(path, "rb")
  if not file then return nil, err end
  local text, rerr = file:read("*a")
  file:close()
  if not text then return nil, path .. ": " .. tostring(rerr) end
  return text
end

local policy = ""
if opts.policy then
  local text, err = readFile(opts.policy)
  if not text then die("cannot read the policy file: " .. tostring(err)) end
  if text == "" then
    die("the policy file " .. opts.policy .. " is empty (an empty policy makes the check read "
        .. CONFIG_PATH .. "; leave out --policy for that)")
  end
  policy = text
end

---------------------------------------------------------------------------
-- The module and the stand-in agent
---------------------------------------------------------------------------

do
  local script = arg and arg[0] or ""
  local root = script:match("^(.*)/examples/[^/]*$") or (script:match("^examples/") and ".")
  if root then
    package.cpath = package.cpath .. ";" .. root .. "/build/release/lib/?.so;"
                    .. root .. "/build/release/platform/?.so"
  end
end
local okAgent, agent = pcall(require, "zqa_core")
local okFc, fcErr = pcall(require, "fc")
if not okAgent or not okFc then
  die("cannot load " .. (okAgent and "fc" or "zqa_core") .. ": " .. tostring(okAgent and fcErr or agent)
      .. "\n(build it with tools/example, or set LUA_CPATH to the directory of fc.so and the stand-ins)")
end
local filter = SLB.filter

rows.prepare(agent)
agent.set_echo(opts.verbose == true)

-- One check: the action and what the module traced and logged during it.
local function runCheck(state, text)
  local c = rows.run(agent, filter, state, text)
  return c.action, c
end

---------------------------------------------------------------------------
-- JSON (policy members and the cloud document), members kept in order
---------------------------------------------------------------------------

local NULL = setmetatable({}, {__tostring = function() return "null" end})

-- The value of the JSON text, or nil and the reason. Objects are
-- {members = {{name, value}, ...}}, arrays {items = {...}}.
local function jsonDecode(text)
  local pos = 1
  local function fail(what) error({what = what .. " at byte " .. pos}, 0) end
  local function skip() pos = text:find("[^ \t\r\n]", pos) or #text + 1 end
  local value
  local function str()
    local out, i = {}, pos + 1
    while true do
      local c = text:sub(i, i)
      if c == "" then pos = i fail("unterminated string") end
      if c == '"' then pos = i + 1 return table.concat(out) end
      if c == "\\" then
        local e = text:sub(i + 1, i + 1)
        local map = {['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t"}
        if map[e] then out[#out + 1] = map[e] i = i + 2
        elseif e == "u" and text:sub(i + 2, i + 5):match("^%x%x%x%x$") then
          out[#out + 1] = "\\u" .. text:sub(i + 2, i + 5) i = i + 6
        else pos = i fail("bad escape") end
      else
        out[#out + 1] = c
        i = i + 1
      end
    end
  end
  function value()
    skip()
    local c = text:sub(pos, pos)
    if c == "{" then
      local obj = {members = {}}
      pos = pos + 1
      skip()
      if text:sub(pos, pos) == "}" then pos = pos + 1 return obj end
      while true do
        skip()
        if text:sub(pos, pos) ~= '"' then fail("member name expected") end
        local name = str()
        skip()
        if text:sub(pos, pos) ~= ":" then fail("':' expected") end
        pos = pos + 1
        obj.members[#obj.members + 1] = {name, value()}
        skip()
        local d = text:sub(pos, pos)
        pos = pos + 1
        if d == "}" then return obj end
        if d ~= "," then pos = pos - 1 fail("',' or '}' expected") end
      end
    elseif c == "[" then
      local arr = {items = {}}
      pos = pos + 1
      skip()
      if text:sub(pos, pos) == "]" then pos = pos + 1 return arr end
      while true do
        arr.items[#arr.items + 1] = value()
        skip()
        local d = text:sub(pos, pos)
        pos = pos + 1
        if d == "]" then return arr end
        if d ~= "," then pos = pos - 1 fail("',' or ']' expected") end
      end
    elseif c == '"' then
      return str()
    elseif text:sub(pos, pos + 3) == "true" then pos = pos + 4 return true
    elseif text:sub(pos, pos + 4) == "false" then pos = pos + 5 return false
    elseif text:sub(pos, pos + 3) == "null" then pos = pos + 4 return NULL
    else
      local num = text:match("^%-?%d+%.?%d*[eE]?[%+%-]?%d*", pos)
      if not num or not tonumber(num) then fail("value expected") end
      pos = pos + #num
      return tonumber(num)
    end
  end
  local ok, result = pcall(function()
    local v = value()
    skip()
    if pos <= #text then fail("text after the value") end
    return v
  end)
  if ok then return result end
  if type(result) == "table" then return nil, result.what end
  error(result, 0)
end

local function jsonType(v)
  if type(v) == "table" then
    if v == NULL then return "null" end
    return v.members and "object" or "array"
  end
  return type(v)
end

local function member(obj, name)
  for _, m in ipairs(obj.members) do
    if m[1] == name then return m[2] end
  end
end

---------------------------------------------------------------------------
-- The watch
---------------------------------------------------------------------------

-- Writes `lines` to `path` whole: under a temporary name beside it, then
-- renamed over it, so that a reader never sees half a file.
local function replaceFile(path, lines)
  local tmp = path .. ".tmp"
  local file, err = io.open(tmp, "wb")
  if not file then die("cannot write " .. tmp .. ": " .. tostring(err)) end
  local ok, werr = file:write(table.concat(lines, "\n"), "\n")
  local closed, cerr = file:close()
  if not ok or not closed then
    os.remove(tmp)
    die("cannot write " .. tmp .. ": " .. tostring(werr or cerr))
  end
  local renamed, rerr = os.rename(tmp, path)
  if not renamed then
    os.remove(tmp)
    die("cannot rename " .. tmp .. " to " .. path .. ": " .. tostring(rerr))
  end
end

-- Fails before the first check when the metrics file's directory cannot be
-- written.
local function checkWritable(path)
  local tmp = path .. ".tmp"
  local file, err = io.open(tmp, "wb")
  if not file then die("cannot write " .. tmp .. ": " .. tostring(err)) end
  file:close()
  os.remove(tmp)
end

local function watch()
  if opts.prom then checkWritable(opts.prom) end
  for _, line in ipairs(rows.header()) do print(line) end
  local run = rows.newRun()
  local state = "Deactivated"
  local n = 0
  while true do
    local c = rows.run(agent, filter, state, policy)
    print(rows.row(c, os.time(), rows.reasons(c, run)))
    io.stdout:flush()
    if opts.prom then replaceFile(opts.prom, rows.prom(c)) end
    state = c.stateOut
    n = n + 1
    if opts.count and n >= opts.count then break end
    if opts.interval > 0 then
      local ok, how = os.execute(string.format("sleep %.17g", opts.interval))
      if not ok then
        if how == "signal" then os.exit(130) end
        die("sleep failed")
      end
    end
  end
end

---------------------------------------------------------------------------
-- --explain
---------------------------------------------------------------------------

-- A policy text giving each key the value in `values` (keys absent: left out).
local function probePolicy(values)
  local parts = {}
  for _, k in ipairs(POLICY_KEYS) do
    local v = values[k[1]]
    if v then
      local n = string.format("%.17g", v)
      parts[#parts + 1] = string.format('"%s":%s', k[1], k[2] == "object" and ('{"value":' .. n .. "}") or n)
    end
  end
  return "{" .. table.concat(parts, ",") .. "}"
end

-- The rows in the module's order, one event each in a probe: {key=, stored=, fileKey=}.
-- `order` (the module's row order) is learnt from the first probe.
local function probe(values, order)
  local _, got = runCheck("Deactivated", probePolicy(values))
  local events = {}
  for _, t in ipairs(got.traces) do
    local fileKey = t.component == "SysHealth.conf" and t.message:match("^stored (%S+)  %S+$")
    local refused = t.component == "SysHealth.eng" and t.message:match("^ value out of boundary %[(.-)%]$")
    if fileKey then events[#events + 1] = {stored = true, fileKey = fileKey}
    elseif refused then events[#events + 1] = {stored = false, key = refused} end
  end
  if order then
    if #events ~= #order then return nil end
    for i, e in ipairs(events) do
      if e.key and e.key ~= order[i] then return nil end
      e.key = order[i]
    end
  end
  return events
end

-- Each key's range as the module states it through what it stores: {low=, lowIn=, max=, fileKey=},
-- or nil and why not.
local function learnRanges()
  agent.set_verbose(false)  -- the probes' status lines are of no use
  agent.set_echo(false)     -- nor are their log lines
  local all = {}
  for _, k in ipairs(POLICY_KEYS) do all[k[1]] = -1 end
  local first = probe(all)
  local order = {}
  for _, e in ipairs(first) do
    if e.stored then return nil, "the module stored -1" end
    order[#order + 1] = e.key
  end
  if #order ~= #POLICY_KEYS then return nil, "the module named " .. #order .. " keys" end
  local ranges = {}
  for _, key in ipairs(order) do ranges[key] = {} end
  local function each(values)
    local events = probe(values, order)
    if not events then error("the module's traces did not match its rows", 0) end
    local byKey = {}
    for _, e in ipairs(events) do
      byKey[e.key] = e
      if e.fileKey then ranges[e.key].fileKey = e.fileKey end
    end
    return byKey
  end
  local ok, err = pcall(function()
    local zero = {}
    for _, key in ipairs(order) do zero[key] = 0 end
    for key, e in pairs(each(zero)) do ranges[key].lowIn = e.stored end
    -- Bisection between a stored value (lo) and a refused one (hi), all keys at once.
    local lo, hi = {}, {}
    for _, key in ipairs(order) do lo[key], hi[key] = 0, 2 ^ 32 end
    local top = each(hi)
    for key, e in pairs(top) do if e.stored then ranges[key].max = math.huge end end
    for _ = 1, 44 do
      local mid = {}
      for _, key in ipairs(order) do mid[key] = (lo[key] + hi[key]) / 2 end
      for key, e in pairs(each(mid)) do
        if e.stored then lo[key] = mid[key] else hi[key] = mid[key] end
      end
    end
    -- A whole number just below hi that is stored while the next double above it is not.
    local whole, above = {}, {}
    for _, key in ipairs(order) do
      whole[key] = math.floor(hi[key])
      above[key] = whole[key] + math.max(whole[key], 1) * 2 ^ -50
    end
    local w, a = each(whole), each(above)
    for _, key in ipairs(order) do
      local r = ranges[key]
      if not r.max then
        if w[key].stored and not a[key].stored then r.max = whole[key]
        else r.max = lo[key] r.approx = true end
      end
    end
  end)
  agent.set_verbose(true)
  agent.set_echo(opts.verbose == true)
  if not ok then return nil, err end
  return ranges, nil, order
end

local function fmtNumber(v)
  if v == math.huge then return "inf" end
  if v == math.floor(v) and math.abs(v) < 2 ^ 53 then return string.format("%d", v) end
  return string.format("%.17g", v)
end

local function rangeText(r, fromFile)
  if not r or not r.max then return "?" end
  local max = (r.approx and "~" or "") .. fmtNumber(r.max)
  if fromFile then return "max " .. max end
  return (r.lowIn and "0 <= v <= " or "0 < v <= ") .. max
end

local function quoteLine(s)
  return string.format("%q", s):gsub("\\\n", "\\n")
end

local function explain()
  local ranges, rangeErr, order = learnRanges()
  local fromFile = policy == ""
  local action, got = runCheck("Deactivated", policy)
  -- The cloud document, unless the module said it could not write it (a file
  -- left by an earlier check would then be stale).
  local cloudText, cloudErr
  for _, e in ipairs(got.errors) do
    if e == "Failed to output cloud config" then cloudErr = 'fc logged "' .. e .. '"' end
  end
  if not cloudErr then cloudText, cloudErr = readFile(CLOUD_PATH) end
  local cloud = cloudText and jsonDecode(cloudText)

  local byFileKey, keyOrder = {}, {}
  for _, k in ipairs(POLICY_KEYS) do keyOrder[#keyOrder + 1] = k[1] end
  if order then keyOrder = order end
  if ranges then
    for key, r in pairs(ranges) do if r.fileKey then byFileKey[r.fileKey] = key end end
  end

  -- What the check's messages say of each key, and the keys the port check unset.
  local stored, refused, outOfRange, dropped, parseError = {}, {}, {}, {}, nil
  for _, t in ipairs(got.traces) do
    local fk, v = t.message:match("^stored (%S+)  (%S+)$")
    if t.component == "SysHealth.conf" and fk then stored[byFileKey[fk] or fk] = v end
    local rk = t.component == "SysHealth.eng" and t.message:match("^ value out of boundary %[(.-)%]$")
    if rk then refused[rk] = t.message end
    if t.component == "SysHealth.eng" and t.message:match("^json parsing error %[") then parseError = t.message end
  end
  for _, e in ipairs(got.errors) do
    local v, fk, max = e:match("^value (%S+) for  (%S+) is out of range, max= (%S+)$")
    if fk then
      outOfRange[fk] = outOfRange[fk] or {}
      table.insert(outOfRange[fk], {value = v, max = max, text = e})
    end
    if PORT_MISSING[e] then dropped[PORT_MISSING[e]] = e end
  end

  print("configuration in force after reading " .. (fromFile and CONFIG_PATH or ("the policy " .. opts.policy))
        .. " (checked as \"Deactivated\"):")
  if not ranges then print("  (ranges unknown: " .. tostring(rangeErr) .. ")") end
  print(string.format("  %-34s %-42s %-12s %-5s %s", "key", "file key", "value", "set", "range"))
  if not cloud then
    print("  (no cloud document: " .. tostring(cloudErr) .. "; "
          .. (fromFile and "the values read from the file are not known" or "values from fc's traces") .. ")")
  end
  for _, key in ipairs(keyOrder) do
    local r = ranges and ranges[key]
    local v = cloud and cloud.members and member(cloud, key)
    if jsonType(v) == "object" then v = member(v, "value") end
    if not cloud and stored[key] then v = tonumber(stored[key]) end
    local set = v ~= nil and "yes" or "no"
    if not cloud and fromFile then set = "?" end
    if v ~= nil and dropped[key] then set = "no*" end
    print(string.format("  %-34s %-42s %-12s %-5s %s", key, r and r.fileKey or "?",
                        v ~= nil and tostring(v) or "-", set, rangeText(r, fromFile)))
  end
  for key, e in pairs(dropped) do
    print("  * " .. key .. " was read, then unset by the check: \"" .. e .. "\"")
  end

  print()
  if fromFile then
    local text = readFile(CONFIG_PATH)
    if not text then
      print("lines of " .. CONFIG_PATH .. ": the file cannot be read (the check then has no configuration)")
    else
      local lines = {}
      for line in (text .. (text:sub(-1) == "\n" and "" or "\n")):gmatch("([^\n]*)\n") do
        lines[#lines + 1] = line
      end
      -- The out-of-range lines of the module's error log name the key and the
      -- value, in the order of the file's lines.
      local keyOf, perKey = {}, {}
      for n, line in ipairs(lines) do
        for fk in pairs(byFileKey) do
          if line:sub(1, #fk) == fk then
            keyOf[n] = fk
            perKey[fk] = (perKey[fk] or 0) + 1
          end
        end
      end
      local refusedLine, used, left = {}, {}, {}
      for n, line in ipairs(lines) do
        local fk = keyOf[n]
        local logs = fk and outOfRange[fk]
        if logs then
          used[fk] = used[fk] or 0
          left[fk] = (left[fk] or perKey[fk])
          local log = logs[used[fk] + 1]
          if log then
            local given = tonumber((line:sub(#fk + 1):match("^%s*([^%s#;]*)")))
            local logsLeft = #logs - used[fk]
            if logsLeft >= left[fk] or not given or string.format("%f", given) == log.value then
              used[fk] = used[fk] + 1
              refusedLine[n] = log.text
            end
          end
          left[fk] = left[fk] - 1
        end
      end
      print("lines of " .. CONFIG_PATH .. ":")
      local blank = 0
      for n, line in ipairs(lines) do
        local fk = keyOf[n]
        local fate
        if line:match("^%s*$") then
          blank = blank + 1
        elseif refusedLine[n] then
          fate = "refused, out of range: \"" .. refusedLine[n] .. "\""
        elseif fk then
          local key = byFileKey[fk]
          fate = "read: " .. key
          local later
          for m = n + 1, #lines do
            if keyOf[m] == fk and not refusedLine[m] then later = m break end
          end
          if later then
            fate = fate .. "; line " .. later .. " sets it again"
          else
            local v = cloud and cloud.members and member(cloud, key)
            if jsonType(v) == "object" then v = member(v, "value") end
            if v ~= nil then fate = fate .. " = " .. tostring(v) .. " (cloud document)" end
          end
          if dropped[key] then fate = fate .. ", then unset: \"" .. dropped[key] .. "\"" end
        else
          fate = "ignored: no key at the start of the line (the module says nothing of it)"
          local bare = line:gsub("%s", ""):upper()
          for known in pairs(byFileKey) do
            if bare:sub(1, #known) == known then
              fate = fate .. "; the key is written exactly " .. known .. " at the very start"
            end
          end
        end
        if fate then
          print(string.format("  line %d: %s", n, quoteLine(line)))
          print("    " .. fate)
        end
      end
      if blank > 0 then print(string.format("  (%d blank line%s)", blank, blank == 1 and "" or "s")) end
    end
  else
    print("members of the policy " .. opts.policy .. ":")
    if parseError then
      print("  the whole policy was refused, not JSON: \"" .. parseError .. "\"")
      print("  (the reader counts this as one value read, although none is set, and the check goes on)")
    else
      local doc, why = jsonDecode(policy)
      if not doc or jsonType(doc) ~= "object" then
        print("  the policy is JSON but not an object (" .. (why or jsonType(doc)) .. "): no key was read")
      else
        local seen = {}
        for _, m in ipairs(doc.members) do
          local name, v = m[1], m[2]
          local key, form
          for _, k in ipairs(POLICY_KEYS) do
            if k[1]:lower() == name:lower() then key, form = k[1], k[2] end
          end
          local fate
          if not key then
            fate = "ignored: not a known key (the module says nothing of it)"
          elseif seen[key] then
            fate = "ignored: an earlier member of that name (in any case) was read"
          else
            seen[key] = true
            if stored[key] then
              fate = "read: " .. key .. " = " .. stored[key]
              if form == "number" and jsonType(v) ~= "number" then
                fate = fate .. " (a " .. jsonType(v) .. " where a number was expected counts as 0)"
              end
              if dropped[key] then fate = fate .. ", then unset: \"" .. dropped[key] .. "\"" end
            elseif refused[key] then
              fate = "refused, out of range: \"" .. refused[key] .. "\""
            elseif form == "object" and jsonType(v) ~= "object" then
              fate = "ignored: a bare " .. jsonType(v) .. " where an object {\"value\": n} was expected"
                     .. " (the module says nothing of it)"
            elseif form == "object" then
              fate = "ignored: no number in its member \"value\" (the module says nothing of it)"
            else
              fate = "ignored (the module says nothing of it)"
            end
          end
          local shown = name .. ": " .. (jsonType(v) == "object" and "{...}" or tostring(v))
          print("  " .. shown)
          print("    " .. fate)
        end
        if #doc.members == 0 then print("  (no members)") end
      end
    end
  end

  print()
  if cloudText then
    print("cloud document " .. CLOUD_PATH .. ":")
    io.write(cloudText)
  else
    print("cloud document " .. CLOUD_PATH .. ": not written (" .. tostring(cloudErr) .. ")")
  end
  print()
  print(string.format("check: action %d (%s)", action, ACTION_MEANING[action] or "unknown"))
end

if opts.explain then explain() else watch() end
