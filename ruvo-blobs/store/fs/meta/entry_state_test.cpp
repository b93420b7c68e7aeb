/*
 * Pins the stored byte format, the merge rules and the diagnostic texts of EntryState. Most tests
 * loop over a table of cases, with expected bytes written out by hand so that an encoder and
 * decoder that changed together would still be caught. The small builders at the top keep the
 * tables short. The fingerprint tests use fixed inputs, or compare two results for the same
 * address.
 */
#include "ruvo-blobs/store/fs/meta/entry_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ruvo_blobs::store::fs::meta {
namespace {

using Bytes = std::vector<std::uint8_t>;
using util::codec::DecodeErrorKind;

// The outboard defaults to owned, so a case names it only when it differs.
EntryState owned(std::uint64_t size, OutboardLocation o = OutboardOwned{}) {
  return EntryState::complete(DataOwned{size}, o);
}
EntryState inline_inline() { return EntryState::complete(DataInline{}, OutboardInline{}); }
EntryState external(std::vector<std::filesystem::path> paths, std::uint64_t size, OutboardLocation o = OutboardOwned{}) {
  return EntryState::complete(DataExternal{std::move(paths), size}, o);
}

// Takes its first argument by value and returns it, so calls can be nested to build an input from
// pieces.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The size 1000000 shows the varint at work: its low seven bits give 0xc0, the next seven 0x84,
// and the remaining 61 is 0x3d. The largest 64-bit value needs ten bytes, since nine carry just 63
// bits.
TEST(EntryState, EncodingsRoundTrip) {
  struct Case {
    EntryState state;
    Bytes bytes;
  } cases[] = {
      {inline_inline(), {0x00, 0x00, 0x00}},
      {owned(1000000), {0x00, 0x01, 0xc0, 0x84, 0x3d, 0x01}},
      {owned(300, OutboardNotNeeded{}), {0x00, 0x01, 0xac, 0x02, 0x02}},
      {external({"C:\\a.txt"}, 5, OutboardNotNeeded{}),
       {0x00, 0x02, 0x01, 0x08, 0x43, 0x3a, 0x5c, 0x61, 0x2e, 0x74, 0x78, 0x74, 0x05, 0x02}},
      {external({"/tmp/a b", "/x"}, 7),
       {0x00, 0x02, 0x02, 0x08, '/', 't', 'm', 'p', '/', 'a', ' ', 'b', 0x02, '/', 'x', 0x07, 0x01}},
      {EntryState::partial(std::nullopt), {0x01, 0x00}},
      {EntryState::partial(16384), {0x01, 0x01, 0x80, 0x80, 0x01}},
      {EntryState::partial(~0ull), {0x01, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    auto enc = c.state.to_db_bytes();
    ASSERT_TRUE(enc);
    EXPECT_EQ(Bytes(enc->view().begin(), enc->view().end()), c.bytes) << fmt_entry_state(c.state);
    // These states all fit in the 128 inline bytes, the short external paths included.
    EXPECT_FALSE(enc->spilled());
    // Decodes the bytes from the table rather than the encoder's output, so each direction is
    // checked on its own.
    auto dec = EntryState::from_db_bytes(c.bytes);
    ASSERT_TRUE(dec) << fmt_entry_state(c.state);
    EXPECT_EQ(*dec, c.state);
  }
}

TEST(EntryState, DecodingVectors) {
  // Nine continuation bytes fill 63 bits, leaving room for one more. A tenth byte of 0x01
  // completes the largest value, while 0x02 overflows and must be BadVarint.
  Bytes nine_ff(9, 0xff);
  struct Case {
    Bytes in;
    std::optional<EntryState> state;
    DecodeErrorKind err;
  } cases[] = {
      {{0x01, 0x00, 0xff}, EntryState::partial(std::nullopt), {}},  // trailing bytes ignored
      {{0x81, 0x00, 0x00}, EntryState::partial(std::nullopt), {}},  // superfluous zero group
      {{0x02}, {}, DecodeErrorKind::InvalidValue},
      {{0x00, 0x03, 0x00}, {}, DecodeErrorKind::InvalidValue},
      {{0x00, 0x00, 0x03}, {}, DecodeErrorKind::InvalidValue},
      {{0x01, 0x02}, {}, DecodeErrorKind::BadOptionTag},
      {{0x00, 0x01}, {}, DecodeErrorKind::UnexpectedEnd},
      {{}, {}, DecodeErrorKind::UnexpectedEnd},
      {{0x00}, {}, DecodeErrorKind::UnexpectedEnd},
      {{0x00, 0x00}, {}, DecodeErrorKind::UnexpectedEnd},
      {{0x01}, {}, DecodeErrorKind::UnexpectedEnd},
      {concat({0x01, 0x01}, concat(nine_ff, {0x02})), {}, DecodeErrorKind::BadVarint},
      {concat({0x01, 0x01}, concat(nine_ff, {0x01})), EntryState::partial(~0ull), {}},
      {{0x80, 0x80, 0x80, 0x80, 0x10}, {}, DecodeErrorKind::BadVarint},  // index beyond 32 bits
      {{0x00, 0x02, 0x01, 0x05, 'a'}, {}, DecodeErrorKind::UnexpectedEnd},  // path runs past the end
      {{0x00, 0x02, 0x01, 0x01, 0xff, 0x00, 0x02}, {}, DecodeErrorKind::BadUtf8},
      // A count far beyond the input reserves nothing and ends early.
      {{0x00, 0x02, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, {}, DecodeErrorKind::UnexpectedEnd},
      {{0x00, 0x02, 0x00, 0x00, 0x02}, external({}, 0, OutboardNotNeeded{}), {}},
  };
  // A case with a state must decode to it and its err field is ignored; a case without one must
  // fail with exactly that kind.
  for (const auto& c : cases) {
    auto dec = EntryState::from_db_bytes(c.in);
    if (c.state) {
      ASSERT_TRUE(dec) << dec.error().display();
      EXPECT_EQ(*dec, *c.state);
    } else {
      ASSERT_FALSE(dec) << fmt_entry_state(*dec);
      EXPECT_EQ(dec.error().kind(), c.err) << dec.error().display();
    }
  }
}

// A path of 200 bytes alone exceeds the inline capacity of 128, so the buffer must move to the
// heap and still decode to the same state.
TEST(EntryState, EncodingLimits) {
  // Long paths spill to the heap; short states never do.
  auto long_path = external({std::string(200, 'p')}, 1);
  auto enc = long_path.to_db_bytes();
  ASSERT_TRUE(enc);
  EXPECT_TRUE(enc->spilled());
  EXPECT_EQ(EntryState::from_db_bytes(*enc).value(), long_path);
  // A path without a UTF-8 form cannot be stored.
  auto bad = external({std::string("a\xff", 2)}, 1).to_db_bytes();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), util::IoKind::InvalidData);
}

// Stored is the first argument and fresh the second, and swapping them can change the result: the
// stored outboard is kept, and error texts name the stored size first.
TEST(EntryState, Merge) {
  struct Case {
    EntryState stored, fresh;
    std::optional<EntryState> result;
    std::string error;
  } cases[] = {
      {EntryState::partial(5), EntryState::partial(std::nullopt), EntryState::partial(5), ""},
      {EntryState::partial(std::nullopt), EntryState::partial(7), EntryState::partial(7), ""},
      {EntryState::partial(5), EntryState::partial(5), EntryState::partial(5), ""},
      {EntryState::partial(5), EntryState::partial(6), {}, "validated size mismatch 5 6"},
      {EntryState::partial(std::nullopt), owned(3), owned(3), ""},
      {owned(3), EntryState::partial(9), owned(3), ""},
      {owned(100), inline_inline(), owned(100), ""},
      {inline_inline(), owned(100), EntryState::complete(DataOwned{100}, OutboardInline{}), ""},
      {owned(1), owned(2, OutboardNotNeeded{}), owned(2), ""},  // new owned data wins, stored outboard stays
      {EntryState::complete(DataInline{}, OutboardNotNeeded{}), external({"a"}, 5),
       EntryState::complete(DataInline{}, OutboardNotNeeded{}), ""},
      {external({"a"}, 5), inline_inline(), EntryState::complete(DataInline{}, OutboardOwned{}), ""},
      {external({"b", "a"}, 10), external({"a", "c"}, 10, OutboardNotNeeded{}), external({"a", "b", "c"}, 10), ""},
      // Paths order component by component ("a/b" before "a-b") and
      // duplicates go.
      {external({"a-b"}, 4), external({"a/b", "a-b"}, 4), external({"a/b", "a-b"}, 4), ""},
      {external({"a"}, 10), external({"a"}, 11), {}, "complete size mismatch 10 11"},
  };
  // An empty result marks a conflict. Its message is checked both bare and with the prefix that
  // display() adds.
  for (const auto& c : cases) {
    auto r = entry_state_union(c.stored, c.fresh);
    if (c.result) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, *c.result) << fmt_entry_state(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ActorErrorKind::Inconsistent);
      EXPECT_EQ(r.error().msg(), c.error);
      EXPECT_EQ(r.error().display(), "inconsistent database state: " + c.error);
    }
  }
}

TEST(EntryState, TextForms) {
  EXPECT_EQ(fmt_entry_state(EntryState::partial(16384)), "Partial { size: Some(16384) }");
  EXPECT_EQ(fmt_entry_state(EntryState::partial(std::nullopt)), "Partial { size: None }");
  EXPECT_EQ(fmt_entry_state(owned(300, OutboardNotNeeded{})), "Complete { data: Owned(300), outboard: NotNeeded }");
  EXPECT_EQ(fmt_entry_state(external({"C:\\a.txt", "q\"t\n"}, 5)),
            R"(Complete { data: External(["C:\\a.txt", "q\"t\n"], 5), outboard: Owned })");
  // The buffers are kept in variables because the expected text needs the address of data. The
  // check holds only if the state's copy of the Bytes still points at that same buffer.
  auto data = util::Bytes::copy_from(std::string_view("abc"));
  auto outboard = util::Bytes::copy_from(std::string_view("01234567"));
  EXPECT_EQ(fmt_entry_state(EntryState::complete(DataInline{data}, OutboardInline{outboard})),
            "Complete { data: Inline(3, addr=" + address_fingerprint(data.data()) + "), outboard: Inline(8) }");
}

TEST(EntryState, EmojiFingerprint) {
  // Builds the little-endian form by shifting, as address_fingerprint does, so the inputs do not
  // depend on the host's byte order.
  auto le = [](std::uint64_t v) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  // BLAKE3 of the 8-byte forms of 0 and 29: bytes 71 e0 a9 and 13 36 a0.
  EXPECT_EQ(emoji_fingerprint(le(0)), "\U0001F3B3\U0001F4F7\U0001F393");
  // 0x13 is 19 and 0x36 is 54, both used directly as indexes; 0xa0 is 160, which wraps to 34.
  EXPECT_EQ(emoji_fingerprint(le(29)), "\u2665\U0001F3B8\U0001F4F1");
  // Counts bytes, not characters: the heart takes three in UTF-8 and the other two take four each.
  EXPECT_EQ(emoji_fingerprint(le(29)).size(), 11u);
  int x = 0;
  EXPECT_EQ(address_fingerprint(&x), address_fingerprint(&x));
  // A null address is fingerprinted like any other value, as eight zero bytes.
  EXPECT_EQ(address_fingerprint(nullptr), emoji_fingerprint(le(0)));
}

// Uses the well-known BLAKE3 hash of empty input; the prefix must be its first five bytes, which
// are the first ten hex digits of the full text.
TEST(EntryState, HashTexts) {
  EXPECT_EQ(hash_to_hex_string(EMPTY_HASH), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  auto p = short_id_prefix(EMPTY_HASH);
  EXPECT_EQ(util::codec::hex_encode(p), "af1349b9f5");
}

}  // namespace
}  // namespace ruvo_blobs::store::fs::meta
