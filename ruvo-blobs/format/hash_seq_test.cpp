/*
 * Checks the hash sequence and collection codecs against literal byte layouts, by round trips, and
 * with malformed input. The collection tests build metadata with the encoder and then alter single
 * parts, so that each failure has one cause. Roots are made from filler hashes, because
 * collection_from_parts does not compare the metadata's hash with entry 0.
 */
#include "ruvo-blobs/format/hash_seq.hpp"

#include <gtest/gtest.h>

namespace ruvo_blobs {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills all 32 bytes with one value, which gives distinct hashes that are easy to tell apart.
Hash h(std::uint8_t b) {
  Hash::Bytes32 a{};
  a.fill(b);
  return Hash(a);
}

TEST(HashSeq, FromBytesAndEntries) {
  EXPECT_TRUE(HashSeq::try_from_bytes(util::Bytes()).value().empty());
  // One whole entry and one byte over.
  auto bad = HashSeq::try_from_bytes(util::Bytes(Bytes(33)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid hash sequence");

  const Hash hs[] = {h(1), h(2)};
  HashSeq s = HashSeq::from_hashes(hs);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(hash_seq_get(s, 0), h(1));
  EXPECT_EQ(hash_seq_get(s, 1), h(2));
  EXPECT_FALSE(hash_seq_get(s, 2));
  EXPECT_EQ(hash_seq_entries(s), (std::vector<Hash>{h(1), h(2)}));
  // Taken before the pop, so the later comparison can show that the view moved and nothing was
  // copied.
  const auto* data = s.bytes().data();
  EXPECT_EQ(hash_seq_pop_front(s), h(1));
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.bytes().data(), data + 32);  // shares the buffer
  EXPECT_EQ(s.pop_front(), h(2));
  // Popping an emptied sequence gives nothing and is not an error.
  EXPECT_FALSE(s.pop_front());
}

TEST(Collection, MetadataBytes) {
  auto m = encode_collection_metadata(std::vector<std::string>{"a", "bc"}).value();
  Bytes want(COLLECTION_HEADER.begin(), COLLECTION_HEADER.end());
  // The count 2, then length 1 and "a", then length 2 and "bc".
  want.insert(want.end(), {0x02, 0x01, 0x61, 0x02, 0x62, 0x63});
  EXPECT_EQ(m, want);
  // The byte 0xff cannot occur in UTF-8.
  EXPECT_FALSE(encode_collection_metadata(std::vector<std::string>{"\xff"}));
}

TEST(Collection, StoreShapeAndLoad) {
  const auto c = Collection::from_pairs({{"a", h(1)}, {"b/c", h(2)}});
  const auto meta = c.metadata_bytes().value();
  const Hash mh = Hash::of(util::ByteView(meta));
  const HashSeq root = c.root(mh);
  // Three entries: the metadata hash and two files.
  EXPECT_EQ(root.bytes().size(), 32u * 3);
  EXPECT_EQ(root.get(0), mh);

  auto parsed = collection_root_from_bytes(root.bytes()).value();
  EXPECT_EQ(parsed.second, mh);
  EXPECT_EQ(collection_from_parts(parsed.first, meta).value(), c);
}

TEST(Collection, LoadFailures) {
  const Hash one[] = {h(9)};
  const Hash two[] = {h(9), h(1)};
  auto meta_of = [](std::vector<std::string> names) { return encode_collection_metadata(names).value(); };
  // Only the metadata hash and zero names: an empty collection.
  EXPECT_EQ(collection_from_parts(HashSeq::from_hashes(one), meta_of({})).value(), Collection{});
  // Any 13-byte header loads the same way.
  auto other = meta_of({"x"});
  // Overwrites just the header; the count and the name after it stay valid.
  std::fill_n(other.begin(), 13, 'Z');
  EXPECT_EQ(collection_from_parts(HashSeq::from_hashes(two), other).value().names,
            std::vector<std::string>{"x"});
  // The root lists one file and the metadata two names.
  EXPECT_EQ(collection_from_parts(HashSeq::from_hashes(two), meta_of({"a", "b"})).error().display(),
            "names and links length mismatch");
  EXPECT_EQ(collection_root_from_bytes(util::Bytes()).error().display(), "empty hash seq");
  // 40 bytes are one entry and 8 bytes over.
  EXPECT_EQ(collection_root_from_bytes(util::Bytes(Bytes(40))).error().display(), "invalid hash sequence");

  struct Case {
    Bytes meta;
    util::codec::DecodeErrorKind kind;
  };
  Bytes cut = meta_of({"abc"});
  // The name still claims three bytes but two are left, so the failure comes from reading the name
  // and not from the count.
  cut.pop_back();
  Bytes not_utf8 = meta_of({"ab"});
  // Replaces the "b" and keeps the length right, so UTF-8 is the sole thing broken.
  not_utf8.back() = 0xff;
  const Case cases[] = {
      {cut, util::codec::DecodeErrorKind::UnexpectedEnd},
      {not_utf8, util::codec::DecodeErrorKind::BadUtf8},
      {Bytes(5), util::codec::DecodeErrorKind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    // The root lists one file and the altered blobs hold a count of 1; another count would end in
    // LengthMismatch before the fault was reached. The 5-byte blob already ends inside the 13-byte
    // header.
    auto r = collection_from_parts(HashSeq::from_hashes(two), c.meta);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CollectionErrorKind::Decode);
    EXPECT_EQ(r.error().decode_kind(), c.kind);
  }
  // Bytes after the last name are ignored.
  auto extra = meta_of({"x"});
  extra.push_back(7);
  EXPECT_TRUE(collection_from_parts(HashSeq::from_hashes(two), extra));
}

TEST(Collection, HostileCountsAndSizes) {
  // A count of 2^40 names in a tiny blob fails at the end of the input.
  Bytes m(COLLECTION_HEADER.begin(), COLLECTION_HEADER.end());
  // Five bytes carry no value bits and 0x20 is shifted by 35, giving 32 * 2^35 = 2^40. Two bytes
  // follow the count.
  m.insert(m.end(), {0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x01, 'a'});
  auto r = decode_collection_metadata(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().decode_kind(), util::codec::DecodeErrorKind::UnexpectedEnd);

  // A million empty names (one byte each) against a root of one file: the
  // count is refused before a single name is built, so even a bad name at
  // the end is never reached.
  Bytes many(COLLECTION_HEADER.begin(), COLLECTION_HEADER.end());
  const std::uint64_t million = 1000000;
  // Writes the count as a varint, low seven bits first, with the high bit set while more follow:
  // 1000000 becomes 0xc0 0x84 0x3d.
  for (std::uint64_t v = million; v != 0; v >>= 7) many.push_back(static_cast<std::uint8_t>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
  many.insert(many.end(), million - 1, 0);
  // The last of the million names has length 1 and holds a byte that is not UTF-8.
  many.insert(many.end(), {0x01, 0xff});
  const Hash one[] = {Hash::of(std::string_view("meta")), Hash::of(std::string_view("f"))};
  auto mismatch = collection_from_parts(HashSeq::from_hashes(one), many);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), CollectionErrorKind::LengthMismatch);
  // With no root to compare, the bad last name is found.
  auto alone = decode_collection_metadata(many);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().decode_kind(), util::codec::DecodeErrorKind::BadUtf8);

  // The limit passes and one byte more fails.
  EXPECT_TRUE(check_collection_metadata_size(MAX_COLLECTION_METADATA_SIZE));
  auto big = check_collection_metadata_size(MAX_COLLECTION_METADATA_SIZE + 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), CollectionErrorKind::MetadataTooLarge);
}

}  // namespace
}  // namespace ruvo_blobs
