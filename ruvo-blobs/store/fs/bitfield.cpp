/*
 * Normalises, merges and queries the size and the held chunks of one blob. bitfield_new puts
 * ranges into normal form, and a merge goes through it and compares the state before and after to
 * tell the caller what changed. The queries also accept values that are not normalised, such as a
 * difference.
 */
#include "ruvo-blobs/store/fs/bitfield.hpp"

#include <fmt/format.h>

#include "vorn-tree/tree.hpp"

namespace ruvo_blobs::store::fs {

namespace {

std::uint64_t chunk_count(std::uint64_t size) { return vorn_tree::bytes_to_chunks(size); }

// The end of a set: its last boundary with an even count (0 with none), or
// nothing (unbounded) with an odd one.
std::optional<std::uint64_t> set_end(const ChunkRangeSet& s) {
  auto b = s.boundaries();
  if (b.size() % 2 == 1) return std::nullopt;
  return b.empty() ? 0 : b.back();
}

// Which size a merge or a difference of `a` and `b` keeps.
std::uint64_t merged_size(const Bitfield& a, const Bitfield& b) {
  const auto ea = set_end(a.ranges);
  const auto eb = set_end(b.ranges);
  // In normal form a validated bitfield is open-ended, so the size of an open set wins over that
  // of a bounded one.
  if (!ea && eb) return a.size;
  if (ea && !eb) return b.size;
  // The two returns above leave both ends present or both absent, so the dereferences see only
  // present ones.
  if ((!ea && !eb) || *ea == *eb) return std::max(a.size, b.size);
  return *ea > *eb ? a.size : b.size;
}

}  // namespace

Bitfield bitfield_new(ChunkRangeSet ranges, std::uint64_t size) {
  if (size == 0) return Bitfield{0, std::move(ranges)};
  const std::uint64_t c = chunk_count(size);
  // Size 5000 has 5 chunks: ranges {0..5} become everything, and {4..5}, which hold only the last
  // chunk, become {4..}.
  if (ChunkRangeSet::range(0, c).is_subset_of(ranges)) return Bitfield{size, ChunkRangeSet::all()};
  if (ranges.contains(c - 1)) ranges |= ChunkRangeSet::from(c);
  return Bitfield{size, std::move(ranges)};
}

bool is_complete(const Bitfield& b) {
  if (b.size == 0) return b.ranges.is_all();
  return ChunkRangeSet::range(0, chunk_count(b.size)).is_subset_of(b.ranges);
}

std::optional<std::uint64_t> validated_size(const Bitfield& b) {
  const bool ok = b.size == 0 ? b.ranges.is_all() : b.ranges.contains(chunk_count(b.size) - 1);
  if (!ok) return std::nullopt;
  return b.size;
}

BitfieldState bitfield_state(const Bitfield& b) { return {is_complete(b), validated_size(b)}; }

bool is_empty(const Bitfield& b) { return b.size == 0 && b.ranges.is_empty(); }

BitfieldUpdate bitfield_update(Bitfield& self, const Bitfield& other) {
  // Taken before `self` is overwritten.
  const BitfieldState old = bitfield_state(self);
  Bitfield merged = bitfield_new(self.ranges | other.ranges, merged_size(self, other));
  if (merged == self) return {BitfieldUpdate::Kind::Unchanged, old, old};
  self = std::move(merged);
  const BitfieldState now = bitfield_state(self);
  // With size 5000, {0..1} growing to {0..2} changes ranges only; gaining chunk 4 proves the size
  // and changes the state.
  const auto kind = now == old ? BitfieldUpdate::Kind::RangesChanged : BitfieldUpdate::Kind::StateChanged;
  return {kind, old, now};
}

Bitfield symmetric_difference(const Bitfield& a, const Bitfield& b) {
  return Bitfield{merged_size(a, b), a.ranges ^ b.ranges};
}

bool contains_last_chunk(const ChunkRangeSet& ranges, std::uint64_t size) {
  if (ranges.is_empty()) return false;
  const std::uint64_t last = size == 0 ? UINT64_MAX : chunk_count(size) - 1;
  return ranges.contains(last);
}

std::string bitfield_debug(const Bitfield& b) {
  return fmt::format("Bitfield {{ size: {}, ranges: {} }}", b.size, b.ranges.debug());
}

}  // namespace ruvo_blobs::store::fs
