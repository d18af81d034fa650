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

}  // namespace FailAlloc

#endif
