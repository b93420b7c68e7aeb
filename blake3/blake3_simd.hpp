#pragma once
// The part of the SIMD back ends that does not depend on the vector width:
// each vector holds one state (or message) word of N inputs, lane i for
// input i, so the rounds are the portable ones written with vector
// operations.  Included only by the back-end files, each compiled for its own
// instruction set; everything here has internal linkage so no copy built for
// one instruction set can stand in for another at link time.  For the same
// reason the back-end files use no library templates (std::min, std::copy,
// containers): their instantiations are shared between files.

#include "blake3/blake3_impl.hpp"

namespace blake3::detail {
namespace {

// O provides: V, N, add, xor_, set1, rot16, rot12, rot8, rot7,
// load(const uint32_t[N]), load_msg(inputs, offset, m[16]),
// store_cvs(h[8], out).

// `x` unchanged, but the compiler cannot see through it.  Without it, it
// reassociates a + x + b into (a + b) + x, which puts both adds on the
// dependency chain.
template <class V>
[[gnu::always_inline]] inline V ordered(V x) {
  asm("" : "+v"(x));
  return x;
}

template <class O>
[[gnu::always_inline]] inline void g_v(typename O::V& a, typename O::V& b, typename O::V& c, typename O::V& d,
                                       typename O::V x, typename O::V y) {
  // The message word first: it does not wait for b.
  a = O::add(ordered(O::add(a, x)), b);
  d = O::rot16(O::xor_(d, a));
  c = O::add(c, d);
  b = O::rot12(O::xor_(b, c));
  a = O::add(ordered(O::add(a, y)), b);
  d = O::rot8(O::xor_(d, a));
  c = O::add(c, d);
  b = O::rot7(O::xor_(b, c));
}

template <class O, int R>
[[gnu::always_inline]] inline void round_v(typename O::V* v, const typename O::V* m) {
  constexpr auto& s = MSG_SCHEDULE[R];
  g_v<O>(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  g_v<O>(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  g_v<O>(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  g_v<O>(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  g_v<O>(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  g_v<O>(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  g_v<O>(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  g_v<O>(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// `p`, hidden from the optimiser: loads through the result are not merged
// with loads through earlier copies.
template <class T>
[[gnu::always_inline]] inline const T* opaque(const T* p) {
  asm("" : "+r"(p));
  return p;
}

// N inputs of `blocks` blocks each, side by side.
template <class O>
inline void hash_n(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
                   std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                   std::uint8_t flags_end, std::uint8_t* out) {
  using V = typename O::V;
  V h[8];
  for (int i = 0; i < 8; ++i) h[i] = O::set1(key[i]);
  alignas(64) std::uint32_t lo[O::N];
  alignas(64) std::uint32_t hi[O::N];
  for (std::size_t i = 0; i < O::N; ++i) {
    const std::uint64_t c = counter + (increment_counter ? i : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const V counter_lo = O::load(lo);
  const V counter_hi = O::load(hi);
  std::uint8_t block_flags = flags | flags_start;
  // Whole chunks come from runs of contiguous input; parents do not.
  const bool chunks = blocks == CHUNK_LEN / 64;
  // The transposed message of the next block is built while this block's
  // rounds run, so its shuffles overlap the rounds instead of stalling the
  // start of every block.
  alignas(64) V msg[2][16];
  if (blocks > 0) O::load_msg(inputs, 0, msg[0]);
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    if (chunks) {
      // N interleaved streams 1 KiB apart are more than the hardware
      // prefetchers follow.  Runs of chunks are contiguous: fetch this block
      // of the next N chunks while these are hashed.  (At 8 or 4 lanes the
      // extra L2 prefetch far ahead that the 16-way kernel issues measured
      // no faster.)
      for (std::size_t i = 0; i < O::N; ++i) {
        // An address, not a pointer into the input: it may lie past the end.
        const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(inputs[i]) + b * 64 + O::N * CHUNK_LEN;
        __builtin_prefetch(reinterpret_cast<const void*>(ahead), 0, 3);
      }
    }
    const V* m = msg[b & 1];
    if (b + 1 < blocks) O::load_msg(inputs, (b + 1) * 64, msg[(b + 1) & 1]);
    V v[16] = {h[0],           h[1],           h[2],           h[3],           h[4],       h[5],
               h[6],           h[7],           O::set1(IV[0]), O::set1(IV[1]), O::set1(IV[2]), O::set1(IV[3]),
               counter_lo,     counter_hi,     O::set1(64), O::set1(block_flags)};
    // A fresh pointer per round, so each message word is read where it is
    // added rather than held (and spilled) across the rounds: the 16 state
    // vectors already fill the registers.
    round_v<O, 0>(v, opaque(m));
    round_v<O, 1>(v, opaque(m));
    round_v<O, 2>(v, opaque(m));
    round_v<O, 3>(v, opaque(m));
    round_v<O, 4>(v, opaque(m));
    round_v<O, 5>(v, opaque(m));
    round_v<O, 6>(v, opaque(m));
    for (int i = 0; i < 8; ++i) h[i] = O::xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  O::store_cvs(h, out);
}

// Whole groups of N inputs here, the remainder on the next narrower path.
template <class O, HashManyFn Narrower>
inline void hash_many_n(const std::uint8_t* const* inputs, std::size_t n, std::size_t blocks,
                        const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                        std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  while (n >= O::N) {
    hash_n<O>(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += O::N;
    inputs += O::N;
    n -= O::N;
    out += O::N * 32;
  }
  if (n > 0) Narrower(inputs, n, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace
}  // namespace blake3::detail
