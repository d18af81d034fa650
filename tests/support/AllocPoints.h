// The allocation points of one thread, counted and failed on demand: every
// malloc, calloc, realloc (growing or new), operator new (each form) and
// anonymous mmap that the calling thread makes while armed, whichever library
// makes it. A program gets this by linking AllocPoints.cpp, whose definitions
// of those functions come before the C library's and the sanitizers' (the
// executable is searched first) and pass every call on to them.
#ifndef FC_TESTS_SUPPORT_ALLOCPOINTS_H
#define FC_TESTS_SUPPORT_ALLOCPOINTS_H

namespace AllocPoints {

// Counts the calling thread's allocation points from now on; the `fail`-th
// of them (1 the next one) fails as the function fails when memory runs
// out: null with ENOMEM, MAP_FAILED, std::bad_alloc. 0: none fails.
void Arm(long fail);
// Stops counting; the number of points counted since Arm.
long Disarm();
// Whether the point armed to fail was reached since Arm.
bool Reached();

}  // namespace AllocPoints

#endif
