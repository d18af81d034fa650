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
-- from its lib/ first, then health_facts.lua from beside the fc.so it will
-- load (the build prints it there from fc's tables); modules from the build
-- directory of its source tree (build/release, which tools/example makes)
-- first unless LUA_CPATH names their directories; then the rest of Lua's
-- search paths, less every entry that is relative to the working directory
-- (./?.so, ./?.lua), from which a tool never loads. Calling it again changes
-- nothing.
function M.modulePaths(scriptDir)
  local first = {}
  local root = scriptDir:match("^(.*)/examples$") or (scriptDir == "examples" and ".")
               or (scriptDir == "." and "..")
  if root and not (os.getenv("LUA_CPATH_5_2") or os.getenv("LUA_CPATH")) then
    first = {root .. "/build/release/lib/?.so", root .. "/build/release/platform/?.so"}
  end
  package.cpath = absoluteEntries(first, package.cpath)
  local luaFirst = {scriptDir .. "/lib/?.lua"}
  local fcDir = (package.searchpath("fc", package.cpath) or ""):match("^(.*)/[^/]*$")
  if fcDir then luaFirst[2] = fcDir .. "/?.lua" end
  package.path = absoluteEntries(luaFirst, package.path)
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

-- luaposix's modules, loaded on first use: {fcntl=, stat=, unistd=, errno=},
-- or nil and why not.
local posix
local function loadPosix()
  if posix then return posix end
  local ok, fcntl = pcall(require, "posix.fcntl")
  if not ok then
    return nil, "luaposix cannot be loaded (Debian package lua-posix; a LUA_CPATH that is set"
                .. " keeps Lua's own directories when it ends in ;;)"
  end
  posix = {fcntl = fcntl, stat = require "posix.sys.stat", unistd = require "posix.unistd",
           errno = require "posix.errno"}
  return posix
end

-- The text of error number `n`.
local function strerror(n) return (posix.errno.errno(n)) end

-- Writes all of `text` to the descriptor `fd`; true, or nil and why not.
local function writeAll(fd, text)
  local at = 1
  while at <= #text do
    local n, _, errnum = posix.unistd.write(fd, text:sub(at))
    if not n then return nil, strerror(errnum) end
    at = at + n
  end
  return true
end

-- Sixteen hex digits from the kernel's random source.
local function randomName()
  local f = io.open("/dev/urandom", "rb")
  local bytes = f and f:read(8)
  if f then f:close() end
  if not bytes or #bytes ~= 8 then return nil end
  return (bytes:gsub(".", function(b) return string.format("%02x", b:byte()) end))
end

-- A new file beside `path` under a name that cannot be guessed, opened for
-- writing with O_CREAT|O_EXCL: nothing that is already there, a link
-- neither, is opened. Its descriptor and name, or nil and why not.
local function newTemporary(path)
  local p, err = loadPosix()
  if not p then return nil, err end
  local suffix = randomName()
  if not suffix then return nil, "/dev/urandom cannot be read" end
  local tmp = path .. ".tmp." .. suffix
  local f = p.fcntl
  local fd, _, errnum = f.open(tmp, bit32.bor(f.O_WRONLY, f.O_CREAT, f.O_EXCL, f.O_CLOEXEC), tonumber("644", 8))
  if not fd then return nil, strerror(errnum) end
  return fd, tmp
end

-- Whether a file can be written beside `path` (as M.replaceFile writes
-- one); true, or nil and why not.
function M.canReplace(path)
  local fd, tmp = newTemporary(path)
  if not fd then return nil, tmp end
  posix.unistd.close(fd)
  os.remove(tmp)
  return true
end

-- Replaces the file at `path` with `text` whole and never writes through a
-- link: the text goes into a new file beside it (newTemporary), which is
-- synced, closed and renamed over `path` (a link there is replaced, not
-- followed). A reader sees the old text or the new. True, or nil and why not.
function M.replaceFile(path, text)
  local fd, tmp = newTemporary(path)
  if not fd then return nil, tmp end
  local ok, err = writeAll(fd, text)
  if ok then
    local _, _, errnum = posix.unistd.fsync(fd)
    if errnum then ok, err = nil, strerror(errnum) end
  end
  local closed, _, errnum = posix.unistd.close(fd)
  if ok and not closed then ok, err = nil, strerror(errnum) end
  if ok then ok, err = os.rename(tmp, path) end
  if not ok then os.remove(tmp) end
  return ok, err
end

-- Appends `line` to the regular file at `path` (made, mode 0644 less the
-- umask, when absent) in one write; a link, a FIFO, a directory or a device
-- at `path` is refused, and so is a file swapped in while it was opened.
-- True, or nil and why not.
function M.appendLine(path, line)
  local p, err = loadPosix()
  if not p then return nil, err end
  local f, stat = p.fcntl, p.stat
  local before, _, errnum = stat.lstat(path)
  if not before and errnum ~= p.errno.ENOENT then return nil, path .. ": " .. strerror(errnum) end
  if before and stat.S_ISLNK(before.st_mode) ~= 0 then return nil, path .. " is a symbolic link" end
  if before and stat.S_ISREG(before.st_mode) == 0 then return nil, path .. " is not a regular file" end
  -- O_NONBLOCK: a FIFO swapped in is not waited on.
  local flags = bit32.bor(f.O_WRONLY, f.O_APPEND, f.O_NONBLOCK, f.O_CLOEXEC)
  if not before then flags = bit32.bor(flags, f.O_CREAT, f.O_EXCL) end
  local fd
  fd, _, errnum = f.open(path, flags, tonumber("644", 8))
  if not fd then return nil, path .. ": " .. strerror(errnum) end
  local opened = stat.stat("/proc/self/fd/" .. fd)
  local ok
  if not opened or stat.S_ISREG(opened.st_mode) == 0
     or (before and (opened.st_dev ~= before.st_dev or opened.st_ino ~= before.st_ino)) then
    ok, err = nil, path .. " is not a regular file"
  else
    ok, err = writeAll(fd, line)
  end
  local closed, _, cerr = posix.unistd.close(fd)
  if ok and not closed then ok, err = nil, strerror(cerr) end
  if not ok and err ~= path .. " is not a regular file" then err = path .. ": " .. err end
  return ok, err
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
