// The test hooks (see TestHooks.h). Built twice: with FC_TEST_HOOKS for the
// module's test variant, which refers weakly to the functions a test program
// may define, and without it for fc.so, which refers to nothing of the kind,
// so that no object in the agent's process can fix the key or the limit.
#include "TestHooks.h"

#ifdef FC_TEST_HOOKS

// A test program may define these: the first fills the six words of `key`
// and returns non-zero; the second gives the time limit in milliseconds.
extern "C" int fc_test_feedback_hash_key(uint64_t key[6]) __attribute__((weak));
extern "C" __attribute__((weak, visibility("default"))) int fc_test_command_time_limit_ms();

bool Filter::testFeedbackHashKey(uint64_t key[6]) {
    return fc_test_feedback_hash_key && fc_test_feedback_hash_key(key);
}

int Filter::testCommandTimeLimitMs() {
    return fc_test_command_time_limit_ms ? fc_test_command_time_limit_ms() : 0;
}

#else

bool Filter::testFeedbackHashKey(uint64_t*) { return false; }

int Filter::testCommandTimeLimitMs() { return 0; }

#endif
