#pragma once
// Single-block compression with one state row per 128-bit vector, for the
// back ends that do not hash several inputs at once (the last block of a
// chunk, parent merges, the root output).  Included only by back-end files
// built with at least SSE4.1; O supplies the rotations of its instruction
// set.  Internal linkage, as in blake3_simd.hpp.

#include <immintrin.h>

#include "blake3/blake3_simd.hpp"

namespace blake3::detail {
namespace {

using V2 = __m128i;

// Single block, one state row per vector.  Columns, then diagonals by
// rotating rows 1 to 3; the message words of each step are picked out of the
// block with shuffles, and permuted between rounds with shuffles too.
template <int Imm>
V2 shuf2(V2 a, V2 b) {
  return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), Imm));
}

template <class O>
[[gnu::always_inline]] inline void compress_rows(V2 r[4], const std::uint32_t cv[8], const std::uint8_t block[64],
                                                 std::uint8_t block_len, std::uint64_t counter,
                                                 std::uint8_t flags) {
  r[0] = _mm_loadu_si128(reinterpret_cast<const V2*>(cv));
  r[1] = _mm_loadu_si128(reinterpret_cast<const V2*>(cv + 4));
  r[2] = _mm_setr_epi32(static_cast<int>(IV[0]), static_cast<int>(IV[1]), static_cast<int>(IV[2]),
                        static_cast<int>(IV[3]));
  r[3] = _mm_setr_epi32(static_cast<int>(static_cast<std::uint32_t>(counter)),
                        static_cast<int>(static_cast<std::uint32_t>(counter >> 32)), block_len, flags);
  const V2 m0 = _mm_loadu_si128(reinterpret_cast<const V2*>(block));
  const V2 m1 = _mm_loadu_si128(reinterpret_cast<const V2*>(block + 16));
  const V2 m2 = _mm_loadu_si128(reinterpret_cast<const V2*>(block + 32));
  const V2 m3 = _mm_loadu_si128(reinterpret_cast<const V2*>(block + 48));
  // a, b: the two message words of each column step; c, d: of each diagonal.
  V2 a = shuf2<_MM_SHUFFLE(2, 0, 2, 0)>(m0, m1);  // 0 2 4 6
  V2 b = shuf2<_MM_SHUFFLE(3, 1, 3, 1)>(m0, m1);  // 1 3 5 7
  V2 c = shuf2<_MM_SHUFFLE(2, 0, 2, 0)>(m2, m3);  // 8 10 12 14
  V2 d = shuf2<_MM_SHUFFLE(3, 1, 3, 1)>(m2, m3);  // 9 11 13 15
  for (int round = 0; round < 7; ++round) {
    g_v<O>(r[0], r[1], r[2], r[3], a, b);
    r[1] = _mm_shuffle_epi32(r[1], _MM_SHUFFLE(0, 3, 2, 1));
    r[2] = _mm_shuffle_epi32(r[2], _MM_SHUFFLE(1, 0, 3, 2));
    r[3] = _mm_shuffle_epi32(r[3], _MM_SHUFFLE(2, 1, 0, 3));
    g_v<O>(r[0], r[1], r[2], r[3], c, d);
    r[1] = _mm_shuffle_epi32(r[1], _MM_SHUFFLE(2, 1, 0, 3));
    r[2] = _mm_shuffle_epi32(r[2], _MM_SHUFFLE(1, 0, 3, 2));
    r[3] = _mm_shuffle_epi32(r[3], _MM_SHUFFLE(0, 3, 2, 1));
    if (round == 6) break;
    // The message permutation, applied to the four step vectors: with
    // a = (a0 a1 a2 a3) etc., the next round takes
    //   a' = a1 b1 b3 a2   b' = a3 c1 a0 d2   c' = b0 c2 d0 d3   d' = d1 b2 c3 c0
    const V2 na = _mm_shuffle_epi32(shuf2<_MM_SHUFFLE(3, 1, 2, 1)>(a, b), _MM_SHUFFLE(1, 3, 2, 0));
    const V2 nb = _mm_shuffle_epi32(shuf2<_MM_SHUFFLE(2, 1, 0, 3)>(a, _mm_blend_epi16(c, d, 0x30)),
                                    _MM_SHUFFLE(3, 1, 2, 0));
    const V2 nc = shuf2<_MM_SHUFFLE(3, 0, 2, 0)>(shuf2<_MM_SHUFFLE(2, 2, 0, 0)>(b, c), d);
    const V2 nd = shuf2<_MM_SHUFFLE(0, 3, 2, 0)>(shuf2<_MM_SHUFFLE(2, 2, 1, 1)>(d, b), c);
    a = na;
    b = nb;
    c = nc;
    d = nd;
  }
}

template <class O>
inline void compress_in_place_rows(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                                   std::uint64_t counter, std::uint8_t flags) {
  V2 r[4];
  compress_rows<O>(r, cv, block, block_len, counter, flags);
  _mm_storeu_si128(reinterpret_cast<V2*>(cv), _mm_xor_si128(r[0], r[2]));
  _mm_storeu_si128(reinterpret_cast<V2*>(cv + 4), _mm_xor_si128(r[1], r[3]));
}

template <class O>
inline void compress_xof_rows(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                              std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]) {
  V2 r[4];
  compress_rows<O>(r, cv, block, block_len, counter, flags);
  _mm_storeu_si128(reinterpret_cast<V2*>(out), _mm_xor_si128(r[0], r[2]));
  _mm_storeu_si128(reinterpret_cast<V2*>(out + 16), _mm_xor_si128(r[1], r[3]));
  _mm_storeu_si128(reinterpret_cast<V2*>(out + 32),
                   _mm_xor_si128(r[2], _mm_loadu_si128(reinterpret_cast<const V2*>(cv))));
  _mm_storeu_si128(reinterpret_cast<V2*>(out + 48),
                   _mm_xor_si128(r[3], _mm_loadu_si128(reinterpret_cast<const V2*>(cv + 4))));
}

}  // namespace
}  // namespace blake3::detail
