// Fuzzes the verified decoder (vorn-tree/decode.hpp) against a fixed blob.
//
// Input: one byte choosing how the bytes are handed over in push mode, the
// wanted ranges as a compact range set, then the received stream (8 size
// bytes and the items).  The decoder must never yield a byte that is not the
// blob's own at that offset, pull and push modes must agree, and pull mode
// must not read past the walk.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ruvo-blobs/format/range_spec.hpp"
#include "vorn-tree/decode.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace vorn_tree;

// The same deterministic 40000 bytes (three groups) the seed corpus encodes.
const util::Bytes& blob() {
  static const util::Bytes b = [] {
    std::vector<std::uint8_t> v(40000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 10));
    return util::Bytes(std::move(v));
  }();
  return b;
}

void check_item(const VornVerifiedItem& item) {
  if (const auto* l = std::get_if<LeafItem>(&item)) {
    FUZZ_CHECK(l->offset <= blob().size() && l->data.size() <= blob().size() - l->offset);
    FUZZ_CHECK(std::equal(l->data.begin(), l->data.end(), blob().begin() + l->offset));
  }
}

std::string describe(const VornVerifiedItem& item) {
  if (const auto* p = std::get_if<ParentItem>(&item)) return "P" + std::to_string(p->node.value);
  const auto& l = std::get<LeafItem>(item);
  return "L" + std::to_string(l.offset) + ":" + std::to_string(l.data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 97;
  util::codec::Reader r(util::ByteView(data + 1, size - 1));
  auto enc = ruvo_blobs::decode_encoded_range_set(r);
  if (!enc) return 0;
  const ChunkRangeSet ranges = enc->to_set();
  const util::ByteView wire = r.rest();
  if (wire.size() < 8) return 0;
  std::uint64_t blob_size = 0;
  for (int i = 0; i < 8; ++i) blob_size |= std::uint64_t{wire[i]} << (8 * i);
  static const Hash32 root = blake3::hash(blob());

  // Pull mode over the whole buffer.
  std::vector<std::string> pulled;
  std::string pull_end;
  BytesSource src(util::Bytes::copy_from(wire.subspan(8)));
  {
    VornDecoder dec(root, ranges, VornTree(blob_size, CHUNK_GROUP_LOG));
    while (auto item = dec.next(src)) {
      if (!*item) {
        pull_end = item->error().variant_name();
        break;
      }
      check_item(**item);
      pulled.push_back(describe(**item));
    }
    if (pull_end.empty()) FUZZ_CHECK(dec.is_done());
  }

  // Push mode in pieces of `step` bytes.
  std::vector<std::string> pushed;
  std::string push_end;
  VornDecoder dec(root, ranges, VornTree(blob_size, CHUNK_GROUP_LOG));
  std::size_t pos = 8;
  while (!dec.is_done() && push_end.empty()) {
    const std::size_t need = dec.bytes_needed();
    if (need > 0 && pos == wire.size()) {
      push_end = dec.end_of_input()->variant_name();
      break;
    }
    const auto fed = dec.feed(wire.subspan(pos, std::min(step, wire.size() - pos)));
    FUZZ_CHECK(fed.consumed > 0 || need == 0);
    FUZZ_CHECK(fed.consumed <= need);
    pos += fed.consumed;
    if (fed.item) {
      if (!*fed.item) {
        push_end = fed.item->error().variant_name();
        break;
      }
      check_item(**fed.item);
      pushed.push_back(describe(**fed.item));
    }
  }
  FUZZ_CHECK(pulled == pushed);
  FUZZ_CHECK(pull_end == push_end);
  if (pull_end.empty()) FUZZ_CHECK(src.consumed() == pos - 8);
  return 0;
}
