-- Prints the series selectors of a Prometheus rules file, one per line, in
-- the order they first appear: "series NAME{MATCHERS}" for each selector of an
-- `expr` (NAME alone when it has no matchers), "series NAME" for each series
-- queried in an annotation template (`query (printf "...")`, whose matchers
-- are filled in at run time), and "record NAME" for each recorded series.
--   lua5.2 rule_selectors.lua RULES-FILE
-- Reads the plain layout of fc's rules: `expr:` on one line or as a block
-- (`expr: |`) of deeper-indented lines.

local KEYWORDS = {
  ["and"] = true, ["or"] = true, ["unless"] = true, ["bool"] = true, ["offset"] = true,
  ["by"] = true, ["without"] = true, ["on"] = true, ["ignoring"] = true,
  ["group_left"] = true, ["group_right"] = true,
}
-- Keywords followed by a list of label names, not of series.
local LABEL_LISTS = {
  ["by"] = true, ["without"] = true, ["on"] = true, ["ignoring"] = true,
  ["group_left"] = true, ["group_right"] = true,
}

-- The end of the string or bracketed text starting at i (a quote, `{` or
-- `[`), quotes inside brackets skipped whole.
local function skipOver(s, i)
  local open = s:sub(i, i)
  if open == '"' or open == "'" or open == "`" then
    local j = i + 1
    while j <= #s do
      local ch = s:sub(j, j)
      if ch == "\\" and open ~= "`" then j = j + 1
      elseif ch == open then return j end
      j = j + 1
    end
    error("unterminated string in: " .. s)
  end
  local close = open == "{" and "}" or open == "[" and "]" or ")"
  local j = i + 1
  while j <= #s do
    local ch = s:sub(j, j)
    if ch == '"' or ch == "'" or ch == "`" then j = skipOver(s, j)
    elseif ch == close then return j end
    j = j + 1
  end
  error("unterminated " .. open .. " in: " .. s)
end

-- The selectors of one PromQL expression.
local function selectors(expr, out)
  local i = 1
  while i <= #expr do
    local ch = expr:sub(i, i)
    if ch:match("[%a_:]") then
      local word = expr:match("^[%w_:]+", i)
      local j = i + #word
      local k = expr:find("%S", j) or #expr + 1
      local next = expr:sub(k, k)
      if LABEL_LISTS[word] and next == "(" then
        i = skipOver(expr, k) + 1
      elseif KEYWORDS[word] or next == "(" or expr:match("^by%W", k) or expr:match("^without%W", k) then
        -- a keyword, a function, or an aggregation with its labels first
        i = j
      elseif next == "{" then
        local e = skipOver(expr, k)
        out[#out + 1] = word .. expr:sub(k, e)
        i = e + 1
      else
        out[#out + 1] = word
        i = j
      end
    elseif ch:match("%d") or (ch == "." and expr:sub(i + 1, i + 1):match("%d")) then
      i = i + #expr:match("^[%w.]+", i)   -- a number or a duration
    elseif ch == '"' or ch == "'" or ch == "`" or ch == "[" or ch == "{" then
      i = skipOver(expr, i) + 1
    else
      i = i + 1
    end
  end
  return out
end

local path = assert(arg[1], "usage: lua5.2 rule_selectors.lua RULES-FILE")
local lines = {}
for line in io.lines(path) do lines[#lines + 1] = line end

local found, seen = {}, {}
local function say(kind, text)
  local line = kind .. " " .. text
  if not seen[line] then seen[line] = true found[#found + 1] = line end
end

local n = 1
while n <= #lines do
  local line = lines[n]
  local indent, rest = line:match("^(%s*)%-?%s*expr:%s*(.-)%s*$")
  if rest then
    local expr = rest
    if rest == "|" or rest == ">" or rest == "|-" or rest == ">-" then
      expr = ""
      while n + 1 <= #lines and (lines[n + 1]:match("^%s*$") or #lines[n + 1]:match("^%s*") > #indent) do
        n = n + 1
        expr = expr .. " " .. lines[n]
      end
    end
    for _, s in ipairs(selectors(expr, {})) do say("series", s) end
  end
  local record = line:match("^%s*%-?%s*record:%s*(%S+)%s*$")
  if record then say("record", record) end
  for query in line:gmatch('query %(printf "(.-)"') do
    for _, s in ipairs(selectors(query, {})) do say("series", (s:gsub("{.*$", ""))) end
  end
  n = n + 1
end
for _, line in ipairs(found) do print(line) end
