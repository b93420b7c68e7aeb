// Hasher, tree hashing over the compression back ends, and the one-shot
// helpers.

#include "blake3/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "blake3/blake3_impl.hpp"

namespace blake3 {
namespace {

using namespace detail;

[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "blake3: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// MAX_WIDE_CHUNKS (blake3.hpp) is the largest run of whole chunks hashed in
// one breadth-first pass: all chunk chaining values side by side, then each
// level of parents side by side.  256 chunks keep the working set of
// chaining values at 8 KiB.

void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                       std::uint64_t counter, std::uint8_t flags) {
  active_backend().compress_in_place(cv, block, block_len, counter, flags);
}

void compress_xof(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                  std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]) {
  active_backend().compress_xof(cv, block, block_len, counter, flags, out);
}

// The last compression of a node, kept unevaluated so that it can give
// either a chaining value or any part of the root output stream.
struct Output {
  std::uint32_t cv[8];
  std::uint8_t block[64];
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint8_t flags;

  void chaining_value(std::uint8_t out[32]) const {
    std::uint32_t w[8];
    std::copy_n(cv, 8, w);
    compress_in_place(w, block, block_len, counter, flags);
    store_words(out, w, 8);
  }

  void root_bytes(std::span<std::uint8_t> out, std::uint64_t seek) const {
    std::uint64_t block_index = seek / 64;
    std::size_t skip = static_cast<std::size_t>(seek % 64);
    std::size_t pos = 0;
    std::uint8_t buf[64];
    while (pos < out.size()) {
      compress_xof(cv, block, block_len, block_index, flags | ROOT, buf);
      std::size_t take = std::min<std::size_t>(64 - skip, out.size() - pos);
      std::copy_n(buf + skip, take, out.data() + pos);
      pos += take;
      skip = 0;
      ++block_index;
    }
  }
};

Output parent_output(const std::uint8_t left[32], const std::uint8_t right[32], const std::uint32_t key[8],
                     std::uint8_t flags) {
  Output o;
  std::copy_n(key, 8, o.cv);
  std::copy_n(left, 32, o.block);
  std::copy_n(right, 32, o.block + 32);
  o.block_len = 64;
  o.counter = 0;
  o.flags = flags | PARENT;
  return o;
}

struct ChunkState {
  std::uint32_t cv[8];
  std::uint64_t counter;  // absolute chunk index
  std::uint8_t buf[64];
  std::uint8_t buf_len;
  std::uint8_t blocks_compressed;

  void reset(const std::uint32_t key[8], std::uint64_t chunk) {
    std::copy_n(key, 8, cv);
    counter = chunk;
    buf_len = 0;
    blocks_compressed = 0;
  }
  std::size_t len() const { return 64 * std::size_t{blocks_compressed} + buf_len; }
  std::uint8_t start_flag() const { return blocks_compressed == 0 ? CHUNK_START : 0; }

  // Never compresses the last block it holds: it may turn out to be the
  // chunk's final block, which needs CHUNK_END (and maybe ROOT).
  void update(std::uint8_t flags, const std::uint8_t* p, std::size_t n) {
    if (buf_len > 0) {
      std::size_t take = std::min<std::size_t>(64 - buf_len, n);
      std::copy_n(p, take, buf + buf_len);
      buf_len = static_cast<std::uint8_t>(buf_len + take);
      p += take;
      n -= take;
      if (n == 0) return;
      compress_in_place(cv, buf, 64, counter, flags | start_flag());
      ++blocks_compressed;
      buf_len = 0;
    }
    while (n > 64) {
      compress_in_place(cv, p, 64, counter, flags | start_flag());
      ++blocks_compressed;
      p += 64;
      n -= 64;
    }
    std::copy_n(p, n, buf);
    buf_len = static_cast<std::uint8_t>(n);
  }

  Output output(std::uint8_t flags) const {
    Output o;
    std::copy_n(cv, 8, o.cv);
    std::fill(std::copy_n(buf, buf_len, o.block), o.block + 64, std::uint8_t{0});
    o.block_len = buf_len;
    o.counter = counter;
    o.flags = flags | start_flag() | CHUNK_END;
    return o;
  }
};

// Hashes the chunks behind ptrs[0..chunks) side by side, then each level of
// parents side by side, until `keep` chaining values remain (chunks / keep a
// power of two).  Adjacent pairs are always the parents of the next level,
// so runs of equal-sized subtrees never mix.  Returns the values, in a or b.
const std::uint8_t* wide_levels(const Backend& be, const std::uint8_t** ptrs, std::size_t chunks,
                                std::size_t keep, const std::uint32_t key[8], std::uint64_t counter,
                                std::uint8_t flags, std::uint8_t* a, std::uint8_t* b) {
  be.hash_many(ptrs, chunks, CHUNK_LEN / BLOCK_LEN, key, counter, true, flags, CHUNK_START, CHUNK_END, a);
  std::uint8_t* cur = a;
  std::uint8_t* next = b;
  for (std::size_t n = chunks; n > keep; n /= 2) {
    for (std::size_t i = 0; i < n / 2; ++i) ptrs[i] = cur + 64 * i;
    be.hash_many(ptrs, n / 2, 1, key, 0, false, flags | PARENT, 0, 0, next);
    std::swap(cur, next);
  }
  return cur;
}

// Reduces 2^k (k >= 1) whole chunks to the two chaining values under their
// subtree's top node.
void wide_subtree_children(const Backend& be, const std::uint8_t* input, std::size_t chunks,
                           const std::uint32_t key[8], std::uint64_t counter, std::uint8_t flags,
                           std::uint8_t out[64]) {
  alignas(64) std::uint8_t a[MAX_WIDE_CHUNKS * 32];
  alignas(64) std::uint8_t b[MAX_WIDE_CHUNKS / 2 * 32];
  const std::uint8_t* ptrs[MAX_WIDE_CHUNKS] = {};
  for (std::size_t i = 0; i < chunks; ++i) ptrs[i] = input + i * CHUNK_LEN;
  std::copy_n(wide_levels(be, ptrs, chunks, 2, key, counter, flags, a, b), 64, out);
}

}  // namespace

// Deepest possible stack: 2^64 bytes are 2^54 chunks, plus one chaining
// value pushed before the lazy merge.
constexpr std::size_t MAX_DEPTH = 54;

struct Hasher::State {
  std::uint32_t key[8];
  std::uint64_t start_chunk;
  ChunkState chunk;
  std::uint8_t flags;
  std::uint8_t stack_len;
  bool started;
  std::uint8_t stack[MAX_DEPTH + 1][32];

  void init(const std::uint32_t k[8], std::uint8_t f) {
    std::copy_n(k, 8, key);
    flags = f;
    start_chunk = 0;
    chunk.reset(key, 0);
    stack_len = 0;
    started = false;
  }

  // Merges the subtrees that are complete now that `chunks_before` chunks
  // (counted from the start offset) precede the new value, then pushes it.
  // Merging only when a successor is known keeps the right edge unmerged, so
  // finalisation can still mark the topmost node as the root.  Whenever the
  // chunk state holds bytes, the stack is fully merged.
  void merge(std::uint64_t chunks_before) {
    const std::size_t keep = static_cast<std::size_t>(std::popcount(chunks_before));
    while (stack_len > keep) {
      parent_output(stack[stack_len - 2], stack[stack_len - 1], key, flags).chaining_value(stack[stack_len - 2]);
      --stack_len;
    }
  }

  void push_cv(const std::uint8_t cv[32], std::uint64_t chunks_before) {
    merge(chunks_before);
    std::copy_n(cv, 32, stack[stack_len]);
    ++stack_len;
  }

  Output final_output() const {
    if (stack_len == 0) return chunk.output(flags);
    Output o;
    std::size_t i;
    if (chunk.len() > 0) {
      o = chunk.output(flags);
      i = stack_len;
    } else {
      o = parent_output(stack[stack_len - 2], stack[stack_len - 1], key, flags);
      i = stack_len - 2;
    }
    while (i > 0) {
      --i;
      std::uint8_t cv[32];
      o.chaining_value(cv);
      o = parent_output(stack[i], cv, key, flags);
    }
    return o;
  }
};

Hasher::State& Hasher::st() { return *std::launder(reinterpret_cast<State*>(storage_.data())); }
const Hasher::State& Hasher::st() const {
  return *std::launder(reinterpret_cast<const State*>(storage_.data()));
}

Hasher::Hasher() {
  static_assert(sizeof(State) <= sizeof(storage_) && alignof(State) <= 64);
  // Copying the Hasher copies these bytes.
  static_assert(std::is_trivially_copyable_v<State>);
  (new (storage_.data()) State)->init(IV, 0);
}

Hasher Hasher::new_keyed(const Key& key) {
  std::uint32_t k[8];
  load_words(key.data(), k, 8);
  Hasher h;
  h.st().init(k, KEYED_HASH);
  return h;
}

Hasher Hasher::new_derive_key(std::string_view context) {
  Hasher ctx;
  ctx.st().init(IV, DERIVE_KEY_CONTEXT);
  ctx.update(context);
  const Digest context_key = ctx.finalize();
  std::uint32_t k[8];
  load_words(context_key.data(), k, 8);
  Hasher h;
  h.st().init(k, DERIVE_KEY_MATERIAL);
  return h;
}

void Hasher::set_input_offset(std::uint64_t offset) {
  State& s = st();
  if (s.started) misuse("set_input_offset after input");
  if (offset % CHUNK_LEN != 0) misuse("input offset is not a multiple of the chunk length");
  s.start_chunk = offset / CHUNK_LEN;
  s.chunk.reset(s.key, s.start_chunk);
}

Hasher& Hasher::update(std::string_view data) {
  return update(ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Hasher& Hasher::update(ByteView data) {
  State& s = st();
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  if (n == 0) return *this;
  s.started = true;
  const Backend& be = active_backend();
  while (n > 0) {
    if (s.chunk.len() == CHUNK_LEN) {
      std::uint8_t cv[32];
      s.chunk.output(s.flags).chaining_value(cv);
      s.push_cv(cv, s.chunk.counter - s.start_chunk);
      s.chunk.reset(s.key, s.chunk.counter + 1);
    }
    if (s.chunk.len() == 0 && n > CHUNK_LEN) {
      // Whole chunks straight from the input, as the largest subtree that is
      // aligned at this position and leaves at least one byte behind or ends
      // the input exactly (then both children stay on the stack).
      const std::uint64_t before = s.chunk.counter - s.start_chunk;
      std::size_t chunks = std::bit_floor(std::min(n / CHUNK_LEN, MAX_WIDE_CHUNKS));
      while ((before & (chunks - 1)) != 0) chunks >>= 1;
      if (chunks == 1) {
        std::uint8_t cv[32];
        be.hash_many(&p, 1, CHUNK_LEN / BLOCK_LEN, s.key, s.chunk.counter, true, s.flags, CHUNK_START,
                     CHUNK_END, cv);
        s.push_cv(cv, before);
      } else {
        std::uint8_t pair[64];
        wide_subtree_children(be, p, chunks, s.key, s.chunk.counter, s.flags, pair);
        s.push_cv(pair, before);
        s.push_cv(pair + 32, before + chunks / 2);
      }
      s.chunk.reset(s.key, s.chunk.counter + chunks);
      p += chunks * CHUNK_LEN;
      n -= chunks * CHUNK_LEN;
      continue;
    }
    if (s.chunk.len() == 0) s.merge(s.chunk.counter - s.start_chunk);
    const std::size_t take = std::min(CHUNK_LEN - s.chunk.len(), n);
    s.chunk.update(s.flags, p, take);
    p += take;
    n -= take;
  }
  return *this;
}

Digest Hasher::finalize() const {
  Digest d;
  st().final_output().root_bytes(d, 0);
  return d;
}

void Hasher::finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek) const {
  st().final_output().root_bytes(out, seek);
}

Digest Hasher::finalize_non_root() const {
  Digest d;
  st().final_output().chaining_value(d.data());
  return d;
}

void Hasher::reset() {
  State& s = st();
  s.start_chunk = 0;
  s.chunk.reset(s.key, 0);
  s.stack_len = 0;
  s.started = false;
}

Digest hash(ByteView data) { return Hasher().update(data).finalize(); }

Digest keyed_hash(const Key& key, ByteView data) { return Hasher::new_keyed(key).update(data).finalize(); }

void derive_key(std::string_view context, ByteView key_material, std::span<std::uint8_t> out) {
  Hasher::new_derive_key(context).update(key_material).finalize_xof(out);
}

Digest hash_subtree(std::uint64_t start_chunk, ByteView data, bool is_root) {
  if (start_chunk >= (std::uint64_t{1} << 54)) misuse("subtree start chunk out of range");
  Hasher h;
  h.set_input_offset(start_chunk * CHUNK_LEN);
  h.update(data);
  return is_root ? h.finalize() : h.finalize_non_root();
}

Digest parent_cv(const Digest& left, const Digest& right, bool is_root) {
  const Output o = parent_output(left.data(), right.data(), IV, 0);
  Digest d;
  if (is_root)
    o.root_bytes(d, 0);
  else
    o.chaining_value(d.data());
  return d;
}

void hash_subtrees_at(std::uint64_t start_chunk, std::span<const std::uint8_t* const> subtrees,
                      unsigned log_chunks, std::span<Digest> out) {
  if (log_chunks < 1 || log_chunks > 8 || out.size() > (MAX_WIDE_CHUNKS >> log_chunks) ||
      subtrees.size() != out.size() || (start_chunk & ((std::uint64_t{1} << log_chunks) - 1)) != 0) {
    std::fputs("blake3::hash_subtrees_at: not a run of whole aligned subtrees\n", stderr);
    std::abort();
  }
  if (out.empty()) return;
  const std::size_t per_subtree = std::size_t{1} << log_chunks;
  const std::size_t chunks = out.size() << log_chunks;
  alignas(64) std::uint8_t a[MAX_WIDE_CHUNKS * OUT_LEN];
  alignas(64) std::uint8_t b[MAX_WIDE_CHUNKS / 2 * OUT_LEN];
  const std::uint8_t* ptrs[MAX_WIDE_CHUNKS];
  for (std::size_t i = 0; i < chunks; ++i)
    ptrs[i] = subtrees[i / per_subtree] + (i % per_subtree) * CHUNK_LEN;
  const std::uint8_t* cvs =
      wide_levels(active_backend(), ptrs, chunks, out.size(), IV, start_chunk, 0, a, b);
  for (std::size_t i = 0; i < out.size(); ++i) std::copy_n(cvs + OUT_LEN * i, OUT_LEN, out[i].begin());
}

}  // namespace blake3
