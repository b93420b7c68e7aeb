// Hash sequences, collection roots and HashAndFormat on arbitrary bytes.
// A hash sequence is accepted exactly when its length is a multiple of 32,
// and its entries, iteration, pop_front and from_hashes agree with the
// bytes; a collection root is such a sequence with at least one entry, the
// metadata hash being the first; HashAndFormat decodes 32 hash bytes and a
// kind of 0 or 1 and re-encodes to a form that decodes to the same value.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.hpp"
#include "ruvo-blobs/format/hash_seq.hpp"

namespace {

using namespace ruvo_blobs;

ruvo_blobs::Hash hash_at(const std::uint8_t* p) {
  Hash::Bytes32 b;
  std::memcpy(b.data(), p, 32);
  return Hash(b);
}

void check_hash_seq(util::ByteView in) {
  auto seq = HashSeq::try_from_bytes(util::Bytes::copy_from(in));
  FUZZ_CHECK(seq.has_value() == (in.size() % 32 == 0));
  if (!seq) {
    FUZZ_CHECK(seq.error().kind() == CollectionErrorKind::InvalidHashSeq);
    return;
  }
  const std::size_t n = in.size() / 32;
  FUZZ_CHECK(seq->size() == n && seq->empty() == (n == 0));
  FUZZ_CHECK(!seq->get(n).has_value());
  std::size_t i = 0;
  for (Hash h : *seq) {
    FUZZ_CHECK(i < n && h == hash_at(in.data() + 32 * i));
    FUZZ_CHECK(seq->get(i) == h);
    ++i;
  }
  FUZZ_CHECK(i == n);
  auto v = seq->to_vec();
  FUZZ_CHECK(HashSeq::from_hashes(v) == *seq);
  HashSeq copy = *seq;
  for (std::size_t k = 0; k < n; ++k) {
    auto f = copy.pop_front();
    FUZZ_CHECK(f && *f == v[k] && copy.size() == n - k - 1);
  }
  FUZZ_CHECK(!copy.pop_front().has_value() && copy.empty());
  FUZZ_CHECK(seq->size() == n);  // the copy's pops leave the original whole

  auto root = collection_root_from_bytes(util::Bytes::copy_from(in));
  FUZZ_CHECK(root.has_value() == (n > 0));
  if (root) {
    FUZZ_CHECK(root->second == v[0]);
    FUZZ_CHECK(root->first == *seq);
  } else {
    FUZZ_CHECK(root.error().kind() == CollectionErrorKind::EmptyHashSeq);
  }
}

void check_hash_and_format(util::ByteView in) {
  util::codec::Reader r(in);
  auto v = decode_hash_and_format(r);
  if (!v) return;
  FUZZ_CHECK(in.size() > 32 && r.position() > 32);
  FUZZ_CHECK(v->hash == hash_at(in.data()));
  FUZZ_CHECK(v->format == BlobKind::Raw || v->format == BlobKind::HashSeq);
  std::vector<std::uint8_t> out;
  util::codec::Writer w(out);
  encode(w, *v);
  FUZZ_CHECK(out.size() == 33);
  util::codec::Reader r2(out);
  auto again = decode_hash_and_format(r2);
  FUZZ_CHECK(again && *again == *v && r2.at_end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  util::ByteView in(data, size);
  check_hash_seq(in);
  check_hash_and_format(in);
  return 0;
}
