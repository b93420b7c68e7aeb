#pragma once
// Internals shared by the portable and the SIMD compression back ends.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "blake3/blake3.hpp"

namespace blake3::detail {

inline constexpr std::uint32_t IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word order for each of the seven rounds (the fixed permutation
// applied repeatedly).
inline constexpr std::uint8_t MSG_SCHEDULE[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

enum Flags : std::uint8_t {
  CHUNK_START = 1 << 0,
  CHUNK_END = 1 << 1,
  PARENT = 1 << 2,
  ROOT = 1 << 3,
  KEYED_HASH = 1 << 4,
  DERIVE_KEY_CONTEXT = 1 << 5,
  DERIVE_KEY_MATERIAL = 1 << 6,
};

// Helpers with internal linkage: this header is also compiled into the
// back-end files built for wider instruction sets, and an out-of-line copy
// from one of those must never be what the linker keeps for everyone.
namespace {

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline void load_words(const std::uint8_t* p, std::uint32_t* w, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) w[i] = load32(p + 4 * i);
}

inline void store_words(std::uint8_t* p, const std::uint32_t* w, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) store32(p + 4 * i, w[i]);
}

}  // namespace

// Hashes `n` inputs of `blocks` whole 64-byte blocks each, all with the same
// key `cv`, writing one 32-byte chaining value per input to `out`.  Input i
// uses counter + i when `increment_counter`, else `counter`.  Every block gets
// `flags`, the first also `flags_start`, the last also `flags_end`.  Chunks
// are hashed with blocks == 16, parent nodes with blocks == 1.
using HashManyFn = void (*)(const std::uint8_t* const* inputs, std::size_t n, std::size_t blocks,
                            const std::uint32_t cv[8], std::uint64_t counter, bool increment_counter,
                            std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                            std::uint8_t* out);

// One block: `CompressFn` updates the chaining value in place; `XofFn`
// writes the full 64-byte output block (the root output stream).
using CompressFn = void (*)(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                            std::uint64_t counter, std::uint8_t flags);
using XofFn = void (*)(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                       std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]);

struct Backend {
  std::string_view name;
  std::size_t degree;  // inputs hashed side by side
  HashManyFn hash_many;
  CompressFn compress_in_place;
  XofFn compress_xof;
};

#define BLAKE3_BACKEND_FNS(suffix)                                                                                \
  void hash_many_##suffix(const std::uint8_t* const* inputs, std::size_t n, std::size_t blocks,                   \
                          const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,              \
                          std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out); \
  void compress_in_place_##suffix(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,      \
                                  std::uint64_t counter, std::uint8_t flags);                                     \
  void compress_xof_##suffix(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,     \
                             std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]);

BLAKE3_BACKEND_FNS(portable)
#if defined(BLAKE3_X86)
BLAKE3_BACKEND_FNS(sse41)
BLAKE3_BACKEND_FNS(avx512)
// The AVX2 back end uses the SSE4.1 single-block compression.
void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t n, std::size_t blocks, const std::uint32_t key[8],
                    std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                    std::uint8_t flags_end, std::uint8_t* out);
#endif
#undef BLAKE3_BACKEND_FNS

// Every back end this processor can run, portable first, widest last.
std::span<const Backend> available_backends();

// The back end in use.  Chosen once from the processor's features; tests
// switch it with use_backend (not thread-safe: call it with no hashing in
// flight).  Returns false when the name is unknown or not available here.
const Backend& active_backend();
bool use_backend(std::string_view name);

}  // namespace blake3::detail
