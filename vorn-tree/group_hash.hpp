#pragma once
// Chaining values of many whole chunk groups at once.  Each chunk of up to
// 16 groups is compressed side by side in the widest SIMD lanes, then each
// parent level of all groups together, so no lane sits idle at the top of
// a group as it does when groups are hashed one by one.

#include <cstdint>
#include <span>

#include "vorn-tree/tree.hpp"

namespace vorn_tree {

// The most groups of 16 chunks one call hashes together.
inline constexpr std::size_t MAX_WIDE_GROUPS = blake3::MAX_WIDE_CHUNKS >> CHUNK_GROUP_LOG;
// The most chunks one call hashes.
inline constexpr std::size_t MAX_WIDE_CHUNKS = MAX_WIDE_GROUPS << CHUNK_GROUP_LOG;

// `data` holds out.size() whole groups of 2^group_log chunks (group_log at
// least 1, at most MAX_WIDE_CHUNKS chunks in all) starting at
// `start_chunk`, a multiple of the group size; writes the non-root chaining
// value of each group to `out`.  Equal to hash_subtree_data(start of group
// i, group i, false) for every i.
void hash_whole_groups(std::uint64_t start_chunk, util::ByteView data, std::uint8_t group_log,
                       std::span<Hash32> out);
// The same for groups whose bytes lie apart: group i, of 2^group_log
// chunks (1024 << group_log bytes), starts at groups[i] and is the
// subtree of chunks start_chunk + (i << group_log) onwards.
void hash_groups_at(std::uint64_t start_chunk, std::span<const std::uint8_t* const> groups,
                    std::uint8_t group_log, std::span<Hash32> out);

}  // namespace vorn_tree
