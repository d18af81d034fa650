#include "FailAlloc.h"

#include <atomic>
#include <cstdlib>

extern "C" void* __real_malloc(size_t);
extern "C" void* __real_calloc(size_t, size_t);

namespace {

std::atomic<size_t> g_bytes{0};
std::atomic<int> g_count{0};
std::atomic<size_t> g_hookBytes{0};
std::atomic<void (*)(void*)> g_hook{nullptr};
void* g_hookArg = nullptr;

// Runs the hook armed for requests of this size, once.
void RunHook(size_t bytes) {
    size_t least = g_hookBytes.load(std::memory_order_relaxed);
    if (least == 0 || bytes < least) return;
    if (void (*hook)(void*) = g_hook.exchange(nullptr)) {
        g_hookBytes = 0;
        hook(g_hookArg);
    }
}

bool ShouldFail(size_t bytes) {
    if (g_count.load() <= 0 || bytes != g_bytes.load()) return false;
    // Two threads can both pass the check at count 1; the one that takes it from 1 fails, the
    // other leaves -1, which Disarm reports as 0.
    return g_count.fetch_sub(1) > 0;
}

}  // namespace

namespace FailAlloc {

void FailNext(size_t bytes, int count) {
    g_bytes = bytes;
    g_count = count;
}

int Disarm() {
    int left = g_count.exchange(0);
    return left > 0 ? left : 0;
}

void RunAtNext(size_t bytes, void (*hook)(void*), void* arg) {
    g_hookArg = arg;
    g_hook = hook;
    g_hookBytes = bytes;
}

}  // namespace FailAlloc

extern "C" void* __wrap_malloc(size_t bytes) {
    RunHook(bytes);
    return ShouldFail(bytes) ? nullptr : __real_malloc(bytes);
}

extern "C" void* __wrap_calloc(size_t n, size_t size) {
    if (size != 0 && n > size_t(-1) / size) return __real_calloc(n, size);
    RunHook(n * size);
    return ShouldFail(n * size) ? nullptr : __real_calloc(n, size);
}
