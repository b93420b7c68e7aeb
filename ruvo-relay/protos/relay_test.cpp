/*
 * Pins down the wire form of the frames exchanged after the handshake by comparing encoder and
 * decoder with bytes written out by hand. Table tests feed their rows through encode_relay_frame,
 * or through the local decode helper that wraps bytes in a message and calls decode_relay_frame,
 * then compare the value or the error kind and text. Further tests cover the exact size limit, the
 * sharing of message storage and the splitting of datagram batches. The tests depend on no order
 * among themselves; they share constants and small builders, not changing state.
 */
#include "ruvo-relay/protos/relay.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "util/codec.hpp"

namespace ruvo_relay::protos::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;
using common::FrameTypeErrorKind;

// Puts n into the first seed byte, so different numbers give different but repeatable keys, valid
// as endpoint ids.
ruvo_base::PublicKey key_n(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = n;
  return ruvo_base::SecretKey::from_seed(seed).public_key();
}

// The y = 2 encoding: no curve point has it.
const std::array<std::uint8_t, 32> kNotAPoint = [] {
  std::array<std::uint8_t, 32> b{};
  // The first byte is the least significant, so this array encodes the number 2. It has the right
  // length and can be refused only by the key check itself.
  b[0] = 2;
  return b;
}();

// Joins the parts so that a table row shows the frame's layout: type, endpoint id, then the rest.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes id_bytes(const ruvo_base::PublicKey& k) { return Bytes(k.as_bytes().begin(), k.as_bytes().end()); }

// V2 is the default, so cases with Health frames must name V1. The default cache is a temporary
// that lasts just for the call; the decoded result is used after it is gone.
Result<RelayToClientFrame> decode(const Bytes& b, RelayProtocolVersion v = RelayProtocolVersion::V2,
                                  const KeyCache& cache = KeyCache(8)) {
  // The inner copy is given to the message to own. Decoded contents are slices of that message and
  // are compared after this function returns, so a slice must keep the storage alive.
  return decode_relay_frame(util::Bytes(Bytes(b)), cache, v);
}

TEST(RelayFrames, FrameTypeDecoderTakesEveryVarintLength) {
  struct Case {
    Bytes in;
    std::optional<FrameType> type;
    // err matters only for rows without a type and consumed only for rows with one; the defaults
    // let the other rows omit them.
    FrameTypeErrorKind err = FrameTypeErrorKind::UnexpectedEnd;
    std::size_t consumed = 0;
  };
  // The top two bits of the first byte choose a length of 1, 2, 4 or 8 bytes and the remaining
  // bits hold the value. 0x40 0x09 is thus a two-byte 9, and a lone 0x40 lacks its second byte.
  // Longer forms of a small value are accepted.
  const Case cases[] = {
      {{0x09, 0xaa}, FrameType::Ping, {}, 1},
      {{0x40, 0x09}, FrameType::Ping, {}, 2},
      {{0x80, 0x00, 0x00, 0x0d}, FrameType::Status, {}, 4},
      {{0xc0, 0, 0, 0, 0, 0, 0, 0x01}, FrameType::ClientAuth, {}, 8},
      {{}, std::nullopt, FrameTypeErrorKind::UnexpectedEnd},
      {{0x40}, std::nullopt, FrameTypeErrorKind::UnexpectedEnd},
      {{0x80, 0, 0}, std::nullopt, FrameTypeErrorKind::UnexpectedEnd},
      {{0x0e}, std::nullopt, FrameTypeErrorKind::UnknownFrameType},
      {{0x3f}, std::nullopt, FrameTypeErrorKind::UnknownFrameType},
      // 2^32 and more in the 8-byte form.
      {{0xc0, 0, 0, 0x01, 0, 0, 0, 0x01}, std::nullopt, FrameTypeErrorKind::UnknownFrameType},
  };
  for (const auto& c : cases) {
    util::ByteView v(c.in);
    auto r = common::decode_frame_type(v);
    if (c.type) {
      ASSERT_TRUE(r) << util::codec::hex_encode(c.in);
      EXPECT_EQ(*r, *c.type);
      // The decoder shortens the view it is given, so the size difference is the number of bytes
      // it used.
      EXPECT_EQ(c.in.size() - v.size(), c.consumed);
    } else {
      ASSERT_FALSE(r) << util::codec::hex_encode(c.in);
      EXPECT_EQ(r.error().kind(), c.err);
      EXPECT_EQ(r.error().display(), c.err == FrameTypeErrorKind::UnexpectedEnd
                                         ? "not enough bytes to parse frame type"
                                         : "frame type unknown");
    }
  }
  // Index 9 is the 2^32 + 1 row, so rows added before it shift the number. Cut to 32 bits the
  // value would be 1, a known type; the tag proves that the full value is kept.
  util::ByteView big(cases[9].in);
  EXPECT_EQ(common::decode_frame_type(big).error().tag(), (1ull << 32) + 1);
}

TEST(RelayFrames, EncodesExactBytes) {
  auto k = key_n(1);
  Bytes contents{0xde, 0xad, 0xbe, 0xef};
  struct Case {
    ClientToRelayFrame frame;
    Bytes expected;
  };
  // The second row has a segment size of 1200 but four content bytes: the batch form follows from
  // the segment size alone, not from how much data there is. 1200 is written as 0x04 0xb0.
  const Case cases[] = {
      {SendDatagrams{k, {2, 0, util::Bytes(Bytes(contents))}}, cat({{0x04}, id_bytes(k), {0x02}, contents})},
      {SendDatagrams{k, {3, 1200, util::Bytes(Bytes(contents))}},
       cat({{0x05}, id_bytes(k), {0x03, 0x04, 0xb0}, contents})},
      {SendDatagrams{k, {0, 0, util::Bytes()}}, cat({{0x04}, id_bytes(k), {0x00}})},
      {Ping{{1, 2, 3, 4, 5, 6, 7, 8}}, {0x09, 1, 2, 3, 4, 5, 6, 7, 8}},
      {Pong{{8, 7, 6, 5, 4, 3, 2, 1}}, {0x0a, 8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    auto b = encode_relay_frame(c.frame);
    EXPECT_EQ(b.to_vector(), c.expected);
    // Both functions must agree, since a length limit applied to encoded_len is meaningful only if
    // the encoder produces that size.
    EXPECT_EQ(encoded_len(c.frame), c.expected.size());
  }
}

TEST(RelayFrames, EncodedLengthMeetsTheLimitAtTheLargestContents) {
  // The send path refuses frames whose encoded length passes the limit.
  auto k = key_n(1);
  auto len = [&](std::size_t n, std::uint16_t seg) {
    return encoded_len(SendDatagrams{k, {0, seg, util::Bytes(Bytes(n, 0))}});
  };
  // 34 header bytes plus 65502 are exactly 65536; the batch form has two more header bytes, so its
  // largest contents are 65500.
  EXPECT_EQ(len(65502, 0), MAX_PACKET_SIZE);
  EXPECT_EQ(len(65503, 0), MAX_PACKET_SIZE + 1);
  EXPECT_EQ(len(65500, 1200), MAX_PACKET_SIZE);
  EXPECT_EQ(len(65501, 1200), MAX_PACKET_SIZE + 1);
  // Encodes for real at the limit, so the computed length is not the only evidence.
  EXPECT_EQ(encode_relay_frame(SendDatagrams{k, {0, 0, util::Bytes(Bytes(65502, 0))}}).size(),
            MAX_PACKET_SIZE);
}

TEST(RelayFrames, DecodesEveryFrameTheRelaySends) {
  auto k = key_n(2);
  using V = RelayProtocolVersion;
  struct Case {
    const char* name;
    Bytes in;
    V version;
    RelayToClientFrame expected;
  };
  // The batch row cuts four bytes at 3, leaving a last datagram of one byte. A batch with segment
  // size 0 compares equal to a single datagram. In the restarting row 0x03e8 and 0x2710 are 1000
  // and 10000 milliseconds. Frames tied to no version appear under V1 as well as V2.
  const Case cases[] = {
      {"datagram", cat({{0x06}, id_bytes(k), {0x01, 9, 9}}), V::V2,
       RecvDatagrams{k, {1, 0, util::Bytes(Bytes{9, 9})}}},
      {"batch", cat({{0x07}, id_bytes(k), {0x02, 0x00, 0x03, 1, 2, 3, 4}}), V::V2,
       RecvDatagrams{k, {2, 3, util::Bytes(Bytes{1, 2, 3, 4})}}},
      {"batch empty contents", cat({{0x07}, id_bytes(k), {0x00, 0x00, 0x05}}), V::V2,
       RecvDatagrams{k, {0, 5, util::Bytes()}}},
      {"batch segment size 0", cat({{0x07}, id_bytes(k), {0x00, 0x00, 0x00, 7}}), V::V2,
       RecvDatagrams{k, {0, 0, util::Bytes(Bytes{7})}}},
      {"ecn high bits ignored", cat({{0x06}, id_bytes(k), {0xfe}}), V::V2,
       RecvDatagrams{k, {2, 0, util::Bytes()}}},
      {"gone", cat({{0x08}, id_bytes(k)}), V::V1, EndpointGone{k}},
      {"ping, long type", {0x40, 0x09, 1, 2, 3, 4, 5, 6, 7, 8}, V::V2, Ping{{1, 2, 3, 4, 5, 6, 7, 8}}},
      {"pong", {0x0a, 1, 1, 1, 1, 2, 2, 2, 2}, V::V1, Pong{{1, 1, 1, 1, 2, 2, 2, 2}}},
      {"health", {0x0b, 'b', 'a', 'd'}, V::V1, Health{"bad"}},
      {"health empty", {0x0b}, V::V1, Health{""}},
      {"restarting", {0x0c, 0, 0, 0x03, 0xe8, 0, 0, 0x27, 0x10}, V::V2,
       Restarting{std::chrono::seconds(1), std::chrono::seconds(10)}},
      {"status rate limited, tail ignored", {0x0d, 0x02, 0xff}, V::V2,
       Status{RelayHealthStatus{HealthKind::RateLimited, 2}}},
      {"status unknown", {0x0d, 0x07}, V::V2, Status{RelayHealthStatus{HealthKind::Unknown, 7}}},
  };
  for (const auto& c : cases) {
    auto r = decode(c.in, c.version);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(r) << c.name << ": " << r.error().report();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(RelayFrames, RefusesBadFramesWithTheirErrors) {
  auto k = key_n(3);
  using V = RelayProtocolVersion;
  struct Case {
    const char* name;
    Bytes in;
    V version;
    ErrorKind kind;
    std::string text;
  };
  // Lengths are tried just off the accepted value: 31 and 33 for a key, 7 and 9 for a payload.
  // Bytes(32, 0x06) is one type byte and 31 bytes of id, one too few. The bad-key rows have
  // correct lengths, so they get past the length checks and fail on the key.
  const std::vector<Case> cases = {
      {"empty", {}, V::V2, ErrorKind::FrameTypeError, "Error::FrameTypeError"},
      {"unknown type", {0x0e, 0}, V::V2, ErrorKind::FrameTypeError, "Error::FrameTypeError"},
      {"client datagram", cat({{0x04}, id_bytes(k), {0}}), V::V2, ErrorKind::InvalidFrameType,
       "Invalid frame type: ClientToRelayDatagram"},
      {"challenge after handshake", {0x00}, V::V2, ErrorKind::InvalidFrameType,
       "Invalid frame type: ServerChallenge"},
      {"datagram short id", Bytes(32, 0x06), V::V2, ErrorKind::InvalidFrame, "Invalid frame encoding"},
      {"datagram no ecn", cat({{0x06}, id_bytes(k)}), V::V2, ErrorKind::InvalidFrame,
       "Invalid frame encoding"},
      {"batch two bytes", cat({{0x07}, id_bytes(k), {0, 0}}), V::V2, ErrorKind::InvalidFrame,
       "Invalid frame encoding"},
      {"datagram bad key", cat({{0x06}, Bytes(kNotAPoint.begin(), kNotAPoint.end()), {0}}), V::V2,
       ErrorKind::InvalidPublicKey, "Invalid public key"},
      {"gone 31", cat({{0x08}, Bytes(31, 1)}), V::V2, ErrorKind::InvalidFrame, "Invalid frame encoding"},
      {"gone 33", cat({{0x08}, id_bytes(k), {0}}), V::V2, ErrorKind::InvalidFrame,
       "Invalid frame encoding"},
      {"gone bad key", cat({{0x08}, Bytes(kNotAPoint.begin(), kNotAPoint.end())}), V::V2,
       ErrorKind::InvalidPublicKey, "Invalid public key"},
      {"ping 7", {0x09, 1, 2, 3, 4, 5, 6, 7}, V::V2, ErrorKind::InvalidFrame, "Invalid frame encoding"},
      {"pong 9", {0x0a, 1, 2, 3, 4, 5, 6, 7, 8, 9}, V::V2, ErrorKind::InvalidFrame,
       "Invalid frame encoding"},
      {"restarting 7", {0x0c, 0, 0, 0, 0, 0, 0, 0}, V::V2, ErrorKind::InvalidFrame,
       "Invalid frame encoding"},
      {"status empty", {0x0d}, V::V2, ErrorKind::InvalidFrame, "Invalid frame encoding"},
      {"status on v1", {0x0d, 0}, V::V1, ErrorKind::FrameNotAllowedInVersion,
       "Received a frame not allowed in this protocol version."},
      {"health on v2", {0x0b, 'x'}, V::V2, ErrorKind::FrameNotAllowedInVersion,
       "Received a frame not allowed in this protocol version."},
      {"health bad utf-8", {0x0b, 0xff, 0xfe}, V::V1, ErrorKind::InvalidProtocolMessageEncoding,
       "Invalid protocol message encoding"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.in, c.version);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
  }
  // The causes are kept, not flattened.
  auto e = decode({0x40}).error();
  // 0x40 announces a two-byte type whose second byte is absent, so the outer error is
  // FrameTypeError and the cause says why.
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->display(), "not enough bytes to parse frame type");
  EXPECT_NE(e.report().find("Caused by:\n    not enough bytes to parse frame type"), std::string::npos);
  auto bad_key = decode(cat({{0x08}, Bytes(kNotAPoint.begin(), kNotAPoint.end())})).error();
  ASSERT_NE(bad_key.source(), nullptr);
  EXPECT_EQ(bad_key.source()->display(), "data is not a valid public key");
  EXPECT_NE(decode({0x0b, 0xff}, V::V1).error().source(), nullptr);
  // The refused type can be read back as a value, not only from the text.
  EXPECT_EQ(decode({0x04}).error().frame_type(), FrameType::ClientToRelayDatagram);
}

TEST(RelayFrames, SizeLimitComesBeforeTheTypeCheck) {
  auto k = key_n(4);
  auto frame = [&](std::uint8_t type, std::size_t body_len) {
    Bytes b = cat({{type}, id_bytes(k), {0}});
    // Sized as 1 + body_len so that the type byte stays outside the count. The key and ECN byte in
    // front let a datagram frame within the limit decode fully; the rest is filler.
    b.resize(1 + body_len, 0xab);
    return b;
  };
  // Any known type over the limit is too large, even one the client never
  // accepts.
  for (std::uint8_t type : {0x04, 0x06, 0x07, 0x09}) {
    // Without the early size check, 0x04 would report InvalidFrameType and 0x09 InvalidFrame for
    // its length, so FrameTooLarge here proves the order.
    auto r = decode(frame(type, MAX_PACKET_SIZE + 1));
    ASSERT_FALSE(r);
    // Converted to int because a uint8_t would be printed as a character.
    EXPECT_EQ(r.error().kind(), ErrorKind::FrameTooLarge) << int(type);
    EXPECT_EQ(r.error().frame_len(), 65537u);
    EXPECT_EQ(r.error().display(), "Frame is too large, has 65537 bytes");
  }
  // The limit counts the body only; a long type form does not count.
  auto ok = decode(frame(0x06, MAX_PACKET_SIZE));
  ASSERT_TRUE(ok);
  // The id takes 32 bytes of the body and the ECN byte one, leaving 65503 for contents.
  EXPECT_EQ(std::get<RecvDatagrams>(*ok).datagrams.contents.size(), MAX_PACKET_SIZE - 33);
  Bytes long_type = frame(0x06, MAX_PACKET_SIZE);
  long_type[0] = 0x06;
  // Makes the type 0x40 0x06. The message grows to 65538 bytes while its body stays at 65536, so
  // it must still be accepted.
  long_type.insert(long_type.begin(), 0x40);
  EXPECT_TRUE(decode(long_type));
}

TEST(RelayFrames, DecodedContentsShareTheMessage) {
  auto k = key_n(5);
  util::Bytes msg(cat({{0x06}, id_bytes(k), {0, 1, 2, 3}}));
  auto r = decode_relay_frame(msg, KeyCache(), RelayProtocolVersion::V2);
  ASSERT_TRUE(r);
  const auto& d = std::get<RecvDatagrams>(*r).datagrams;
  // Type, id and ECN byte take 1 + 32 + 1 = 34 bytes. Comparing addresses, not values, shows that
  // the contents were not copied.
  EXPECT_EQ(d.contents.data(), msg.data() + 34);
}

TEST(RelayFrames, EncodeThenDecodeKeepsDatagrams) {
  // What a client sends is what a relay hands on, with the type moved from
  // the client's to the relay's form.
  auto k = key_n(6);
  for (std::uint16_t seg : {std::uint16_t{0}, std::uint16_t{3}}) {
    // Seven bytes at segment size 3 make datagrams of 3, 3 and 1; with size 0 the same bytes are
    // one datagram.
    Datagrams d{1, seg, util::Bytes(Bytes{1, 2, 3, 4, 5, 6, 7})};
    Bytes wire = encode_relay_frame(SendDatagrams{k, d}).to_vector();
    // Turns 0x04 into 0x06 and 0x05 into 0x07. Nothing else needs changing, because both
    // directions place id, ECN, optional segment size and contents alike.
    wire[0] += 2;
    auto r = decode(wire);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<RecvDatagrams>(*r), (RecvDatagrams{k, d}));
  }
}

TEST(RelayFrames, HealthStatusTexts) {
  EXPECT_EQ(RelayHealthStatus::from_code(0).display(),
            "The connection is healthy and has recovered from previous problems");
  EXPECT_EQ(RelayHealthStatus::from_code(1).display(),
            "Another endpoint connected with the same endpoint id. No more messages will be received.");
  EXPECT_EQ(RelayHealthStatus::from_code(2).display(),
            "The relay is rate-limiting this endpoint; outbound relay traffic is being throttled. "
            "Send less data over the relay, or, if you operate this relay, raise Limits::client_rx. "
            "Read more about rate limiting at " +
                std::string(RATE_LIMIT_DOCS_URL));
  EXPECT_EQ(RelayHealthStatus::from_code(7).display(), "Unsupported health message (7)");
  // The largest byte value also lands in Unknown, so no code makes from_code fail.
  EXPECT_EQ(RelayHealthStatus::from_code(255).kind, HealthKind::Unknown);
}

TEST(RelayFrames, TakeSegments) {
  // At a segment size of 1200 these 3000 bytes are two full datagrams and one of 600.
  auto contents = util::Bytes(Bytes(3000, 0x11));
  struct Case {
    std::uint16_t seg;
    std::size_t n;
    std::size_t head_len;
    std::uint16_t head_seg;
    std::size_t rest_len;
    std::uint16_t rest_seg;
  };
  // Taking one segment returns a head without a size, as it is a single datagram, while the 1800
  // bytes left keep theirs. At size 1000 the rest is exactly one full segment and loses it.
  // SIZE_MAX × 1200 would wrap around, so that row checks that everything is taken instead. In the
  // last row n has no effect.
  const Case cases[] = {
      {1200, 2, 2400, 1200, 600, 0},
      {1200, 1, 1200, 0, 1800, 1200},
      {1200, 3, 3000, 1200, 0, 0},
      {1200, 100, 3000, 1200, 0, 0},
      {1200, SIZE_MAX, 3000, 1200, 0, 0},
      {1000, 2, 2000, 1000, 1000, 0},
      {0, 2, 3000, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Built anew for each row because the split changes its source; contents is shared and stays
    // whole.
    Datagrams src{2, c.seg, contents};
    Datagrams head = datagrams_take_segments(src, c.n);
    EXPECT_EQ(head.contents.size(), c.head_len) << c.seg << "/" << c.n;
    EXPECT_EQ(head.segment_size, c.head_seg) << c.seg << "/" << c.n;
    EXPECT_EQ(head.ecn, 2);
    // The head begins at the original buffer's first byte, which shows a split without copying.
    EXPECT_EQ(head.contents.data(), contents.data());
    EXPECT_EQ(src.contents.size(), c.rest_len) << c.seg << "/" << c.n;
    EXPECT_EQ(src.segment_size, c.rest_seg) << c.seg << "/" << c.n;
  }
}

}  // namespace
}  // namespace ruvo_relay::protos::relay
