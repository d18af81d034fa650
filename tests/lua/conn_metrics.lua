-- Connection metric feedback as a plugin script sees it: AddToConnMetrics,
-- UpdateConnMetrics and GetConnMetrics of SLB.filter, with the clock set by
-- the test host.
local check = require "check"

-- The module takes its first fold time when it is loaded: load it at a known time.
local LOAD_TIME = 1700000000
host.set_time(LOAD_TIME)
require "fc"
local f = SLB.filter

-- A fold: the clock moves past the minute since the last one.
local function fold()
  host.advance(61)
  f.UpdateConnMetrics()
end

-- Empties the live map and the snapshot.
local function drain()
  fold()
  f.GetConnMetrics()
end

-- The report after the given AddToConnMetrics calls and one fold.
local function reportAfter(calls)
  drain()
  for _, call in ipairs(calls) do f.AddToConnMetrics(call[1], call[2], call[3]) end
  fold()
  return f.GetConnMetrics()
end

local FLAG_FIELDS = {
  "cf_ssl_connection", "cf_udp_connection", "cf_outbound_connection",
  "cf_rsa_key_imported", "cf_nuagent_key_imported", "cf_do_dpi",
  "cf_nuagent_key_not_found", "cf_nuagent_key_error", "cf_start_tls",
  "cf_nuagent_fail_open", "cf_nuagent_throttled", "cf_nuagent_banned",
}

-- The fields of a "flags" line with value v whose set flags are named in `set`
-- ("all" for every flag), plus the other fields in `extra`.
local function flagFields(v, set, extra)
  local t = {flags = v}
  for _, name in ipairs(FLAG_FIELDS) do t[name] = (set == "all") and 1 or 0 end
  if set ~= "all" then for _, name in ipairs(set) do t[name] = 1 end end
  for k, x in pairs(extra or {}) do t[k] = x end
  return t
end

check.test("no fold within 60 seconds of load, nor with a clock that went back", function()
  f.AddToConnMetrics("early", "id\tearly", 1)
  for _, t in ipairs({LOAD_TIME + 1, LOAD_TIME + 60, LOAD_TIME - 3600}) do
    host.set_time(t)
    f.UpdateConnMetrics()
    check.eq(f.GetConnMetrics(), {}, "at load time " .. (t - LOAD_TIME))
  end
  host.set_time(LOAD_TIME + 61)
  f.UpdateConnMetrics()
  check.eq(f.GetConnMetrics(), {{id = "early", count = 1}})
end)

check.test("AddToConnMetrics counts by key with the increment of n", function()
  local cases = {
    {"same key twice keeps the first attributes",
     {{"k", "a\t1", 3}, {"k", "a\t2", 4}}, {{a = "1", count = 7}}},
    {"zero, a fraction below one and 2^32 add nothing",
     {{"k", "", 0}, {"k", "", 0.9}, {"k", "", -0.9}, {"k", "", 2^32}, {"k", "", 2^53}}, {}},
    {"a fraction is truncated", {{"k", "", 2.7}}, {{count = 2}}},
    {"-1 on 5 leaves 4", {{"k", "", 5}, {"k", "", -1}}, {{count = 4}}},
    {"-2.7 on 5 leaves 3", {{"k", "", 5}, {"k", "", -2.7}}, {{count = 3}}},
    {"only the low 32 bits count", {{"k", "", 2^32 + 3}}, {{count = 3}}},
    {"a negative first count wraps", {{"k", "", -1}}, {{count = 2^32 - 1}}},
    {"counts wrap modulo 2^32", {{"k", "", 2^32 - 1}, {"k", "", 2}}, {{count = 1}}},
    {"the largest number below 2^63", {{"k", "", 2^63 - 1024}}, {{count = 2^32 - 1024}}},
    {"NaN, infinities and numbers beyond 64 bits add nothing",
     {{"k", "", 0/0}, {"k", "", 1/0}, {"k", "", -1/0}, {"k", "", 2^63}, {"k", "", -2^64},
      {"k", "", -2^63}}, {}},
    {"numbers are taken as strings for key and attributes",
     {{12, 34, 1}, {"12", "other", 1}}, {{["34"] = "", count = 2}}},
    {"a string count is converted", {{"k", "", "5"}}, {{count = 5}}},
    {"a long key counts as one record",
     {{("x"):rep(100), "a\t1", 2}, {("x"):rep(100), "a\t2", 3}, {("x"):rep(100), "", 1}},
     {{a = "1", count = 6}}},
    {"keys that differ only in their last byte stay apart",
     {{("y"):rep(39) .. "b", "a\t40b", 1}, {("y"):rep(39) .. "a", "a\t40a", 1},
      {("y"):rep(40) .. "a", "a\t41", 1}, {("y"):rep(39) .. "b", "", 1},
      {("y"):rep(6) .. "a", "a\t7", 1}, {("y"):rep(6) .. "a", "", 1}, {("y"):rep(7), "a\t7y", 1}},
     {{a = "7", count = 2}, {a = "7y", count = 1}, {a = "40a", count = 1}, {a = "40b", count = 2},
      {a = "41", count = 1}}},
    {"a key and its prefix stay apart",
     {{"10.0.0.1:443", "a\tlong", 1}, {"10.0.0.1:44", "a\tshort", 1}, {"10.0.0.1:443", "", 1}},
     {{a = "short", count = 1}, {a = "long", count = 2}}},
  }
  for _, case in ipairs(cases) do
    check.eq(reportAfter(case[2]), case[3], case[1])
  end
end)

check.test("a wrong argument raises the standard error and changes nothing", function()
  local add = f.AddToConnMetrics
  local cases = {
    {function() add(nil, "a", 1) end, "bad argument #1 to 'add' (string expected, got nil)"},
    {function() add({}, "a", 1) end, "bad argument #1 to 'add' (string expected, got table)"},
    {function() add("k", true, 1) end, "bad argument #2 to 'add' (string expected, got boolean)"},
    {function() add("k", "a", "3x") end, "bad argument #3 to 'add' (number expected, got string)"},
    {function() add("k", "a") end, "bad argument #3 to 'add' (number expected, got no value)"},
    {function() add("new", "a") end, "bad argument #3 to 'add' (number expected, got no value)"},
    {function() add() end, "bad argument #1 to 'add' (string expected, got no value)"},
  }
  drain()
  add("k", "id\tk", 5)
  for _, case in ipairs(cases) do check.raises(case[1], case[2]) end
  fold()
  check.eq(f.GetConnMetrics(), {{id = "k", count = 5}})
end)

-- Adds the keys k00000 .. k(count-1), each once, with attributes naming it.
local function addKeys(count)
  for i = 0, count - 1 do
    local key = string.format("k%05d", i)
    f.AddToConnMetrics(key, "id\t" .. key, 1)
  end
end

check.test("the live map holds at most 10000 keys; existing keys still count", function()
  drain()
  addKeys(10000)
  f.AddToConnMetrics("a-new-key", "id\tnew", 1)
  f.AddToConnMetrics("k00000", "id\tchanged", 2)
  fold()
  local r = f.GetConnMetrics()
  check.eq(#r, 10000, "records")
  check.eq(r[1], {id = "k00000", count = 3})
  check.eq(r[10000], {id = "k09999", count = 1})
end)

check.test("a key the full live map refused stays refused until the fold, then counts", function()
  drain()
  addKeys(10000)
  -- this thread refuses "r" twice; another thread counts a key this one
  -- made, refuses "r" and a key of its own, and counts them after a fold
  for _ = 1, 2 do f.AddToConnMetrics("r", "id\tr", 1) end
  local other = [[
    require "fc"
    local f = SLB.filter
    f.AddToConnMetrics("k00000", "id\tchanged", 3)
    f.AddToConnMetrics("r", "id\tr", 1)
    f.AddToConnMetrics("o", "id\to", 1)
    return "done"
  ]]
  check.eq(host.run_states(1, other, 60), {{ok = true, result = "done"}})
  f.AddToConnMetrics("r", "id\tr", 1)
  fold()
  local r = f.GetConnMetrics()
  check.eq(#r, 10000, "records")
  check.eq(r[1], {id = "k00000", count = 4})
  check.eq(r[#r], {id = "k09999", count = 1})
  f.AddToConnMetrics("r", "id\tr", 5)
  check.eq(host.run_states(1, other, 60), {{ok = true, result = "done"}})
  fold()
  check.eq(f.GetConnMetrics(), {{id = "changed", count = 3}, {id = "o", count = 1},
                                 {id = "r", count = 6}})
end)

check.test("the snapshot holds at most 10000 keys; existing keys still count", function()
  drain()
  addKeys(10000)
  fold()
  f.AddToConnMetrics("a-new-key", "id\tnew", 1)
  f.AddToConnMetrics("k00001", "id\tchanged", 5)
  fold()
  local r = f.GetConnMetrics()
  check.eq(#r, 10000, "records")
  check.eq(r[1], {id = "k00000", count = 1})
  check.eq(r[2], {id = "k00001", count = 6})
  -- the dropped key did not stay in the live map either
  fold()
  check.eq(f.GetConnMetrics(), {})
end)

check.test("a full snapshot takes new keys in key order up to 10000", function()
  drain()
  for i = 1, 9999 do f.AddToConnMetrics(string.format("m%05d", i), "", 1) end
  fold()
  f.AddToConnMetrics("z", "id\tz", 1)
  f.AddToConnMetrics("b", "id\tb", 1)
  fold()
  local r = f.GetConnMetrics()
  check.eq(#r, 10000, "records")
  check.eq(r[1], {id = "b", count = 1})
  check.eq(r[10000], {count = 1}, "the last of the first fold")
end)

check.test("two updates within a minute fold once", function()
  drain()
  f.AddToConnMetrics("a", "id\ta", 1)
  fold()
  f.AddToConnMetrics("b", "id\tb", 1)
  host.advance(30)
  f.UpdateConnMetrics()
  check.eq(f.GetConnMetrics(), {{id = "a", count = 1}}, "after the first fold")
  host.advance(30)
  f.UpdateConnMetrics()
  check.eq(f.GetConnMetrics(), {}, "60 seconds after the fold")
  host.advance(1)
  f.UpdateConnMetrics()
  check.eq(f.GetConnMetrics(), {{id = "b", count = 1}}, "61 seconds after the fold")
end)

-- Adds "a" right after a fold, then for each {clock in seconds after that
-- fold, records expected, key added after, what} sets the clock there,
-- updates and checks the report.
local function checkClockSteps(cases)
  drain()
  local fold_time = host.now()
  f.AddToConnMetrics("a", "id\ta", 1)
  for _, case in ipairs(cases) do
    host.set_time(fold_time + case[1])
    f.UpdateConnMetrics()
    check.eq(f.GetConnMetrics(), case[2], case[4])
    if case[3] then f.AddToConnMetrics(case[3], "id\t" .. case[3], 1) end
  end
end

check.test("a clock set back before the last fold starts the minute again from there", function()
  checkClockSteps({
    {-3600, {}, nil, "at the step back an hour"},
    {-3600 + 60, {}, nil, "60 seconds after the step"},
    {-3600 + 61, {{id = "a", count = 1}}, "b", "61 seconds after the step"},
    {-3600 + 62, {}, nil, "a second after that fold"},
    {-3600 + 121, {}, nil, "60 seconds after that fold"},
    {-3600 + 122, {{id = "b", count = 1}}, nil, "61 seconds after that fold"},
  })
end)

check.test("a clock that moved back but not before the last fold keeps the minute", function()
  checkClockSteps({
    {30, {}, nil, "30 seconds after the fold"},
    {0, {}, nil, "0 seconds after the fold"},
    {60, {}, nil, "60 seconds after the fold"},
    {61, {{id = "a", count = 1}}, nil, "61 seconds after the fold"},
  })
end)

check.test("a fold copies into an empty snapshot and merges into a full one", function()
  drain()
  f.AddToConnMetrics("a", "id\ta", 1)
  f.AddToConnMetrics("b", "id\tb", 2)
  fold()
  f.AddToConnMetrics("b", "id\tb2", 3)
  f.AddToConnMetrics("c", "id\tc", 4)
  fold()
  check.eq(f.GetConnMetrics(), {{id = "a", count = 1}, {id = "b", count = 5}, {id = "c", count = 4}})
  -- the live map was emptied by the fold
  fold()
  check.eq(f.GetConnMetrics(), {})
end)

-- Checks each {attributes, fields} case: a record of the attributes, counted
-- once, reports the fields and its count.
local function checkAttributeCases(cases)
  for _, case in ipairs(cases) do
    local expected = {count = 1}
    for k, v in pairs(case[2]) do expected[k] = v end
    check.eq(reportAfter({{"k", case[1], 1}}), {expected}, check.show(case[1]))
  end
end

check.test("attribute lines become typed fields", function()
  checkAttributeCases({
    {"flags\t257", flagFields(257, {"cf_ssl_connection", "cf_start_tls"})},
    {"flags\t-1", flagFields(-1, "all")},
    {"flags\t4095", flagFields(4095, "all")},
    {"flags\t4096", flagFields(4096, {})},
    {"flags\t0x10", flagFields(0, {})},
    {"flags\t4294967298", flagFields(2, {"cf_udp_connection"})},
    {"flags", flagFields(0, {})},
    {"pid\t1234\ndst_port\t443\nprocess\tnginx", {pid = 1234, dst_port = 443, process = "nginx"}},
    {"tls_version\t771\ncipher\t49199\ncontainer_type\t2",
     {tls_version = 771, cipher = 49199, container_type = 2}},
    {"pid\t4294967297", {pid = 1}},
    {"pid\t2147483648", {pid = -2147483648}},
    {"pid\t99999999999999999999", {pid = -1}},
    {"pid\t  -42xyz", {pid = -42}},
    {"pid\t\v\f\r +7", {pid = 7}},
    {"pid\t-", {pid = 0}},
    {"pid\t- 5", {pid = 0}},
    {"pid\t9223372036854775807", {pid = -1}},
    {"pid\t9223372036854775808", {pid = -1}},
    {"pid\t-9223372036854775808", {pid = 0}},
    {"pid\t-9223372036854775809", {pid = 0}},
    {"pid\t-99999999999999999999", {pid = 0}},
    {"pid\t-2147483649", {pid = 2147483647}},
    {"pid\t12\0" .. "34", {pid = 12}},
    {"cipher\tabc", {cipher = 0}},
    {"dst_port", {dst_port = 0}},
    {"comment", {comment = ""}},
    {"Pid\t5", {Pid = "5"}},
    {"note\ta\tb", {note = "a\tb"}},
    {"name\tvalue\r", {name = "value\r"}},
    {"\tvalue", {[""] = "value"}},
    {"\n\nx\t1\n\n\ny\t2\n", {x = "1", y = "2"}},
    {"x\t1\nx\t2", {x = "2"}},
    {"flags\t1\ncf_ssl_connection\tyes", flagFields(1, {}, {cf_ssl_connection = "yes"})},
    {"count\t99", {}},
    {"", {}},
  })
end)

check.test("names and values of any length read the same around the short-text buffers", function()
  -- Lengths on both sides of 255 characters; a long ASCII start before a
  -- character the locale cannot convert still reports the empty string.
  for _, n in ipairs({254, 255, 256, 300}) do
    local name, value = ("n"):rep(n), ("v"):rep(n)
    local what = check.show(n)
    check.eq(reportAfter({{"k", name .. "\t" .. value .. "\nshort\t" .. value, 1}}),
             {{[name] = value, short = value, count = 1}}, what .. " name and value")
    check.eq(reportAfter({{"k", name .. "\n" .. "x\t" .. value .. "\t" .. value, 1}}),
             {{[name] = "", x = value .. "\t" .. value, count = 1}}, what .. " no TAB, two TABs")
    check.eq(reportAfter({{"k", "a\t" .. value .. "\233\nb\t" .. value .. "\0" .. value ..
                                 "\n" .. name .. "\233\tz", 1}}),
             {{a = "", b = value .. "\0" .. value, [""] = "z", count = 1}}, what .. " past ASCII")
  end
end)

check.test("records come back in key order, without their keys", function()
  local r = reportAfter({
    {"c", "id\tc", 1}, {"ab", "id\tab", 1}, {"B", "id\tB", 1}, {"a", "id\ta", 1}, {"", "id\tempty", 1},
  })
  check.eq(r, {{id = "empty", count = 1}, {id = "B", count = 1}, {id = "a", count = 1},
               {id = "ab", count = 1}, {id = "c", count = 1}})
end)

-- Reports the key `base`, the key with each of `changes` put in at each
-- position from `from` on, and the key cut before each of those positions,
-- and checks that they come back in the order of Lua's own comparison.
local function checkKeyOrder(base, from, changes)
  local keys = {base}
  for pos = from, #base do
    for _, c in ipairs(changes) do
      keys[#keys + 1] = base:sub(1, pos - 1) .. c .. base:sub(pos + 1)
    end
    keys[#keys + 1] = base:sub(1, pos - 1)
  end
  local calls, expected = {}, {}
  for i = #keys, 1, -1 do calls[#calls + 1] = {keys[i], "id\t" .. i, 1} end
  local sorted = {}
  for i = 1, #keys do sorted[i] = i end
  table.sort(sorted, function(a, b) return keys[a] < keys[b] end)
  for n, i in ipairs(sorted) do expected[n] = {id = tostring(i), count = 1} end
  check.eq(reportAfter(calls), expected)
end

-- {test, key, first position changed, characters put in}
local KEY_ORDER_CASES = {
  -- One character of a 13-character key lowered or raised at each position
  -- (a byte past ASCII is an escaped character above every ASCII one), and
  -- the key cut after each length: every pair of keys differs at one place.
  {"long keys order by the first different character wherever it stands",
   "mmmmmmmmmmmmm", 1, {"0", "~", "\128", "\255"}},
  -- The same changes at each position of a 20-character key from the 15th
  -- on, a NUL among them, and the key cut after each of those lengths.
  {"keys alike in their first sixteen bytes order by the bytes after them",
   "mmmmmmmmmmmmmmmmmmmm", 15, {"\0", "0", "~", "\128", "\255"}},
}
for _, case in ipairs(KEY_ORDER_CASES) do
  check.test(case[1], function()
    check.eq(os.setlocale(nil), "C")
    checkKeyOrder(case[2], case[3], case[4])
  end)
end

check.test("each report empties the snapshot", function()
  drain()
  check.eq(f.GetConnMetrics(), {}, "first")
  check.eq(f.GetConnMetrics(), {}, "second")
  f.AddToConnMetrics("a", "", 1)
  fold()
  check.eq(#f.GetConnMetrics(), 1, "with a record")
  check.eq(f.GetConnMetrics(), {}, "right after")
end)

check.test("keys the locale cannot convert stay apart", function()
  check.eq(os.setlocale(nil), "C")
  local r = reportAfter({
    {"\255", "id\t1", 1}, {"\254", "id\t2", 1}, {"\255", "id\tagain", 1}, {"", "id\tempty", 1},
    {"a\0b", "id\tnul-b", 1}, {"a\0c", "id\tnul-c", 1},
  })
  check.eq(r, {{id = "empty", count = 1}, {id = "nul-b", count = 1}, {id = "nul-c", count = 1},
               {id = "2", count = 1}, {id = "1", count = 2}})
end)

check.test("a text the locale cannot convert is reported as the empty string", function()
  check.eq(reportAfter({{"k", "pid\t7\nname\tcaf\233\nv\tx\0y\ncaf\233\tz", 1}}),
           {{pid = 7, name = "", v = "x\0y", [""] = "z", count = 1}})
end)

check.test("UTF-8 text round-trips in a UTF-8 locale and keys order by code point", function()
  if not os.setlocale("C.UTF-8") then return end
  local ok, err = pcall(function()
    local r = reportAfter({
      {"\195\169", "name\tcaf\195\169", 1}, {"z", "name\tz", 1}, {"\240\159\152\128", "name\t\240\159\152\128", 1},
      {"\239\191\189", "name\tr", 1}, {"\194\128", "name\t\194\128\n\194\128\tx", 1},
    })
    check.eq(r, {{name = "z", count = 1}, {name = "\194\128", ["\194\128"] = "x", count = 1},
                 {name = "caf\195\169", count = 1},
                 {name = "r", count = 1}, {name = "\240\159\152\128", count = 1}})
  end)
  os.setlocale("C")
  if not ok then error(err, 0) end
end)

check.test("each attribute line converts on its own: only a line that cannot is blanked", function()
  if not os.setlocale("C.UTF-8") then return end
  -- {attributes, report}: a byte that C.UTF-8 cannot convert blanks every
  -- character past ASCII of its own line (a name or value that holds one is
  -- the empty string), never the lines around it; CR stays in a value.
  local cases = {
    {"name\tcaf\195\169\nbad\t\255", {name = "caf\195\169", bad = ""}},
    {"bad\t\255\nname\tcaf\195\169\npid\t7", {bad = "", name = "caf\195\169", pid = 7}},
    {"caf\195\169\255\t\195\169\nv\t\195\169\r", {[""] = "", v = "\195\169\r"}},
    {"a\t\195\n\nb\t\169\nc\t\195\169", {a = "", b = "", c = "\195\169"}},
    {"x\t\195\169\255\195\169", {x = ""}}, {"ok\tyes\nx\t\255", {ok = "yes", x = ""}},
  }
  local ok, err = pcall(checkAttributeCases, cases)
  os.setlocale("C")
  if not ok then error(err, 0) end
end)

check.test("the same key bytes under another locale count as that locale converts them", function()
  if not os.setlocale("C.UTF-8") then return end
  os.setlocale("C")
  -- {locale, key, attributes}: "caf\195\169" cannot be converted in C (its
  -- escaped text is a key of its own) and is "café" in C.UTF-8; ASCII is the
  -- same text in both, so it stays one record.
  local steps = {
    {"C", "caf\195\169", "id\tescaped"}, {"C", "k", "id\tk"},
    {"C.UTF-8", "caf\195\169", "id\tutf8"}, {"C.UTF-8", "k", "id\tk2"},
    {"C", "caf\195\169", "id\tescaped2"}, {"C", "k", "id\tk3"},
    {"C.UTF-8", "caf\195\169", "id\tutf8-2"},
  }
  local ok, err = pcall(function()
    drain()
    for _, step in ipairs(steps) do
      os.setlocale(step[1])
      f.AddToConnMetrics(step[2], step[3], 1)
    end
    os.setlocale("C")
    fold()
    check.eq(f.GetConnMetrics(), {{id = "utf8", count = 2}, {id = "escaped", count = 2},
                                  {id = "k", count = 3}})
  end)
  os.setlocale("C")
  if not ok then error(err, 0) end
end)

check.test("several states on several threads count every occurrence", function()
  drain()
  local code = [[
    require "fc"
    local f = SLB.filter
    local got = 0
    for i = 1, 2000 do
      f.AddToConnMetrics("shared", "kind\tshared", 1)
      f.AddToConnMetrics("t" .. (i % 500), "kind\tt", 1)
      if i % 100 == 0 then
        host.advance(61)
        f.UpdateConnMetrics()
        for _, r in ipairs(f.GetConnMetrics()) do got = got + r.count end
      end
    end
    return got
  ]]
  local total = 0
  for i, r in ipairs(host.run_states(4, code, 60)) do
    check.ok(r.ok, "state " .. i .. ": " .. r.result)
    total = total + tonumber(r.result)
  end
  fold()
  for _, r in ipairs(f.GetConnMetrics()) do total = total + r.count end
  check.eq(total, 4 * 4000)
end)

-- The start of the chunk that each state on a thread of its own runs: fc,
-- and `id`, a name of the state.
local STATE_PRELUDE = [[
    require "fc"
    local f = SLB.filter
    local self = {}  -- alive to the end: its address names this state
    local id = tostring(self):match("0x%x+")
]]

check.test("new keys of 8 threads fill the live map to exactly 10000", function()
  drain()
  -- 16000 keys, 2000 of each thread's own, each counted twice: once the map
  -- is full it stays full until the fold, so every key kept counts 2
  local code = STATE_PRELUDE .. [[
    for pass = 1, 2 do
      for i = 1, 2000 do f.AddToConnMetrics(id .. "/" .. i, "", 1) end
    end
    return #tostring(self)
  ]]
  for i, r in ipairs(host.run_states(8, code, 60)) do
    check.ok(r.ok, "state " .. i .. ": " .. r.result)
  end
  fold()
  local r = f.GetConnMetrics()
  check.eq(#r, 10000, "records")
  local twice = 0
  for _, record in ipairs(r) do
    if record.count == 2 then twice = twice + 1 end
  end
  check.eq(twice, 10000, "records counted twice")
end)

check.test("16 states mixing adds, folds and reports on 16 threads conserve every count", function()
  drain()
  -- keys shared by all, keys of each thread's own (some not ASCII, so that
  -- they are converted), counts that are not 1; far below the 10000-key limit
  local code = STATE_PRELUDE .. [[
    local got, added = 0, 0
    for i = 1, 3000 do
      local n = 1 + i % 3
      f.AddToConnMetrics("shared" .. (i % 40), "kind\tshared", n)
      f.AddToConnMetrics(id .. "/own" .. (i % 60), "kind\town", 1)
      f.AddToConnMetrics(id .. "/\xC3\xA9" .. (i % 7), "kind\t\xC3\xA9", 2)
      added = added + n + 3
      if i % 97 == 0 then
        host.advance(61)
        f.UpdateConnMetrics()
      end
      if i % 211 == 0 then
        for _, r in ipairs(f.GetConnMetrics()) do got = got + r.count end
      end
    end
    return got .. "/" .. added .. "/" .. #tostring(self)
  ]]
  local reported, added = 0, 0
  for i, r in ipairs(host.run_states(16, code, 120)) do
    check.ok(r.ok, "state " .. i .. ": " .. r.result)
    local got, sum = r.result:match("^(%d+)/(%d+)/%d+$")
    reported, added = reported + tonumber(got), added + tonumber(sum)
  end
  fold()
  for _, r in ipairs(f.GetConnMetrics()) do reported = reported + r.count end
  check.eq(reported, added)
  check.eq(added, 16 * (3000 + 3000 + 3000 * 3))  -- n = 1 + i % 3, and 1 + 2 more
end)

check.test("a report that runs out of memory keeps its records for the next one", function()
  -- at every point of the report where Lua's allocator can fail: the records
  -- come back, merged with a later fold by the fold's rules
  local failed = 0
  for n = 0, 10000 do
    drain()
    f.AddToConnMetrics("a", "id\ta", 2)
    f.AddToConnMetrics("b", "id\tb\npid\t7", 3)
    fold()
    host.fail_alloc_after(n)
    local ok, err = pcall(f.GetConnMetrics)
    host.fail_alloc_after(nil)
    if ok then
      check.eq(err, {{id = "a", count = 2}, {id = "b", pid = 7, count = 3}})
      break
    end
    check.eq(err, "not enough memory", "after " .. n .. " allocations")
    failed = failed + 1
    f.AddToConnMetrics("a", "id\tlater", 5)
    f.AddToConnMetrics("c", "id\tc", 1)
    fold()
    check.eq(f.GetConnMetrics(),
             {{id = "a", count = 7}, {id = "b", pid = 7, count = 3}, {id = "c", count = 1}},
             "after a report that failed after " .. n .. " allocations")
    check.eq(f.GetConnMetrics(), {})
  end
  check.ok(failed > 0, "some allocation of the report failed")
end)

-- Runs fn under an allocator that fails after n allocations, for n = 0, 1, ...
-- until fn succeeds; every failure must be Lua's memory error.
local function underFailingAllocator(prepare, fn)
  for n = 0, 10000 do
    prepare()
    host.fail_alloc_after(n)
    local ok, err = pcall(fn)
    host.fail_alloc_after(nil)
    if ok then return n end
    check.eq(err, "not enough memory", "after " .. n .. " allocations")
  end
  error("never succeeded")
end

-- Bytes the Lua allocator holds once collecting frees nothing more (finalised
-- objects and shrinking tables take more than one cycle).
local function settledBytes()
  local bytes
  repeat
    bytes = host.alloc_bytes()
    collectgarbage("collect")
  until host.alloc_bytes() == bytes
  return bytes
end

check.test("out of memory: no lock stays held and nothing leaks", function()
  local function prepare()
    drain()
    f.AddToConnMetrics("a", "flags\t1\npid\t2\nname\tx", 1)
    f.AddToConnMetrics("b", "v\tw", 2)
    fold()
  end
  local function report() f.GetConnMetrics() end
  local function add() f.AddToConnMetrics(1234, 5678, 1) end
  -- A first round creates what stays for good (Lua's stack, interned names);
  -- a second round must hold no more.
  local first, second
  for _ = 1, 2 do
    check.ok(underFailingAllocator(prepare, report) > 0, "the report allocates")
    check.ok(underFailingAllocator(prepare, add) > 0, "converting the numbers allocates")
    drain()
    first, second = second, settledBytes()
  end
  check.eq(second, first, "bytes held by Lua after the second round")
  -- another thread takes the lock at once
  local r = host.run_states(1, [[
    require "fc"
    local f = SLB.filter
    f.AddToConnMetrics("x", "", 1)
    host.advance(61)
    f.UpdateConnMetrics()
    return #f.GetConnMetrics()
  ]], 10)
  check.eq(r, {{ok = true, result = "1"}})
end)

-- Runs fn with LC_CTYPE set to `locale`, then back to C.
local function underLocale(locale, fn)
  check.ok(os.setlocale(locale, "ctype"), "locale " .. locale)
  local ok, err = pcall(fn)
  os.setlocale("C", "ctype")
  if not ok then error(err, 0) end
end

check.test("attributes read the same whichever locale counts them and whichever reports them", function()
  if not os.setlocale("C.UTF-8") then return end
  os.setlocale("C")
  -- {attributes, {counted in C: {reported in C, in C.UTF-8}, counted in
  -- C.UTF-8: {...}}}: plain ASCII is the same text in both; "caf\195\169" is
  -- "café" only when C.UTF-8 counts it and reports it; a byte that C cannot
  -- convert is no text in either.
  local C, U = "C", "C.UTF-8"
  local nginx = {pid = 7, name = "nginx"}
  local noName = {pid = 7, name = ""}
  local noKey = flagFields(1, {"cf_ssl_connection"}, {[""] = "1"})
  local cases = {
    {"pid\t7\nname\tnginx", {{nginx, nginx}, {nginx, nginx}}},
    {"pid\t7\nname\tcaf\195\169", {{noName, noName}, {noName, {pid = 7, name = "caf\195\169"}}}},
    {"caf\195\169\t1\nflags\t1",
     {{noKey, noKey}, {noKey, flagFields(1, {"cf_ssl_connection"}, {["caf\195\169"] = "1"})}}},
    {"name\tcaf\233", {{{name = ""}, {name = ""}}, {{name = ""}, {name = ""}}}},
  }
  for _, case in ipairs(cases) do
    for c, counting in ipairs({C, U}) do
      for r, reporting in ipairs({C, U}) do
        drain()
        underLocale(counting, function() f.AddToConnMetrics("k", case[1], 1) end)
        fold()
        local got
        underLocale(reporting, function() got = f.GetConnMetrics() end)
        local expected = {count = 1}
        for k, v in pairs(case[2][c][r]) do expected[k] = v end
        check.eq(got, {expected}, check.show(case[1]) .. " counted in " .. counting ..
                 ", reported in " .. reporting)
      end
    end
  end
end)

check.test("records of two folds and of two locales come back in code point order", function()
  if not os.setlocale("C.UTF-8") then return end
  os.setlocale("C")
  -- {locale, key, id}: under C a byte past ASCII is an escaped character
  -- (U+DC80..U+DCFF); under C.UTF-8 the same bytes may be one character.
  local first = {
    {"C.UTF-8", "\240\159\152\128", "U+1F600"}, {"C", "caf\195\169", "caf U+DCC3 U+DCA9"},
    {"C", "a\0", "a NUL"}, {"C", "b", "b"},
  }
  local second = {
    {"C.UTF-8", "caf\195\169", "caf U+E9"}, {"C.UTF-8", "\239\191\189", "U+FFFD"},
    {"C", "a", "a"}, {"C", "a\0\0b", "a NUL NUL b"}, {"C", "a\1", "a U+1"}, {"C", "", "empty"},
    {"C", "\0", "NUL"}, {"C", "b", "b again"}, {"C", "\255", "U+DCFF"},
    {"C", "abcdefgh", "abcdefgh"}, {"C", "abcdefgh\0", "abcdefgh NUL"}, {"C", "abcdefg", "abcdefg"},
  }
  drain()
  for _, step in ipairs(first) do
    underLocale(step[1], function() f.AddToConnMetrics(step[2], "id\t" .. step[3], 1) end)
  end
  fold()
  for _, step in ipairs(second) do
    underLocale(step[1], function() f.AddToConnMetrics(step[2], "id\t" .. step[3], 1) end)
  end
  fold()
  local ids = {}
  for i, r in ipairs(f.GetConnMetrics()) do ids[i] = r.id .. "/" .. r.count end
  check.eq(ids, {"empty/1", "NUL/1", "a/1", "a NUL/1", "a NUL NUL b/1", "a U+1/1", "abcdefg/1",
                 "abcdefgh/1", "abcdefgh NUL/1", "b/2", "caf U+E9/1", "caf U+DCC3 U+DCA9/1",
                 "U+DCFF/1", "U+FFFD/1", "U+1F600/1"})
end)

check.test("a value ends at its line: numbers are not read from the next one", function()
  checkAttributeCases({
    {"pid\t\n7", {pid = 0, ["7"] = ""}},
    {"flags\t\n257", flagFields(0, {}, {["257"] = ""})},
    {"dst_port\t \n443", {dst_port = 0, ["443"] = ""}},
    {"cipher\t12\n34", {cipher = 12, ["34"] = ""}},
    {"tls_version\t", {tls_version = 0}},
  })
end)

check.test("records of any size follow records of another size", function()
  -- Each report's records make room for the next new ones (no fold of an
  -- empty minute in between): sizes that grow, shrink and pass the block
  -- sizes in turn, plain ASCII and not.
  local sizes = {1, 40, 0, 300, 31, 33, 5000, 2, 64, 1000, 7}
  drain()
  for i, n in ipairs(sizes) do
    local key = ("k"):rep(i)
    local v = (i % 3 == 0 and "\233" or "v"):rep(n)
    f.AddToConnMetrics(key, "a\t" .. v .. "\nb\t" .. i, 1)
    f.AddToConnMetrics("z" .. key, "a\t" .. i, 2)
    fold()
    check.eq(f.GetConnMetrics(),
             {{a = i % 3 == 0 and n > 0 and "" or v, b = tostring(i), count = 1},
              {a = tostring(i), count = 2}}, "values of " .. n .. " bytes")
  end
end)

check.finish()
