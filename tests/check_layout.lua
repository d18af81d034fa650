-- check_layout.lua ROOT: the README's Layout table (section "Layout") against
-- the tree at ROOT (git's files, new ones too).
--   - Each file under plugins/, platform/, examples/ and tools/ is named in
--     the table.
--   - Each path the table names exists.
-- A row is `| paths | what they hold |`. Its first cell names paths in
-- backticks: with a "/" from ROOT (a directory ends with "/"), without one
-- beside the path before it. Its second cell may name files and directories
-- in backticks beside a directory of the first cell (`ZqaCore.cpp` in the row
-- of `platform/agent/`), or from ROOT when no such file is there; there a
-- name that ends with "/" or has a source file's extension is a path, any
-- other (a function's name, a built file) is only looked up.
-- Prints each fault and exits 1 when there is one.
local root = assert(arg[1], "usage: check_layout.lua ROOT")
local COVERED = {"plugins/", "platform/", "examples/", "tools/"}
local SOURCE_EXTENSIONS = {c = true, cpp = true, h = true, lua = true, sh = true, md = true, json = true,
                           yml = true, map = true, txt = true}

-- The tree's files and directories: path -> "file" or "dir" (directories end with "/").
local function tree()
  local git = assert(io.popen("git -C '" .. root:gsub("'", "'\\''") ..
                              "' ls-files --cached --others --exclude-standard"))
  local kinds = {}
  for path in git:lines() do
    kinds[path] = "file"
    for dir in path:gmatch("()/") do kinds[path:sub(1, dir)] = "dir" end
  end
  assert(git:close(), "git ls-files failed")
  return kinds
end

-- The rows of the Layout table: {line =, first = {cell text}, second = {cell text}}.
local function rows()
  local file = assert(io.open(root .. "/README.md", "rb"))
  local out, inside, number = {}, false, 0
  for line in file:lines() do
    number = number + 1
    local heading = line:match("^#+%s+(.-)%s*$")
    if heading then
      inside = heading == "Layout"
    elseif inside then
      local first, second = line:match("^|([^|]*)|(.*)|%s*$")
      if first and first:find("`") then out[#out + 1] = {line = number, first = first, second = second} end
    end
  end
  file:close()
  return out
end

local function names(cell)
  local out = {}
  for name in cell:gmatch("`([^`]+)`") do out[#out + 1] = name end
  return out
end

local function isPath(name)
  local extension = name:match("%.(%w+)$")
  return name:sub(-1) == "/" or (extension ~= nil and SOURCE_EXTENSIONS[extension] ~= nil)
end

local function check()
  local kinds, named, faults = tree(), {}, {}
  local function fault(row, text) faults[#faults + 1] = "README.md:" .. row.line .. ": " .. text end
  for _, row in ipairs(rows()) do
    local dirs, previous = {}, ""
    for _, name in ipairs(names(row.first)) do
      local path = name:find("/", 1, true) and name or (previous:match("^(.*/)") or "") .. name
      if not kinds[path] then fault(row, "`" .. path .. "` does not exist") end
      if path:sub(-1) == "/" then dirs[#dirs + 1] = path end
      named[path], previous = true, path
    end
    for _, name in ipairs(names(row.second)) do
      if not name:find("[<*%s]") then
        local found = false
        for _, path in ipairs(dirs) do
          if kinds[path .. name] then named[path .. name], found = true, true end
        end
        if not found and name:find("/", 1, true) and kinds[name] then named[name], found = true, true end
        if not found and isPath(name) then fault(row, "`" .. name .. "` does not exist") end
      end
    end
  end
  local missing = {}
  for path, kind in pairs(kinds) do
    for _, top in ipairs(COVERED) do
      if kind == "file" and path:sub(1, #top) == top and not named[path] then missing[#missing + 1] = path end
    end
  end
  table.sort(missing)
  for _, path in ipairs(missing) do faults[#faults + 1] = "README.md: Layout: `" .. path .. "` is not in the table" end
  return faults
end

local faults = check()
for _, text in ipairs(faults) do io.stderr:write("layout: ", text, "\n") end
os.exit(#faults == 0 and 0 or 1)
