// Allocation failure on demand, for the module's own malloc and calloc calls
// in unit tests (the unit tests link with --wrap=malloc --wrap=calloc).
#ifndef FC_TESTS_SUPPORT_FAILALLOC_H
#define FC_TESTS_SUPPORT_FAILALLOC_H

#include <cstddef>

namespace FailAlloc {

// The next `count` malloc or calloc requests of exactly `bytes` bytes fail.
void FailNext(size_t bytes, int count = 1);
// Forgets what FailNext armed; returns how many armed failures were left.
int Disarm();
// The next malloc or calloc request of at least `bytes` bytes, on any
// thread, first calls hook(arg): a test stops one thread there.
void RunAtNext(size_t bytes, void (*hook)(void*), void* arg);

}  // namespace FailAlloc

#endif
