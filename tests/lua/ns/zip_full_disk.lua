-- The stand-in package writer on a full file system: a small tmpfs mounted in
-- the private mount namespace. A write or close that fails makes close()
-- answer false, closing again repeats it, and the writer is collected safely,
-- closed or not, with fc's diagnostics in it or members of its own.
local check = require "check"
local ns = require "nstest"
local agent, f = ns.agent, ns.filter

local DIR = assert(os.getenv("FC_NS_TMP")) .. "/full"

-- A fresh tmpfs of `size` at DIR (only this namespace sees it).
local function mount(size)
  os.execute("umount " .. DIR .. " 2>/dev/null")
  assert(os.execute("mkdir -p " .. DIR .. " && mount -t tmpfs -o size=" .. size .. " tmpfs " .. DIR))
end

-- Fills the file system at DIR until a write fails.
local function fill()
  local file = assert(io.open(DIR .. "/filler", "wb"))
  local block = string.rep("x", 4096)
  repeat until not (file:write(block) and file:flush())
  file:close()
end

-- 64 KiB that deflate cannot shrink much.
local function noise()
  local bytes, x = {}, 12345
  for i = 1, 65536 do
    x = (x * 1103515245 + 12345) % 2147483648
    bytes[i] = string.char(x % 251)
  end
  return table.concat(bytes)
end

-- How the package is filled: fc's diagnostics from the simulated driver, or
-- one large member added without fc.
local fillers = {
  diagnostics = function(zip)
    local h = agent.open_driver()
    check.eq(f.AddDriverDiagnostics(agent.new_dom(), h, zip), true, "AddDriverDiagnostics")
    h:close()
  end,
  member = function(zip) zip:add("noise.bin", noise()) end,
}

local cases = {
  -- name                          tmpfs size  full before  package filled by
  {"full before the first write",  "64k",      true,        "diagnostics"},
  {"fills up during the package",  "4k",       false,       "diagnostics"},
  {"fills up during a member",     "16k",      false,       "member"},
}

for _, case in ipairs(cases) do
  local name, size, full, filler = case[1], case[2], case[3], case[4]
  check.test(name .. ": close() is false, twice, and the writer is collected", function()
    mount(size)
    if full then fill() end
    do -- the writer's only reference ends with the block
      local zip = assert(agent.new_zip(DIR .. "/package.zip"))
      fillers[filler](zip)
      check.eq(zip:close(), false, "close")
      check.eq(zip:close(), false, "second close")
    end
    collectgarbage()
    collectgarbage()
  end)
  check.test(name .. ": a writer never closed is collected", function()
    mount(size)
    if full then fill() end
    do -- the writer's only reference ends with the block
      local zip = assert(agent.new_zip(DIR .. "/package.zip"))
      fillers[filler](zip)
    end
    collectgarbage()
    collectgarbage()
  end)
end

check.test("with room, the same package closes true", function()
  mount("4m")
  local zip = assert(agent.new_zip(DIR .. "/package.zip"))
  fillers.diagnostics(zip)
  fillers.member(zip)
  check.eq(zip:close(), true, "close")
  check.eq(zip:close(), true, "second close")
  local names = {}
  for _, m in ipairs(zip:members()) do names[#names + 1] = m.name end
  check.eq(names, {"zqa_stats.txt", "zqa_variables.txt", "zqa_conn_track.txt",
                   "zqa_blacklist.txt", "zqa.tpf", "noise.bin"}, "members")
end)

os.execute("umount " .. DIR .. " 2>/dev/null")
check.finish()
