-- The JSON of the operator's tools: policies and the cloud document read
-- with their members in order (examples/health-watch.lua --explain), and the
-- lines of a recording written and read (--record, examples/health-replay.lua).

local M = {}

M.NULL = setmetatable({}, {__tostring = function() return "null" end})
local NULL = M.NULL

local ESCAPE = {['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t"}

-- The UTF-8 bytes of code point `cp`.
local function utf8(cp)
  if cp < 0x80 then return string.char(cp) end
  if cp < 0x800 then return string.char(0xC0 + math.floor(cp / 0x40), 0x80 + cp % 0x40) end
  if cp < 0x10000 then
    return string.char(0xE0 + math.floor(cp / 0x1000), 0x80 + math.floor(cp / 0x40) % 0x40, 0x80 + cp % 0x40)
  end
  return string.char(0xF0 + math.floor(cp / 0x40000), 0x80 + math.floor(cp / 0x1000) % 0x40,
                     0x80 + math.floor(cp / 0x40) % 0x40, 0x80 + cp % 0x40)
end

-- The deepest nesting of objects and arrays that a text may have; a recording
-- has 3 levels, a policy 2.
M.MAX_DEPTH = 128

-- The value of the JSON text, or nil and the reason. Objects are
-- {members = {{name, value}, ...}}, arrays {items = {...}}, null M.NULL.
-- A text nested deeper than M.MAX_DEPTH is refused; so is, when `finite`, a
-- number beyond a double's range (JSON has no infinity).
local function decode(text, finite)
  local pos = 1
  local depth = 0
  local function fail(what) error({what = what .. " at byte " .. pos}, 0) end
  local function skip() pos = text:find("[^ \t\r\n]", pos) or #text + 1 end
  local value
  local function str()
    local out, i = {}, pos + 1
    while true do
      local j = text:find('["\\]', i)
      if not j then pos = #text + 1 fail("unterminated string") end
      out[#out + 1] = text:sub(i, j - 1)
      local c = text:sub(j, j)
      if c == '"' then pos = j + 1 return table.concat(out) end
      local e = text:sub(j + 1, j + 1)
      local hex = text:match("^u(%x%x%x%x)", j + 1)
      if ESCAPE[e] then
        out[#out + 1] = ESCAPE[e]
        i = j + 2
      elseif hex then
        local cp = tonumber(hex, 16)
        i = j + 6
        local low = text:match("^\\u(%x%x%x%x)", i)
        if cp >= 0xD800 and cp < 0xDC00 and low and tonumber(low, 16) >= 0xDC00 and tonumber(low, 16) < 0xE000 then
          cp = 0x10000 + (cp - 0xD800) * 0x400 + (tonumber(low, 16) - 0xDC00)
          i = i + 6
        end
        out[#out + 1] = utf8(cp)
      else
        pos = j fail("bad escape")
      end
    end
  end
  local function nest(by)
    depth = depth + by
    if depth > M.MAX_DEPTH then fail("nested deeper than " .. M.MAX_DEPTH) end
  end
  function value()
    skip()
    local c = text:sub(pos, pos)
    if c == "{" or c == "[" then nest(1) end
    if c == "{" then
      local obj = {members = {}}
      pos = pos + 1
      skip()
      if text:sub(pos, pos) == "}" then pos = pos + 1 nest(-1) return obj end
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
        if d == "}" then nest(-1) return obj end
        if d ~= "," then pos = pos - 1 fail("',' or '}' expected") end
      end
    elseif c == "[" then
      local arr = {items = {}}
      pos = pos + 1
      skip()
      if text:sub(pos, pos) == "]" then pos = pos + 1 nest(-1) return arr end
      while true do
        arr.items[#arr.items + 1] = value()
        skip()
        local d = text:sub(pos, pos)
        pos = pos + 1
        if d == "]" then nest(-1) return arr end
        if d ~= "," then pos = pos - 1 fail("',' or ']' expected") end
      end
    elseif c == '"' then
      return str()
    elseif text:sub(pos, pos + 3) == "true" then pos = pos + 4 return true
    elseif text:sub(pos, pos + 4) == "false" then pos = pos + 5 return false
    elseif text:sub(pos, pos + 3) == "null" then pos = pos + 4 return NULL
    else
      local num = text:match("^%-?%d+%.?%d*[eE]?[%+%-]?%d*", pos)
      local n = num and tonumber(num)
      if not n then fail("value expected") end
      if finite and (n == math.huge or n == -math.huge) then fail("number out of range") end
      pos = pos + #num
      return n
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

function M.decode(text) return decode(text, false) end

-- A line of a recording as M.decode reads it, its numbers finite.
function M.decodeLine(line) return decode(line, true) end

-- "object", "array", "null", "string", "number" or "boolean".
function M.type(v)
  if type(v) == "table" then
    if v == NULL then return "null" end
    return v.members and "object" or "array"
  end
  return type(v)
end

-- The value of the first member `name` of a decoded object, or nil.
function M.member(obj, name)
  for _, m in ipairs(obj.members) do
    if m[1] == name then return m[2] end
  end
end

local function quote(s)
  return '"' .. s:gsub('[%c"\\]', function(c)
    local e = ({['"'] = '\\"', ["\\"] = "\\\\", ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t"})[c]
    return e or string.format("\\u%04x", c:byte())
  end) .. '"'
end

-- The JSON text of `v`: nil and M.NULL as null, whole numbers without a
-- fraction, a table with `_order` (its keys in order) as an object, any other
-- table as an array.
function M.encode(v)
  local t = type(v)
  if v == nil or v == NULL then return "null" end
  if t == "boolean" then return tostring(v) end
  if t == "number" then
    if v == math.floor(v) and math.abs(v) < 2 ^ 63 then return string.format("%d", v) end
    return string.format("%.17g", v)
  end
  if t == "string" then return quote(v) end
  local parts = {}
  if v._order then
    for _, k in ipairs(v._order) do parts[#parts + 1] = quote(k) .. ":" .. M.encode(v[k]) end
    return "{" .. table.concat(parts, ",") .. "}"
  end
  for _, item in ipairs(v) do parts[#parts + 1] = M.encode(item) end
  return "[" .. table.concat(parts, ",") .. "]"
end

return M
