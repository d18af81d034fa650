// What a test program may fix in the module: the feedback hash key and the
// sampler commands' time limit. Only the module's test variant (the unit
// programs' static library, and the copy of fc.so that the Lua tests of the
// time limit load) asks the program; fc.so itself has no hook and answers
// "none" here.
#ifndef FC_PLUGINS_FILTER_TEST_HOOKS_H
#define FC_PLUGINS_FILTER_TEST_HOOKS_H

#include <cstdint>

namespace Filter {

// True when a test program fixed the feedback hash key; the six words are
// then in `key`.
bool testFeedbackHashKey(uint64_t key[6]);

// The sampler commands' time limit that a test program set, in milliseconds;
// 0 or less when none was set.
int testCommandTimeLimitMs();

}  // namespace Filter

#endif
