-- The fleet replay of examples/health-replay.lua: every recording of a
-- directory against every policy, on several workers, with one summary of
-- the fleet per policy and one JSON result per host and policy; and the
-- merge of such results from shards replayed elsewhere.
--
-- Each host and policy is one job: the replay of that one recording as
-- `--from FILE --policy P --json OUT` does it, run by xargs -P (N at a time),
-- so that a fleet host's result is its --from replay's. The summary is made
-- from the jobs' JSON results, read back, so that a merge of shards' results
-- prints the very summary of one run.

local json = require "health_json"
local cli = require "health_cli"

local M = {}

-- The worst hosts that the summary names, per policy.
M.WORST = 3

local RESULT_ORDER = {"host", "policy", "checks", "fail_open_entries", "fail_open_seconds",
                      "longest_fail_open_seconds", "first_check", "last_check", "first_breach"}

-- h:mm:ss of a number of seconds, rounded to the second.
function M.duration(seconds)
  seconds = math.floor(seconds + 0.5)
  return string.format("%d:%02d:%02d", math.floor(seconds / 3600), math.floor(seconds / 60) % 60, seconds % 60)
end

-- The texts of `list` with their control characters written out.
local function printables(list)
  local out = {}
  for k, text in pairs(list) do out[k] = cli.printable(text) end
  return out
end

-- Prints a table of one label column and one column per name, each cells[i]
-- holding column i's cells by row, left-aligned, two spaces apart. Host and
-- policy names come from file names and results: their control characters
-- are written out, never sent to the terminal.
function M.printTable(names, labels, cells)
  names = printables(names)
  local shown = {}
  for i in ipairs(names) do shown[i] = printables(cells[i]) end
  cells = shown
  local width = {18}
  for _, l in ipairs(labels) do width[1] = math.max(width[1], #l) end
  for i, name in ipairs(names) do
    width[i + 1] = #name
    for _, c in ipairs(cells[i]) do width[i + 1] = math.max(width[i + 1], #c) end
  end
  local function line(first, rest)
    local out = {string.format("%-" .. width[1] .. "s", first)}
    for i, c in ipairs(rest) do out[#out + 1] = string.format("%-" .. width[i + 1] .. "s", c) end
    print((table.concat(out, "  "):gsub("%s+$", "")))
  end
  line("", names)
  for r, label in ipairs(labels) do
    local row = {}
    for i in ipairs(names) do row[i] = cells[i][r] or "" end
    line(label, row)
  end
end

-- Writes `text` to `path` whole and never through a link (cli.replaceFile:
-- a new file of a name that cannot be guessed, synced and renamed over it).
-- True, or nil and the error.
function M.replaceFile(path, text)
  local ok, err = cli.replaceFile(path, text)
  if not ok then return nil, "cannot write " .. path .. ": " .. tostring(err) end
  return true
end

-- The host of a recording: its file's base name without .jsonl.
function M.hostOf(path)
  local base = path:match("[^/]*$")
  return (base:gsub("%.jsonl$", ""))
end

-- The JSON result line of one host against one policy: its summary `s`
-- (health-replay.lua's) over `checks`. first_breach holds, for each metric
-- that had a threshold, its first breach ({line, sec, usec}) or null.
function M.resultLine(host, policy, checks, s, metrics)
  local breaches = {_order = {}}
  for _, name in ipairs(metrics) do
    if s.thresholded[name] then
      breaches._order[#breaches._order + 1] = name
      local k = s.firstBreach[name]
      breaches[name] = k and {_order = {"line", "sec", "usec"}, line = checks[k].line, sec = checks[k].sec,
                              usec = checks[k].usec} or json.NULL
    end
  end
  return json.encode({_order = RESULT_ORDER, host = host, policy = policy, checks = #checks,
                      fail_open_entries = s.entries, fail_open_seconds = s.total,
                      longest_fail_open_seconds = s.longest, first_check = checks[1].sec,
                      last_check = checks[#checks].sec, first_breach = breaches}) .. "\n"
end

local function whole(v) return type(v) == "number" and v >= 0 and v < math.huge and v == math.floor(v) end
local function seconds(v) return type(v) == "number" and v >= 0 and v < math.huge end

-- One result line as a table, or nil and what is wrong with it.
local function resultOf(line)
  local doc, why = json.decode(line)
  if not doc then return nil, "not JSON (" .. why .. ")" end
  if json.type(doc) ~= "object" then return nil, "not a JSON object" end
  local r = {}
  for _, name in ipairs(RESULT_ORDER) do
    r[name] = json.member(doc, name)
    if r[name] == nil then return nil, "no member \"" .. name .. "\"" end
  end
  if type(r.host) ~= "string" or type(r.policy) ~= "string" or not whole(r.checks) or r.checks == 0
     or not whole(r.fail_open_entries) or not seconds(r.fail_open_seconds)
     or not seconds(r.longest_fail_open_seconds) or not whole(r.first_check) or not whole(r.last_check)
     or json.type(r.first_breach) ~= "object" then
    return nil, "a member has the wrong type"
  end
  local breaches = {}
  for _, m in ipairs(r.first_breach.members) do
    local b = m[2]
    if b == json.NULL then
      breaches[m[1]] = false
    elseif json.type(b) == "object" then
      local at = {line = json.member(b, "line"), sec = json.member(b, "sec"), usec = json.member(b, "usec")}
      if not (whole(at.line) and whole(at.sec) and whole(at.usec)) then
        return nil, "first breach of " .. m[1] .. " has no line, sec and usec"
      end
      breaches[m[1]] = at
    else
      return nil, "first breach of " .. m[1] .. " is a " .. json.type(b)
    end
  end
  r.first_breach = breaches
  return r
end

-- The results of the JSON result files, in order, or nil and an error
-- naming the file and line. A host and policy given twice is an error.
function M.readResults(paths)
  local results, seen = {}, {}
  for _, path in ipairs(paths) do
    local file, err = io.open(path, "rb")
    if not file then return nil, "cannot read the results: " .. tostring(err) end
    local n = 0
    for line in file:lines() do
      n = n + 1
      local r, why = resultOf(line)
      local key = r and (r.host .. "\0" .. r.policy)
      if r and seen[key] then
        r, why = nil, r.host .. " against " .. r.policy .. " is also at " .. seen[key]
      end
      if not r then
        file:close()
        return nil, path .. ":" .. n .. ": " .. why
      end
      seen[key] = path .. ":" .. n
      results[#results + 1] = r
    end
    file:close()
  end
  if #results == 0 then return nil, "no result in " .. table.concat(paths, ", ") end
  return results
end

local function date(sec) return os.date("!%Y-%m-%d %H:%M:%S", sec) end

local function earlier(a, b)
  if a.sec ~= b.sec then return a.sec < b.sec end
  if a.usec ~= b.usec then return a.usec < b.usec end
  return a.host < b.host
end

-- The summary's cells of one policy over the results `list` of its hosts:
-- hosts, checks, the fail-open figures and the M.WORST worst hosts.
local function policyCells(list)
  local failing, entries, total, sum, longest = 0, 0, 0, 0, nil
  for _, r in ipairs(list) do
    sum = sum + r.checks
    if r.fail_open_entries > 0 then failing = failing + 1 end
    entries = entries + r.fail_open_entries
    total = total + r.fail_open_seconds
    local longer = not longest or r.longest_fail_open_seconds > longest.longest_fail_open_seconds
    if r.fail_open_entries > 0 and longer then
      longest = r
    end
  end
  local cells = {tostring(#list), tostring(sum), tostring(failing), tostring(entries), M.duration(total),
                 longest and (M.duration(longest.longest_fail_open_seconds) .. " " .. longest.host) or "none"}
  local worst = {}
  for _, r in ipairs(list) do
    if r.fail_open_entries > 0 then worst[#worst + 1] = r end
  end
  table.sort(worst, function(a, b)
    if a.fail_open_seconds ~= b.fail_open_seconds then return a.fail_open_seconds > b.fail_open_seconds end
    if a.fail_open_entries ~= b.fail_open_entries then return a.fail_open_entries > b.fail_open_entries end
    return a.host < b.host
  end)
  for k = 1, M.WORST do
    local r = worst[k]
    table.insert(cells, r and string.format("%s %s (%d %s)", r.host, M.duration(r.fail_open_seconds),
                                            r.fail_open_entries, r.fail_open_entries == 1 and "entry" or "entries")
                          or (k == 1 and "none" or ""))
  end
  return cells
end

-- Whether any of the results `list` had a threshold for `metric`, and the
-- earliest breach of it among them ({sec=, usec=, host=}, or nil).
local function firstBreach(list, metric)
  local thresholded, at = false, nil
  for _, r in ipairs(list) do
    local b = r.first_breach[metric]
    if b ~= nil then thresholded = true end
    if b then
      local mine = {sec = b.sec, usec = b.usec, host = r.host}
      if not at or earlier(mine, at) then at = mine end
    end
  end
  return thresholded, at
end

-- Prints the fleet summary of `results`: one column per policy, in the
-- order the policies first appear; the metrics' rows in the order of
-- `metrics`.
function M.printSummary(results, metrics)
  local sorted = {}
  for i, r in ipairs(results) do sorted[i] = r end
  table.sort(sorted, function(a, b)
    if a.host ~= b.host then return a.host < b.host end
    return a.policy < b.policy
  end)
  local names, by, hosts, first, last, checks = {}, {}, {}, nil, nil, 0
  for _, r in ipairs(results) do
    if not by[r.policy] then
      names[#names + 1] = r.policy
      by[r.policy] = {}
    end
  end
  for _, r in ipairs(sorted) do
    table.insert(by[r.policy], r)
    if not hosts[r.host] then
      hosts[#hosts + 1] = r.host
      hosts[r.host] = true
      checks = checks + r.checks
    end
    first = math.min(first or r.first_check, r.first_check)
    last = math.max(last or r.last_check, r.last_check)
  end

  local labels = {"hosts", "checks", "hosts entering fail-open", "fail-open entries", "time in fail-open",
                  "longest fail-open"}
  for k = 1, M.WORST do labels[#labels + 1] = "worst host " .. k end
  local cells = {}
  for i, name in ipairs(names) do cells[i] = policyCells(by[name]) end
  for _, metric in ipairs(metrics) do
    local any, column = false, {}
    for i, name in ipairs(names) do
      local thresholded, at = firstBreach(by[name], metric)
      any = any or thresholded
      column[i] = at and (at.host .. " " .. date(at.sec)) or (thresholded and "none" or "no threshold")
    end
    if any then
      labels[#labels + 1] = "first breach " .. metric
      for i in ipairs(names) do table.insert(cells[i], column[i]) end
    end
  end
  print(string.format("fleet summary of %d host%s, %d checks from %s to %s (UTC):", #hosts,
                      #hosts == 1 and "" or "s", checks, date(first), date(last)))
  M.printTable(names, labels, cells)
end

-- The recordings of `dir` (its *.jsonl files), sorted by name, or nil and
-- why not.
function M.recordings(dir)
  local p = io.popen("find " .. cli.shellQuote(dir) .. " -mindepth 1 -maxdepth 1 -name '*.jsonl' "
                     .. "\\( -type f -o -type l \\) -printf '%f\\0' 2>&1; echo \"exit $?\"", "r")
  local text = p and p:read("*a") or ""
  if p then p:close() end
  local listed, status = text:match("^(.-)exit (%d+)\n$")
  if status ~= "0" then
    return nil, "cannot read the fleet directory " .. dir .. ": " .. (text:match("^find: [^\n]*: ([^\n]*)") or text)
  end
  local names = {}
  for name in listed:gmatch("([^%z]+)%z") do names[#names + 1] = name end
  table.sort(names)
  if #names == 0 then return nil, dir .. ": no recording (no file *.jsonl)" end
  return names
end

-- I and N of --shard I/N, or nil.
function M.parseShard(text)
  local i, n = text:match("^(%d+)/(%d+)$")
  i, n = tonumber(i), tonumber(n)
  if not i or n < 1 or i < 1 or i > n then return nil end
  return i, n
end

-- The processors that this process may use (nproc), at least 1.
function M.processors()
  local p = io.popen("nproc 2>/dev/null")
  local n = p and tonumber(p:read("*a"))
  if p then p:close() end
  return n and n >= 1 and math.floor(n) or 1
end

local function now()
  local p = io.popen("date +%s.%N")
  local t = p and tonumber(p:read("*a"))
  if p then p:close() end
  return t or os.time()
end

-- The recordings of the fleet in opts.shard (all without one), or nil and why.
local function shardHosts(opts)
  local names, err = M.recordings(opts.fleet)
  if not names then return nil, err end
  local si, sn = 1, 1
  if opts.shard then si, sn = M.parseShard(opts.shard) end
  local hosts = {}
  for pos, name in ipairs(names) do
    if pos % sn == si % sn then hosts[#hosts + 1] = name end
  end
  if #hosts == 0 then return nil, opts.fleet .. ": no recording in shard " .. opts.shard end
  return hosts
end

-- The jobs, each host against each policy in that order, written to
-- tmp/jobs with the script job.sh that runs one.
local function writeJobs(opts, hosts, policies, replay, tmp)
  local jobs, args = {}, {}
  for _, name in ipairs(hosts) do
    for _, p in ipairs(policies) do
      local k = #jobs + 1
      jobs[k] = {host = M.hostOf(name), policy = p, out = tmp .. "/job" .. k}
      for _, a in ipairs({tostring(k), opts.fleet .. "/" .. name, p.path, jobs[k].out}) do
        args[#args + 1] = a .. "\0"
      end
    end
  end
  local list = assert(io.open(tmp .. "/jobs", "wb"))
  list:write(table.concat(args))
  list:close()
  local script = assert(io.open(tmp .. "/job.sh", "wb"))
  script:write("# job.sh K RECORDING POLICY OUT: one host against one policy; says \"K EXIT\"\n",
               replay, " --from \"$2\" --policy \"$3\" --summary --json \"$4.json\"",
               opts.skipBad and " --skip-bad" or "", " > /dev/null 2> \"$4.err\"\n",
               "rc=$?\necho \"$1 $rc\"\n[ $rc = 0 ] || exit 255\n")
  script:close()
  return jobs
end

-- Runs the jobs on `workers` processes, with the progress on a terminal's
-- stderr; the first failed job's number (or nil) and the seconds taken.
local function runJobs(jobs, workers, hostCount, perHost, tmp)
  local progress = os.execute("test -t 2") == true
  local started = now()
  local done, doneChecks, doneHosts, failed = 0, 0, {}, nil
  local xargs = io.popen("xargs -0 -n 4 -P " .. workers .. " sh " .. cli.shellQuote(tmp .. "/job.sh") .. " < "
                         .. cli.shellQuote(tmp .. "/jobs") .. " 2> /dev/null", "r")
  for line in xargs:lines() do
    local k, rc = line:match("^(%d+) (%d+)$")
    k, rc = tonumber(k), tonumber(rc)
    local job = k and jobs[k]
    if job then
      job.rc = rc
      done = done + 1
      if rc ~= 0 then
        if not failed or k < failed then failed = k end
      else
        local text = cli.readFile(job.out .. ".json") or ""
        doneChecks = doneChecks + (tonumber(text:match('"checks":(%d+)')) or 0)
        doneHosts[job.host] = (doneHosts[job.host] or 0) + 1
      end
      if progress then
        local hostsDone = 0
        for _, n in pairs(doneHosts) do
          if n == perHost then hostsDone = hostsDone + 1 end
        end
        local rate = doneChecks / math.max(now() - started, 1e-3)
        local left = rate > 0 and (#jobs - done) * (doneChecks / math.max(done, 1)) / rate or 0
        io.stderr:write(string.format("\rhealth-replay: %d/%d hosts, %.0f checks a second, %s left ",
                                      hostsDone, hostCount, rate, M.duration(left)))
      end
    end
  end
  xargs:close()
  if progress then io.stderr:write("\n") end
  return failed, now() - started
end

-- Writes what the jobs said on stderr, each text once, in the jobs' order
-- (up to the first failed one).
local function writeJobErrors(jobs, failed)
  local said = {}
  for k, job in ipairs(jobs) do
    local text = job.rc and cli.readFile(job.out .. ".err") or ""
    if text ~= "" and not said[text] and (not failed or k <= failed) then
      said[text] = true
      io.stderr:write(text)
    end
  end
end

-- The fleet replay of opts (fleet, jobs, shard, skipBad, json) against
-- `policies` ({path, name}): `replay` is the command that replays one
-- recording (the interpreter and the script, quoted), `tmp` a scratch
-- directory. Prints the summary and returns 0; or returns the exit status of
-- the first job that failed, after what the jobs said on stderr; or nil and
-- why the fleet cannot be replayed.
function M.run(opts, policies, replay, tmp, metrics)
  local hosts, err = shardHosts(opts)
  if not hosts then return nil, err end
  local jobs = writeJobs(opts, hosts, policies, replay, tmp)
  local workers = opts.jobs or M.processors()
  local failed, elapsed = runJobs(jobs, workers, #hosts, #policies, tmp)
  writeJobErrors(jobs, failed)
  if failed then return jobs[failed].rc end
  for _, job in ipairs(jobs) do
    if job.rc ~= 0 then return nil, "the replay of " .. job.host .. " against " .. job.policy.path .. " did not end" end
  end

  local texts, files = {}, {}
  for k, job in ipairs(jobs) do
    files[k] = job.out .. ".json"
    texts[k] = cli.readFile(files[k]) or ""
  end
  local results, rerr = M.readResults(files)
  if not results then return nil, rerr end
  if opts.json then
    local ok, werr = M.replaceFile(opts.json, table.concat(texts))
    if not ok then return nil, werr end
  end
  M.printSummary(results, metrics)
  local checks = 0
  for _, r in ipairs(results) do checks = checks + r.checks end
  print(string.format("replayed in %.0f s on %d worker%s, %.0f checks a second", elapsed, workers,
                      workers == 1 and "" or "s", checks / math.max(elapsed, 1e-3)))
  return 0
end

return M
