#pragma once
// BLAKE3: plain, keyed and derive-key hashing, extendable output, and the
// subtree operations the chunk-group tree is built from (chaining values of
// input that starts at a chunk offset, parent nodes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace blake3 {

inline constexpr std::size_t OUT_LEN = 32;
inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t BLOCK_LEN = 64;
inline constexpr std::size_t CHUNK_LEN = 1024;

using Digest = std::array<std::uint8_t, OUT_LEN>;
using Key = std::array<std::uint8_t, KEY_LEN>;
using ByteView = std::span<const std::uint8_t>;

// Incremental hasher.  Copyable; copies hash independently.
class Hasher {
 public:
  Hasher();
  static Hasher new_keyed(const Key& key);
  static Hasher new_derive_key(std::string_view context);

  // Sets the position of the first input byte in the whole input.  Must be a
  // multiple of CHUNK_LEN and be called before any input; it lets a subtree
  // be hashed on its own (its chunk counters start at offset / CHUNK_LEN).
  void set_input_offset(std::uint64_t offset);

  Hasher& update(ByteView data);
  Hasher& update(std::string_view data);

  // Root output: the hash of everything fed so far.  Does not consume.
  Digest finalize() const;
  // Extendable output starting at byte `seek` of the output stream.
  void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;
  // Chaining value of the input as a non-root subtree.  The input must be a
  // whole subtree: a power-of-two number of chunks (the last may be short)
  // aligned to its size, and not empty.
  Digest finalize_non_root() const;

  void reset();

 private:
  struct State;
  // Opaque storage: the state holds the key, the chunk being filled and the
  // stack of subtree chaining values.
  alignas(64) std::array<std::uint8_t, 2048> storage_{};
  State& st();
  const State& st() const;
};

Digest hash(ByteView data);
Digest keyed_hash(const Key& key, ByteView data);
void derive_key(std::string_view context, ByteView key_material, std::span<std::uint8_t> out);

// Chaining value of `data` as the subtree starting at chunk `start_chunk`
// (non-root), or the plain hash of `data` when `is_root` (start_chunk is 0).
Digest hash_subtree(std::uint64_t start_chunk, ByteView data, bool is_root);

// The parent node over left || right: its chaining value, or the root hash
// when `is_root`.
Digest parent_cv(const Digest& left, const Digest& right, bool is_root);

// The most chunks one hash_subtrees_at call takes.
inline constexpr std::size_t MAX_WIDE_CHUNKS = 256;

// Non-root chaining values of out.size() whole subtrees of 2^log_chunks
// chunks each (log_chunks 1…8, at most MAX_WIDE_CHUNKS chunks in all).
// Subtree i starts in memory at subtrees[i] and is chunk
// start_chunk + (i << log_chunks) of the whole input; start_chunk is a
// multiple of the subtree size.  The chunks of all subtrees, then each
// parent level of all of them, are compressed side by side in the widest
// SIMD lanes, so no lane sits idle near the top of a subtree.  Equal to
// hash_subtree(start of subtree i, its bytes, false) for every i.
void hash_subtrees_at(std::uint64_t start_chunk, std::span<const std::uint8_t* const> subtrees,
                      unsigned log_chunks, std::span<Digest> out);

// Plain hash of a large contiguous input with its subtrees hashed on up to
// `threads` threads (0: one per processor).  Same result as hash().
Digest hash_parallel(ByteView data, unsigned threads = 0);

// The SIMD path chosen at run time ("portable", "sse41", "avx2", "avx512").
std::string_view implementation_name();

}  // namespace blake3
