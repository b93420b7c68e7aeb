// 16-way compression with AVX-512 (F and VL).

// GCC 12's AVX-512 headers build "undefined" vectors from themselves, which
// its own uninitialised-use analysis flags inside the header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "blake3/blake3_rows.hpp"

namespace blake3::detail {
namespace {

struct Avx512 {
  using V = __m512i;

  static V add(V a, V b) { return _mm512_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
  static V rot16(V x) { return _mm512_ror_epi32(x, 16); }
  static V rot12(V x) { return _mm512_ror_epi32(x, 12); }
  static V rot8(V x) { return _mm512_ror_epi32(x, 8); }
  static V rot7(V x) { return _mm512_ror_epi32(x, 7); }

  // m[j] lane i = word j of block `offset` of input i: a 16x16 transpose.
  static void load_msg(const std::uint8_t* const* in, std::size_t offset, V m[16]) {
    V r[16];
    for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(in[i] + offset);
    // Pairs of 32-bit words, then 64-bit pairs: b[g][w] has, in 128-bit lane
    // k, word 4k + w of inputs 4g .. 4g + 3.
    V b[4][4];
    for (int g = 0; g < 4; ++g) {
      const V a01l = _mm512_unpacklo_epi32(r[4 * g], r[4 * g + 1]);
      const V a01h = _mm512_unpackhi_epi32(r[4 * g], r[4 * g + 1]);
      const V a23l = _mm512_unpacklo_epi32(r[4 * g + 2], r[4 * g + 3]);
      const V a23h = _mm512_unpackhi_epi32(r[4 * g + 2], r[4 * g + 3]);
      b[g][0] = _mm512_unpacklo_epi64(a01l, a23l);
      b[g][1] = _mm512_unpackhi_epi64(a01l, a23l);
      b[g][2] = _mm512_unpacklo_epi64(a01h, a23h);
      b[g][3] = _mm512_unpackhi_epi64(a01h, a23h);
    }
    // Then a 4x4 transpose of the 128-bit lanes.
    for (int w = 0; w < 4; ++w) {
      const V t0 = _mm512_shuffle_i32x4(b[0][w], b[1][w], _MM_SHUFFLE(1, 0, 1, 0));
      const V t1 = _mm512_shuffle_i32x4(b[2][w], b[3][w], _MM_SHUFFLE(1, 0, 1, 0));
      const V t2 = _mm512_shuffle_i32x4(b[0][w], b[1][w], _MM_SHUFFLE(3, 2, 3, 2));
      const V t3 = _mm512_shuffle_i32x4(b[2][w], b[3][w], _MM_SHUFFLE(3, 2, 3, 2));
      m[w] = _mm512_shuffle_i32x4(t0, t1, _MM_SHUFFLE(2, 0, 2, 0));
      m[4 + w] = _mm512_shuffle_i32x4(t0, t1, _MM_SHUFFLE(3, 1, 3, 1));
      m[8 + w] = _mm512_shuffle_i32x4(t2, t3, _MM_SHUFFLE(2, 0, 2, 0));
      m[12 + w] = _mm512_shuffle_i32x4(t2, t3, _MM_SHUFFLE(3, 1, 3, 1));
    }
  }

  // out + 32 i = the eight words of lane i.
  static void store_cvs(const V h[8], std::uint8_t* out) {
    V c[2][4];
    for (int g = 0; g < 2; ++g) {
      const V a01l = _mm512_unpacklo_epi32(h[4 * g], h[4 * g + 1]);
      const V a01h = _mm512_unpackhi_epi32(h[4 * g], h[4 * g + 1]);
      const V a23l = _mm512_unpacklo_epi32(h[4 * g + 2], h[4 * g + 3]);
      const V a23h = _mm512_unpackhi_epi32(h[4 * g + 2], h[4 * g + 3]);
      c[g][0] = _mm512_unpacklo_epi64(a01l, a23l);
      c[g][1] = _mm512_unpackhi_epi64(a01l, a23l);
      c[g][2] = _mm512_unpacklo_epi64(a01h, a23h);
      c[g][3] = _mm512_unpackhi_epi64(a01h, a23h);
    }
    // c[g][w], 128-bit lane k: words 4g .. 4g + 3 of input 4k + w.
    for (int w = 0; w < 4; ++w) {
      const V u0 = _mm512_shuffle_i32x4(c[0][w], c[1][w], _MM_SHUFFLE(1, 0, 1, 0));
      const V u1 = _mm512_shuffle_i32x4(c[0][w], c[1][w], _MM_SHUFFLE(3, 2, 3, 2));
      const V o0 = _mm512_shuffle_i32x4(u0, u0, _MM_SHUFFLE(3, 1, 2, 0));  // inputs w, 4 + w
      const V o1 = _mm512_shuffle_i32x4(u1, u1, _MM_SHUFFLE(3, 1, 2, 0));  // inputs 8 + w, 12 + w
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * w), _mm512_castsi512_si256(o0));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * (4 + w)), _mm512_extracti64x4_epi64(o0, 1));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * (8 + w)), _mm512_castsi512_si256(o1));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * (12 + w)), _mm512_extracti64x4_epi64(o1, 1));
    }
  }
};

// 16 inputs of `blocks` blocks each, side by side (the 16-way hash_n).
// Input streamed from memory is what it is tuned for, and that case reacts
// to details: addressing the chunks as a base plus fixed strides, carrying
// the next message over from one group to the next, fusing the first parent
// level into the chunk pass, loading in 128- or 256-bit pieces to spare
// shuffles, or prefetching a block later or further all measured the same
// or faster on input in cache but up to 10% slower on 256 MiB from memory.
void hash16(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
            std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
            std::uint8_t flags_end, std::uint8_t* out) {
  using V = __m512i;
  V h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(static_cast<int>(key[i]));
  const V lo = _mm512_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(counter)));
  const V hi = _mm512_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(counter >> 32)));
  const V counter_lo =
      increment_counter ? _mm512_add_epi32(lo, _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15))
                        : lo;
  // Lanes whose low word wrapped carry into the high word.
  const V counter_hi = _mm512_mask_add_epi32(hi, _mm512_cmplt_epu32_mask(counter_lo, lo), hi, _mm512_set1_epi32(1));
  std::uint8_t block_flags = flags | flags_start;
  const bool chunks = blocks == CHUNK_LEN / 64;
  // The transposed message of the next block is built while this block's
  // rounds run: the shuffles then share the port they need with the rounds
  // instead of stalling the start of every block.
  alignas(64) V msg[2][16];
  if (blocks > 0) {
    V t[16];
    Avx512::load_msg(inputs, 0, t);
    for (int i = 0; i < 16; ++i) _mm512_store_si512(&msg[0][i], t[i]);
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    if (chunks) {
      // 16 interleaved streams 1 KiB apart are more than the hardware
      // prefetchers follow.  Runs of chunks are contiguous: fetch this block
      // of the next 16 chunks into L1 while these are hashed, and one
      // sixteenth of the group 64 KiB ahead into L2 (the L1 fetches then
      // mostly wait for L2, not for memory).  Addresses, not pointers into
      // the input: they may lie past its end.
      const std::uintptr_t far = reinterpret_cast<std::uintptr_t>(inputs[0]) + b * CHUNK_LEN + 64 * CHUNK_LEN;
      for (std::size_t i = 0; i < 16; ++i) {
        const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(inputs[i]) + b * 64 + 16 * CHUNK_LEN;
        __builtin_prefetch(reinterpret_cast<const void*>(ahead), 0, 3);
        __builtin_prefetch(reinterpret_cast<const void*>(far + 64 * i), 0, 2);
      }
    }
    V m[16];
    for (int i = 0; i < 16; ++i) m[i] = _mm512_load_si512(&msg[b & 1][i]);
    if (b + 1 < blocks) {
      V t[16];
      Avx512::load_msg(inputs, (b + 1) * 64, t);
      for (int i = 0; i < 16; ++i) _mm512_store_si512(&msg[(b + 1) & 1][i], t[i]);
    }
    V v[16] = {h[0],
               h[1],
               h[2],
               h[3],
               h[4],
               h[5],
               h[6],
               h[7],
               _mm512_set1_epi32(static_cast<int>(IV[0])),
               _mm512_set1_epi32(static_cast<int>(IV[1])),
               _mm512_set1_epi32(static_cast<int>(IV[2])),
               _mm512_set1_epi32(static_cast<int>(IV[3])),
               counter_lo,
               counter_hi,
               _mm512_set1_epi32(64),
               _mm512_set1_epi32(block_flags)};
    round_v<Avx512, 0>(v, m);
    round_v<Avx512, 1>(v, m);
    round_v<Avx512, 2>(v, m);
    round_v<Avx512, 3>(v, m);
    round_v<Avx512, 4>(v, m);
    round_v<Avx512, 5>(v, m);
    round_v<Avx512, 6>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = _mm512_xor_si512(v[i], v[i + 8]);
    block_flags = flags;
  }
  Avx512::store_cvs(h, out);
}

// The rows of the single-block compression, with AVX-512VL's rotations.
struct Avx512Rows {
  using V = __m128i;
  static V add(V a, V b) { return _mm_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
  static V rot16(V x) { return _mm_ror_epi32(x, 16); }
  static V rot12(V x) { return _mm_ror_epi32(x, 12); }
  static V rot8(V x) { return _mm_ror_epi32(x, 8); }
  static V rot7(V x) { return _mm_ror_epi32(x, 7); }
};

}  // namespace

void compress_in_place_avx512(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                              std::uint64_t counter, std::uint8_t flags) {
  compress_in_place_rows<Avx512Rows>(cv, block, block_len, counter, flags);
}

void compress_xof_avx512(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                         std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]) {
  compress_xof_rows<Avx512Rows>(cv, block, block_len, counter, flags, out);
}

void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t n, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                      std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  while (n >= 16) {
    hash16(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 16;
    inputs += 16;
    n -= 16;
    out += 16 * 32;
  }
  if (n > 0) hash_many_avx2(inputs, n, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace blake3::detail
