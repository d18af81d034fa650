// The hash of the feedback store's tables, keyed by text that scripts choose
// from what they observe: a keyed hash under a key drawn per process from the
// system's random source (ConnMetricsHash.cpp), so that no one can compute
// keys that share a slot ahead of time, and nobody who can name a process or
// a host can fill one chain of a table and slow every filter thread. (A fixed
// multiply-and-xor hash, even with a seed, falls to differences that cancel
// whatever the seed.)
//
// Two hashes, chosen once by what the processor has:
//   - with AES instructions: every 16 bytes of the key are mixed into the
//     state by two AES rounds under secret round keys, and the end by two
//     more; each round's S-boxes take bytes of the secret state, so which
//     differences cancel depends on the key (one round is one instruction).
//   - else SipHash-1-3, the keyed pseudo-random function made for hash
//     tables (one round a word of eight bytes, three at the end), slower.
#ifndef FC_PLUGINS_FILTER_CONNMETRICSHASH_H
#define FC_PLUGINS_FILTER_CONNMETRICSHASH_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ConnMetrics {

// A hash key: k[0], k[1] are SipHash's; all six are the AES hash's three
// 128-bit round keys.
struct HashKey {
    uint64_t k[6];
};

// The process's key and whether the processor has AES instructions: set
// once when the module is loaded, read only after.
extern HashKey g_feedbackHashKey;
extern bool g_feedbackHashAes;

// Draws the process's key from getrandom (the kernel's pool, without
// waiting at an early boot), else /dev/urandom; a test program may fix it.
void initFeedbackHashKey();

inline uint64_t sipRotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

#define FC_SIPROUND           \
    do {                      \
        v0 += v1;             \
        v1 = sipRotl(v1, 13); \
        v1 ^= v0;             \
        v0 = sipRotl(v0, 32); \
        v2 += v3;             \
        v3 = sipRotl(v3, 16); \
        v3 ^= v2;             \
        v0 += v3;             \
        v3 = sipRotl(v3, 21); \
        v3 ^= v0;             \
        v2 += v1;             \
        v1 = sipRotl(v1, 17); \
        v1 ^= v2;             \
        v2 = sipRotl(v2, 32); \
    } while (0)

// SipHash-c-d of s[0, len) under `key` (little-endian words, as defined).
template <int C, int D>
inline __attribute__((always_inline)) uint64_t sipHash(const char* s, size_t len, HashKey key) {
    uint64_t v0 = key.k[0] ^ 0x736f6d6570736575ull;
    uint64_t v1 = key.k[1] ^ 0x646f72616e646f6dull;
    uint64_t v2 = key.k[0] ^ 0x6c7967656e657261ull;
    uint64_t v3 = key.k[1] ^ 0x7465646279746573ull;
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
        case 7:
            b |= uint64_t(static_cast<unsigned char>(s[whole + 6])) << 48;
            [[fallthrough]];
        case 6:
            b |= uint64_t(static_cast<unsigned char>(s[whole + 5])) << 40;
            [[fallthrough]];
        case 5:
            b |= uint64_t(static_cast<unsigned char>(s[whole + 4])) << 32;
            [[fallthrough]];
        case 4:
            b |= uint64_t(static_cast<unsigned char>(s[whole + 3])) << 24;
            [[fallthrough]];
        case 3:
            b |= uint64_t(static_cast<unsigned char>(s[whole + 2])) << 16;
            [[fallthrough]];
        case 2:
            b |= uint64_t(static_cast<unsigned char>(s[whole + 1])) << 8;
            [[fallthrough]];
        case 1:
            b |= uint64_t(static_cast<unsigned char>(s[whole]));
            [[fallthrough]];
        default:
            break;
    }
    v3 ^= b;
    for (int r = 0; r < C; ++r) FC_SIPROUND;
    v0 ^= b;
    v2 ^= 0xff;
    for (int r = 0; r < D; ++r) FC_SIPROUND;
    return v0 ^ v1 ^ v2 ^ v3;
}
#undef FC_SIPROUND

// The AES hash of s[0, len) under `key`: the state starts as the first round
// key with the length in it; each 16 bytes (the last 16 overlapping the ones
// before, or a shorter key in two overlapping halves) go in by XOR and two
// rounds; two more end it.
__attribute__((target("aes,sse2"))) inline uint64_t aesHash(const char* s, size_t len,
                                                            const HashKey& key) {
    __m128i k0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&key.k[0]));
    __m128i k1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&key.k[2]));
    __m128i k2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&key.k[4]));
    __m128i h = _mm_xor_si128(k0, _mm_set_epi64x(0, static_cast<long long>(len)));
    size_t i = 0;
    for (; i + 16 <= len; i += 16) {
        __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        h = _mm_aesenc_si128(_mm_xor_si128(h, m), k1);
        h = _mm_aesenc_si128(h, k2);
    }
    if (i < len) {
        __m128i m;
        if (len >= 16) {
            m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + len - 16));
        } else {
            uint64_t lo = 0, hi = 0;
            if (len >= 8) {
                memcpy(&lo, s, 8);
                memcpy(&hi, s + len - 8, 8);
            } else {
                for (size_t k = 0; k < len; ++k)
                    lo |= uint64_t(static_cast<unsigned char>(s[k])) << (8 * k);
            }
            m = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
        }
        h = _mm_aesenc_si128(_mm_xor_si128(h, m), k1);
        h = _mm_aesenc_si128(h, k2);
    }
    h = _mm_aesenc_si128(h, k1);
    h = _mm_aesenc_si128(h, k0);
    return uint64_t(_mm_cvtsi128_si64(h)) ^ uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(h, h)));
}

// SipHash-1-3, out of line: the processors without AES instructions.
uint64_t sipHash13(const char* s, size_t len, const HashKey& key);

// The hash of a key's bytes under `key` (the process's own by default).
inline __attribute__((always_inline)) uint64_t feedbackHash(
    const char* s, size_t len, const HashKey& key = g_feedbackHashKey) {
    return g_feedbackHashAes ? aesHash(s, len, key) : sipHash13(s, len, key);
}

}  // namespace ConnMetrics

#endif
