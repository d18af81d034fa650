-- No stale memory reaches the package: a driver reply that claims bytes it
-- never wrote gives zeros in the member, never what the agent's memory held
-- before. CTest runs this script with an allocator that fills every new block
-- with 0x5a ("Z"), so a block that is not cleared shows at once.
local check = require "check"
local agent = require "zqa_core"
require "fc"
local f = SLB.filter

local le = require("bytes").le

local dom = agent.new_dom()
local handle = assert(agent.open_driver())

local UDP_ZERO = "  UDP 0.0.0.0:0             -> 0.0.0.0:0             state 00 uid 0 inode 0\n"

-- Each case programs replies that claim more than they write, then names a
-- member and its bytes.
local cases = {
  { "the profile claims 4000 bytes and writes none",
    function()
      agent.driver_reply_next("zqi_get_profile_stats", 0, le(4000, 4))
      agent.driver_reply_next("zqi_get_profile_stats", 0, "")
    end,
    "zqa.tpf", string.rep("\0", 4000) },
  { "the blacklist claims 2 addresses in 100 bytes and writes none",
    function()
      -- the head: version 1, 2 addresses, the length word at 36
      agent.driver_reply_next("zqi_get_blacklist", 0,
                              le(1, 4) .. le(2, 4) .. string.rep("\0", 28) .. le(100, 4))
      agent.driver_reply_next("zqi_get_blacklist", 0, "")
    end,
    "zqa_blacklist.txt", "blacklist: 2 addresses, 100 bytes\n  0.0.0.0\n  0.0.0.0\n" },
  { "the connection table counts 2 entries and writes none",
    function()
      agent.driver_reply_next("zqi_get_conntrack", 0, le(2, 2), 4)
      agent.driver_reply_next("zqi_get_conntrack", 0, "")
    end,
    "zqa_conn_track.txt", "UDP connections: 2\n" .. UDP_ZERO .. UDP_ZERO .. "TCP connections: 0\n" },
}

check.test("bytes a reply claims but does not write are zeros in the member", function()
  for _, c in ipairs(cases) do
    local what, program, member, bytes = c[1], c[2], c[3], c[4]
    agent.driver_reset()
    agent.clear()
    program()
    local zip = agent.new_zip("")
    check.eq(f.AddDriverDiagnostics(dom, handle, zip), true, what)
    check.eq(agent.driver_pending(), 0, what .. ": every programmed reply taken")
    check.eq(zip:data(member), bytes, what)
  end
end)

check.finish()
