-- The Lua examples of doc/manual.md and doc/standins.md, run in the order
-- they stand, against the stand-ins and the host of the mount namespace
-- (below), with what each prints compared with the output written beside it:
--
--   print(filter.EnableNativeFirewall())   --> 0
--   --> a further line of output
--
-- Each `-->` gives one printed line (print's TABs read as blanks; `...`
-- stands for any text). Every example runs, also one without `-->` (it must
-- not raise), on the host below; each has the names the manual's first
-- sections make, fresh:
-- `filter`, `agent`, `dom`, `handle` (closed afterwards) and `zip` (a package
-- writer in memory). An HTML comment right above an example,
-- `<!-- before the example: CODE -->`, runs CODE first (with `host`: the clock,
-- the fixtures). The module's state carries from example to example.
local check = require "check"
local ns = require "nstest"
local agent = ns.agent

local source = assert(os.getenv("FC_SOURCE_DIR"), "FC_SOURCE_DIR")
local documents = {"doc/manual.md", "doc/standins.md"}

-- The host the manual's outputs were taken from: load 0.50, 4 CPUs, half of
-- 1000 kB free, no configuration file, a clock that starts at T0.
local T0 = 1700000000
ns.set_host()
os.remove("/etc/zq_filter.conf")
host.set_time(T0)

-- The examples of a document: {line=, code=, before=, expected={...}}.
local function examples(document)
  local file = assert(io.open(source .. "/" .. document, "rb"))
  local text = file:read("*a")
  file:close()
  local out, current, before = {}, nil, nil
  local n = 0
  for line in (text .. "\n"):gmatch("([^\n]*)\n") do
    n = n + 1
    if current then
      if line == "```" then
        out[#out + 1] = current
        current = nil
      else
        current.code[#current.code + 1] = line
        local said = line:match("%-%->%s?(.*)$")
        if said then current.expected[#current.expected + 1] = said end
      end
    elseif line == "```lua" then
      current = {line = n, code = {}, before = before, expected = {}}
      before = nil
    else
      before = line:match("^<!%-%- before the example: (.*) %-%->$")
    end
  end
  return out
end

-- Whether the printed line matches the expected one (`...`: any text).
local function matches(printed, expected)
  printed = printed:gsub("\t", " "):gsub("%s+$", "")
  expected = expected:gsub("%s+$", "")
  local pattern = "^" .. expected:gsub("[%^%$%(%)%%%.%[%]%*%+%-%?]", "%%%0"):gsub("%%%.%%%.%%%.", ".*") .. "$"
  return printed:find(pattern) ~= nil
end

-- Runs one example; the lines it printed, or nil and the error.
local function run(example)
  local printed = {}
  local function write(...)
    for i = 1, select("#", ...) do printed[#printed + 1] = tostring((select(i, ...))) end
  end
  local env = setmetatable({}, {__index = _G})
  env.print = function(...)
    local parts = {}
    for i = 1, select("#", ...) do parts[i] = tostring((select(i, ...))) end
    write(table.concat(parts, "\t"), "\n")
  end
  env.io = setmetatable({write = function(...) write(...) return env.io end}, {__index = io})
  env.filter, env.agent, env.dom = SLB.filter, agent, agent.new_dom()
  env.handle, env.zip = agent.open_driver(), agent.new_zip("")
  ns.set_host()
  local ok, err = true, nil
  if example.before then
    ok, err = pcall(assert(load(example.before, "before the example", "t", env)))
  end
  if ok then
    local chunk, message = load(table.concat(example.code, "\n"), "example", "t", env)
    if not chunk then return nil, message end
    ok, err = pcall(chunk)
  end
  env.handle:close()
  env.zip:close()
  if not ok then return nil, tostring(err) end
  local lines = {}
  for line in table.concat(printed):gmatch("([^\n]*)\n") do lines[#lines + 1] = line end
  return lines
end

for _, document in ipairs(documents) do
  local list = examples(document)
  check.ok(#list > 0, document .. " has Lua examples")
  for _, example in ipairs(list) do
    check.test("the example at " .. document .. ":" .. example.line, function()
      local lines, err = run(example)
      check.ok(lines, "runs: " .. tostring(err))
      if not lines or #example.expected == 0 then return end
      local shown = table.concat(lines, "\n")
      check.eq(#lines, #example.expected, "lines printed:\n" .. shown)
      for i, expected in ipairs(example.expected) do
        check.ok(lines[i] and matches(lines[i], expected),
                 "line " .. i .. ": printed " .. tostring(lines[i]) .. ", the text says " .. expected)
      end
    end)
  end
end

check.finish()
