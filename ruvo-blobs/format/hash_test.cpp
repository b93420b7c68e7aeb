/*
 * Pins the exact text, compact and stored forms of a hash and of a hash with its kind, using the
 * known hash of empty input as the sample. Each form is produced and, where a reader exists, read
 * back. Wrong lengths and unknown kinds are then fed in to show which readers panic and which
 * return an error.
 */
#include "ruvo-blobs/format/hash.hpp"

#include <cctype>

#include <gtest/gtest.h>

namespace ruvo_blobs {
namespace {

TEST(Hash, EmptyHashTextForms) {
  EXPECT_EQ(EMPTY_HASH.to_hex(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(EMPTY_HASH.fmt_short(), "af1349b9f5");
  EXPECT_EQ(EMPTY_HASH.debug(), "Hash(" + EMPTY_HASH.to_hex() + ")");
  // A default string_view has a null data pointer, so this also covers hashing a null pointer with
  // length 0.
  EXPECT_EQ(Hash::of(std::string_view{}), EMPTY_HASH);
  EXPECT_EQ(Hash::from_hex(EMPTY_HASH.to_hex()), EMPTY_HASH);
  EXPECT_FALSE(Hash::from_hex("af13"));
  std::string upper = EMPTY_HASH.to_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(Hash::from_hex(upper));
  // A single upper-case digit is enough for a refusal.
  EXPECT_FALSE(Hash::from_hex("A" + EMPTY_HASH.to_hex().substr(1)));
}

TEST(HashAndFormat, TextForms) {
  auto seq = HashAndFormat::hash_seq(EMPTY_HASH);
  EXPECT_EQ(seq.display(), "s" + EMPTY_HASH.to_hex());
  EXPECT_EQ(HashAndFormat::raw(EMPTY_HASH).display(), EMPTY_HASH.to_hex());
  EXPECT_EQ(seq.debug(), "(" + EMPTY_HASH.to_hex() + ", HashSeq)");
}

TEST(HashAndFormat, CompactAndStoredForms) {
  auto v = HashAndFormat::hash_seq(EMPTY_HASH);
  util::codec::Writer w;
  encode(w, v);
  w.u8(0x42);  // the next field follows directly
  auto buf = w.take();
  // 32 hash bytes, one kind byte and the marker.
  ASSERT_EQ(buf.size(), 34u);
  EXPECT_EQ(buf[32], 1);
  util::codec::Reader r(buf);
  EXPECT_EQ(decode_hash_and_format(r).value(), v);
  // Finding the marker here shows that the decoder consumed exactly 33 bytes.
  EXPECT_EQ(r.u8().value(), 0x42);

  auto db = hash_and_format_to_db_value(v);
  EXPECT_EQ(hash_and_format_from_db_value(db), v);
  std::vector<std::uint8_t> short_(db.begin(), db.end() - 1), long_(db.begin(), db.end());
  // The first 33 bytes are still a valid value, so the panic can come from the length alone.
  long_.push_back(0);
  EXPECT_THROW(hash_and_format_from_db_value(short_), util::Panic);
  EXPECT_THROW(hash_and_format_from_db_value(long_), util::Panic);
  // Now the length is right and the kind is out of range.
  db[32] = 2;
  EXPECT_THROW(hash_and_format_from_db_value(db), util::Panic);

  std::vector<std::uint8_t> bad_kind(33, 0);
  bad_kind[32] = 2;
  util::codec::Reader rk(bad_kind);
  // The same bad kind in the compact form is an error value, not a panic.
  EXPECT_EQ(decode_hash_and_format(rk).error().kind(), util::codec::DecodeErrorKind::InvalidValue);
}

}  // namespace
}  // namespace ruvo_blobs

namespace ruvo_blobs {
namespace {

TEST(Hash, FormatWidthRules) {
  const std::string hex = EMPTY_HASH.to_hex();
  EXPECT_EQ(fmt::format("{:>70}", EMPTY_HASH), hex);
  // The display text is 65 characters, so a width of 66 adds one fill character; the bare hash
  // above ignores its width.
  EXPECT_EQ(fmt::format("{:*>66}", HashAndFormat::hash_seq(EMPTY_HASH)), "*s" + hex);
  EXPECT_EQ(fmt::format("{}", HashAndFormat::raw(EMPTY_HASH)), hex);
  EXPECT_EQ(hash_fmt_short(EMPTY_HASH), "af1349b9f5");
}

}  // namespace
}  // namespace ruvo_blobs
