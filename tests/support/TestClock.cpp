/*
 * Defines time() and gettimeofday() over one shared microsecond clock, which runs with the system
 * until Set or Advance freezes it at a stored value. RealNow asks clock_gettime, which is not
 * redefined here, so it cannot call back into these functions. A hook from AfterNextRead is taken
 * by time() alone.
 */
#include "TestClock.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace {

std::atomic<bool> g_set{false};
std::atomic<int64_t> g_usec{0};
std::atomic<void (*)(void*)> g_readHook{nullptr};
void* g_readHookArg = nullptr;

int64_t RealNow() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

namespace TestClock {

void Set(int64_t usec) {
    g_usec = usec;
    g_set = true;
}

void Advance(int64_t usec) {
    if (!g_set) Set(RealNow());
    g_usec += usec;
}

void UseReal() { g_set = false; }

int64_t Now() { return g_set ? g_usec.load() : RealNow(); }

void AfterNextRead(void (*hook)(void*), void* arg) {
    g_readHookArg = arg;
    g_readHook = hook;
}

}  // namespace TestClock

extern "C" {

time_t time(time_t* out) {
    time_t now = time_t(TestClock::Now() / 1000000);
    // The relaxed load spares the usual path a write; the exchange hands the hook to just one of
    // several racing threads, so it runs once.
    if (g_readHook.load(std::memory_order_relaxed))
        if (void (*hook)(void*) = g_readHook.exchange(nullptr)) hook(g_readHookArg);
    if (out) *out = now;
    return now;
}

// The C library declares tv non-null, yet callers may pass null.
#pragma GCC diagnostic push
#if defined(__clang__)
#pragma GCC diagnostic ignored "-Wpointer-bool-conversion"
#else
#pragma GCC diagnostic ignored "-Wnonnull-compare"
#endif
int gettimeofday(struct timeval* tv, void*) {
    int64_t now = TestClock::Now();
    if (tv) {
        tv->tv_sec = time_t(now / 1000000);
        tv->tv_usec = suseconds_t(now % 1000000);
    }
    return 0;
}
#pragma GCC diagnostic pop

}  // extern "C"
