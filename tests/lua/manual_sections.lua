-- doc/manual.md has one reference section for each function that fc
-- publishes in SLB.filter, and each section gives the function's arguments,
-- results, errors and an example; its traces table and log lines name every
-- trace and error log line in the module's sources.
local check = require "check"

require "fc"

local source = assert(os.getenv("FC_SOURCE_DIR"), "FC_SOURCE_DIR")
local file = assert(io.open(source .. "/doc/manual.md", "rb"))
local manual = file:read("*a")
file:close()

-- The manual's "### `Name(...)`" sections: name -> the text up to the next heading.
local function sections()
  local out, order = {}, {}
  local name, lines
  for line in (manual .. "\n"):gmatch("([^\n]*)\n") do
    if line:match("^#") then
      if name then out[name] = table.concat(lines, "\n") end
      name = line:match("^### `([%w_]+)%(")
      if name then
        check.ok(out[name] == nil, "one section for " .. name)
        order[#order + 1] = name
      end
      lines = {}
    elseif name then
      lines[#lines + 1] = line
    end
  end
  if name then out[name] = table.concat(lines, "\n") end
  return out, order
end

check.test("every published function has its section, and only those", function()
  local published = {}
  for name, value in pairs(SLB.filter) do
    if type(value) == "function" then published[#published + 1] = name end
  end
  table.sort(published)
  check.eq(#published, 11, "functions in SLB.filter")
  local _, order = sections()
  table.sort(order)
  check.eq(order, published, "sections of doc/manual.md")
end)

check.test("each section has arguments, results, errors and an example", function()
  local text = sections()
  for name, body in pairs(text) do
    for _, part in ipairs({"**Arguments**", "**Results**", "**Errors**", "**Example**"}) do
      check.ok(body:find(part, 1, true), name .. ": " .. part)
    end
    check.ok(body:find("```lua\n", 1, true), name .. ": a Lua example")
  end
end)

check.test("the diagnostics' error messages are the module's", function()
  local body = sections()["AddDriverDiagnostics"]
  local agent = require "zqa_core"
  local zipPath = os.tmpname()
  local dom, zip = agent.new_dom(), agent.new_zip(zipPath)
  local closed = agent.open_driver()
  closed:close()
  local cases = {
    {{}, "CDom object expected"},
    {{dom, 42}, "zqi handle expected"},
    {{dom, closed}, "zqi handle already closed"},
    {{dom, agent.open_driver(), 3}, "CZipOutputStream object expected"},
  }
  for _, case in ipairs(cases) do
    local ok, err = pcall(SLB.filter.AddDriverDiagnostics, table.unpack(case[1], 1, 3))
    check.ok(not ok and err:find("(" .. case[2] .. ")", 1, true), "raises " .. case[2])
    check.ok(body:find('"' .. case[2] .. '"', 1, true), "the manual names " .. case[2])
  end
  zip:close()
  os.remove(zipPath)
end)

-- The formats of the module's traces and error log lines, from its sources:
-- the format argument of each FC_TRACE, FC_TRACE_IN, FC_CYCLE_TRACE,
-- FC_LOG_ERROR and wxLogError call (a constant named there read from its
-- definition). A bare "%s", whose text comes from a table of the module, is
-- left out.
local kFormatArgument = {
  FC_TRACE = 3, FC_TRACE_IN = 4, FC_CYCLE_TRACE = 1, FC_LOG_ERROR = 1, wxLogError = 1,
}

-- The top-level arguments of the call whose "(" is at `open` in `text`.
local function callArguments(text, open)
  local args, depth, start, i = {}, 0, open + 1, open
  while i <= #text do
    local c = text:sub(i, i)
    if c == '"' or c == "'" then
      i = i + 1
      while text:sub(i, i) ~= c do i = i + (text:sub(i, i) == "\\" and 2 or 1) end
    elseif c == "(" then
      depth = depth + 1
    elseif c == ")" then
      depth = depth - 1
      if depth == 0 then
        args[#args + 1] = text:sub(start, i - 1)
        return args
      end
    elseif c == "," and depth == 1 then
      args[#args + 1] = text:sub(start, i - 1)
      start = i + 1
    end
    i = i + 1
  end
  error("no end of the call at " .. open)
end

-- The text of the C string literal pieces that make up `arg` ("a" "b"), with
-- \" and \\ read and a \n kept as those two characters; nil when `arg` is
-- something else.
local function literalText(arg)
  local out, i = {}, arg:find("%S")
  if not i or arg:sub(i, i) ~= '"' then return nil end
  while i and arg:sub(i, i) == '"' do
    i = i + 1
    while arg:sub(i, i) ~= '"' do
      local c = arg:sub(i, i)
      if c == "\\" then
        i = i + 1
        c = arg:sub(i, i)
        out[#out + 1] = c == "n" and "\\n" or c
      else
        out[#out + 1] = c
      end
      i = i + 1
    end
    i = arg:find("%S", i + 1)
  end
  if i then return nil end
  return table.concat(out)
end

local function moduleMessages()
  local dir = source .. "/plugins/filter"
  local list = assert(io.popen('cd "' .. dir .. '" && find . -name "*.cpp" | sort'))
  local out = {}
  for name in list:lines() do
    name = name:gsub("^%./", "")
    local f = assert(io.open(dir .. "/" .. name, "rb"))
    -- Without preprocessor lines (the macros' own definitions) and comments.
    local text = f:read("*a"):gsub("\n#[^\n]*", "\n"):gsub("\n%s*//[^\n]*", "\n")
    f:close()
    for macro, open in text:gmatch("([%w_]+)%s*()%(") do
      local n = kFormatArgument[macro]
      if n then
        local arg = callArguments(text, open)[n]
        local message = literalText(arg)
        if not message then
          local constant = arg:match("^%s*(k[%w_]+)%s*$")
          local definition = constant and text:match(constant .. '%[%] = ("[^\n]*");')
          message = definition and literalText(definition)
        end
        check.ok(message, name .. ": the format of " .. macro .. "(" .. arg .. ", ...)")
        if message ~= "%s" then out[#out + 1] = message end
      end
    end
  end
  list:close()
  return out
end

check.test("the manual names every trace and error log line of the module", function()
  local messages = moduleMessages()
  check.ok(#messages > 50, "the messages found in the sources: " .. #messages)
  local missing = {}
  local text = manual:gsub("\\|", "|")  -- a bar in a table is written \|
  for _, message in ipairs(messages) do
    if not text:find(message, 1, true) then missing[#missing + 1] = message end
  end
  check.eq(missing, {}, "messages that doc/manual.md does not name")
end)

check.finish()
