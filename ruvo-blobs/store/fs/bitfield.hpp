#pragma once
// The rules of a `Bitfield` (how much of one blob a store holds: its size as
// far as known and its verified 1024-byte chunks): when it is complete, when
// its size is proven, its normal form, and merging.  The type itself is the
// store interface's, since it is the item of observe streams.
//
// For a size S > 0 with C = ceil(S / 1024) chunks and last chunk L = C - 1:
// complete means every chunk of [0, C) is held, validated means L is held
// (the last chunk's hash depends on the size, so holding it proves the
// size).  For S = 0 both mean that the ranges are everything.  In normal
// form a complete bitfield's ranges are everything and a validated one holds
// every chunk from L on.

#include <cstdint>
#include <optional>
#include <string>

#include "ruvo-blobs/api/proto.hpp"
#include "vorn-tree/range_set.hpp"

namespace ruvo_blobs::store::fs {

using api::Bitfield;
using vorn_tree::ChunkRangeSet;

struct BitfieldState {
  bool complete = false;
  std::optional<std::uint64_t> validated_size;
  friend bool operator==(const BitfieldState&, const BitfieldState&) = default;
};

struct BitfieldUpdate {
  enum class Kind : std::uint8_t { Unchanged, RangesChanged, StateChanged };
  Kind kind = Kind::Unchanged;
  // Before the merge; equal to `state` unless the kind is StateChanged.
  BitfieldState old_state;
  BitfieldState state;
};

// The bitfield of `ranges` and `size` in normal form.
Bitfield bitfield_new(ChunkRangeSet ranges, std::uint64_t size);
// Size 0, no ranges.
inline Bitfield empty_bitfield() { return Bitfield{}; }
// The bitfield of a complete blob: everything.
inline Bitfield complete_bitfield(std::uint64_t size) { return Bitfield{size, ChunkRangeSet::all()}; }

bool is_complete(const Bitfield& b);
std::optional<std::uint64_t> validated_size(const Bitfield& b);
BitfieldState bitfield_state(const Bitfield& b);
// Size 0 and no ranges at all.
bool is_empty(const Bitfield& b);

// Merges `other` into `self`: size by the size rule, ranges by union, both
// normalised.  `self` is left untouched when nothing changes.
BitfieldUpdate bitfield_update(Bitfield& self, const Bitfield& other);

// The chunks in exactly one of the two, with the size rule; not normalised.
Bitfield symmetric_difference(const Bitfield& a, const Bitfield& b);

// Whether chunk ceil(size / 1024) - 1 is in `ranges`; for size 0 the chunk
// 2^64 - 1, which an open last range holds.
bool contains_last_chunk(const ChunkRangeSet& ranges, std::uint64_t size);

// "Bitfield { size: 5000, ranges: {0..} }".
std::string bitfield_debug(const Bitfield& b);

}  // namespace ruvo_blobs::store::fs
