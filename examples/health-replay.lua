-- The operator's replay: runs fc's own health check over a recording of
-- examples/health-watch.lua --record, once per policy, to see before a
-- rollout how often a host would have failed open under each.
--
--   lua5.2 examples/health-replay.lua --from FILE --policy P [--policy Q ...]
--                                     [--summary] [--skip-bad] [--json OUT] [--plot FILE [--plot-size WxH]]
--   lua5.2 examples/health-replay.lua --fleet DIR --policy P [--policy Q ...] [--jobs N]
--                                     [--shard I/N] [--summary] [--skip-bad] [--json OUT]
--   lua5.2 examples/health-replay.lua --merge FILE ...
--
-- Each policy is replayed by a process of its own (fc's health state is the
-- process's), in a private mount namespace: inside an unprivileged user
-- namespace where the kernel allows one, else as root. There, for each
-- recorded check:
--   - the clock is the recorded time (libfaketime, frozen at it);
--   - "uptime" and "nproc" first on PATH are copies of health-replay-print,
--     which print the recorded texts (a command the recording did not run
--     prints nothing and fails);
--   - /proc/meminfo shows the recorded MemTotal and MemFree lines;
--   - the stand-in driver answers the scan read with the recorded counters,
--     the recorded failure, or cannot be opened, as recorded (a check
--     without a recorded read answers it with a failure);
--   - the cloud document goes to a directory of the namespace.
-- The state is carried from check to check as the agent carries it. The rows
-- are the watch view's (examples/lib/health_rows.lua); every figure and fate
-- comes from what fc traced and logged in the replay. A fleet's replay is
-- examples/lib/health_fleet.lua's.

local USAGE = [==[
usage: lua5.2 examples/health-replay.lua --from FILE --policy P [--policy Q ...]
                                         [--summary] [--skip-bad] [--json OUT] [--plot FILE [--plot-size WxH]]
       lua5.2 examples/health-replay.lua --fleet DIR --policy P [--policy Q ...] [--jobs N]
                                         [--shard I/N] [--summary] [--skip-bad] [--json OUT]
       lua5.2 examples/health-replay.lua --merge FILE ...

  --from FILE       the recording (examples/health-watch.lua --record FILE)
  --fleet DIR       replay every recording DIR/*.jsonl (sorted by name) instead, and
                    print the fleet's summary
  --merge FILE ...  print the fleet's summary from the --json results of shards
  --policy P        a policy JSON to replay the recording against; repeat for more
  --jobs N          replay on N workers at once (default: the processors it may use)
  --shard I/N       replay only the hosts at positions I, I+N, I+2N, ... (from 1)
  --json OUT        write one JSON result per host and policy to OUT
  --summary         print only the summary, not the rows
  --skip-bad        skip lines that are not a recorded check (counted), instead of
                    stopping at the first
  --plot FILE       also draw the replay with gnuplot: FILE ending in .png or .svg
  --plot-size WxH   the picture's size in pixels (default 1200x900)
]==]

local SCRIPT_DIR = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
package.path = SCRIPT_DIR .. "/lib/?.lua;" .. package.path
local cli = require "health_cli"
cli.modulePaths(SCRIPT_DIR)
local rows = require "health_rows"
local json = require "health_json"
local fleet = require "health_fleet"

local die, usageError = cli.errors("health-replay", USAGE)
local shellQuote, readFile = cli.shellQuote, cli.readFile

local function writeFile(path, text)
  local file, err = io.open(path, "wb")
  if not file then die("cannot write " .. path .. ": " .. tostring(err)) end
  local ok, werr = file:write(text)
  local closed, cerr = file:close()
  if not ok or not closed then die("cannot write " .. path .. ": " .. tostring(werr or cerr)) end
end

-- A Lua constructor for `v` (strings, numbers, booleans, tables of them).
local function serialize(v)
  local t = type(v)
  if t == "string" then return string.format("%q", v):gsub("\\\n", "\\n") end
  if t == "number" then
    if v == math.floor(v) and math.abs(v) < 2 ^ 53 then return string.format("%d", v) end
    return string.format("%.17g", v)
  end
  if t ~= "table" then return tostring(v) end
  local parts = {}
  for k, item in pairs(v) do
    parts[#parts + 1] = "[" .. serialize(k) .. "]=" .. serialize(item)
  end
  return "{" .. table.concat(parts, ",") .. "}"
end

---------------------------------------------------------------------------
-- One policy, inside the namespace (--child)
---------------------------------------------------------------------------

-- Little-endian bytes of the unsigned number v, n of them.
local function leBytes(v, n)
  local b = {}
  for i = 1, n do
    b[i] = string.char(v % 256)
    v = math.floor(v / 256)
  end
  return table.concat(b)
end

local SCAN_OP = "zqi_get_scan_metrics"
local SCAN = rows.FACTS.scan
-- The part of the counter record that a reply fills, from the number of
-- counters on: that number, the number of entries, then entry 0's counters.
local function scanReply(scan)
  local bytes = leBytes(scan.counter_ct, 4)
  bytes = bytes .. string.rep("\0", SCAN.entry_ct - SCAN.counter_ct - #bytes) .. leBytes(scan.entry_ct, 4)
  bytes = bytes .. string.rep("\0", SCAN.counter - SCAN.counter_ct - #bytes)
  for i = 1, SCAN.counters do bytes = bytes .. leBytes(scan.counters[i] or 0, 8) end
  return bytes
end

-- The fake command at `path` (a copy of health-replay-print) prints `text`
-- exactly; for nil it fails, printing nothing.
local function fakeCommand(path, text)
  if text == nil then
    os.remove(path .. ".out")
  else
    writeFile(path .. ".out", text)
  end
end

-- Replays the checks against one policy; what a check sees lies in dir/live
-- (see setup.sh below), the results go to dir.
local function child(checksPath, policyPath, dir)
  local live = dir .. "/live"
  local agent, filter = rows.load(SCRIPT_DIR)
  if not agent then die(filter) end
  rows.prepare(agent)
  agent.set_echo(false)
  local policy = assert(readFile(policyPath))
  local checks = dofile(checksPath)
  local results = assert(io.open(dir .. "/results.lua", "wb"))
  local rowsOut = assert(io.open(dir .. "/rows.txt", "wb"))
  results:write("return {\n")
  local run = rows.newRun()
  local state = "Deactivated"
  for _, rec in ipairs(checks) do
    writeFile(live .. "/clock", os.date("!%Y-%m-%d %H:%M:%S", rec.sec) .. string.format(".%06d", rec.usec))
    fakeCommand(live .. "/bin/uptime", rec.uptime)
    fakeCommand(live .. "/bin/nproc", rec.nproc)
    writeFile(live .. "/meminfo", rec.meminfo and (table.concat(rec.meminfo, "\n") .. "\n") or "")
    agent.driver_reset()
    local scan = rec.scan
    if scan == nil then
      agent.driver_error_text("no counters recorded for this check")
      agent.driver_fail_next(SCAN_OP, -1)
    elseif scan.opened == false then
      agent.driver_open_fails(true)
    elseif scan.result ~= 0 then
      agent.driver_error_text(scan.error or "")
      agent.driver_fail_next(SCAN_OP, scan.result)
    else
      agent.driver_reply_next(SCAN_OP, 0, scanReply(scan), SCAN.counter_ct)
    end
    local c = rows.run(agent, filter, state, policy)
    local notes = rows.reasons(c, run)
    rowsOut:write(rows.row(c, rec.sec, notes), "\n")
    local metrics = {}
    for k, m in ipairs(c.status and c.status.metrics or {}) do
      metrics[k] = {name = m.name, value = tonumber(m.value), threshold = tonumber(m.threshold),
                    computed = c.computed[m.name] or false, breach = c.breach[m.name] or false}
    end
    results:write(serialize({action = c.action, stateIn = c.stateIn, stateOut = c.stateOut,
                             reason = table.concat(notes, "; "), metrics = metrics}), ",\n")
    state = c.stateOut
  end
  results:write("}\n")
  assert(results:close())
  assert(rowsOut:close())
end

if arg[1] == "--child" then
  child(arg[2], arg[3], arg[4])
  os.exit(0)
end

---------------------------------------------------------------------------
-- Arguments
---------------------------------------------------------------------------

local function parseArgs(argv)
  local opts = {policies = {}}
  cli.eachArgument(argv, USAGE, usageError, function(a, value)
    if a == "--from" then
      opts.from = value(a)
    elseif a == "--fleet" then
      opts.fleet = value(a)
    elseif a == "--merge" then
      opts.merge = {value(a)}
    elseif opts.merge and not a:match("^%-") then
      opts.merge[#opts.merge + 1] = a
    elseif a == "--jobs" then
      local v = value(a)
      opts.jobs = tonumber(v:match("^%d+$"))
      if not opts.jobs or opts.jobs < 1 or opts.jobs > 1024 then
        usageError("--jobs wants a number of workers, 1 to 1024, not " .. string.format("%q", v))
      end
    elseif a == "--shard" then
      opts.shard = value(a)
      if not fleet.parseShard(opts.shard) then
        usageError("--shard wants I/N with 1 <= I <= N, not " .. string.format("%q", opts.shard))
      end
    elseif a == "--json" then
      opts.json = value(a)
    elseif a == "--policy" then
      opts.policies[#opts.policies + 1] = value(a)
    elseif a == "--summary" then
      opts.summary = true
    elseif a == "--skip-bad" then
      opts.skipBad = true
    elseif a == "--plot" then
      opts.plot = value(a)
      if not (opts.plot:match("%.png$") or opts.plot:match("%.svg$")) then
        usageError("--plot wants a file ending in .png or .svg, not " .. string.format("%q", opts.plot))
      end
    elseif a == "--plot-size" then
      local v = value(a)
      local w, h = v:match("^(%d+)x(%d+)$")
      w, h = tonumber(w), tonumber(h)
      if not w or w < 200 or h < 200 or w > 10000 or h > 10000 then
        usageError("--plot-size wants WIDTHxHEIGHT in pixels, 200 to 10000 each, not " .. string.format("%q", v))
      end
      opts.plotSize = {w, h}
    else
      return false
    end
    return true
  end)
  local modes = (opts.from and 1 or 0) + (opts.fleet and 1 or 0) + (opts.merge and 1 or 0)
  if modes ~= 1 then usageError("one of --from FILE, --fleet DIR and --merge FILE ... is needed") end
  if opts.merge then
    if #opts.policies > 0 or opts.json or opts.summary or opts.skipBad or opts.plot or opts.jobs or opts.shard then
      usageError("--merge takes only the result files")
    end
    return opts
  end
  if #opts.policies == 0 then usageError("at least one --policy is needed") end
  if opts.plotSize and not opts.plot then usageError("--plot-size goes with --plot") end
  if opts.fleet and opts.plot then usageError("--plot goes with --from") end
  if opts.from and (opts.jobs or opts.shard) then usageError("--jobs and --shard go with --fleet") end
  return opts
end

local opts = parseArgs(arg or {})

-- --merge: the fleet summary of result files.
local function mergeResults()
  local results, err = fleet.readResults(opts.merge)
  if not results then die(err) end
  fleet.printSummary(results, rows.METRICS)
  os.exit(0)
end

---------------------------------------------------------------------------
-- The recording
---------------------------------------------------------------------------

-- Fields of a recorded check: name, the JSON types allowed.
local FIELDS = {
  {"sec", {number = true}}, {"usec", {number = true}},
  {"uptime", {string = true, null = true}}, {"nproc", {string = true, null = true}},
  {"meminfo", {array = true, null = true}}, {"scan", {object = true, null = true}},
  {"state_in", {string = true, null = true}}, {"action", {number = true, null = true}},
  {"state_out", {string = true, null = true}},
}

local function whole(v, low, high)
  return type(v) == "number" and v == math.floor(v) and v >= low and v <= high
end

-- The scan record of a line as a plain table, or nil and what is wrong.
local function scanOf(v)
  local s = {}
  for _, m in ipairs(v.members) do
    local val = m[2]
    if json.type(val) == "array" then
      local list = {}
      for k, item in ipairs(val.items) do list[k] = item end
      val = list
    end
    s[m[1]] = val
  end
  if s.opened == false then return s end
  if not whole(s.port, 0, 65535) or not whole(s.outbound, 0, 1) or not whole(s.result, -2 ^ 31, 2 ^ 31 - 1) then
    return nil, "the scan read has no port, outbound or result"
  end
  if s.result == 0 then
    if not whole(s.counter_ct, 0, 2 ^ 32 - 1) or not whole(s.entry_ct, 0, 2 ^ 32 - 1)
       or type(s.counters) ~= "table" or #s.counters ~= SCAN.counters then
      return nil, "the scan read has no counter_ct, entry_ct or " .. SCAN.counters .. " counters"
    end
    for _, n in ipairs(s.counters) do
      if not whole(n, 0, 2 ^ 64) then return nil, "a scan counter is not a whole number" end
    end
  elseif s.error ~= nil and type(s.error) ~= "string" then
    return nil, "the scan read's error is not a text"
  end
  return s
end

-- One line as a check, or nil and what is wrong with it.
local function checkOf(line)
  local doc, why = json.decodeLine(line)
  if not doc then return nil, "not JSON (" .. why .. ")" end
  if json.type(doc) ~= "object" then return nil, "not a JSON object" end
  local rec = {}
  for _, f in ipairs(FIELDS) do
    local v = json.member(doc, f[1])
    if v == nil then return nil, "no member \"" .. f[1] .. "\"" end
    if not f[2][json.type(v)] then return nil, "\"" .. f[1] .. "\" is a " .. json.type(v) end
    if v ~= json.NULL then rec[f[1]] = v end
  end
  if not whole(rec.sec, 0, 2 ^ 53) or not whole(rec.usec, 0, 999999) then
    return nil, "\"sec\" and \"usec\" are not a time"
  end
  if rec.meminfo then
    local lines = {}
    for k, item in ipairs(rec.meminfo.items) do
      if type(item) ~= "string" then return nil, "\"meminfo\" holds a " .. json.type(item) end
      lines[k] = item
    end
    rec.meminfo = lines
  end
  if rec.scan then
    local s, err = scanOf(rec.scan)
    if not s then return nil, err end
    rec.scan = s
  end
  return rec
end

local function timeText(sec, usec)
  return string.format("%d.%06d", sec, usec)
end

-- The recorded checks, each with its line number.
local function readRecording(path)
  local file, err = io.open(path, "rb")
  if not file then die("cannot read the recording: " .. tostring(err)) end
  local checks, bad, n, prev = {}, 0, 0, nil
  for line in file:lines() do
    n = n + 1
    local ok, rec, why = pcall(checkOf, line)
    if not ok then rec, why = nil, "not a recorded check (" .. tostring(rec) .. ")" end
    if rec and prev and (rec.sec < prev.sec or (rec.sec == prev.sec and rec.usec < prev.usec)) then
      rec, why = nil, "the time goes back: " .. timeText(rec.sec, rec.usec) .. " after "
                      .. timeText(prev.sec, prev.usec) .. " (line " .. prev.line .. ")"
    end
    if rec then
      rec.line = n
      checks[#checks + 1] = rec
      prev = rec
    else
      io.stderr:write("health-replay: ", path, ":", n, ": ", why, "\n")
      if not opts.skipBad then
        file:close()
        die("stopped at the first bad line (--skip-bad skips such lines)")
      end
      bad = bad + 1
    end
  end
  file:close()
  if bad > 0 then
    io.stderr:write(string.format("health-replay: skipped %d bad line%s of %s\n", bad, bad == 1 and "" or "s", path))
  end
  if #checks == 0 then die(path .. ": no check recorded") end
  return checks
end

-- The policies named by --policy: {path=, name=} each.
local function readPolicies()
  local policies = {}
  for i, p in ipairs(opts.policies) do
    local text, err = readFile(p)
    if not text then die("cannot read the policy file: " .. tostring(err)) end
    if text == "" then die("the policy file " .. p .. " is empty") end
    policies[i] = {path = p, name = p:match("[^/]*$")}
  end
  return policies
end

local function capture(cmd)
  local p = io.popen(cmd)
  local text = p and p:read("*a") or ""
  if p then p:close() end
  return text
end

-- The first line that `cmd` prints; without one the replay stops with `missing`.
local function firstLine(cmd, missing)
  local line = capture(cmd):match("^([^\n]+)")
  if not line then die(missing) end
  return line
end

local function temporaryDirectory()
  return firstLine("mktemp -d", "cannot make a temporary directory (mktemp -d)")
end

-- The interpreter running this script, by its full path where the search
-- path finds it.
local function fullInterpreter()
  local interpreter = cli.interpreter()
  return capture("command -v " .. shellQuote(interpreter)):match("^([^\n]+)") or interpreter
end

-- --fleet: each recording of the directory against each policy, on several
-- workers (examples/lib/health_fleet.lua); exits.
local function replayFleet(policies, interpreter)
  local tmp = temporaryDirectory()
  local ok, status, err = pcall(fleet.run, opts, policies, shellQuote(interpreter) .. " " .. shellQuote(arg[0]), tmp,
                                rows.METRICS)
  os.execute("rm -rf " .. shellQuote(tmp))
  if not ok then error(status, 0) end
  if not status then die(err) end
  os.exit(status)
end

---------------------------------------------------------------------------
-- Running the policies
---------------------------------------------------------------------------

-- The namespace: an unprivileged user namespace where the kernel allows one,
-- else a mount namespace of root's. The command that enters it.
local function namespaceCommand()
  local USER_NS = "unshare --user --map-root-user --mount --propagation private"
  local ROOT_NS = "unshare -m --propagation private"
  local refused = capture(USER_NS .. " true 2>&1 && echo ok")
  if refused == "ok\n" then return USER_NS end
  refused = refused:match("^([^\n]*)")
  if capture(ROOT_NS .. " true 2>&1 && echo ok") ~= "ok\n" then
    die("the replay runs in an unprivileged user namespace, which this system refuses (" .. refused
        .. "), or as root in a private mount namespace (unshare -m); run it as root", 2)
  end
  io.stderr:write("health-replay: this system refuses an unprivileged user namespace (", refused,
                  "); replaying as root in a private mount namespace\n")
  return ROOT_NS
end

local function findFaketime()
  return firstLine("ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null",
                   "libfaketime is not installed (Debian package faketime)")
end

-- health-replay-print: beside this script where it is installed so, else in
-- the bin/ of the build whose fc.so the replay loads.
local function findPrinter()
  local agent, err = rows.load(SCRIPT_DIR)
  if not agent then die(err) end
  local fcPath = package.searchpath("fc", package.cpath)
  local built = fcPath and fcPath:match("^(.*)/[^/]*/[^/]*$")
  for _, path in ipairs({SCRIPT_DIR .. "/health-replay-print", built and (built .. "/bin/health-replay-print")}) do
    if os.execute("test -x " .. shellQuote(path)) == true then return path end
  end
  die("health-replay-print is not built (tools/example builds it)")
end

-- The checks for the children, as a Lua chunk in tmp/checks.lua.
local function writeChecks(tmp, checks)
  local parts = {"return {\n"}
  for _, rec in ipairs(checks) do parts[#parts + 1] = serialize(rec) .. ",\n" end
  parts[#parts + 1] = "}\n"
  writeFile(tmp .. "/checks.lua", table.concat(parts))
end

-- The dynamic loader, when it can preload libfaketime into the child alone
-- (--preload): the commands the module starts then run without it, which
-- makes each of them start faster. Else "" for LD_PRELOAD (inherited by them).
local function findLoader(faketime)
  for _, path in ipairs({"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"}) do
    if capture(shellQuote(path) .. " --preload " .. shellQuote(faketime) .. " /bin/true 2>&1 && echo ok") == "ok\n" then
      return path
    end
  end
  return ""
end

-- Inside the namespace: what a check sees in dir/live, a file system in
-- memory (a file rewritten on disk for each check would be written out at
-- each close); the cloud document's directory in an overlay (of /var/opt, or
-- of /var where the host has none) kept there; /proc/meminfo bound to the
-- child's file; the fakes first on PATH; the clock libfaketime's.
local SETUP = [[
set -e
dir=$1
faketime=$2
loader=$3
printer=$4
shift 4
live=$dir/live
mkdir -p "$live"
mount -t tmpfs -o size=64m,mode=700 tmpfs "$live"
mkdir -p "$live/bin" "$live/varopt.up" "$live/varopt.work"
varopt=/var/opt
[ -d "$varopt" ] || varopt=/var
mount -t overlay overlay -o "lowerdir=$varopt,upperdir=$live/varopt.up,workdir=$live/varopt.work" "$varopt"
mkdir -p /var/opt/zq_agent/diag
: > "$live/meminfo"
mount --bind "$live/meminfo" /proc/meminfo
cp "$printer" "$live/bin/uptime"
cp "$printer" "$live/bin/nproc"
echo '1970-01-01 00:00:00' > "$live/clock"
export PATH="$live/bin:$PATH" TZ=UTC FAKETIME_TIMESTAMP_FILE="$live/clock" FAKETIME_NO_CACHE=1
[ -n "$loader" ] && exec "$loader" --preload "$faketime" "$@"
export LD_PRELOAD="$faketime"
exec "$@"
]]

-- Runs a child per policy, side by side, each in its namespace (`run`:
-- unshare, faketime, loader, printer, interpreter), and takes its results
-- (p.results, p.rows); the seconds taken. `cleanUp` runs before a failure's exit.
local function runPolicies(policies, tmp, run, cleanUp)
  local started = os.time()
  local jobs = {}
  for i, p in ipairs(policies) do
    p.dir = tmp .. "/" .. i
    os.execute("mkdir -p " .. shellQuote(p.dir))
    jobs[#jobs + 1] = "(" .. run.unshare .. " /bin/sh " .. shellQuote(tmp .. "/setup.sh") .. " "
      .. shellQuote(p.dir) .. " " .. shellQuote(run.faketime) .. " " .. shellQuote(run.loader) .. " "
      .. shellQuote(run.printer) .. " "
      .. shellQuote(run.interpreter) .. " "
      .. shellQuote(arg[0]) .. " --child " .. shellQuote(tmp .. "/checks.lua") .. " "
      .. shellQuote(p.path) .. " " .. shellQuote(p.dir) .. " 2> " .. shellQuote(p.dir .. "/err")
      .. "; echo $? > " .. shellQuote(p.dir .. "/rc") .. ") &"
  end
  os.execute(table.concat(jobs, " ") .. " wait")
  for _, p in ipairs(policies) do
    local rc = (readFile(p.dir .. "/rc") or ""):match("^(%d+)")
    if rc ~= "0" then
      local err = readFile(p.dir .. "/err") or ""
      cleanUp()
      die("the replay of " .. p.path .. " failed (exit " .. tostring(rc) .. "): " .. err)
    end
    p.results = dofile(p.dir .. "/results.lua")
    if not opts.summary then p.rows = readFile(p.dir .. "/rows.txt") end
  end
  return os.time() - started
end

---------------------------------------------------------------------------
-- Rows and summary
---------------------------------------------------------------------------

local function clock(sec) return os.date("!%H:%M:%S", sec) end

local duration = fleet.duration

-- Check k of `checks` as the summary names it.
local function at(checks, k) return "line " .. checks[k].line .. " " .. clock(checks[k].sec) end

-- Whether the replayed actions of p are those recorded, in words.
local function exactness(p, checks)
  local recorded, differs = 0, nil
  for k, r in ipairs(p.results) do
    local want = checks[k].action
    if want ~= nil then
      recorded = recorded + 1
      if want ~= r.action and not differs then
        differs = at(checks, k) .. ": recorded action " .. want .. ", replayed " .. r.action
                  .. " (" .. (r.reason ~= "" and r.reason or "no reason given") .. ")"
      end
    end
  end
  if recorded == 0 then return "the recording holds no actions" end
  if differs then return "differs from the recording at " .. differs end
  if recorded < #checks then
    return "reproduces the " .. recorded .. " recorded actions (" .. (#checks - recorded) .. " checks hold none)"
  end
  return "reproduces all " .. recorded .. " recorded actions"
end

-- Per policy: fail-open entries, total and longest time in fail-open (from
-- the check that entered it to the one that left it, or to the last check),
-- the first breach of each metric, and whether the recorded actions came back.
local function summarize(p, checks)
  local s = {entries = 0, total = 0, longest = 0, firstBreach = {}, thresholded = {}}
  local since
  for k, r in ipairs(p.results) do
    local t = checks[k].sec + checks[k].usec / 1e6
    if r.action == 1 and r.stateIn == "Deactivated" then
      s.entries = s.entries + 1
      since = t
    elseif since and r.stateOut == "Deactivated" then
      s.total, s.longest = s.total + (t - since), math.max(s.longest, t - since)
      since = nil
    end
    for _, m in ipairs(r.metrics) do
      if m.computed then s.thresholded[m.name] = true end
      if m.breach and not s.firstBreach[m.name] then s.firstBreach[m.name] = k end
    end
  end
  if since then
    local last = checks[#checks]
    local t = last.sec + last.usec / 1e6
    s.total, s.longest = s.total + (t - since), math.max(s.longest, t - since)
  end
  s.exact = exactness(p, checks)
  return s
end

-- Each policy's rows, unless --summary.
local function printRows(policies)
  if opts.summary then return end
  for i, p in ipairs(policies) do
    if i > 1 then print() end
    print("replay of " .. opts.from .. " against " .. p.path .. " (times UTC):")
    for _, line in ipairs(rows.header()) do print(line) end
    io.write(p.rows)
  end
  print()
end

-- The summary table: one column per policy.
local function printSummary(policies, checks, elapsed)
  local labels = {"checks", "fail-open entries", "time in fail-open", "longest fail-open"}
  local cells = {}
  for i, p in ipairs(policies) do
    local s = p.summary
    cells[i] = {tostring(#p.results), tostring(s.entries), duration(s.total), duration(s.longest)}
  end
  for _, name in ipairs(rows.METRICS) do
    local any = false
    for _, p in ipairs(policies) do any = any or p.summary.thresholded[name] end
    if any then
      labels[#labels + 1] = "first breach " .. name
      for i, p in ipairs(policies) do
        local k = p.summary.firstBreach[name]
        table.insert(cells[i], k and at(checks, k) or (p.summary.thresholded[name] and "none" or "no threshold"))
      end
    end
  end
  local names = {}
  for i, p in ipairs(policies) do names[i] = p.name end
  print(string.format("summary of %d checks from %s to %s (UTC), replayed in %d s:", #checks,
                      os.date("!%Y-%m-%d %H:%M:%S", checks[1].sec), os.date("!%Y-%m-%d %H:%M:%S", checks[#checks].sec),
                      elapsed))
  fleet.printTable(names, labels, cells)
  for _, p in ipairs(policies) do print(p.name .. ": " .. p.summary.exact) end
end

-- --json: one result line per policy, the file replaced whole.
local function writeResults(policies, checks, cleanUp)
  local lines, host = {}, fleet.hostOf(opts.from)
  for i, p in ipairs(policies) do lines[i] = fleet.resultLine(host, p.name, checks, p.summary, rows.METRICS) end
  local ok, err = fleet.replaceFile(opts.json, table.concat(lines))
  if not ok then
    cleanUp()
    die(err)
  end
end

-- --plot: the picture; the exit status it leaves (1 when it was not drawn).
local function drawPlot(policies, checks, tmp)
  local plot = require "health_plot"
  local function now() return tonumber(capture("date +%s.%N")) or os.time() end
  local t0 = now()
  local ok, err = plot.draw(opts.plot, opts.plotSize or {1200, 900}, checks, policies, tmp, rows.METRICS)
  if not ok then
    io.stderr:write("health-replay: no picture: ", err, "\n")
    return 1
  end
  print(string.format("picture: %s (drawn in %.1f s)", opts.plot, now() - t0))
  return 0
end

local function main()
  if opts.merge then mergeResults() end
  local policies = readPolicies()
  local interpreter = fullInterpreter()
  if opts.fleet then replayFleet(policies, interpreter) end
  local checks = readRecording(opts.from)
  local run = {interpreter = interpreter}
  run.unshare = namespaceCommand()
  run.faketime = findFaketime()
  run.printer = findPrinter()
  local tmp = temporaryDirectory()
  local function cleanUp() os.execute("rm -rf " .. shellQuote(tmp)) end
  writeChecks(tmp, checks)
  run.loader = findLoader(run.faketime)
  writeFile(tmp .. "/setup.sh", SETUP)
  local elapsed = runPolicies(policies, tmp, run, cleanUp)
  for _, p in ipairs(policies) do p.summary = summarize(p, checks) end
  printRows(policies)
  printSummary(policies, checks, elapsed)
  if opts.json then writeResults(policies, checks, cleanUp) end
  local status = opts.plot and drawPlot(policies, checks, tmp) or 0
  cleanUp()
  os.exit(status)
end

main()
