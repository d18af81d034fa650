-- doc/fc.d.lua, the language server's definitions of SLB.filter, against the
-- module: exactly the functions of its registry, each with a one-line
-- description and the parameters the manual's section names, and record
-- classes that declare every field the module returns. In the mount
-- namespace: GetSysHealthMetrics runs `nproc`.
local check = require "check"
local agent = require("nstest").agent

local source = assert(os.getenv("FC_SOURCE_DIR"), "FC_SOURCE_DIR")

local function read(path)
  local file = assert(io.open(source .. "/" .. path, "rb"))
  local text = file:read("*a")
  file:close()
  return text
end

local definitions = read("doc/fc.d.lua")
local manual = read("doc/manual.md")

-- The definition file's functions: name -> {description=, params={...}}, and
-- its classes: name -> {field = true, ...}.
local function parse()
  local functions, classes = {}, {}
  local comments, class = {}, nil
  for line in (definitions .. "\n"):gmatch("([^\n]*)\n") do
    local name, params = line:match("^function filter%.([%w_]+)%((.-)%) end$")
    local doc = line:match("^%-%-%-(.*)$")
    if name then
      local entry = {params = {}, description = nil}
      for _, c in ipairs(comments) do
        if not c:match("^@") and not entry.description then entry.description = c end
      end
      for param in params:gmatch("[^,%s]+") do entry.params[#entry.params + 1] = param end
      check.ok(functions[name] == nil, "one definition of " .. name)
      functions[name] = entry
      comments = {}
    elseif doc then
      comments[#comments + 1] = doc
      local classname = doc:match("^@class ([%w_.]+)")
      if classname then
        class = {}
        classes[classname] = class
      end
      local field = doc:match("^@field ([%w_]+)")
      if field and class then class[field] = true end
    else
      comments, class = {}, nil
    end
  end
  return functions, classes
end

local functions, classes = parse()

check.test("the file parses as Lua and begins with ---@meta", function()
  check.ok(load(definitions, "fc.d.lua", "t"), "parses")
  check.eq(definitions:match("^[^\n]*"), "---@meta", "first line")
end)

check.test("exactly the functions of SLB.filter, each described", function()
  local published, defined = {}, {}
  for name, value in pairs(SLB.filter) do
    if type(value) == "function" then published[#published + 1] = name end
  end
  for name, entry in pairs(functions) do
    defined[#defined + 1] = name
    check.ok(entry.description and #entry.description > 0, name .. ": a one-line description")
  end
  table.sort(published)
  table.sort(defined)
  check.eq(#published, 11, "functions in SLB.filter")
  check.eq(defined, published, "functions of doc/fc.d.lua")
end)

check.test("each function's parameters are those of its manual section", function()
  for name, entry in pairs(functions) do
    local params = manual:match("\n### `" .. name .. "%(([^)]*)%)`")
    check.ok(params, name .. ": a section of the manual")
    local expected = {}
    for param in params:gmatch("[^,%s]+") do expected[#expected + 1] = param end
    local given = entry.params
    if #expected == 0 and given[1] == "..." then given = {} end
    check.eq(given, expected, name .. ": parameters")
  end
end)

-- The fields of `t` that `class` does not declare.
local function undeclared(t, class)
  local out = {}
  for field in pairs(t) do
    if not class[field] then out[#out + 1] = tostring(field) end
  end
  table.sort(out)
  return out
end

check.test("the record classes declare what the module returns", function()
  local record = classes["fc.ConnMetricsRecord"]
  check.ok(record, "class fc.ConnMetricsRecord")
  SLB.filter.AddToConnMetrics("k", "flags\t-1\npid\t1\ndst_port\t2\ntls_version\t3\ncipher\t4\n" ..
                              "container_type\t5", 1)
  host.advance(61)
  SLB.filter.UpdateConnMetrics()
  local records = SLB.filter.GetConnMetrics()
  check.eq(#records, 1, "records")
  check.eq(undeclared(records[1], record), {}, "fields of a record not in fc.ConnMetricsRecord")

  local ok, metrics = SLB.filter.GetSysHealthMetrics()
  check.eq(ok, true, "GetSysHealthMetrics")
  local list = classes["fc.SysHealthMetrics"]
  check.ok(list, "class fc.SysHealthMetrics")
  for i = 1, 7 do check.ok(definitions:find("---@field [" .. i .. "] ", 1, true), "entry " .. i) end
  for i = 1, 6 do
    check.eq(undeclared(metrics[i], classes["fc.HealthMetric"]), {}, "entry " .. i .. " beyond fc.HealthMetric")
  end
  check.eq(undeclared(metrics[7], classes["fc.CpuCount"]), {}, "entry 7 beyond fc.CpuCount")
  local result = SLB.filter.CheckSystemHealthMetrics(agent.new_dom(), "bad state", "")
  check.eq(undeclared(result, classes["fc.CheckResult"]), {}, "a check's result beyond fc.CheckResult")
end)

check.finish()
