// The feedback store's keyed hash: SipHash as defined, both hashes keyed
// (another key, another hash), and the test hook that fixes the process's key.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "ConnMetricsHash.h"
#include "FilterExports.h"

namespace {

const uint64_t kFixedKey[6] = {1, 2, 3, 4, 5, 6};

}  // namespace

// The hook: this program fixes the key the module draws at load.
extern "C" int fc_test_feedback_hash_key(uint64_t key[6]) {
    memcpy(key, kFixedKey, sizeof kFixedKey);
    return 1;
}

namespace {

using ConnMetrics::HashKey;

TEST(ConnMetricsHash, SipHashIsTheDefinedFunction) {
    // SipHash-2-4 of the bytes 00..0e under the key 00..0f (its authors' vector).
    HashKey key{};
    unsigned char keyBytes[16];
    for (int i = 0; i < 16; ++i) keyBytes[i] = static_cast<unsigned char>(i);
    memcpy(key.k, keyBytes, 16);
    char message[15];
    for (int i = 0; i < 15; ++i) message[i] = static_cast<char>(i);
    uint64_t hash = ConnMetrics::sipHash<2, 4>(message, 15, key);
    EXPECT_EQ(hash, 0xa129ca6149be45e5ull);
}

TEST(ConnMetricsHash, TheTestHookFixesTheProcessKey) {
    // (the store's functions linked in, so that its load step runs)
    volatile lua_CFunction add = &AddToConnMetrics;
    EXPECT_NE(add, nullptr);
    EXPECT_EQ(memcmp(ConnMetrics::g_feedbackHashKey.k, kFixedKey, sizeof kFixedKey), 0);
}

TEST(ConnMetricsHash, BothHashesDependOnTheKeyAndTellLengthsApart) {
    HashKey a{{1, 2, 3, 4, 5, 6}};
    HashKey b{{1, 2, 8, 4, 5, 6}};
    HashKey c{{9, 2, 3, 4, 5, 6}};
    const std::string texts[] = {std::string(),        std::string(1, '\0'),
                                 std::string(2, '\0'), "10.1.2.3:443>10.2.0.1:30001/nginx",
                                 std::string(16, 'x'), std::string(17, 'x'),
                                 std::string(32, 'x')};
    std::set<uint64_t> seen;
    for (const std::string& text : texts) {
        if (__builtin_cpu_supports("aes")) {
            uint64_t h = ConnMetrics::aesHash(text.data(), text.size(), a);
            EXPECT_NE(h, ConnMetrics::aesHash(text.data(), text.size(), b)) << text.size();
            EXPECT_TRUE(seen.insert(h).second) << text.size();
        }
        uint64_t s = ConnMetrics::sipHash13(text.data(), text.size(), a);
        EXPECT_NE(s, ConnMetrics::sipHash13(text.data(), text.size(), c)) << text.size();
        EXPECT_TRUE(seen.insert(s).second) << text.size();
    }
}

}  // namespace
