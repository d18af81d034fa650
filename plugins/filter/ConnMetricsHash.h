// The hash of the feedback store's tables, keyed by text that scripts choose
// from what they observe: SipHash-1-3 under a 128-bit key drawn per process
// from the system's random source (ConnMetricsHash.cpp).
//
// Why this hash: without the key no one can compute keys that share a slot,
// so nobody who can name a process or a host can fill one chain of a table
// and slow every filter thread. A fixed hash, even with a seed, falls to
// differences that cancel whatever the seed (multiply-and-xor hashes do).
// SipHash is a keyed pseudo-random function made for exactly this; the 1-3
// variant (one round a word, three at the end) is the usual choice for hash
// tables. Its cost is about 1.3 ns a word of eight bytes plus 6 ns for the
// end: some 11 ns for the 30-40 byte keys of connections, against about 4 ns
// for the unkeyed hash it replaced (measured in bench/bench_conn_metrics).
#ifndef FC_PLUGINS_FILTER_CONNMETRICSHASH_H
#define FC_PLUGINS_FILTER_CONNMETRICSHASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ConnMetrics {

struct HashKey {
    uint64_t k0, k1;
};

// The process's key: set once when the module is loaded, read only after.
extern HashKey g_feedbackHashKey;

// Draws the process's key from getrandom (the kernel's pool, without
// waiting at an early boot), else /dev/urandom; a test program may fix it.
void initFeedbackHashKey();

inline uint64_t sipRotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

#define FC_SIPROUND                \
    do {                           \
        v0 += v1;                  \
        v1 = sipRotl(v1, 13);      \
        v1 ^= v0;                  \
        v0 = sipRotl(v0, 32);      \
        v2 += v3;                  \
        v3 = sipRotl(v3, 16);      \
        v3 ^= v2;                  \
        v0 += v3;                  \
        v3 = sipRotl(v3, 21);      \
        v3 ^= v0;                  \
        v2 += v1;                  \
        v1 = sipRotl(v1, 17);      \
        v1 ^= v2;                  \
        v2 = sipRotl(v2, 32);      \
    } while (0)

// SipHash-c-d of s[0, len) under `key` (little-endian words, as defined).
template <int C, int D>
inline __attribute__((always_inline)) uint64_t sipHash(const char* s, size_t len, HashKey key) {
    uint64_t v0 = key.k0 ^ 0x736f6d6570736575ull;
    uint64_t v1 = key.k1 ^ 0x646f72616e646f6dull;
    uint64_t v2 = key.k0 ^ 0x6c7967656e657261ull;
    uint64_t v3 = key.k1 ^ 0x7465646279746573ull;
    size_t whole = len & ~size_t(7);
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m;
        memcpy(&m, s + i, 8);
        v3 ^= m;
        for (int r = 0; r < C; ++r) FC_SIPROUND;
        v0 ^= m;
    }
    uint64_t b = uint64_t(len) << 56;
    switch (len & 7) {
        case 7: b |= uint64_t(static_cast<unsigned char>(s[whole + 6])) << 48; [[fallthrough]];
        case 6: b |= uint64_t(static_cast<unsigned char>(s[whole + 5])) << 40; [[fallthrough]];
        case 5: b |= uint64_t(static_cast<unsigned char>(s[whole + 4])) << 32; [[fallthrough]];
        case 4: b |= uint64_t(static_cast<unsigned char>(s[whole + 3])) << 24; [[fallthrough]];
        case 3: b |= uint64_t(static_cast<unsigned char>(s[whole + 2])) << 16; [[fallthrough]];
        case 2: b |= uint64_t(static_cast<unsigned char>(s[whole + 1])) << 8; [[fallthrough]];
        case 1: b |= uint64_t(static_cast<unsigned char>(s[whole])); [[fallthrough]];
        default: break;
    }
    v3 ^= b;
    for (int r = 0; r < C; ++r) FC_SIPROUND;
    v0 ^= b;
    v2 ^= 0xff;
    for (int r = 0; r < D; ++r) FC_SIPROUND;
    return v0 ^ v1 ^ v2 ^ v3;
}
#undef FC_SIPROUND

// The hash of a key's bytes under `key` (the process's own by default).
inline __attribute__((always_inline)) uint64_t feedbackHash(const char* s, size_t len,
                                                            HashKey key = g_feedbackHashKey) {
    return sipHash<1, 3>(s, len, key);
}

}  // namespace ConnMetrics

#endif
