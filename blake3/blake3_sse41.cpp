// 4-way compression with SSE4.1.

#include <immintrin.h>

#include "blake3/blake3_rows.hpp"

namespace blake3::detail {
namespace {

// Supplies the four-lane operations that the shared SIMD templates are written against, then
// instantiates those templates as the SSE4.1 entry points. In hash_many_sse41 a vector holds one
// word of four inputs, so load_msg transposes message bytes into that layout and store_cvs
// transposes the results back. The single-block functions use the same add, xor and rotations, but
// there a vector is one row of a single state.
struct Sse41 {
  using V = __m128i;
  static constexpr std::size_t N = 4;

  static V add(V a, V b) { return _mm_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
  static V set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  // An aligned load: p must be on a 16-byte boundary, as the alignas(64) counter arrays in hash_n
  // are.
  static V load(const std::uint32_t* p) { return _mm_load_si128(reinterpret_cast<const V*>(p)); }
  // The indices run from the highest byte down, so each word takes its bytes 2, 3, 0, 1:
  // 0x11223344 becomes 0x33441122.
  static V rot16(V x) { return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2)); }
  static V rot8(V x) { return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1)); }
  // Twelve is not a whole number of bytes, so a byte shuffle cannot do it; two shifts are joined
  // instead.
  static V rot12(V x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  static V rot7(V x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

  // Transposes in place: afterwards r[k] holds word k of each of the four old rows, in row order.
  static void transpose(V r[4]) {
    const V a0 = _mm_unpacklo_epi32(r[0], r[1]);
    const V a1 = _mm_unpacklo_epi32(r[2], r[3]);
    const V a2 = _mm_unpackhi_epi32(r[0], r[1]);
    const V a3 = _mm_unpackhi_epi32(r[2], r[3]);
    r[0] = _mm_unpacklo_epi64(a0, a1);
    r[1] = _mm_unpackhi_epi64(a0, a1);
    r[2] = _mm_unpacklo_epi64(a2, a3);
    r[3] = _mm_unpackhi_epi64(a2, a3);
  }

  static void load_msg(const std::uint8_t* const* in, std::size_t offset, V m[16]) {
    for (int q = 0; q < 4; ++q) {
      for (int i = 0; i < 4; ++i) m[4 * q + i] = _mm_loadu_si128(reinterpret_cast<const V*>(in[i] + offset + 16 * q));
      // Now lane i of m[4 * q + k] is word 4 * q + k of input i; for q = 2, k = 1 that is m[9],
      // from block bytes 36 to 39.
      transpose(m + 4 * q);
    }
  }

  static void store_cvs(const V h[8], std::uint8_t* out) {
    V lo[4] = {h[0], h[1], h[2], h[3]};
    V hi[4] = {h[4], h[5], h[6], h[7]};
    transpose(lo);
    transpose(hi);
    for (int i = 0; i < 4; ++i) {
      _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * i), lo[i]);
      _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * i + 16), hi[i]);
    }
  }
};

}  // namespace

void compress_in_place_sse41(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                             std::uint64_t counter, std::uint8_t flags) {
  compress_in_place_rows<Sse41>(cv, block, block_len, counter, flags);
}

void compress_xof_sse41(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                        std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]) {
  compress_xof_rows<Sse41>(cv, block, block_len, counter, flags, out);
}

void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t n, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                     std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  // For n = 7, one group of four runs here and the last three go to the portable code, with the
  // counter already advanced by 4 if it increments.
  hash_many_n<Sse41, hash_many_portable>(inputs, n, blocks, key, counter, increment_counter, flags, flags_start,
                                         flags_end, out);
}

}  // namespace blake3::detail
