// 8-way compression with AVX2.

#include <immintrin.h>

#include "blake3/blake3_simd.hpp"

namespace blake3::detail {
namespace {

struct Avx2 {
  using V = __m256i;
  static constexpr std::size_t N = 8;

  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
  static V set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static V load(const std::uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const V*>(p)); }
  // Rotations by whole bytes are byte shuffles.
  static V rot16(V x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15,
                                                  14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  static V rot8(V x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14,
                                                  13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  static V rot12(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
  static V rot7(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

  // 8x8 transpose of 32-bit words: t[i] word j = r[j] word i.
  static void transpose(V r[8]) {
    const V a0 = _mm256_unpacklo_epi32(r[0], r[1]);
    const V a1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const V a2 = _mm256_unpacklo_epi32(r[2], r[3]);
    const V a3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const V a4 = _mm256_unpacklo_epi32(r[4], r[5]);
    const V a5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const V a6 = _mm256_unpacklo_epi32(r[6], r[7]);
    const V a7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const V b0 = _mm256_unpacklo_epi64(a0, a2);
    const V b1 = _mm256_unpackhi_epi64(a0, a2);
    const V b2 = _mm256_unpacklo_epi64(a1, a3);
    const V b3 = _mm256_unpackhi_epi64(a1, a3);
    const V b4 = _mm256_unpacklo_epi64(a4, a6);
    const V b5 = _mm256_unpackhi_epi64(a4, a6);
    const V b6 = _mm256_unpacklo_epi64(a5, a7);
    const V b7 = _mm256_unpackhi_epi64(a5, a7);
    r[0] = _mm256_permute2x128_si256(b0, b4, 0x20);
    r[1] = _mm256_permute2x128_si256(b1, b5, 0x20);
    r[2] = _mm256_permute2x128_si256(b2, b6, 0x20);
    r[3] = _mm256_permute2x128_si256(b3, b7, 0x20);
    r[4] = _mm256_permute2x128_si256(b0, b4, 0x31);
    r[5] = _mm256_permute2x128_si256(b1, b5, 0x31);
    r[6] = _mm256_permute2x128_si256(b2, b6, 0x31);
    r[7] = _mm256_permute2x128_si256(b3, b7, 0x31);
  }

  // m[j] lane i = word j of block `offset` of input i.  Each vector is
  // loaded as 16 bytes of input i in its low half and of input i + 4 in its
  // high half, so only 4x4 transposes within the halves remain: that spares
  // the cross-half permutes, which run on one port only on many cores.
  static void load_msg(const std::uint8_t* const* in, std::size_t offset, V m[16]) {
    for (int q = 0; q < 4; ++q) {
      V r[4];
      for (int i = 0; i < 4; ++i) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[i] + offset + 16 * q));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[i + 4] + offset + 16 * q));
        r[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
      }
      const V a0 = _mm256_unpacklo_epi32(r[0], r[1]);
      const V a1 = _mm256_unpacklo_epi32(r[2], r[3]);
      const V a2 = _mm256_unpackhi_epi32(r[0], r[1]);
      const V a3 = _mm256_unpackhi_epi32(r[2], r[3]);
      m[4 * q] = _mm256_unpacklo_epi64(a0, a1);
      m[4 * q + 1] = _mm256_unpackhi_epi64(a0, a1);
      m[4 * q + 2] = _mm256_unpacklo_epi64(a2, a3);
      m[4 * q + 3] = _mm256_unpackhi_epi64(a2, a3);
    }
  }

  static void store_cvs(const V h[8], std::uint8_t* out) {
    V t[8];
    for (int i = 0; i < 8; ++i) t[i] = h[i];
    transpose(t);
    for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<V*>(out + 32 * i), t[i]);
  }
};

}  // namespace

void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t n, std::size_t blocks, const std::uint32_t key[8],
                    std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                    std::uint8_t flags_end, std::uint8_t* out) {
  hash_many_n<Avx2, hash_many_sse41>(inputs, n, blocks, key, counter, increment_counter, flags, flags_start,
                                     flags_end, out);
}

}  // namespace blake3::detail
