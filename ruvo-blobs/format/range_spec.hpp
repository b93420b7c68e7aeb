#pragma once
// Chunk ranges wanted of a root blob and of each child of its hash
// sequence, and the wire forms of range sets and of such sequences.
//
// Wire forms (compact encoding):
//   EncodedRangeSet     varint count n, then n varint widths of consecutive
//                       spans from chunk 0, alternately not selected and
//                       selected; the last span's state continues for ever.
//   EncodedRangeSetSeq  varint count m, then m entries: varint offset delta
//                       (the first from 0), then an EncodedRangeSet.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/codec.hpp"
#include "util/error.hpp"
#include "vorn-tree/range_set.hpp"
#include "vorn-tree/small_vec.hpp"

namespace ruvo_blobs {

using vorn_tree::ChunkRangeSet;

class EncodedRangeSet {
 public:
  using Widths = vorn_tree::SmallVec<std::uint64_t, 2>;

  EncodedRangeSet() = default;
  explicit EncodedRangeSet(std::span<const std::uint64_t> widths) : w_(widths) {}
  // w0 = b0, wi = b(i) - b(i-1).
  static EncodedRangeSet from_set(const ChunkRangeSet& set);

  std::span<const std::uint64_t> widths() const { return w_.span(); }
  // The union of the selected spans, with 64-bit wrapping sums: zero widths
  // and non-canonical or wrapping widths from peers all give a valid set.
  ChunkRangeSet to_set() const;

  friend bool operator==(const EncodedRangeSet& a, const EncodedRangeSet& b) { return a.w_ == b.w_; }

 private:
  Widths w_;
};

void encode(util::codec::Writer& w, const EncodedRangeSet& v);
util::codec::DecodeResult<EncodedRangeSet> decode_encoded_range_set(util::codec::Reader& r);

// The ranges wanted of index 0 (the root blob) and of every later index
// (child i of its hash sequence, or hash i of a list): the set of the last
// entry whose offset is at most the index, empty before the first entry.
class ChunkRangeSetSeq {
 public:
  struct Entry {
    std::uint64_t offset;
    ChunkRangeSet set;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Wants nothing.
  ChunkRangeSetSeq() = default;
  // [(0, everything)]: all of the root and of every child.
  static ChunkRangeSetSeq all();
  // The root's set alone: (0, set), (1, empty); nothing for an empty set.
  static ChunkRangeSetSeq from_root(ChunkRangeSet set);
  // Every index not in the map asks for nothing.
  static ChunkRangeSetSeq from_map_finite(const std::map<std::uint64_t, ChunkRangeSet>& sets);
  // The last set of the map applies to every later index.
  static ChunkRangeSetSeq from_map_open(const std::map<std::uint64_t, ChunkRangeSet>& sets);
  // Entries with strictly increasing offsets; nothing otherwise.
  static std::optional<ChunkRangeSetSeq> from_entries(std::vector<Entry> entries);

  const std::vector<Entry>& entries() const { return entries_; }
  const ChunkRangeSet& get(std::uint64_t index) const;
  // Exactly two entries, the first at 0 and the second at 1 with an empty set.
  bool is_root_only() const;
  // The set of index 0.
  const ChunkRangeSet& root() const { return get(0); }

  // Yields the set of index 0, 1, 2, … without end.
  class Infinite {
   public:
    explicit Infinite(const ChunkRangeSetSeq& s) : s_(s) {}
    const ChunkRangeSet& next();

   private:
    const ChunkRangeSetSeq& s_;
    std::uint64_t index_ = 0;
    std::size_t entry_ = 0;
  };
  // Yields (index, set) for every index whose set is not empty, ascending;
  // ends when no later index wants anything, else at index 2^64 - 1.
  class NonEmpty {
   public:
    explicit NonEmpty(const ChunkRangeSetSeq& s) : s_(s) {}
    std::optional<std::pair<std::uint64_t, const ChunkRangeSet*>> next();

   private:
    const ChunkRangeSetSeq& s_;
    std::uint64_t index_ = 0;
    bool done_ = false;
  };
  Infinite iter_infinite() const { return Infinite(*this); }
  NonEmpty iter_non_empty() const { return NonEmpty(*this); }

  std::string debug() const;
  friend bool operator==(const ChunkRangeSetSeq&, const ChunkRangeSetSeq&) = default;

 private:
  // Index of the entry that applies to `index`, or nothing before the first.
  std::optional<std::size_t> entry_for(std::uint64_t index) const;
  // Appends (offset, set) unless it repeats the set in force.
  void push_canonical(std::uint64_t offset, const ChunkRangeSet& set);
  std::vector<Entry> entries_;
};

class EncodedRangeSetSeq {
 public:
  struct Entry {
    std::uint64_t delta;
    EncodedRangeSet set;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  EncodedRangeSetSeq() = default;
  explicit EncodedRangeSetSeq(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  static EncodedRangeSetSeq from_seq(const ChunkRangeSetSeq& seq);
  const std::vector<Entry>& entries() const { return entries_; }
  friend bool operator==(const EncodedRangeSetSeq&, const EncodedRangeSetSeq&) = default;

 private:
  std::vector<Entry> entries_;
};

void encode(util::codec::Writer& w, const EncodedRangeSetSeq& v);
util::codec::DecodeResult<EncodedRangeSetSeq> decode_encoded_range_set_seq(util::codec::Reader& r);

enum class RangeSpecSeqErrorKind { RepeatedSpec, OffsetsNotIncreasing, OffsetOverflow };
std::pair<std::string_view, std::string_view> error_names(RangeSpecSeqErrorKind k);

// "range spec seq must not repeat a spec", "range spec seq offsets must be
// strictly increasing", "range spec seq offset overflow".
class RangeSpecSeqError : public util::TypedError<RangeSpecSeqErrorKind> {
 public:
  explicit RangeSpecSeqError(RangeSpecSeqErrorKind k, std::source_location loc = std::source_location::current());
};

// Validates a received sequence (no repeated spec, the first not empty;
// strictly increasing offsets without overflow) and converts it: offsets
// are the running sums of the deltas, each set is decoded from its widths.
util::Result<ChunkRangeSetSeq, RangeSpecSeqError> chunk_range_set_seq_from_wire(const EncodedRangeSetSeq& wire);

// The varint `value` followed by `set`, as observe updates carry a size and
// its ranges; and the number of bytes that takes.
void encode_range_set_entry(util::codec::Writer& w, std::uint64_t value, const EncodedRangeSet& set);
std::size_t encoded_range_set_entry_encoded_len(std::uint64_t value, const EncodedRangeSet& set);

}  // namespace ruvo_blobs
