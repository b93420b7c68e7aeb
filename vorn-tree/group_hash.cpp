#include "vorn-tree/group_hash.hpp"

#include <algorithm>

#include "blake3/blake3_impl.hpp"
#include "util/error.hpp"

namespace vorn_tree {

void hash_groups_at(std::uint64_t start_chunk, std::span<const std::uint8_t* const> groups,
                    std::uint8_t group_log, std::span<Hash32> out) {
  namespace d = blake3::detail;
  constexpr std::size_t MAX_CHUNKS = MAX_WIDE_CHUNKS;
  if (group_log < 1 || group_log > 8 || out.size() > (MAX_CHUNKS >> group_log) || groups.size() != out.size() ||
      (start_chunk & ((std::uint64_t{1} << group_log) - 1)) != 0)
    util::panic("hash_groups_at: not a run of whole groups");
  if (out.empty()) return;
  const std::size_t per_group = std::size_t{1} << group_log;
  const std::size_t chunks = out.size() << group_log;
  const d::Backend& be = d::active_backend();
  alignas(64) std::uint8_t a[MAX_CHUNKS * 32];
  alignas(64) std::uint8_t b[MAX_CHUNKS / 2 * 32];
  const std::uint8_t* ptrs[MAX_CHUNKS];
  for (std::size_t i = 0; i < chunks; ++i) ptrs[i] = groups[i / per_group] + (i % per_group) * CHUNK_LEN;
  be.hash_many(ptrs, chunks, CHUNK_LEN / blake3::BLOCK_LEN, d::IV, start_chunk, true, 0, d::CHUNK_START,
               d::CHUNK_END, a);
  // Adjacent pairs of chaining values are the parents of the next level up;
  // groups never mix because each level halves every group evenly.
  std::uint8_t* cur = a;
  std::uint8_t* next = b;
  for (std::size_t n = chunks; n > out.size(); n /= 2) {
    for (std::size_t i = 0; i < n / 2; ++i) ptrs[i] = cur + 64 * i;
    be.hash_many(ptrs, n / 2, 1, d::IV, 0, false, d::PARENT, 0, 0, next);
    std::swap(cur, next);
  }
  for (std::size_t i = 0; i < out.size(); ++i) std::copy_n(cur + 32 * i, 32, out[i].begin());
}

void hash_whole_groups(std::uint64_t start_chunk, util::ByteView data, std::uint8_t group_log,
                       std::span<Hash32> out) {
  const std::size_t group_bytes = CHUNK_LEN << std::min<std::uint8_t>(group_log, 8);
  if (group_log < 1 || group_log > 8 || out.size() > (MAX_WIDE_CHUNKS >> group_log) ||
      data.size() != out.size() * group_bytes)
    util::panic("hash_whole_groups: not a run of whole groups");
  const std::uint8_t* groups[MAX_WIDE_CHUNKS / 2];
  for (std::size_t i = 0; i < out.size(); ++i) groups[i] = data.data() + i * group_bytes;
  hash_groups_at(start_chunk, std::span<const std::uint8_t* const>(groups, out.size()), group_log, out);
}

}  // namespace vorn_tree
