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

-- The reader's state `r`: the text, the position of the next byte, the
-- nesting depth and whether numbers must be finite.
local function fail(r, what) error({what = what .. " at byte " .. r.pos}, 0) end
local function skip(r) r.pos = r.text:find("[^ \t\r\n]", r.pos) or #r.text + 1 end
local function nest(r, by)
  r.depth = r.depth + by
  if r.depth > M.MAX_DEPTH then fail(r, "nested deeper than " .. M.MAX_DEPTH) end
end

local readValue

local function readString(r)
  local text, out, i = r.text, {}, r.pos + 1
  while true do
    local j = text:find('["\\]', i)
    if not j then r.pos = #text + 1 fail(r, "unterminated string") end
    out[#out + 1] = text:sub(i, j - 1)
    local c = text:sub(j, j)
    if c == '"' then r.pos = j + 1 return table.concat(out) end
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
      r.pos = j fail(r, "bad escape")
    end
  end
end

-- The items of an object or an array from its opening byte on, each read
-- by readItem; `close` ends them.
local function readList(r, close, readItem)
  local items = {}
  r.pos = r.pos + 1
  skip(r)
  if r.text:sub(r.pos, r.pos) == close then r.pos = r.pos + 1 nest(r, -1) return items end
  while true do
    items[#items + 1] = readItem(r)
    skip(r)
    local d = r.text:sub(r.pos, r.pos)
    r.pos = r.pos + 1
    if d == close then nest(r, -1) return items end
    if d ~= "," then r.pos = r.pos - 1 fail(r, "',' or '" .. close .. "' expected") end
  end
end

-- A member of an object: {name, value}.
local function readMember(r)
  skip(r)
  if r.text:sub(r.pos, r.pos) ~= '"' then fail(r, "member name expected") end
  local name = readString(r)
  skip(r)
  if r.text:sub(r.pos, r.pos) ~= ":" then fail(r, "':' expected") end
  r.pos = r.pos + 1
  return {name, readValue(r)}
end

function readValue(r)
  skip(r)
  local text, pos = r.text, r.pos
  local c = text:sub(pos, pos)
  if c == "{" or c == "[" then nest(r, 1) end
  if c == "{" then return {members = readList(r, "}", readMember)} end
  if c == "[" then return {items = readList(r, "]", readValue)} end
  if c == '"' then return readString(r) end
  if text:sub(pos, pos + 3) == "true" then r.pos = pos + 4 return true end
  if text:sub(pos, pos + 4) == "false" then r.pos = pos + 5 return false end
  if text:sub(pos, pos + 3) == "null" then r.pos = pos + 4 return NULL end
  local num = text:match("^%-?%d+%.?%d*[eE]?[%+%-]?%d*", pos)
  local n = num and tonumber(num)
  if not n then fail(r, "value expected") end
  if r.finite and (n == math.huge or n == -math.huge) then fail(r, "number out of range") end
  r.pos = pos + #num
  return n
end

-- The value of the JSON text, or nil and the reason. Objects are
-- {members = {{name, value}, ...}}, arrays {items = {...}}, null M.NULL.
-- A text nested deeper than M.MAX_DEPTH is refused; so is, when `finite`, a
-- number beyond a double's range (JSON has no infinity).
local function decode(text, finite)
  local r = {text = text, pos = 1, depth = 0, finite = finite}
  local ok, result = pcall(function()
    local v = readValue(r)
    skip(r)
    if r.pos <= #text then fail(r, "text after the value") end
    return v
  end)
  if ok then return result end
  if type(result) == "table" then return nil, result.what end
  error(result, 0)
end

function M.decode(text) return decode(text, false) end

-- The lines of a recording are many and are read by lua-cjson, the faster
-- reader. This reader stays for what lua-cjson cannot tell: the order of a
-- policy's members and the members it names twice, which --explain shows,
-- and the reason a line is refused, in the words above. Without lua-cjson
-- (Debian package lua-cjson) every line is read by this reader, only slower.
local found, cjsonModule = pcall(require, "cjson")
local cjson = found and cjsonModule.new()
if cjson then
  cjson.decode_invalid_numbers(false)
  cjson.decode_max_depth(M.MAX_DEPTH)
end

-- A value lua-cjson read, in the form above; nil where the form is in doubt
-- (an empty table is an empty object or an empty array) or a number is not
-- finite.
local function fromCjson(v)
  if v == cjson.null then return NULL end
  if type(v) == "number" then
    if v ~= v or v == math.huge or v == -math.huge then return nil end
    return v
  end
  if type(v) ~= "table" then return v end
  if next(v) == nil then return nil end
  if v[1] ~= nil then
    local items = {}
    for i, item in ipairs(v) do
      items[i] = fromCjson(item)
      if items[i] == nil then return nil end
    end
    return {items = items}
  end
  local members = {}
  for name, item in pairs(v) do
    local value = fromCjson(item)
    if value == nil then return nil end
    members[#members + 1] = {name, value}
  end
  return {members = members}
end

-- A line of a recording as M.decode reads it, its numbers finite. (A member
-- named twice, which the watch view never writes, is the last one when
-- lua-cjson reads the line and the first when this reader does.)
function M.decodeLine(line)
  if not cjson then return decode(line, true) end
  local ok, v = pcall(cjson.decode, line)
  local value = ok and fromCjson(v)
  if value then return value end
  return decode(line, true)
end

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
