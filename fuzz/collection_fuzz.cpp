// Collection metadata and its joining with a root.  The input is the
// metadata blob followed by a byte giving the number of files in the root.
// Whatever decodes holds valid UTF-8 names, encodes again, and decodes from
// that encoding to the same names; a collection joins exactly when the
// names match the root's entries after the first, pairing them in order.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "ruvo-blobs/format/hash_seq.hpp"
#include "util/utf8.hpp"

namespace {

using namespace ruvo_blobs;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t files = data[size - 1] % 8;
  util::ByteView meta(data, size - 1);

  auto m = decode_collection_metadata(meta);
  std::vector<Hash> hashes;
  for (std::size_t i = 0; i <= files; ++i) {
    Hash::Bytes32 b{};
    b.fill(static_cast<std::uint8_t>(i));
    hashes.emplace_back(b);
  }
  HashSeq root = HashSeq::from_hashes(hashes);
  auto c = collection_from_parts(root, meta);

  if (!m) {
    FUZZ_CHECK(!c);
    FUZZ_CHECK(m.error().kind() == CollectionErrorKind::Decode);
    return 0;
  }
  FUZZ_CHECK(meta.size() >= 13 + 1 + m->names.size());
  for (const auto& n : m->names) FUZZ_CHECK(util::is_utf8(n));
  auto enc = encode_collection_metadata(m->names);
  FUZZ_CHECK(enc);
  auto again = decode_collection_metadata(*enc);
  FUZZ_CHECK(again && again->names == m->names);
  FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(again->header.data()), 13) == COLLECTION_HEADER);

  FUZZ_CHECK(c.has_value() == (m->names.size() == files));
  if (c) {
    FUZZ_CHECK(c->names == m->names && c->size() == files);
    for (std::size_t i = 0; i < files; ++i) FUZZ_CHECK(c->blobs[i] == hashes[i + 1]);
    FUZZ_CHECK(c->root(hashes[0]) == root);
    auto bytes = c->metadata_bytes();
    FUZZ_CHECK(bytes && *bytes == *enc);
  } else {
    FUZZ_CHECK(c.error().kind() == CollectionErrorKind::LengthMismatch);
  }
  return 0;
}
