-- What the operator's tools (examples/health-watch.lua and
-- examples/health-replay.lua) share besides their rows: their error exits,
-- the reading of their arguments and files, the quoting of a shell word and
-- the showing of a text from outside.

local M = {}

-- die(message[, code]) and usageError(message) of the tool `name` whose
-- usage text is `usage`: the message on stderr, then exit `code` (default 1),
-- or exit 2 after the usage text.
function M.errors(name, usage)
  local function die(message, code)
    io.stderr:write(name, ": ", message, "\n")
    os.exit(code or 1)
  end
  local function usageError(message)
    io.stderr:write(name, ": ", message, "\n", usage)
    os.exit(2)
  end
  return die, usageError
end

-- Calls option(a, value) for each argument `a` of argv in order, where
-- value(a) takes the next argument as a's value (a usage error when there is
-- none) and option answers whether it knew `a`. --help and -h print `usage`
-- and exit 0; an argument option did not know is a usage error.
function M.eachArgument(argv, usage, usageError, option)
  local i = 1
  local function value(name)
    i = i + 1
    if argv[i] == nil then usageError(name .. " needs a value") end
    return argv[i]
  end
  while argv[i] ~= nil do
    local a = argv[i]
    if not option(a, value) then
      if a == "--help" or a == "-h" then
        io.write(usage)
        os.exit(0)
      end
      usageError("unknown argument " .. string.format("%q", a))
    end
    i = i + 1
  end
end

-- The entries of a search path that name a directory by its full path, in
-- order, after those of `list` and without repeating one.
local function absoluteEntries(list, path)
  local seen = {}
  for _, entry in ipairs(list) do seen[entry] = true end
  for entry in path:gmatch("[^;]+") do
    if entry:sub(1, 1) == "/" and not seen[entry] then
      seen[entry] = true
      list[#list + 1] = entry
    end
  end
  return table.concat(list, ";")
end

-- Sets where the tool whose script is in `scriptDir` loads from: Lua files
-- from its lib/ first, modules from the build directory of its source tree
-- (build/release, which tools/example makes) first unless LUA_CPATH names
-- their directories; then the rest of Lua's search paths, less every entry
-- that is relative to the working directory (./?.so, ./?.lua), from which a
-- tool never loads. Calling it again changes nothing.
function M.modulePaths(scriptDir)
  package.path = absoluteEntries({scriptDir .. "/lib/?.lua"}, package.path)
  local first = {}
  local root = scriptDir:match("^(.*)/examples$") or (scriptDir == "examples" and ".")
               or (scriptDir == "." and "..")
  if root and not (os.getenv("LUA_CPATH_5_2") or os.getenv("LUA_CPATH")) then
    first = {root .. "/build/release/lib/?.so", root .. "/build/release/platform/?.so"}
  end
  package.cpath = absoluteEntries(first, package.cpath)
end

-- The interpreter that runs the calling script, as the command line named it
-- (arg[-1] and below).
function M.interpreter()
  local interpreter = arg[-1]
  for i = -2, -100, -1 do
    if arg[i] == nil then break end
    interpreter = arg[i]
  end
  return interpreter
end

-- The whole file at `path`, or nil and the error.
function M.readFile(path)
  local file, err = io.open(path, "rb")
  if not file then return nil, err end
  local text, rerr = file:read("*a")
  file:close()
  if not text then return nil, path .. ": " .. tostring(rerr) end
  return text
end

-- `s` as one word for /bin/sh.
function M.shellQuote(s)
  return "'" .. s:gsub("'", "'\\''") .. "'"
end

-- A control character: C0, DEL, or a C1 code point in UTF-8 (U+0080-U+009F).
local CONTROL = "[\0-\31\127]"
local C1 = "\194[\128-\159]"

-- Whether `s` holds a control character.
function M.hasControl(s)
  return s:find(CONTROL) ~= nil or s:find(C1) ~= nil
end

local NAMED = {["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t"}

-- `s` with each control character written out (\n, \r, \t, else \xHH for
-- each of its bytes), so that a text from outside cannot drive a terminal.
function M.printable(s)
  local function hex(c)
    return NAMED[c] or (c:gsub(".", function(b) return string.format("\\x%02x", b:byte()) end))
  end
  return (s:gsub(CONTROL, hex):gsub(C1, hex))
end

return M
