/*
 * Holds the wire helpers to sample encodings, exact limits and round trips, and does the same for
 * the packet headers built on them. Bad input must come back as a failed result, while a varint
 * too large to encode must throw util::Panic. The header tests append a packet piece by piece
 * through Writer, in wire order, and then check the fields and offsets that parse_header reports.
 */
#include "ruvo/quic/wire.hpp"

#include <gtest/gtest.h>

#include "ruvo/quic/packet.hpp"
#include "util/error.hpp"

namespace ruvo::quic {
namespace {

Buffer hex(std::string_view s) {
  Buffer out;
  // Takes two digits per byte. The bound i + 1 < size keeps the pair inside the string and drops a
  // lone last digit.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Varint, SampleEncodingsDecode) {
  struct Case {
    const char* hex;
    std::uint64_t value;
  } cases[] = {
      {"c2197c5eff14e88c", 151288809941952652ull},
      {"9d7f3e7d", 494878333},
      {"7bbd", 15293},
      {"25", 37},
      {"4025", 37},  // not minimal, still valid
  };
  // The top two bits of the first byte give the length. For 7bbd they are 01, so two bytes, and
  // the remaining bits are 0x3bbd = 15293.
  for (const auto& c : cases) {
    Buffer b = hex(c.hex);
    Reader r(b);
    std::uint64_t v = 0;
    std::size_t len = 0;
    ASSERT_TRUE(r.varint(v, &len)) << c.hex;
    EXPECT_EQ(v, c.value) << c.hex;
    // The reported length is the one on the wire: 2 for 4025, although 37 would fit in one byte.
    EXPECT_EQ(len, b.size());
    EXPECT_TRUE(r.empty());
  }
}

// Each pair sits on one side of a size step, so an off-by-one in varint_size would change the byte
// count: 63 takes one byte, 64 takes two.
TEST(Varint, BoundariesRoundTripMinimally) {
  std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 1}, {63, 1}, {64, 2}, {16383, 2}, {16384, 4}, {(1u << 30) - 1, 4}, {1u << 30, 8},
      {kVarintMax, 8}};
  for (auto [v, n] : cases) {
    Buffer b;
    Writer w(b);
    w.varint(v);
    ASSERT_EQ(b.size(), n) << v;
    Reader r(b);
    std::uint64_t got = 0;
    ASSERT_TRUE(r.varint(got));
    EXPECT_EQ(got, v);
  }
  EXPECT_THROW(varint_size(kVarintMax + 1), util::Panic);
}

TEST(Varint, TruncatedInputFails) {
  // 40, 80 and c0 announce 2, 4 and 8 bytes, and each input is one byte short.
  for (const char* h : {"", "40", "80ffff", "c0ffffffffffff"}) {
    Buffer b = hex(h);
    Reader r(b);
    std::uint64_t v = 0;
    EXPECT_FALSE(r.varint(v)) << h;
    // The length check comes before any advance, so a failed read consumes nothing.
    EXPECT_EQ(r.position(), 0u);
  }
}

TEST(PacketNumber, SampleEncodingLengths) {
  // The distance is 29519, doubled 59038, which fits in 16 bits. On the next line it is 65611,
  // doubled 131222, which needs a third byte.
  EXPECT_EQ(packet_number_length(0xac5c02, 0xabe8b3), 2u);
  EXPECT_EQ(packet_number_length(0xace8fe, 0xabe8b3), 3u);
  EXPECT_EQ(packet_number_length(0, std::nullopt), 1u);
  EXPECT_EQ(packet_number_length(127, std::nullopt), 1u);
  EXPECT_EQ(packet_number_length(128, std::nullopt), 2u);
  // A distance of 128 doubles to exactly 256, the last value that fits one byte; 229 is one step
  // past it.
  EXPECT_EQ(packet_number_length(228, 100), 1u);
  EXPECT_EQ(packet_number_length(229, 100), 2u);
  EXPECT_EQ(packet_number_length(std::uint64_t{1} << 40, std::nullopt), 4u);
}

TEST(PacketNumber, SampleDecoding) {
  // The expected number is 0xa82f30eb. Replacing its low 16 bits gives 0xa82f9b32, less than
  // 0x8000 ahead, so no window is added or taken away.
  EXPECT_EQ(decode_packet_number(0xa82f30ea, 0x9b32, 16), 0xa82f9b32u);
}

TEST(PacketNumber, EncodeDecodeRoundTripAroundWindowEdges) {
  // Whatever the receiver has seen (up to the sender's largest acked plus the
  // packets in flight), the truncated number decodes back.
  for (std::uint64_t acked : {0ull, 200ull, 0xffffull, 0x12345678ull}) {
    // The distances fall around the size steps: 128 still takes one byte, 32767 takes two, 40000
    // and 8000000 take three.
    for (std::uint64_t ahead : {1ull, 2ull, 127ull, 128ull, 32767ull, 40000ull, 8000000ull}) {
      std::uint64_t pn = acked + ahead;
      std::size_t len = packet_number_length(pn, acked);
      // Keeps only the low 8 * len bits, which is all that would travel in the packet.
      std::uint64_t trunc = pn & ((std::uint64_t{1} << (8 * len)) - 1);
      // The two extremes of what the receiver may have seen: nothing since the last acknowledged
      // packet, or everything before this one.
      for (std::uint64_t seen : {acked, pn - 1}) {
        EXPECT_EQ(decode_packet_number(seen, trunc, static_cast<unsigned>(8 * len)), pn)
            << acked << " " << ahead << " " << seen;
      }
    }
  }
  // With no packet received yet the expected number is 0.
  EXPECT_EQ(decode_packet_number(std::nullopt, 0, 8), 0u);
}

TEST(ConnectionIdTest, ComparesByLengthAndBytes) {
  Buffer a = hex("0102"), b = hex("010203");
  EXPECT_NE(ConnectionId(a), ConnectionId(b));
  EXPECT_EQ(ConnectionId(a), ConnectionId(a));
  EXPECT_TRUE(ConnectionId(a) < ConnectionId(b));
  EXPECT_EQ(ConnectionId(b).hex(), "010203");
  Buffer big(21, 1);
  // 21 bytes is one over the limit; the constructor would panic here.
  EXPECT_FALSE(ConnectionId::from(big));
}

TEST(Header, LongHeaderRoundTrip) {
  Buffer d = hex("8394c8f03e515708"), s = hex("f067a5502a4262b5");
  Buffer token = hex("aabbcc");
  for (PacketType t : {PacketType::Initial, PacketType::Handshake, PacketType::ZeroRtt}) {
    Buffer out;
    Writer w(out);
    write_long_header_prefix(w, t, kVersion1, ConnectionId(d), ConnectionId(s),
                             t == PacketType::Initial ? ByteView(token) : ByteView(), 2);
    // Length covers the 2-byte packet number and the 20 bytes after it, so it has to be written
    // before both. It is forced to two bytes, though 22 would fit in one.
    w.varint_fixed(2 + 20, 2);
    write_packet_number(w, 0x1234, 2);
    out.resize(out.size() + 20, 0x55);
    out.resize(out.size() + 7, 0);  // trailing bytes of another packet
    auto h = parse_header(out, 8);
    ASSERT_TRUE(h) << h.error().display();
    EXPECT_EQ(h->type, t);
    EXPECT_EQ(h->version, kVersion1);
    EXPECT_EQ(h->dcid, ConnectionId(d));
    EXPECT_EQ(h->scid, ConnectionId(s));
    // The low two bits hold the packet number length minus one, so 1 stands for two bytes.
    EXPECT_EQ(h->first_byte & 0x03, 1);
    // h->length is the end of this packet counted from the start of the buffer, not the Length
    // value of 22, so the 7 trailing bytes are left out.
    EXPECT_EQ(h->length, out.size() - 7);
    EXPECT_EQ(out[h->pn_offset], 0x12);
    if (t == PacketType::Initial) {
      EXPECT_EQ(Buffer(h->token.begin(), h->token.end()), token);
    }
  }
}

TEST(Header, ShortHeader) {
  Buffer d = hex("0102030405060708");
  Buffer out;
  Writer w(out);
  write_short_header_prefix(w, ConnectionId(d), 3, true);
  write_packet_number(w, 7, 3);
  out.resize(out.size() + 20);
  // A short header does not carry the length of its id, so the parser has to be told 8. That puts
  // the packet number at 1 + 8 = 9.
  auto h = parse_header(out, 8);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::OneRtt);
  EXPECT_EQ(h->dcid, ConnectionId(d));
  EXPECT_EQ(h->pn_offset, 9u);
  // The fixed bit, the key phase bit asked for with `true`, and 2 for a three-byte packet number.
  EXPECT_EQ(h->first_byte, 0x40 | 0x04 | 0x02);
  // There is no Length field in this form, so the packet runs to the end of the buffer.
  EXPECT_EQ(h->length, out.size());
}

TEST(Header, MalformedPacketsAreDropped) {
  const char* cases[] = {
      "",                                  // empty
      "0001020304",                        // fixed bit clear, short
      "00",                                // short header, no id
      "c0000000",                          // truncated version
      "c00000000108",                      // dcid shorter than its length
      "c00000000115" "000000000000000000000000000000000000000000" "00",  // 21-byte dcid
      "c000000001000000",                  // Initial: token length but no length
      "c00000000100000563",                // Initial: token longer than packet
      "c0000000010000004001",              // Initial: Length beyond datagram
      "c000000001000000" "00",             // Initial: zero Length
      "f0000000010000" "0011223344",       // Retry shorter than its tag
      "8000000000000000",                  // version negotiation without versions
      "80000000000000aabbcc",            // version list not a multiple of 4
      "80000000010000000100",              // long header with fixed bit clear
  };
  // As an example, c0000000010000004001 is the first byte, version 1, two empty ids, an empty
  // token and a Length of 1 with no byte left to fill it.
  for (const char* c : cases) {
    Buffer b = hex(c);
    EXPECT_FALSE(parse_header(b, 8)) << c;
  }
}

TEST(Header, VersionNegotiationRoundTrip) {
  Buffer d = hex("0102"), s = hex("a1a2a3");
  Buffer vn = build_version_negotiation(ConnectionId(d), ConnectionId(s), {kVersion1, 0x1a2a3a4a},
                                        0x35);
  auto h = parse_header(vn, 8);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::VersionNegotiation);
  // The reply swaps the ids of the packet it answers.
  EXPECT_EQ(h->dcid, ConnectionId(s));
  EXPECT_EQ(h->scid, ConnectionId(d));
  EXPECT_EQ(h->supported_versions, (std::vector<std::uint32_t>{kVersion1, 0x1a2a3a4a}));
  // The 0x35 passed in lacks the top bit, so the builder has to set it to mark a long header.
  EXPECT_TRUE(vn[0] & 0x80);
  // Reserved versions have 0xa in the low half of every byte.
  EXPECT_TRUE(is_reserved_version(0x1a2a3a4a));
  EXPECT_FALSE(is_reserved_version(kVersion1));
}

TEST(Header, UnknownVersionKeepsInvariantFields) {
  // First byte, version, a 4-byte id and a 2-byte id, each after its length. The last four bytes
  // have no known layout under this version, yet the packet must still parse.
  Buffer b = hex("c0ff00001d" "0401020304" "02aabb" "deadbeef");
  auto h = parse_header(b, 8);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->version, 0xff00001du);
  EXPECT_EQ(h->dcid.hex(), "01020304");
  EXPECT_EQ(h->scid.hex(), "aabb");
}

}  // namespace
}  // namespace ruvo::quic
