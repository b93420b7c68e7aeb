// Portable compression function and the one-input-at-a-time hash_many.

#include <bit>

#include "blake3/blake3_impl.hpp"

namespace blake3::detail {
namespace {

// Folds 64-byte blocks into an eight-word chaining value with plain 32-bit arithmetic, one block
// at a time. compress_state fills a sixteen-word state and runs seven rounds over it, each round
// being eight calls of g; the two compress functions then differ only in how they fold that state
// into output. hash_many_portable chains the in-place form over each input in turn. Nothing is
// kept between calls.
inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

inline void round_fn(std::uint32_t* v, const std::uint32_t* m, int r) {
  const std::uint8_t* s = MSG_SCHEDULE[r];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  // The diagonals mix words from different columns, so they must follow all four column steps
  // above.
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

inline void compress_state(std::uint32_t v[16], const std::uint32_t cv[8], const std::uint8_t block[64],
                           std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  load_words(block, m, 16);
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  v[8] = IV[0];
  v[9] = IV[1];
  v[10] = IV[2];
  v[11] = IV[3];
  // The 64-bit counter goes in low word first: 2^32 + 5 gives v[12] = 5 and v[13] = 1.
  v[12] = static_cast<std::uint32_t>(counter);
  v[13] = static_cast<std::uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  for (int r = 0; r < 7; ++r) round_fn(v, m, r);
}

}  // namespace

void compress_in_place_portable(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                       std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t v[16];
  compress_state(v, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void compress_xof_portable(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                  std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]) {
  std::uint32_t v[16];
  compress_state(v, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) {
    store32(out + 4 * i, v[i] ^ v[i + 8]);
    // The second half mixes in the input chaining value, so cv must still be unchanged here; the
    // first half equals what the in-place form produces.
    store32(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
  }
}

void hash_many_portable(const std::uint8_t* const* inputs, std::size_t n, std::size_t blocks,
                        const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                        std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                        std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t cv[8];
    for (int w = 0; w < 8; ++w) cv[w] = key[w];
    for (std::size_t b = 0; b < blocks; ++b) {
      std::uint8_t f = flags;
      if (b == 0) f |= flags_start;
      // With blocks == 1 the same block gets both the start and the end flags; with 16, block 0
      // gets one and block 15 the other.
      if (b + 1 == blocks) f |= flags_end;
      compress_in_place_portable(cv, inputs[i] + b * 64, 64, counter, f);
    }
    store_words(out + 32 * i, cv, 8);
    // Advances per input, not per block: all blocks of one input share a counter value.
    if (increment_counter) ++counter;
  }
}

}  // namespace blake3::detail
