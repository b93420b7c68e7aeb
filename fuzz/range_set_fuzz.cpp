// Fuzzes the range-set wire decoders (ruvo-blobs/format/range_spec.hpp): a
// range-set sequence as a request carries it, then a lone range set from
// the rest of the input.  Every accepted value must convert to canonical
// sets, and re-encoding a validated sequence must give back the same
// offsets and sets.  (It need not validate again: validation compares
// widths, and non-canonical widths may stand for an empty or a repeated
// set.)

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ruvo-blobs/format/range_spec.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using ruvo_blobs::ChunkRangeSet;

void check_canonical(const ChunkRangeSet& s) {
  FUZZ_CHECK(ChunkRangeSet::from_boundaries(s.boundaries()).has_value());
  // Widths of a canonical set give it back.
  FUZZ_CHECK(ruvo_blobs::EncodedRangeSet::from_set(s).to_set() == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  util::codec::Reader r(util::ByteView(data, size));
  if (auto seq = ruvo_blobs::decode_encoded_range_set_seq(r)) {
    if (auto v = ruvo_blobs::chunk_range_set_seq_from_wire(*seq)) {
      for (const auto& e : v->entries()) check_canonical(e.set);
      const auto again = ruvo_blobs::EncodedRangeSetSeq::from_seq(*v);
      FUZZ_CHECK(again.entries().size() == v->entries().size());
      std::uint64_t offset = 0;
      for (std::size_t i = 0; i < v->entries().size(); ++i) {
        offset += again.entries()[i].delta;
        FUZZ_CHECK(offset == v->entries()[i].offset);
        FUZZ_CHECK(again.entries()[i].set.to_set() == v->entries()[i].set);
      }
      // A few steps of the walks.
      auto ne = v->iter_non_empty();
      std::uint64_t last = 0;
      bool first = true;
      for (int i = 0; i < 16; ++i) {
        auto x = ne.next();
        if (!x) break;
        FUZZ_CHECK(first || x->first > last);
        FUZZ_CHECK(!x->second->is_empty());
        FUZZ_CHECK(*x->second == v->get(x->first));
        last = x->first;
        first = false;
      }
    }
  }
  if (auto set = ruvo_blobs::decode_encoded_range_set(r)) check_canonical(set->to_set());
  return 0;
}
