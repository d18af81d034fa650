-- The operator's health watch: runs fc's system health check of this host
-- every few seconds, the way the agent does, and prints one row per check.
--
--   lua5.2 examples/health-watch.lua [--policy FILE] [--interval SECONDS] [--count N] [--prom FILE]
--                                    [--record FILE] [--verbose]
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
-- this source tree (tools/example builds it there); nothing is loaded from
-- the working directory. --prom and --record write through luaposix (Debian
-- lua-posix), never through a link.

local USAGE = [[
usage: lua5.2 examples/health-watch.lua [--policy FILE] [--interval SECONDS] [--count N] [--prom FILE]
                                        [--record FILE] [--verbose]
       lua5.2 examples/health-watch.lua [--policy FILE] --explain [--verbose]

  --policy FILE       the policy JSON to check with (default: read /etc/zq_filter.conf)
  --interval SECONDS  time between checks (default 10; 0 runs them back to back)
  --count N           stop after N checks (default: run until stopped)
  --prom FILE         after each check, write its figures to FILE in the Prometheus
                      text format (for node_exporter's textfile collector)
  --record FILE       append to FILE, one JSON object per line, what each check's
                      inputs were (for examples/health-replay.lua)
  --explain           check once and show the configuration in force, every line
                      or member that was ignored or refused and why, and the cloud document
  --verbose           also show the module's log lines (on stderr, as the stand-in
                      agent echoes them)
]]

-- The shared rows, beside this script whatever the current directory; no
-- module from the working directory (cli.modulePaths).
local SCRIPT_DIR = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
package.path = SCRIPT_DIR .. "/lib/?.lua;" .. package.path
local cli = require "health_cli"
cli.modulePaths(SCRIPT_DIR)
local rows = require "health_rows"

local CLOUD_PATH = rows.CLOUD_PATH
local CONFIG_PATH = rows.CONFIG_PATH
local ACTION_MEANING = rows.ACTION_MEANING

-- The policy's keys in the module's order and the form of their members: a
-- plain number, or an object whose member "value" is the number.
local POLICY_KEYS = {}
for _, row in ipairs(rows.FACTS.config) do POLICY_KEYS[#POLICY_KEYS + 1] = {row.key, row.form} end

-- The port check's error lines, by the key whose threshold each one unsets.
local PORT_MISSING = rows.FACTS.portErrors
-- Byte offsets of the scan record's fields.
local SCAN = rows.FACTS.scan

---------------------------------------------------------------------------
-- Arguments
---------------------------------------------------------------------------

local die, usageError = cli.errors("health-watch", USAGE)

local function parseArgs(argv)
  local opts = {interval = 10}
  cli.eachArgument(argv, USAGE, usageError, function(a, value)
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
    elseif a == "--record" then
      opts.record = value(a)
    elseif a == "--explain" then
      opts.explain = true
    elseif a == "--verbose" then
      opts.verbose = true
    else
      return false
    end
    return true
  end)
  if opts.explain and (opts.prom or opts.count or opts.record) then
    usageError("--explain checks once: it takes no --count, --prom or --record")
  end
  return opts
end

local opts = parseArgs(arg or {})

local readFile = cli.readFile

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

---------------------------------------------------------------------------
-- --record: the commands' texts as the module read them
---------------------------------------------------------------------------

-- The module runs "uptime" and "nproc" from the search path. To keep the
-- exact texts they printed, the view runs itself again with a directory of
-- wrappers first on PATH: each runs the host's command and keeps a copy of
-- its output in that directory (FC_WATCH_CAPTURE).
local CAPTURED = {"uptime", "nproc"}
local capture = os.getenv("FC_WATCH_CAPTURE")

local shellQuote = cli.shellQuote

if opts.record and not capture then
  local ok, err = cli.appendLine(opts.record, "")
  if not ok then die("cannot append to the recording: " .. err) end
  local mk = io.popen("mktemp -d")
  local dir = mk and mk:read("*l")
  if mk then mk:close() end
  if not dir or dir == "" then die("cannot make a temporary directory (mktemp -d)") end
  local path = os.getenv("PATH") or "/usr/bin:/bin"
  for _, cmd in ipairs(CAPTURED) do
    local w = io.open(dir .. "/" .. cmd, "w")
    if not w then die("cannot write " .. dir .. "/" .. cmd) end
    w:write("#!/bin/sh\n",
            "# The host's ", cmd, ", its output also kept for the recording.\n",
            "PATH=", shellQuote(path), "\n",
            cmd, ' "$@" > ', shellQuote(dir .. "/" .. cmd .. ".out"), "\n",
            "rc=$?\n",
            "cat ", shellQuote(dir .. "/" .. cmd .. ".out"), "\n",
            "exit $rc\n")
    w:close()
  end
  local interpreter = cli.interpreter()
  local argv = {}
  for i = 1, #arg do argv[#argv + 1] = shellQuote(arg[i]) end
  local ran, how, code = os.execute(
    "chmod +x " .. shellQuote(dir .. "/uptime") .. " " .. shellQuote(dir .. "/nproc") .. " && "
    .. "env PATH=" .. shellQuote(dir .. ":" .. path) .. " FC_WATCH_CAPTURE=" .. shellQuote(dir) .. " "
    .. shellQuote(interpreter) .. " " .. shellQuote(arg[0]) .. " " .. table.concat(argv, " "))
  os.execute("rm -rf " .. shellQuote(dir))
  if how == "signal" then os.exit(128 + code) end
  os.exit(code or (ran and 0 or 1))
end

local agent, filter = rows.load(SCRIPT_DIR)
if not agent then die(filter) end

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

local json = require "health_json"
local jsonDecode, jsonType, member = json.decode, json.type, json.member

---------------------------------------------------------------------------
-- The watch
---------------------------------------------------------------------------

-- Writes `lines` to `path` whole (cli.replaceFile: never through a link).
local function replaceFile(path, lines)
  local ok, err = cli.replaceFile(path, table.concat(lines, "\n") .. "\n")
  if not ok then die("cannot write " .. path .. ": " .. tostring(err)) end
end

-- Fails before the first check when the metrics file's directory cannot be
-- written.
local function checkWritable(path)
  local ok, err = cli.canReplace(path)
  if not ok then die("cannot write " .. path .. ": " .. tostring(err)) end
end

-- The time now as gettimeofday gives it: seconds and microseconds.
local function timeOfDay()
  local p = io.popen("date +%s.%6N")
  local text = p and p:read("*l")
  if p then p:close() end
  local sec, usec = (text or ""):match("^(%d+)%.(%d+)$")
  return tonumber(sec) or os.time(), tonumber(usec) or 0
end

-- A little-endian unsigned number of `n` bytes of `s` from byte offset `at`
-- (0 is the first byte).
local function le(s, at, n)
  local v = 0
  for i = at + n, at + 1, -1 do v = v * 256 + (s:byte(i) or 0) end
  return v
end

-- What the driver reported to the module's scan step, from the stand-in
-- driver's call log: nil when the step did not run, {opened=false} when the
-- driver could not be opened, else the port and direction asked and the
-- answer (counters, or the result and the error text fc logged).
local function scanInputs(c)
  local opened, read
  for _, call in ipairs(agent.driver_call_details()) do
    if call.name == "zqi_open" then opened = true end
    if call.name == "zqi_get_scan_metrics" then read = call end
  end
  if not opened then return nil end
  if not read then return {_order = {"opened"}, opened = false} end
  local r = {_order = {"port", "outbound", "result"}, port = le(read.input, SCAN.port, 2),
             outbound = le(read.input, SCAN.direction, 4) == SCAN.outbound and 1 or 0, result = read.result}
  if read.result == 0 then
    local out = read.output
    local counters = {}
    for i = 0, SCAN.counters - 1 do counters[#counters + 1] = le(out, SCAN.counter + 8 * i, 8) end
    r.counter_ct, r.entry_ct, r.counters = le(out, SCAN.counter_ct, 4), le(out, SCAN.entry_ct, 4), counters
    table.insert(r._order, "counter_ct") table.insert(r._order, "entry_ct") table.insert(r._order, "counters")
  else
    for _, e in ipairs(c.errors) do
      local text = e:match("^zqi_get_scan_metrics failed rc= %-?%d+, buf{(.*)}$")
      if text then r.error = text table.insert(r._order, "error") end
    end
  end
  return r
end

-- The MemTotal and MemFree lines of a check that read them: the figures fc
-- traced when it computed free memory, else the lines of /proc/meminfo as
-- they are right after the check.
local function memInputs(c)
  if c.action ~= 0 and c.action ~= 1 and c.action ~= 7 then return nil end
  for _, t in ipairs(c.traces) do
    local free, total = t.message:match("^fremem pages=(%d+) phsymem MB=(%d+) ")
    if free then return {"MemTotal:       " .. total .. " kB", "MemFree:        " .. free .. " kB"} end
  end
  local lines = {}
  local f = io.open("/proc/meminfo", "r")
  if f then
    for line in f:lines() do
      if line:match("MemTotal:") or line:match("MemFree:") then lines[#lines + 1] = line end
    end
    f:close()
  end
  return lines
end

-- Reads and removes what a command wrapper kept; nil when it did not run.
local function takeCaptured(cmd)
  local path = capture .. "/" .. cmd .. ".out"
  local f = io.open(path, "rb")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  os.remove(path)
  return text
end

-- Appends one check's line to the recording: one write of the whole line,
-- on a regular file opened for appending (cli.appendLine), so that a reader
-- or a killed run never leaves half a line.
local function record(c, sec, usec)
  if c.status then sec, usec = c.status.sec, c.status.usec end
  local line = json.encode({
    _order = {"sec", "usec", "uptime", "nproc", "meminfo", "scan", "state_in", "action", "state_out"},
    sec = sec, usec = usec, uptime = takeCaptured("uptime"), nproc = takeCaptured("nproc"),
    meminfo = memInputs(c), scan = scanInputs(c), state_in = c.stateIn, action = c.action,
    state_out = c.stateOut}) .. "\n"
  local ok, err = cli.appendLine(opts.record, line)
  if not ok then die("cannot append to the recording: " .. err) end
end

local function watch()
  if opts.prom then checkWritable(opts.prom) end
  for _, line in ipairs(rows.header()) do print(line) end
  local run = rows.newRun()
  local state = "Deactivated"
  local n = 0
  while true do
    local sec, usec
    if opts.record then
      for _, cmd in ipairs(CAPTURED) do takeCaptured(cmd) end
      sec, usec = timeOfDay()
    end
    local c = rows.run(agent, filter, state, policy)
    if opts.record then record(c, sec, usec) end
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

-- A recorded value of the cloud document's member `key` (a number, or the
-- member "value" of an object), or nil.
local function cloudValue(cloud, key)
  local v = cloud and cloud.members and member(cloud, key)
  if jsonType(v) == "object" then v = member(v, "value") end
  return v
end

-- One check for --explain and what the module said in it: the ranges, the
-- keys in the module's order and by file key, the cloud document, and per
-- key what was stored, refused, out of range or unset by the port check.
local function explainCheck()
  local e = {fromFile = policy == "", byFileKey = {}, keyOrder = {}}
  e.ranges, e.rangeErr, e.order = learnRanges()
  e.action, e.got = runCheck("Deactivated", policy)
  -- The cloud document, unless the module said it could not write it (a file
  -- left by an earlier check would then be stale).
  for _, err in ipairs(e.got.errors) do
    if err == "Failed to output cloud config" then e.cloudErr = 'fc logged "' .. err .. '"' end
  end
  if not e.cloudErr then e.cloudText, e.cloudErr = readFile(CLOUD_PATH) end
  e.cloud = e.cloudText and jsonDecode(e.cloudText)
  for _, k in ipairs(POLICY_KEYS) do e.keyOrder[#e.keyOrder + 1] = k[1] end
  if e.order then e.keyOrder = e.order end
  for key, r in pairs(e.ranges or {}) do if r.fileKey then e.byFileKey[r.fileKey] = key end end
  e.stored, e.refused, e.outOfRange, e.dropped = {}, {}, {}, {}
  for _, t in ipairs(e.got.traces) do
    local fk, v = t.message:match("^stored (%S+)  (%S+)$")
    if t.component == "SysHealth.conf" and fk then e.stored[e.byFileKey[fk] or fk] = v end
    local rk = t.component == "SysHealth.eng" and t.message:match("^ value out of boundary %[(.-)%]$")
    if rk then e.refused[rk] = t.message end
    if t.component == "SysHealth.eng" and t.message:match("^json parsing error %[") then e.parseError = t.message end
  end
  for _, err in ipairs(e.got.errors) do
    local v, fk, max = err:match("^value (%S+) for  (%S+) is out of range, max= (%S+)$")
    if fk then
      e.outOfRange[fk] = e.outOfRange[fk] or {}
      table.insert(e.outOfRange[fk], {value = v, max = max, text = err})
    end
    if PORT_MISSING[err] then e.dropped[PORT_MISSING[err]] = err end
  end
  return e
end

-- The configuration in force: one line per key, in the module's order.
local function printConfiguration(e)
  print("configuration in force after reading " .. (e.fromFile and CONFIG_PATH or ("the policy " .. opts.policy))
        .. " (checked as \"Deactivated\"):")
  if not e.ranges then print("  (ranges unknown: " .. tostring(e.rangeErr) .. ")") end
  print(string.format("  %-34s %-42s %-12s %-5s %s", "key", "file key", "value", "set", "range"))
  if not e.cloud then
    print("  (no cloud document: " .. tostring(e.cloudErr) .. "; "
          .. (e.fromFile and "the values read from the file are not known" or "values from fc's traces") .. ")")
  end
  for _, key in ipairs(e.keyOrder) do
    local r = e.ranges and e.ranges[key]
    local v = cloudValue(e.cloud, key)
    if not e.cloud and e.stored[key] then v = tonumber(e.stored[key]) end
    local set = v ~= nil and "yes" or "no"
    if not e.cloud and e.fromFile then set = "?" end
    if v ~= nil and e.dropped[key] then set = "no*" end
    print(string.format("  %-34s %-42s %-12s %-5s %s", key, r and r.fileKey or "?",
                        v ~= nil and tostring(v) or "-", set, rangeText(r, e.fromFile)))
  end
  for key, err in pairs(e.dropped) do
    print("  * " .. key .. " was read, then unset by the check: \"" .. err .. "\"")
  end
end

-- The lines of the configuration file's text, each line's file key, and the
-- out-of-range error line that refused it, by line number. The module's
-- error lines name the key and the value, in the order of the file's lines.
local function fileLines(e, text)
  local lines = {}
  for line in (text .. (text:sub(-1) == "\n" and "" or "\n")):gmatch("([^\n]*)\n") do
    lines[#lines + 1] = line
  end
  local keyOf, perKey = {}, {}
  for n, line in ipairs(lines) do
    for fk in pairs(e.byFileKey) do
      if line:sub(1, #fk) == fk then
        keyOf[n] = fk
        perKey[fk] = (perKey[fk] or 0) + 1
      end
    end
  end
  local refusedLine, used, left = {}, {}, {}
  for n, line in ipairs(lines) do
    local fk = keyOf[n]
    local logs = fk and e.outOfRange[fk]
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
  return lines, keyOf, refusedLine
end

-- The fate of line n of the configuration file, nil for a blank one.
local function lineFate(e, lines, keyOf, refusedLine, n)
  local line, fk = lines[n], keyOf[n]
  if line:match("^%s*$") then return nil end
  if refusedLine[n] then return "refused, out of range: \"" .. refusedLine[n] .. "\"" end
  if not fk then
    local fate = "ignored: no key at the start of the line (the module says nothing of it)"
    local bare = line:gsub("%s", ""):upper()
    for known in pairs(e.byFileKey) do
      if bare:sub(1, #known) == known then
        fate = fate .. "; the key is written exactly " .. known .. " at the very start"
      end
    end
    return fate
  end
  local key = e.byFileKey[fk]
  local fate = "read: " .. key
  local later
  for m = n + 1, #lines do
    if keyOf[m] == fk and not refusedLine[m] then later = m break end
  end
  if later then
    fate = fate .. "; line " .. later .. " sets it again"
  else
    local v = cloudValue(e.cloud, key)
    if v ~= nil then fate = fate .. " = " .. tostring(v) .. " (cloud document)" end
  end
  if e.dropped[key] then fate = fate .. ", then unset: \"" .. e.dropped[key] .. "\"" end
  return fate
end

-- Each line of the configuration file with its fate.
local function printFileLines(e)
  local text = readFile(CONFIG_PATH)
  if not text then
    print("lines of " .. CONFIG_PATH .. ": the file cannot be read (the check then has no configuration)")
    return
  end
  local lines, keyOf, refusedLine = fileLines(e, text)
  print("lines of " .. CONFIG_PATH .. ":")
  local blank = 0
  for n, line in ipairs(lines) do
    local fate = lineFate(e, lines, keyOf, refusedLine, n)
    if fate then
      print(string.format("  line %d: %s", n, quoteLine(line)))
      print("    " .. fate)
    else
      blank = blank + 1
    end
  end
  if blank > 0 then print(string.format("  (%d blank line%s)", blank, blank == 1 and "" or "s")) end
end

-- The fate of the policy member `name` with value v; `seen` holds the keys
-- of the members before it.
local function memberFate(e, seen, name, v)
  local key, form
  for _, k in ipairs(POLICY_KEYS) do
    if k[1]:lower() == name:lower() then key, form = k[1], k[2] end
  end
  if not key then return "ignored: not a known key (the module says nothing of it)" end
  if seen[key] then return "ignored: an earlier member of that name (in any case) was read" end
  seen[key] = true
  if e.stored[key] then
    local fate = "read: " .. key .. " = " .. e.stored[key]
    if form == "number" and jsonType(v) ~= "number" then
      fate = fate .. " (a " .. jsonType(v) .. " where a number was expected counts as 0)"
    end
    if e.dropped[key] then fate = fate .. ", then unset: \"" .. e.dropped[key] .. "\"" end
    return fate
  elseif e.refused[key] then
    return "refused, out of range: \"" .. e.refused[key] .. "\""
  elseif form == "object" and jsonType(v) ~= "object" then
    return "ignored: a bare " .. jsonType(v) .. " where an object {\"value\": n} was expected"
           .. " (the module says nothing of it)"
  elseif form == "object" then
    return "ignored: no number in its member \"value\" (the module says nothing of it)"
  end
  return "ignored (the module says nothing of it)"
end

-- Each member of the policy with its fate. Read with health_json's own
-- reader: member order and members named twice are what it shows.
local function printPolicyMembers(e)
  print("members of the policy " .. opts.policy .. ":")
  if e.parseError then
    print("  the whole policy was refused, not JSON: \"" .. e.parseError .. "\"")
    print("  (the reader counts this as one value read, although none is set, and the check goes on)")
    return
  end
  local doc, why = jsonDecode(policy)
  if not doc or jsonType(doc) ~= "object" then
    print("  the policy is JSON but not an object (" .. (why or jsonType(doc)) .. "): no key was read")
    return
  end
  local seen = {}
  for _, m in ipairs(doc.members) do
    local name, v = m[1], m[2]
    local fate = memberFate(e, seen, name, v)
    print("  " .. name .. ": " .. (jsonType(v) == "object" and "{...}" or tostring(v)))
    print("    " .. fate)
  end
  if #doc.members == 0 then print("  (no members)") end
end

-- Shows the configuration in force, the fate of each line or member, the
-- cloud document and the check's action.
local function explain()
  local e = explainCheck()
  printConfiguration(e)
  print()
  if e.fromFile then printFileLines(e) else printPolicyMembers(e) end
  print()
  if e.cloudText then
    print("cloud document " .. CLOUD_PATH .. ":")
    io.write(e.cloudText)
  else
    print("cloud document " .. CLOUD_PATH .. ": not written (" .. tostring(e.cloudErr) .. ")")
  end
  print()
  print(string.format("check: action %d (%s)", e.action, ACTION_MEANING[e.action] or "unknown"))
end

if opts.explain then explain() else watch() end
