// The small routines that the health monitor's files share: the time between
// two checks and the note of memory that could not be had. They call nothing
// of the monitor's.
#include "SystemHealthInternal.h"

// Seconds from `since` to `now`; 0 when there is no `since` or the clock went
// back (a clock correction is not time that passed).
double secondsSince(uint64_t since, uint64_t now) {
    if (since == 0 || now < since) return 0.0;
    return double(now - since) / double(kMicrosPerSecond);
}

// The note of memory that could not be had, per thread. Initial-exec: in the
// static TLS block, which the loader sets up for every thread, since a TLS
// block of a loaded module made on first use is allocated then, and glibc
// aborts the process when that allocation fails.
static __thread bool t_no_memory __attribute__((tls_model("initial-exec"))) = false;

void noteNoMemory() { t_no_memory = true; }

bool takeNoMemory() {
    const bool noted = t_no_memory;
    t_no_memory = false;
    return noted;
}
