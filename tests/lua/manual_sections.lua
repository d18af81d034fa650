-- doc/manual.md has one reference section for each function that fc
-- publishes in SLB.filter, and each section gives the function's arguments,
-- results, errors and an example.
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

check.finish()
