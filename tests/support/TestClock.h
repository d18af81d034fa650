// The clock the module sees in tests: time() and gettimeofday() are defined by
// the test program itself, so every object in the process (fc.so included)
// calls them; they follow the real clock until a test sets them.
#ifndef FC_TESTS_SUPPORT_TESTCLOCK_H
#define FC_TESTS_SUPPORT_TESTCLOCK_H

#include <cstdint>

namespace TestClock {

// From now on the clock stands at `usec` microseconds since the epoch.
void Set(int64_t usec);
// Moves a set clock by `usec` (may be negative); sets it from the real
// clock first when it was not set.
void Advance(int64_t usec);
// Back to the real clock.
void UseReal();
// What the module would read now, in microseconds since the epoch.
int64_t Now();
// The next time() of any thread calls hook(arg) once it has read the clock,
// before it returns what it read: a test delays one reader so.
void AfterNextRead(void (*hook)(void*), void* arg);

}  // namespace TestClock

#endif
