/*
 * Pins the extension frames to exact bytes and checks how the general frame decoder treats them.
 * One table pairs frames with their type code and hex bytes, and the round-trip,
 * disabled-extension and truncation tests all walk it, so a new row is covered by all three. The
 * other tests bring their own bytes for decoded fields, malformed input, packet types and reuse of
 * storage. Encoding and decoding go through the general frame functions, so the dispatch to the
 * extension code is exercised as well.
 */
#include "ruvo/quic/extension_frames.hpp"

#include <gtest/gtest.h>

#include "ruvo/quic/frame.hpp"

namespace ruvo::quic {
namespace {

// Spaces are dropped before the digits are paired, so they may group bytes freely: "3e 01" and
// "3e01" both give 0x3e, 0x01. A last unpaired digit is ignored.
Buffer hex(std::string_view s) {
  Buffer out;
  std::string digits;
  for (char ch : s) {
    if (ch != ' ') digits += ch;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Buffer encode(const Frame& f) {
  Buffer b;
  Writer w(b);
  encode_frame(w, f);
  return b;
}

// Callers pass all 16 bytes in network order; a shorter list would leave the tail at its default.
SocketAddr v6(std::initializer_list<std::uint8_t> bytes, std::uint16_t port) {
  SocketAddr a;
  a.v6 = true;
  a.port = port;
  std::size_t i = 0;
  for (auto b : bytes) a.ip[i++] = b;
  return a;
}

// Ten zero bytes and ff ff form the IPv4-mapped prefix. The `v6` flag stays set, so the address
// takes 16 bytes on the wire.
SocketAddr v4_mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, port);
}

// `name` is both the trace label and the expected extension_frame_name. `bytes` owns nothing, so
// its text must outlive the Case.
struct Case {
  const char* name;
  Frame frame;
  std::uint64_t type;
  const char* bytes;
};

std::vector<Case> cases() {
  AckFrame ack;
  ack.ack_delay = 2;
  // Ranges are inclusive. {5, 10} is written as largest 0a, delay 02, no further ranges 00, and
  // first range length 10 - 5 = 05.
  ack.ranges = {{5, 10}};
  AckFrame ack_ecn;
  // Ranges run from the highest down. Between {8, 10} and {0, 5} the packets 6 and 7 are missing,
  // and the gap is sent as one less than their number: 8 - 5 - 2 = 1, followed by the length 5.
  ack_ecn.ranges = {{8, 10}, {0, 5}};
  ack_ecn.ecn = EcnCounts{1, 2, 3};
  Buffer cid = hex("0102030405060708");
  StatelessResetToken tok{};
  tok.fill(0xab);
  std::string ab;
  for (int i = 0; i < 16; ++i) ab += "ab";
  // Static because the Case keeps only c_str(); a local string would be destroyed on return and
  // leave that pointer dangling.
  static const std::string pncid = "7e78 01 02 01 08 0102030405060708 " + ab;
  // A varint keeps its length in the top two bits of its first byte, so values look different in
  // the bytes: 0x3e75 becomes 7e75, 0x9f81a6 becomes 809f81a6, and 64, too large for six bits,
  // becomes 4040.
  return {
      {"PATH_ACK", PathAckFrame{1, ack}, frame_type::PathAck, "3e 01 0a 02 00 05"},
      {"PATH_ACK_ECN", PathAckFrame{2, ack_ecn}, frame_type::PathAckEcn, "3f 02 0a 00 01 02 01 05 01 02 03"},
      {"PATH_ABANDON", PathAbandonFrame{3, abandon_code::NoCidAvailableForPath}, frame_type::PathAbandon,
       "7e75 03 7e77"},
      {"PATH_STATUS_BACKUP", PathStatusFrame{false, 1, 5}, frame_type::PathStatusBackup, "7e76 01 05"},
      {"PATH_STATUS_AVAILABLE", PathStatusFrame{true, 0, 64}, frame_type::PathStatusAvailable, "7e77 00 4040"},
      {"PATH_NEW_CONNECTION_ID", PathNewConnectionIdFrame{1, 2, 1, ConnectionId(cid), tok},
       frame_type::PathNewConnectionId, pncid.c_str()},
      {"PATH_RETIRE_CONNECTION_ID", PathRetireConnectionIdFrame{4, 0}, frame_type::PathRetireConnectionId,
       "7e79 04 00"},
      {"MAX_PATH_ID", MaxPathIdFrame{7}, frame_type::MaxPathId, "7e7a 07"},
      {"PATHS_BLOCKED", PathsBlockedFrame{0xffffffff}, frame_type::PathsBlocked, "7e7b c0000000ffffffff"},
      {"PATH_CIDS_BLOCKED", PathCidsBlockedFrame{2, 3}, frame_type::PathCidsBlocked, "7e7c 02 03"},
      {"OBSERVED_ADDRESS_V4", ObservedAddressFrame{0, SocketAddr::v4(203, 0, 113, 9, 7842)},
       frame_type::ObservedAddressV4, "809f81a6 00 cb007109 1ea2"},
      {"OBSERVED_ADDRESS_V6", ObservedAddressFrame{5, v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1)},
       frame_type::ObservedAddressV6, "809f81a7 05 00000000000000000000000000000001 0001"},
      {"ADD_IPV_4_ADDRESS", AddAddress{0, SocketAddr::v4(192, 0, 2, 1, 5000)}, frame_type::AddIpv4Address,
       "803d7f90 00 c0000201 1388"},
      {"ADD_IPV_6_ADDRESS", AddAddress{1, v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443)},
       frame_type::AddIpv6Address, "803d7f91 01 20010db8000000000000000000000001 01bb"},
      {"REACH_OUT_AT_IPV_4", ReachOut{1, SocketAddr::v4(198, 51, 100, 7, 4000)}, frame_type::ReachOutAtIpv4,
       "803d7f92 01 c6336407 0fa0"},
      // An IPv4-mapped address is an IPv6 address on the wire.
      {"REACH_OUT_AT_IPV_6", ReachOut{kVarintMax, v4_mapped(198, 51, 100, 7, 4000)}, frame_type::ReachOutAtIpv6,
       "803d7f93 ffffffffffffffff 00000000000000000000ffffc6336407 0fa0"},
      {"REMOVE_ADDRESS", RemoveAddress{300}, frame_type::RemoveAddress, "803d7f94 412c"},
  };
}

TEST(QuicExtensionFrames, EncodeToTheirBytesAndDecodeBack) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const Buffer want = hex(c.bytes);
    EXPECT_EQ(encode(c.frame), want);
    EXPECT_EQ(extension_frame_name(c.type), c.name);
    Reader r(want);
    auto got = decode_frame(r, FrameExtensions::all());
    ASSERT_TRUE(got) << got.error().display();
    // A byte left over here would be taken for the start of the next frame in a real payload.
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->frame.index(), c.frame.index());
    // Encoding the result again compares its fields through their bytes, without needing equality
    // operators on the frame structs.
    EXPECT_EQ(encode(got->frame), want);
    // Acknowledgements must not call for acknowledgements themselves, or two endpoints could keep
    // answering each other without end.
    EXPECT_EQ(ack_eliciting(c.type), c.type != frame_type::PathAck && c.type != frame_type::PathAckEcn);
  }
}

TEST(QuicExtensionFrames, DecodedFieldsAreTheEncodedOnes) {
  // Eight ff bytes are the largest varint, 2^62-1: two bits give the length and the other 62 the
  // value.
  Buffer b = hex("803d7f93 ffffffffffffffff 00000000000000000000ffffc6336407 0fa0");
  Reader r(b);
  auto f = decode_frame(r, FrameExtensions::all());
  ASSERT_TRUE(f);
  const auto& ro = std::get<ReachOut>(f->frame);
  EXPECT_EQ(ro.round, kVarintMax);
  EXPECT_EQ(ro.address, v4_mapped(198, 51, 100, 7, 4000));

  Buffer p = hex("7e78 01 02 01 08 0102030405060708") ;
  // The 16-byte reset token ends the frame; without it the decode would run short.
  for (int i = 0; i < 16; ++i) p.push_back(0xab);
  Reader pr(p);
  auto n = decode_frame(pr, FrameExtensions::all());
  ASSERT_TRUE(n);
  const auto& nc = std::get<PathNewConnectionIdFrame>(n->frame);
  EXPECT_EQ(nc.path_id, 1u);
  EXPECT_EQ(nc.sequence, 2u);
  EXPECT_EQ(nc.retire_prior_to, 1u);
  EXPECT_EQ(nc.cid.hex(), "0102030405060708");
}

// Each extension's frames are known only when it is; otherwise they are
// unknown frame types, as for a peer that never heard of them.
TEST(QuicExtensionFrames, UnknownUnlessTheirExtensionIsOn) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const Buffer bytes = hex(c.bytes);
    // Turning off just the owner of the type shows that the refusal depends on its own flag, and
    // that the other two do not let the frame in.
    FrameExtensions only_others = FrameExtensions::all();
    if (c.type == frame_type::ObservedAddressV4 || c.type == frame_type::ObservedAddressV6) {
      only_others.address_discovery = false;
    } else if (c.type >= frame_type::AddIpv4Address && c.type <= frame_type::RemoveAddress) {
      // The NAT traversal codes are contiguous, 0x3d7f90 to 0x3d7f94, so a range test covers all
      // five.
      only_others.nat_traversal = false;
    } else {
      only_others.multipath = false;
    }
    for (FrameExtensions ext : {FrameExtensions{}, only_others}) {
      Reader r(bytes);
      auto got = decode_frame(r, ext);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().error_code(), ErrorCode::FrameEncodingError);
      EXPECT_EQ(got.error().frame_type, c.type);
    }
  }
}

TEST(QuicExtensionFrames, EveryTruncationIsAFrameEncodingError) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const Buffer bytes = hex(c.bytes);
    // Starts at 1 because an empty input holds no part of a frame. Short prefixes may cut the type
    // itself: 7e announces a two-byte varint, so n = 1 fails before any field is read.
    for (std::size_t n = 1; n < bytes.size(); ++n) {
      Reader r(ByteView(bytes.data(), n));
      auto got = decode_frame(r, FrameExtensions::all());
      ASSERT_FALSE(got) << "prefix " << n;
      EXPECT_EQ(got.error().error_code(), ErrorCode::FrameEncodingError) << "prefix " << n;
    }
  }
}

TEST(QuicExtensionFrames, MalformedFieldsAreRefused) {
  std::string tok;
  // The 16 token bytes complete the connection id rows, so they fail on the intended field and not
  // by running short.
  for (int i = 0; i < 16; ++i) tok += "00";
  struct Bad {
    const char* name;
    std::string bytes;
    ErrorCode code;
  };
  // c000000100000000 is the eight-byte varint of 2^32, one past the largest path id. In the row
  // below zero, largest 3 with a first range length of 4 would reach packet -1. 403e is 0x3e
  // spread over two bytes where one suffices.
  const std::vector<Bad> bad = {
      // Path ids are 32 bits: a larger one is above any limit we announce.
      {"path id 2^32", "7e76 c000000100000000 00", ErrorCode::ProtocolViolation},
      {"PATH_ACK path id 2^32", "3e c000000100000000 00 00 00 00", ErrorCode::ProtocolViolation},
      {"MAX_PATH_ID 2^32", "7e7a c000000100000000", ErrorCode::ProtocolViolation},
      {"PATHS_BLOCKED 2^32", "7e7b c000000100000000", ErrorCode::ProtocolViolation},
      {"connection id of 0 bytes", "7e78 01 00 00 00 " + tok, ErrorCode::FrameEncodingError},
      {"connection id of 21 bytes", "7e78 01 00 00 15 " + std::string(42, '1') + tok, ErrorCode::FrameEncodingError},
      {"retire prior to beyond sequence", "7e78 01 01 02 01 aa " + tok, ErrorCode::FrameEncodingError},
      {"PATH_ACK first range below zero", "3e 00 03 00 00 04", ErrorCode::FrameEncodingError},
      // A range count no payload can hold allocates nothing.
      {"PATH_ACK range count 2^62-1", "3e 00 0a 00 ffffffffffffffff 00 00 00", ErrorCode::FrameEncodingError},
      {"type not minimally encoded", "403e 00 0a 00 00 00", ErrorCode::ProtocolViolation},
      {"NAT type not minimally encoded", "c0000000003d7f94 00", ErrorCode::ProtocolViolation},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    Buffer bytes = hex(b.bytes);
    Reader r(bytes);
    auto got = decode_frame(r, FrameExtensions::all());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error_code(), b.code) << got.error().display();
  }
}

TEST(QuicExtensionFrames, PacketTypesThatMayCarryThem) {
  const Buffer path_status = hex("7e76 01 05");
  const Buffer reach_out = hex("803d7f92 01 c6336407 0fa0");
  const Buffer observed = hex("809f81a6 00 cb007109 1ea2");
  const FrameExtensions all = FrameExtensions::all();
  // The bytes are well formed and all extensions are on, so the packet type alone causes these
  // refusals.
  for (PacketType pt : {PacketType::Initial, PacketType::Handshake, PacketType::ZeroRtt}) {
    for (const Buffer* b : {&path_status, &reach_out}) {
      auto got = decode_frames(*b, pt, all);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().error_code(), ErrorCode::ProtocolViolation);
    }
  }
  EXPECT_TRUE(decode_frames(path_status, PacketType::OneRtt, all));
  EXPECT_TRUE(decode_frames(reach_out, PacketType::OneRtt, all));
  // OBSERVED_ADDRESS belongs to the application data space: 0-RTT and 1-RTT.
  EXPECT_TRUE(decode_frames(observed, PacketType::OneRtt, all));
  EXPECT_TRUE(decode_frames(observed, PacketType::ZeroRtt, all));
  auto hs = decode_frames(observed, PacketType::Handshake, all);
  ASSERT_FALSE(hs);
  EXPECT_EQ(hs.error().error_code(), ErrorCode::ProtocolViolation);
}

TEST(QuicExtensionFrames, PathAckReusesItsRangesStorage) {
  Buffer b = hex("3f 02 0a 00 01 02 01 05 01 02 03 3e 01 0a 02 00 05");
  std::vector<DecodedFrame> out;
  // The first frame has two ranges, which gives its vector room for the single range decoded into
  // it later.
  ASSERT_EQ(decode_frames_into(b, PacketType::OneRtt, out, FrameExtensions::all()), 2u);
  const auto* data = std::get<PathAckFrame>(out[0].frame).ack.ranges.data();
  Buffer again = hex("3e 07 0a 02 00 05");
  ASSERT_EQ(decode_frames_into(again, PacketType::OneRtt, out, FrameExtensions::all()), 1u);
  const auto& f = std::get<PathAckFrame>(out[0].frame);
  // An unchanged data pointer shows that the vector was refilled in place and not allocated anew.
  EXPECT_EQ(f.ack.ranges.data(), data);
  EXPECT_EQ(f.path_id, 7u);
  // The earlier frame in this slot carried ECN counts and this one is a plain 0x3e, so stale
  // counts must be gone too.
  EXPECT_FALSE(f.ack.ecn);
}

}  // namespace
}  // namespace ruvo::quic
