/*
 * Converts selections of chunk ranges between the form used in memory and the form sent to a peer.
 * In memory a set is a list of boundaries, and a sequence is a list of entries, each in force from
 * its offset until the next entry; before the first entry the empty set applies. On the wire,
 * boundaries become widths and offsets become deltas. Incoming data passes two stages: the decode
 * functions read the numbers, then chunk_range_set_seq_from_wire checks the deltas and repeats and
 * builds the absolute form.
 */
#include "ruvo-blobs/format/range_spec.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ruvo_blobs {
namespace {

// One shared empty set, so that lookups returning a reference or pointer have something lasting to
// give for an index no entry covers.
const ChunkRangeSet& empty_set() {
  static const ChunkRangeSet e;
  return e;
}

}  // namespace

EncodedRangeSet EncodedRangeSet::from_set(const ChunkRangeSet& set) {
  EncodedRangeSet e;
  std::uint64_t prev = 0;
  for (std::uint64_t b : set.boundaries()) {
    // Each boundary is stored as its distance from the one before: 3, 5, 10 becomes 3, 2, 5.
    e.w_.push_back(b - prev);
    prev = b;
  }
  return e;
}

ChunkRangeSet EncodedRangeSet::to_set() const {
  // Widths from a peer may wrap around and select spans out of order or
  // overlapping: collect the spans, then sort and merge them, so the result
  // is always a strictly increasing boundary list.
  struct Span {
    std::uint64_t start;
    std::uint64_t end;
    bool open;
  };
  std::vector<Span> spans;
  bool sorted = true;
  std::uint64_t cur = 0;
  bool selected = false;
  for (std::uint64_t w : w_) {
    const std::uint64_t next = cur + w;  // wraps by design
    // Widths alternate between skipped and selected, starting with skipped. Widths 3, 2, 5 select
    // [3, 5) and then everything from 10. A selected width that is zero or wraps backwards adds no
    // span, but the position still moves and the turn still changes.
    if (selected && next > cur) {
      if (!spans.empty() && cur < spans.back().start) sorted = false;
      spans.push_back({cur, next, false});
    }
    cur = next;
    selected = !selected;
  }
  if (selected) {
    if (!spans.empty() && cur < spans.back().start) sorted = false;
    // The end of an open span is a filler; the merge below looks at the flag first.
    spans.push_back({cur, 0, true});
  }
  // The merge compares a span with the last boundary alone, so it needs the spans ordered by
  // start.
  if (!sorted) std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  std::vector<std::uint64_t> b;
  bool open = false;
  for (const Span& s : spans) {
    if (open) break;  // an open span covers everything after it
    // The last boundary is an end here, since an open span leaves the loop. Equality counts as
    // overlap: [3, 5) and [5, 9) must join into 3, 9, or the boundary 5 would appear twice.
    if (!b.empty() && s.start <= b.back()) {
      if (s.open) {
        // Dropping the end leaves the earlier start open: [3, 8) followed by an open span from 6
        // gives just 3.
        b.pop_back();
        open = true;
      } else {
        // The later span may lie inside the earlier one: [2, 9) and then [4, 6) must keep 9.
        b.back() = std::max(b.back(), s.end);
      }
      continue;
    }
    b.push_back(s.start);
    if (s.open)
      open = true;
    else
      b.push_back(s.end);
  }
  // The dereference relies on the merge having made the boundaries strictly increasing.
  return *ChunkRangeSet::from_boundaries(b);
}

void encode(util::codec::Writer& w, const EncodedRangeSet& v) {
  w.varint(v.widths().size());
  for (std::uint64_t x : v.widths()) w.varint(x);
}

util::codec::DecodeResult<EncodedRangeSet> decode_encoded_range_set(util::codec::Reader& r) {
  auto n = r.count();
  if (!n) return util::unexpected(n.error());
  // The count is the peer's word: grow as widths arrive instead of
  // reserving it; each width takes at least one byte of input.
  std::vector<std::uint64_t> widths;
  widths.reserve(r.reservable(*n, 1));
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto x = r.varint_u64();
    if (!x) return util::unexpected(x.error());
    widths.push_back(*x);
  }
  return EncodedRangeSet(widths);
}

ChunkRangeSetSeq ChunkRangeSetSeq::all() {
  ChunkRangeSetSeq s;
  // With no later entry to replace it, this one holds for every index.
  s.entries_.push_back({0, ChunkRangeSet::all()});
  return s;
}

ChunkRangeSetSeq ChunkRangeSetSeq::from_root(ChunkRangeSet set) {
  ChunkRangeSetSeq s;
  // An empty set needs no entry, because the empty set is already in force from the start.
  if (set.is_empty()) return s;
  s.entries_.push_back({0, std::move(set)});
  // Ends the selection at index 1; without it the root's set would apply to every later index too.
  s.entries_.push_back({1, ChunkRangeSet()});
  return s;
}

void ChunkRangeSetSeq::push_canonical(std::uint64_t offset, const ChunkRangeSet& set) {
  const ChunkRangeSet& in_force = entries_.empty() ? empty_set() : entries_.back().set;
  // Records changes only, so neighbouring entries never hold equal sets. Callers have to pass
  // rising offsets; that is not checked here.
  if (set == in_force) return;
  entries_.push_back({offset, set});
}

ChunkRangeSetSeq ChunkRangeSetSeq::from_map_finite(const std::map<std::uint64_t, ChunkRangeSet>& sets) {
  ChunkRangeSetSeq s;
  for (auto it = sets.begin(); it != sets.end(); ++it) {
    s.push_canonical(it->first, it->second);
    const auto nx = std::next(it);
    // The closing offset would wrap to 0 after the largest index, so the set there stays unclosed.
    if (it->first == UINT64_MAX) break;
    // Closes a set unless the map has the very next index. Sets at 2 and 5 give entries at 2, 3, 5
    // and 6, where 3 and 6 are empty.
    if (nx == sets.end() || nx->first != it->first + 1) s.push_canonical(it->first + 1, ChunkRangeSet());
  }
  return s;
}

ChunkRangeSetSeq ChunkRangeSetSeq::from_map_open(const std::map<std::uint64_t, ChunkRangeSet>& sets) {
  ChunkRangeSetSeq s;
  // No closing entries are added: sets at 2 and 5 cover 2 to 4 and 5 onwards. The map's key order
  // supplies the rising offsets.
  for (const auto& [o, set] : sets) s.push_canonical(o, set);
  return s;
}

// Gives nothing unless offsets strictly increase, which the binary search in entry_for depends on.
// Equal neighbouring sets are accepted.
std::optional<ChunkRangeSetSeq> ChunkRangeSetSeq::from_entries(std::vector<Entry> entries) {
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (entries[i].offset <= entries[i - 1].offset) return std::nullopt;
  ChunkRangeSetSeq s;
  s.entries_ = std::move(entries);
  return s;
}

std::optional<std::size_t> ChunkRangeSetSeq::entry_for(std::uint64_t index) const {
  // Finds the first entry beyond the index; the one before it is in force. With offsets 2 and 5,
  // index 4 gives entry 0 and index 1 gives nothing.
  auto it = std::upper_bound(entries_.begin(), entries_.end(), index,
                             [](std::uint64_t i, const Entry& e) { return i < e.offset; });
  if (it == entries_.begin()) return std::nullopt;
  return static_cast<std::size_t>(it - entries_.begin()) - 1;
}

const ChunkRangeSet& ChunkRangeSetSeq::get(std::uint64_t index) const {
  const auto e = entry_for(index);
  return e ? entries_[*e].set : empty_set();
}

bool ChunkRangeSetSeq::is_root_only() const {
  // Matches the shape from_root builds for a non-empty set; the result of all() has one entry and
  // does not match.
  return entries_.size() == 2 && entries_[0].offset == 0 && entries_[1].offset == 1 && entries_[1].set.is_empty();
}

const ChunkRangeSet& ChunkRangeSetSeq::Infinite::next() {
  const auto& es = s_.entries_;
  while (entry_ < es.size() && es[entry_].offset <= index_) ++entry_;
  const ChunkRangeSet& r = entry_ == 0 ? empty_set() : es[entry_ - 1].set;
  // The index stays at its maximum instead of wrapping to 0, so further calls repeat the last set.
  if (index_ != UINT64_MAX) ++index_;
  return r;
}

std::optional<std::pair<std::uint64_t, const ChunkRangeSet*>> ChunkRangeSetSeq::NonEmpty::next() {
  const auto& es = s_.entries_;
  while (!done_) {
    const auto e = s_.entry_for(index_);
    const std::size_t after = e ? *e + 1 : 0;  // the next entry to take effect
    const ChunkRangeSet& set = e ? es[*e].set : empty_set();
    if (set.is_empty()) {
      // The set in force is empty and nothing follows, so no later index can be non-empty.
      if (after >= es.size()) {
        done_ = true;
        break;
      }
      // Jumps over the whole empty stretch. The next entry's offset is greater than the current
      // index, so the loop always advances.
      index_ = es[after].offset;
      continue;
    }
    const std::uint64_t i = index_;
    // A sequence whose last set is not empty yields results up to the largest index, so callers
    // need their own bound.
    if (index_ == UINT64_MAX)
      done_ = true;
    else
      ++index_;
    return std::pair{i, &set};
  }
  return std::nullopt;
}

std::string ChunkRangeSetSeq::debug() const {
  std::string s = "[";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) s += ", ";
    s += fmt::format("({}, {})", entries_[i].offset, entries_[i].set.debug());
  }
  return s + "]";
}

EncodedRangeSetSeq EncodedRangeSetSeq::from_seq(const ChunkRangeSetSeq& seq) {
  std::vector<Entry> out;
  std::uint64_t prev = 0;
  for (const auto& e : seq.entries()) {
    // Offsets 2 and 5 become deltas 2 and 3; the first delta is the offset itself.
    out.push_back({e.offset - prev, EncodedRangeSet::from_set(e.set)});
    prev = e.offset;
  }
  return EncodedRangeSetSeq(std::move(out));
}

void encode(util::codec::Writer& w, const EncodedRangeSetSeq& v) {
  w.varint(v.entries().size());
  for (const auto& e : v.entries()) {
    w.varint(e.delta);
    encode(w, e.set);
  }
}

util::codec::DecodeResult<EncodedRangeSetSeq> decode_encoded_range_set_seq(util::codec::Reader& r) {
  auto n = r.count();
  if (!n) return util::unexpected(n.error());
  std::vector<EncodedRangeSetSeq::Entry> entries;
  // An entry takes at least two bytes (its delta and its width count).
  entries.reserve(r.reservable(*n, 2));
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto d = r.varint_u64();
    if (!d) return util::unexpected(d.error());
    // Delta first, then set, as encode writes them; any failure drops the entries read so far.
    auto s = decode_encoded_range_set(r);
    if (!s) return util::unexpected(s.error());
    entries.push_back({*d, std::move(*s)});
  }
  return EncodedRangeSetSeq(std::move(entries));
}

std::pair<std::string_view, std::string_view> error_names(RangeSpecSeqErrorKind k) {
  switch (k) {
    case RangeSpecSeqErrorKind::RepeatedSpec: return {"RangeSpecSeqError", "RepeatedSpec"};
    case RangeSpecSeqErrorKind::OffsetsNotIncreasing: return {"RangeSpecSeqError", "OffsetsNotIncreasing"};
    case RangeSpecSeqErrorKind::OffsetOverflow: break;
  }
  return {"RangeSpecSeqError", "OffsetOverflow"};
}

namespace {
std::string range_spec_text(RangeSpecSeqErrorKind k) {
  switch (k) {
    case RangeSpecSeqErrorKind::RepeatedSpec: return "range spec seq must not repeat a spec";
    case RangeSpecSeqErrorKind::OffsetsNotIncreasing: return "range spec seq offsets must be strictly increasing";
    case RangeSpecSeqErrorKind::OffsetOverflow: break;
  }
  return "range spec seq offset overflow";
}
}  // namespace

RangeSpecSeqError::RangeSpecSeqError(RangeSpecSeqErrorKind k, std::source_location loc)
    : TypedError(k, range_spec_text(k), loc) {}

util::Result<ChunkRangeSetSeq, RangeSpecSeqError> chunk_range_set_seq_from_wire(const EncodedRangeSetSeq& wire) {
  const auto& es = wire.entries();
  // No entries is a valid message that selects nothing.
  if (es.empty()) return ChunkRangeSetSeq();
  // The implicit set before the first entry is the empty set.
  if (es[0].set.widths().empty()) return util::unexpected(RangeSpecSeqError(RangeSpecSeqErrorKind::RepeatedSpec));
  // The first delta may be 0, meaning index 0, so the zero check starts with the second entry.
  std::uint64_t offset = es[0].delta;
  for (std::size_t i = 1; i < es.size(); ++i) {
    if (es[i].delta == 0) return util::unexpected(RangeSpecSeqError(RangeSpecSeqErrorKind::OffsetsNotIncreasing));
    // Compares with the room left before adding, since the sum itself could wrap: at an offset of
    // UINT64_MAX - 1, a delta of 2 is refused.
    if (es[i].delta > UINT64_MAX - offset)
      return util::unexpected(RangeSpecSeqError(RangeSpecSeqErrorKind::OffsetOverflow));
    offset += es[i].delta;
    if (es[i].set == es[i - 1].set) return util::unexpected(RangeSpecSeqError(RangeSpecSeqErrorKind::RepeatedSpec));
  }
  std::vector<ChunkRangeSetSeq::Entry> out;
  out.reserve(es.size());
  // The second pass repeats the sums only after every entry has been accepted, so they cannot
  // overflow and no set is built for a refused sequence.
  offset = 0;
  for (const auto& e : es) {
    offset += e.delta;
    out.push_back({offset, e.set.to_set()});
  }
  // The dereference holds because non-zero deltas without overflow give strictly increasing
  // offsets.
  return *ChunkRangeSetSeq::from_entries(std::move(out));
}

void encode_range_set_entry(util::codec::Writer& w, std::uint64_t value, const EncodedRangeSet& set) {
  w.varint(value);
  encode(w, set);
}

// Has to mirror encode_range_set_entry: the value, the width count, then each width. Value 0 with
// widths 3, 2, 5 takes 1 + 1 + 3 = 5 bytes.
std::size_t encoded_range_set_entry_encoded_len(std::uint64_t value, const EncodedRangeSet& set) {
  std::size_t n = util::codec::varint_len(value) + util::codec::varint_len(set.widths().size());
  for (std::uint64_t x : set.widths()) n += util::codec::varint_len(x);
  return n;
}

}  // namespace ruvo_blobs
