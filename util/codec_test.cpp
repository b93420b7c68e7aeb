/*
 * Checks the binary and text codecs in both directions: values are encoded and decoded back, and
 * hand-written input probes the limits where decoding must start to fail. Tables pair an input
 * with either its value or the exact error, so a change in the order of checks shows up as well as
 * a wrong result. util::is_utf8 is tested here too, since Reader::str depends on it. Reader keeps
 * only a view, so the encoded buffers are held in named variables while they are read.
 */
#include "util/codec.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace util::codec;
using Bytes = std::vector<std::uint8_t>;

// Takes a result with any payload type. It must be a failure, because the error is read without
// testing for one first.
DecodeErrorKind err_of(auto r) { return r.error().kind(); }

TEST(Varint, RoundTripAndLength) {
  // The values sit on both sides of a length step: 127 and 128 go from one byte to two, 16383 and
  // 16384 from two to three, and 2^63 needs the tenth byte.
  for (std::uint64_t v : {0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, (1ull << 63) - 1,
                          1ull << 63, ~0ull}) {
    Writer w;
    w.varint(v);
    auto buf = w.take();
    EXPECT_EQ(buf.size(), varint_len(v)) << v;
    Reader r(buf);
    EXPECT_EQ(r.varint_u64().value(), v);
    EXPECT_TRUE(r.at_end());
  }
  EXPECT_EQ(varint_len(1ull << 63), 10u);
  EXPECT_EQ(varint_len((1ull << 63) - 1), 9u);
}

TEST(Varint, Limits) {
  struct Case {
    Bytes in;
    int width;  // 16, 32 or 64
    // When this is set the input must decode to it and `err` is ignored; when empty, `err` is the
    // expected failure.
    std::optional<std::uint64_t> value;
    DecodeErrorKind err;
  } cases[] = {
      {{0x80, 0x00}, 64, 0, {}},                                   // superfluous zero group
      {{0xff, 0xff, 0xff, 0xff, 0x0f}, 32, 0xffffffff, {}},        // fifth byte 15
      {{0xff, 0xff, 0xff, 0xff, 0x10}, 32, {}, DecodeErrorKind::BadVarint},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 32, {}, DecodeErrorKind::BadVarint},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 64, ~0ull, {}},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, 64, {},
       DecodeErrorKind::BadVarint},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 64, {},
       DecodeErrorKind::BadVarint},
      {{0xbb, 0x03}, 16, 443, {}},
      {{0xff, 0xff, 0x03}, 16, 0xffff, {}},
      {{0xff, 0xff, 0x04}, 16, {}, DecodeErrorKind::BadVarint},
      {{0x80, 0x80, 0x80, 0x00}, 16, {}, DecodeErrorKind::BadVarint},
      {{0x80}, 64, {}, DecodeErrorKind::UnexpectedEnd},
      {{}, 32, {}, DecodeErrorKind::UnexpectedEnd},
  };
  for (auto& c : cases) {
    Reader r(c.in);
    std::optional<std::uint64_t> got;
    std::optional<DecodeErrorKind> err;
    // Generic because each width returns a different result type. It fills just one of `got` and
    // `err`, so an unexpected outcome leaves the compared one empty and the check fails.
    auto take = [&](auto res) {
      if (res) got = *res; else err = res.error().kind();
    };
    if (c.width == 16) take(r.varint_u16());
    else if (c.width == 32) take(r.varint_u32());
    else take(r.varint_u64());
    if (c.value) {
      EXPECT_EQ(got, c.value) << testing::PrintToString(c.in);
    } else {
      EXPECT_EQ(err, c.err) << testing::PrintToString(c.in);
    }
  }
}

TEST(Compact, StringsOptionsAndAddresses) {
  Writer w;
  w.str("héllo").option_tag(true).socket_addr({boost::asio::ip::make_address("1.2.3.4"), 443})
      .socket_addr({boost::asio::ip::make_address("::1"), 7});
  auto buf = w.take();
  // The é takes two bytes, so the text has 6 after its length byte. Port 443 needs a two-byte
  // varint and port 7 a single byte.
  EXPECT_EQ(buf.size(), 1 + 6 + 1 + (1 + 4 + 2) + (1 + 16 + 1));
  Reader r(buf);
  EXPECT_EQ(r.str().value(), "héllo");
  EXPECT_TRUE(r.option_tag().value());
  EXPECT_EQ(r.socket_addr().value().port(), 443);
  auto v6 = r.socket_addr().value();
  EXPECT_TRUE(v6.address().is_v6());
  EXPECT_TRUE(r.at_end());

  // Length 2, then 0xc3, which opens a two-byte character, followed by 0x28, which cannot continue
  // it.
  Bytes bad_utf8 = {2, 0xc3, 0x28};
  EXPECT_EQ(err_of(Reader(bad_utf8).str()), DecodeErrorKind::BadUtf8);
  Bytes bad_tag = {2};
  EXPECT_EQ(err_of(Reader(bad_tag).option_tag()), DecodeErrorKind::BadOptionTag);
  // The tag 2 is refused before the address bytes after it are looked at.
  Bytes bad_addr = {2, 1, 2, 3, 4, 0};
  EXPECT_EQ(err_of(Reader(bad_addr).socket_addr()), DecodeErrorKind::InvalidValue);
  // A count larger than the input is an unexpected end, and cannot size a
  // reservation.
  Bytes huge = {0xff, 0xff, 0xff, 0xff, 0x0f, 1, 2};
  // The first five bytes decode to 0xffffffff, far more than the two bytes left.
  EXPECT_EQ(err_of(Reader(huge).bytes()), DecodeErrorKind::UnexpectedEnd);
  // A fresh reader is needed to decode the count from the start again.
  Reader rr(huge);
  auto n = rr.count().value();
  EXPECT_EQ(rr.reservable(n, 1), 2u);
}

// By their bits alone, the surrogate row would be U+D800 and the row after it U+110000, the first
// value past the range.
TEST(Utf8, RejectsOverlongAndSurrogates) {
  EXPECT_TRUE(util::is_utf8("plain ascii é 日本 😀"));
  EXPECT_FALSE(util::is_utf8("\xc0\xaf"));          // overlong '/'
  EXPECT_FALSE(util::is_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(util::is_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(util::is_utf8("\xe6\x97"));          // truncated
}

TEST(Text, Hex) {
  Bytes v = {0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(hex_encode(v), "0001abff");
  EXPECT_EQ(hex_decode("0001ABff").value(), v);
  EXPECT_FALSE(hex_decode("0001ABff", true));
  EXPECT_FALSE(hex_decode("abc"));
  // The length is even, so only the digit check can refuse this one.
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Text, HexIntoFixedBuffers) {
  for (char c : std::string_view("0123456789abcdef")) EXPECT_GE(hex_digit_value(c, true), 0) << c;
  for (char c : std::string_view("ABCDEF")) {
    EXPECT_EQ(hex_digit_value(c, true), -1) << c;
    EXPECT_EQ(hex_digit_value(c), hex_digit_value(static_cast<char>(c - 'A' + 'a'))) << c;
  }
  // Neighbours of the accepted ranges: / and : around the digits, @ and ` before the letters, G
  // and g after them. The explicit length 9 keeps the final NUL in the view.
  for (char c : std::string_view("gG/:@` \xff\0", 9)) EXPECT_EQ(hex_digit_value(c), -1) << c;

  std::array<std::uint8_t, 2> out{};
  EXPECT_TRUE(hex_decode_into("a0ff", out, true));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0xa0, 0xff}));
  // `out` holds two bytes, so only four characters fit. The first four rows fail on length, the
  // other three on a character.
  struct Case {
    std::string_view s;
    bool lower_only;
  } bad[] = {{"a0f", false}, {"a0fff", false}, {"a0", false}, {"", false},
             {"A0FF", true}, {"a0fG", false},  {"a0 f", false}};
  for (const auto& c : bad) EXPECT_FALSE(hex_decode_into(c.s, out, c.lower_only)) << c.s;
  // The text refused above passes once upper case is allowed, so case was the only reason.
  EXPECT_TRUE(hex_decode_into("A0FF", out));

  std::array<char, 4> text{};
  hex_encode_into(Bytes{0x0f, 0xe1}, text);
  // The array has no terminating NUL, so the view needs its size.
  EXPECT_EQ(std::string_view(text.data(), text.size()), "0fe1");
}

TEST(Text, Base32ErrorsSayWhereAndWhy) {
  using K = Base32ErrorKind;
  // Length is judged before characters, and characters before trailing bits. A BadLength position
  // is the size rounded down to a multiple of 8, so 11 characters give 8 and 3 give 0.
  struct Case {
    std::string_view s;
    Base32Error err;
  } cases[] = {
      {"MZXW6YTBO", {8, K::BadLength}},       // 9 characters: remainder 1
      {"MZX", {0, K::BadLength}},
      {"MZXW6YTBOIA", {8, K::BadLength}},     // remainder 3
      {"MZXW6YTBOIAAAA", {8, K::BadLength}},  // remainder 6
      {"MZ1W6", {2, K::BadCharacter}},        // '1' is not in the alphabet
      {"MZXW6=", {0, K::BadLength}},          // no padding: "=" makes a bad length here...
      {"MZXW6YQ=", {7, K::BadCharacter}},     // ...and a bad character where the length fits
      {"mzxw6", {0, K::BadCharacter}},        // lower case needs any_case
      {"MZ", {1, K::NonZeroTrailingBits}},    // "f" is "MY": Z sets an unused bit
      {"MZXW7", {4, K::NonZeroTrailingBits}},
  };
  for (const auto& c : cases) {
    auto r = base32_decode_checked(c.s);
    ASSERT_FALSE(r) << c.s;
    EXPECT_EQ(r.error(), c.err) << c.s;
    // base32_decode runs the same decoder and only drops the reason, so it must refuse the same
    // texts.
    EXPECT_FALSE(base32_decode(c.s)) << c.s;
  }
  EXPECT_EQ(base32_decode_checked("mzxw6", true).value(), (Bytes{'f', 'o', 'o'}));

  // Into a fixed buffer: the length must be exactly the decoded length.
  std::array<std::uint8_t, 3> out{};
  EXPECT_TRUE(base32_decode_into("MzXw6", out, true));
  EXPECT_EQ(out, (std::array<std::uint8_t, 3>{'f', 'o', 'o'}));
  // The text itself is valid; only the size of `out`, three bytes, does not match.
  EXPECT_EQ(base32_decode_into("MZXW6YQ", out).error().kind, K::BadLength);  // 4 bytes
  EXPECT_EQ(base32_decode_into("MZXQ", out).error().kind, K::BadLength);     // 2 bytes
  // Five characters do decode to three bytes, so the length passes and the set spare bit is what
  // fails.
  EXPECT_EQ(base32_decode_into("MZXW7", out).error().kind, K::NonZeroTrailingBits);
}

TEST(Text, EveryDecoderRefusesNonCanonicalTrailingBits) {
  // One byte: 2 characters carry 10 bits, the low 2 unused (base32 forms);
  // base64url carries 12, the low 4 unused.
  const Bytes one{0xff};
  // Setting the lowest bit of the last character's index touches an unused bit only. For 0xff the
  // index goes from 28 to 29 while the decoded byte would stay the same.
  auto flip_last = [](std::string t, std::string_view alphabet) {
    t.back() = alphabet[alphabet.find(t.back()) | 1];
    return t;
  };
  EXPECT_FALSE(base32_decode(flip_last(base32_encode(one), BASE32_ALPHABET)));
  EXPECT_FALSE(base32hex_decode(flip_last(base32hex_encode(one), BASE32HEX_ALPHABET)));
  EXPECT_FALSE(zbase32_decode(flip_last(zbase32_encode(one), ZBASE32_ALPHABET)));
  EXPECT_EQ(base64url_encode(one), "_w");
  EXPECT_FALSE(base64url_decode("_x"));
  EXPECT_FALSE(base64url_decode("_w_"));  // 18 bits: the low 2 of "_" are set
  EXPECT_FALSE(base64url_decode("AAAAA"));  // 5 characters: no input gives them
  EXPECT_FALSE(base64url_decode("_w=="));   // unpadded only
  EXPECT_FALSE(base64url_decode("_w+/"));   // the URL alphabet only
}

TEST(Text, Base32Rfc4648Vectors) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},         {"f", "MY"},         {"fo", "MZXQ"},
               {"foo", "MZXW6"}, {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI"}};
  for (auto& c : cases) {
    Bytes in(c.in.begin(), c.in.end());
    EXPECT_EQ(base32_encode(in), c.out);
    EXPECT_EQ(base32_decode(c.out).value(), in);
  }
  // The 5-bit groups of "foo" are 12, 25, 23, 22 and 30, as in MZXW6, looked up in the other
  // alphabet.
  EXPECT_EQ(base32hex_encode(Bytes{'f', 'o', 'o'}), "CPNMU");
  EXPECT_EQ(base32_encode(Bytes{'f', 'o', 'o'}, true), "mzxw6");
}

TEST(Text, Base32Strictness) {
  Bytes key(32);
  // Gives 32 different bytes, the largest 31 * 7 + 1 = 218, so the cast cuts nothing off.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::string t = base32_encode(key);
  ASSERT_EQ(t.size(), 52u);
  // 51 leaves remainder 3 modulo 8, which no encoding produces; 53 leaves 5, and 265 bits hold 33
  // whole bytes.
  EXPECT_EQ(base32_decoded_len(51), std::nullopt);
  EXPECT_EQ(base32_decoded_len(52), 32u);
  EXPECT_EQ(base32_decoded_len(53), 33u);
  EXPECT_EQ(base32_decode(t).value(), key);
  std::string lower = base32_encode(key, true);
  EXPECT_FALSE(base32_decode(lower));
  EXPECT_EQ(base32_decode(lower, true).value(), key);
  // 52 characters carry 260 bits: the last character's 4 low bits are unused
  // and must be zero.
  std::string bad = t;
  bad.back() = BASE32_ALPHABET[(BASE32_ALPHABET.find(t.back()) | 1)];
  EXPECT_FALSE(base32_decode(bad));
  EXPECT_FALSE(base32_decode(t.substr(0, 51)));
  EXPECT_FALSE(base32_decode("MZ!W6"));
}

TEST(Text, ZBase32AndBase64url) {
  // The fixed seed gives the same bytes on each run.
  std::mt19937 rng(7);
  // Length 5 fills a whole group of 8 z-base-32 characters; 1, 31, 32 and 33 end in partial
  // groups.
  for (int len : {0, 1, 5, 31, 32, 33}) {
    Bytes v(len);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    auto z = zbase32_encode(v);
    EXPECT_EQ(zbase32_decode(z).value(), v);
    auto b64 = base64url_encode(v);
    EXPECT_EQ(b64.find('='), std::string::npos);
    EXPECT_EQ(base64url_decode(b64).value(), v);
  }
  EXPECT_EQ(zbase32_encode(Bytes(32, 0)).size(), 52u);
  // The groups are 30, 2, 31, 28 and 14, the last one padded with a zero bit.
  EXPECT_EQ(zbase32_encode(Bytes{0xf0, 0xbf, 0xc7}), "6n9hq");
  // The bits of 0xaa give groups of 21 and 10, the letters i and k, so upper-casing really changes
  // the text.
  std::string upper = zbase32_encode(Bytes(32, 0xaa));
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_FALSE(zbase32_decode(upper));
  // The groups 62 and 63 reach both characters special to the URL alphabet, and the last four bits
  // are padded to 60.
  EXPECT_EQ(base64url_encode(Bytes{0xfb, 0xff}), "-_8");
}

}  // namespace
