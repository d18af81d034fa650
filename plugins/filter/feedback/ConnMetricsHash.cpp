// The feedback store's secret hash key: drawn once per process from the
// system's random source when the module is loaded (see ConnMetricsHash.h).
#include "ConnMetricsHash.h"
#include "core/TestHooks.h"
#include "core/Trace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace ConnMetrics {

HashKey g_feedbackHashKey = {};
bool g_feedbackHashAes = false;

uint64_t sipHash13(const char* s, size_t len, const HashKey& key) {
    return sipHash<1, 3>(s, len, key);
}

namespace {

// The error line of a key that fell back to the clock (once: the key is
// drawn once per process).
const char kClockKey[] = "no random source: the feedback hash key is taken from the clock";

// Fills buf[0, size) from getrandom without waiting for a pool that is not
// ready yet (GRND_NONBLOCK), else from /dev/urandom, which never waits.
bool randomBytes(void* buf, size_t size) {
    char* at = static_cast<char*>(buf);
    size_t got = 0;
    while (got < size) {
        ssize_t n = getrandom(at + got, size - got, GRND_NONBLOCK);
        if (n > 0) {
            got += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (got == size) return true;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (got < size) {
        ssize_t n = read(fd, at + got, size - got);
        if (n > 0) {
            got += size_t(n);
        } else if (!(n < 0 && errno == EINTR)) {
            break;
        }
    }
    close(fd);
    return got == size;
}

}  // namespace

void initFeedbackHashKey() {
    g_feedbackHashAes = __builtin_cpu_supports("aes");
    uint64_t key[6] = {};
    if (Filter::testFeedbackHashKey(key)) {
        memcpy(g_feedbackHashKey.k, key, sizeof key);
        return;
    }
    if (!randomBytes(key, sizeof key)) {
        // No random source at all: the clock, the process and where the
        // loader put us, which an outsider cannot read ahead of time either.
        FC_LOG_ERROR(kClockKey);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        key[0] ^= uint64_t(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^ uint64_t(getpid());
        key[1] ^= uint64_t(reinterpret_cast<uintptr_t>(&key)) ^ uint64_t(now.tv_sec) << 32;
        for (int i = 2; i < 6; ++i)
            key[i] = (key[i - 2] ^ (key[i - 1] >> 29)) * 0x9E3779B97F4A7C15ull;
    }
    memcpy(g_feedbackHashKey.k, key, sizeof key);
}

}  // namespace ConnMetrics
