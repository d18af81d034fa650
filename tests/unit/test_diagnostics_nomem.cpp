// The statistics dump when wx cannot make the stream it writes into: wx
// reports that by throwing std::bad_alloc, and the record allocated before the
// stream must still be released.
//
// This program replaces the global operator new so that allocations of one
// size can be made to fail on demand.
#include "test_diagnostics_support.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <wx/stream.h>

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

}  // namespace
