// The dumps when memory for their members cannot be had: wx reports a
// stream it cannot make by throwing std::bad_alloc, and the record allocated
// before the stream must still be released; pages that cannot be mapped for
// a text member fail that member alone, in a package that stays whole.
//
// This program replaces the global operator new so that allocations of one
// size can be made to fail on demand, and mmap so that the pages of one
// member can.
#include "test_diagnostics_support.h"

#include <errno.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <wx/stream.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "SLB3.h"

extern "C" int luaopen_fc(lua_State* L);
extern "C" int luaopen_zqa_core(lua_State* L);

namespace {

// While nonzero, every operator new of exactly this many bytes fails.
std::atomic<size_t> g_failingSize{0};

void* Allocate(size_t bytes) {
    if (bytes == g_failingSize.load()) throw std::bad_alloc();
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void* AllocateOrNull(size_t bytes) noexcept {
    try {
        return Allocate(bytes);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void* operator new(size_t bytes) { return Allocate(bytes); }
void* operator new[](size_t bytes) { return Allocate(bytes); }
void* operator new(size_t bytes, const std::nothrow_t&) noexcept { return AllocateOrNull(bytes); }
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept { return AllocateOrNull(bytes); }
namespace {

// The pages of a text member: anonymous mappings reserved without swap.
const int kMemberPages = MAP_ANONYMOUS | MAP_NORESERVE;

// While positive, how many such mappings are still to pass before one fails.
std::atomic<int> g_mappingsBeforeFailure{0};

// True for the mapping that FailMapping armed.
bool MappingFails(int flags) {
    if ((flags & kMemberPages) != kMemberPages || g_mappingsBeforeFailure.load() <= 0) return false;
    return g_mappingsBeforeFailure.fetch_sub(1) == 1;
}

// The `nth` member mapping from now on fails (1: the next one).
void FailMapping(int nth) { g_mappingsBeforeFailure = nth; }

}  // namespace

extern "C" void* mmap(void* address, size_t length, int protection, int flags, int fd,
                      off_t offset) {
    if (MappingFails(flags)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return reinterpret_cast<void*>(
        syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

using namespace diag_test;
namespace D = Filter::Diagnostics;

namespace {

// Bytes the process's heap holds now (constant under a sanitizer's
// allocator, whose leak check at exit then takes this test's part).
size_t HeapInUse() { return mallinfo2().uordblks; }

TEST_F(DiagnosticsTest, StatisticsRecordIsReleasedWhenNoStreamCanBeMade) {
    ZqaStandIn::SetTrace(kDiagnostics, false);
    const size_t before = HeapInUse();
    for (int run = 0; run < 8; ++run) {
        bool refused = false;
        g_failingSize = sizeof(wxStreamBuffer);
        try {
            D::AddDriverStatistics(&dom, handle, zip);
        } catch (const std::bad_alloc&) {
            refused = true;
        }
        g_failingSize = 0;
        ASSERT_TRUE(refused) << "the stream was made after all";
    }
    EXPECT_TRUE(ZqiStandIn::CallNames().empty())
        << "the driver is asked only with a stream to write to";
    EXPECT_TRUE(zip.Members().empty());
    EXPECT_LT(HeapInUse(), before + sizeof(zqa_stats_v2_s)) << "the records of 8 runs";
}

// AddDriverDiagnostics(dom, handle, zip) called from Lua, as a script calls
// it; its answer. The handle stays the test's: its user-data holds null
// before the state closes.
bool AddFromLua(ZqaCore::CDom* dom, zqi_handle_ops_s* handle, ZqaCore::CZipOutputStream* zip) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "zqa_core", luaopen_zqa_core, 0);
    lua_pop(L, 1);
    luaopen_fc(L);
    lua_pop(L, 1);
    lua_getglobal(L, "SLB");
    lua_getfield(L, -1, "filter");
    lua_getfield(L, -1, "AddDriverDiagnostics");
    SLB3::PushObject<ZqaCore::CDom>(L, dom);
    auto slot = static_cast<zqi_handle_ops_s**>(lua_newuserdata(L, sizeof handle));
    *slot = handle;
    luaL_setmetatable(L, "zqi_handle_t*");
    SLB3::PushObject<ZqaCore::CZipOutputStream>(L, zip);
    const int status = lua_pcall(L, 3, 1, 0);
    EXPECT_EQ(status, LUA_OK) << lua_tostring(L, -1);
    EXPECT_TRUE(lua_isboolean(L, -1));
    const bool answer = status == LUA_OK && lua_toboolean(L, -1);
    *slot = nullptr;
    lua_close(L);
    return answer;
}

// The names and bytes of the entries of the zip file at `path`, read with
// wx's zip reader; "!" for a file that is no valid zip.
std::vector<ZqaStandIn::Member> ZipEntries(const std::string& path) {
    std::vector<ZqaStandIn::Member> entries;
    wxFFileInputStream raw(wxString::FromUTF8(path.c_str()));
    wxZipInputStream unzip(raw);
    for (std::unique_ptr<wxZipEntry> entry(unzip.GetNextEntry()); entry;
         entry.reset(unzip.GetNextEntry())) {
        ZqaStandIn::Member m{std::string(entry->GetName().utf8_str()), entry->IsText(), ""};
        char buffer[4096];
        while (unzip.Read(buffer, sizeof buffer).LastRead() > 0)
            m.data.append(buffer, unzip.LastRead());
        if (unzip.GetLastError() != wxSTREAM_EOF) m.name = "!";  // a bad checksum or length
        entries.push_back(m);
    }
    if (!raw.IsOk() || unzip.GetLastError() == wxSTREAM_READ_ERROR)
        entries.push_back(ZqaStandIn::Member{"!", false, ""});
    return entries;
}

// The text members take their pages in package order; the pages of each in
// turn cannot be mapped.
TEST_F(DiagnosticsTest, AMemberWithoutPagesFailsAlone) {
    const struct {
        const char* member;
        const char* failed;
    } cases[] = {
        {"zqa_stats.txt", "AddDriverStatistics diagnostics failed"},
        {"zqa_variables.txt", "AddDriverVariables diagnostics failed"},
        {"zqa_conn_track.txt", "AddDriverConnTrack diagnostics failed"},
        {"zqa_blacklist.txt", "AddDriverBlacklist diagnostics failed"},
    };
    const std::string path = ::testing::TempDir() + "fc_diag_nomap.zip";
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].member);
        ZqiStandIn::Reset();
        SetConnections(1, 2);
        ZqaStandIn::Clear();
        std::vector<ZqaStandIn::Member> added;
        {
            ZqaStandIn::Zip package(path);
            FailMapping(int(i + 1));
            EXPECT_TRUE(AddFromLua(&dom, handle, &package));
            EXPECT_EQ(g_mappingsBeforeFailure.exchange(0), 0) << "the mapping was not made";
            ASSERT_TRUE(package.Close());
            added = package.Members();
        }
        std::vector<std::string> expected = {"zqa_stats.txt", "zqa_variables.txt",
                                             "zqa_conn_track.txt", "zqa_blacklist.txt", "zqa.tpf"};
        expected.erase(expected.begin() + long(i));
        std::vector<std::string> names;
        for (const ZqaStandIn::Member& m : added) names.push_back(m.name);
        EXPECT_EQ(names, expected);
        std::vector<std::string> failed;
        for (const std::string& m : Messages())
            if (m.find("diagnostics failed") != std::string::npos) failed.push_back(m);
        EXPECT_EQ(failed, std::vector<std::string>{cases[i].failed});
        const std::vector<ZqaStandIn::Member> entries = ZipEntries(path);
        ASSERT_EQ(entries.size(), added.size());
        for (size_t e = 0; e < entries.size(); ++e) {
            EXPECT_EQ(entries[e].name, added[e].name);
            EXPECT_EQ(entries[e].text, added[e].text) << added[e].name;
            EXPECT_TRUE(entries[e].data == added[e].data) << added[e].name;
        }
    }
    std::remove(path.c_str());
    EXPECT_TRUE(ZqaStandIn::Events().empty());
}

}  // namespace
