/*
 * Hashes runs of equally sized whole chunk groups; the contiguous form is reduced to a list of
 * group pointers, which the scattered form checks and passes to blake3.
 */
#include "vorn-tree/group_hash.hpp"

#include <algorithm>

#include "blake3/blake3.hpp"
#include "util/error.hpp"

namespace vorn_tree {

void hash_groups_at(std::uint64_t start_chunk, std::span<const std::uint8_t* const> groups,
                    std::uint8_t group_log, std::span<Hash32> out) {
  if (group_log < 1 || group_log > 8 || out.size() > (MAX_WIDE_CHUNKS >> group_log) ||
      groups.size() != out.size() || (start_chunk & ((std::uint64_t{1} << group_log) - 1)) != 0)
    util::panic("hash_groups_at: not a run of whole groups");
  blake3::hash_subtrees_at(start_chunk, groups, group_log, out);
}

void hash_whole_groups(std::uint64_t start_chunk, util::ByteView data, std::uint8_t group_log,
                       std::span<Hash32> out) {
  // Clamped because this shift runs before group_log is checked; a group_log of 200 would
  // otherwise shift past the width of size_t.
  const std::size_t group_bytes = CHUNK_LEN << std::min<std::uint8_t>(group_log, 8);
  if (group_log < 1 || group_log > 8 || out.size() > (MAX_WIDE_CHUNKS >> group_log) ||
      data.size() != out.size() * group_bytes)
    util::panic("hash_whole_groups: not a run of whole groups");
  // A group has at least two chunks, so half of MAX_WIDE_CHUNKS pointers is enough.
  const std::uint8_t* groups[MAX_WIDE_CHUNKS / 2];
  for (std::size_t i = 0; i < out.size(); ++i) groups[i] = data.data() + i * group_bytes;
  hash_groups_at(start_chunk, std::span<const std::uint8_t* const>(groups, out.size()), group_log, out);
}

}  // namespace vorn_tree
