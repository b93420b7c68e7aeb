/*
 * Checks the frame codec by round trips, hand-written byte strings and tables of permitted types.
 * Frames built in memory are encoded, decoded and encoded again, and the two byte strings must
 * match. Malformed input is given as hex and must fail with a particular error code. The remaining
 * cases cover which packet types may carry a frame, decoding of whole payloads and which frames
 * call for an acknowledgement.
 */
#include "ruvo/quic/frame.hpp"

#include <gtest/gtest.h>

namespace ruvo::quic {
namespace {

// Expects digits without separators, two per byte; an odd last digit is ignored.
Buffer hex(std::string_view s) {
  Buffer out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Buffer encode(const Frame& f) {
  Buffer b;
  Writer w(b);
  encode_frame(w, f);
  return b;
}

// Copies a view into a Buffer so that it can be compared with one.
Buffer bytes_of(ByteView v) { return Buffer(v.begin(), v.end()); }

TEST(Frames, EveryFrameRoundTrips) {
  Buffer data = hex("00112233445566778899");
  Buffer cid = hex("0102030405");
  StatelessResetToken tok{};
  tok.fill(0xab);
  AckFrame ack;
  ack.ack_delay = 77;
  // Listed from highest to lowest, as the encoder requires. The gaps written are 100 - 90 - 2 = 8
  // and 50 - 10 - 2 = 38.
  ack.ranges = {{100, 120}, {50, 90}, {0, 10}};
  AckFrame ack_ecn = ack;
  ack_ecn.ecn = EcnCounts{1, 2, 3};
  std::vector<Frame> frames = {
      PaddingFrame{3},
      PingFrame{},
      ack,
      ack_ecn,
      ResetStreamFrame{4, 9, 1000000},
      StopSendingFrame{8, 5},
      CryptoFrame{70000, data},
      NewTokenFrame{data},
      StreamFrame{1, 0, data, false},
      StreamFrame{(std::uint64_t{1} << 40) + 3, 123456789, data, true},
      StreamFrame{2, 5, {}, true},
      MaxDataFrame{kVarintMax},
      MaxStreamDataFrame{3, 99},
      MaxStreamsFrame{true, kMaxStreamCount},
      MaxStreamsFrame{false, 7},
      DataBlockedFrame{10},
      StreamDataBlockedFrame{6, 11},
      StreamsBlockedFrame{true, 12},
      StreamsBlockedFrame{false, 13},
      NewConnectionIdFrame{5, 2, ConnectionId(cid), tok},
      RetireConnectionIdFrame{4},
      PathChallengeFrame{{1, 2, 3, 4, 5, 6, 7, 8}},
      PathResponseFrame{{8, 7, 6, 5, 4, 3, 2, 1}},
      ConnectionCloseFrame{false, 0x0a, 0x08, data},
      ConnectionCloseFrame{true, 0x1234, 0, {}},
      HandshakeDoneFrame{},
  };
  // Comparing the second encoding with the first avoids needing equality on every frame struct.
  // The variant index is compared as well, so a mix-up of types is reported as such, and the empty
  // reader shows that decoding used up the whole frame.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Buffer b = encode(frames[i]);
    EXPECT_EQ(b.size(), encoded_size(frames[i]));
    Reader r(b);
    auto d = decode_frame(r);
    ASSERT_TRUE(d) << i << ": " << d.error().display();
    EXPECT_TRUE(r.empty()) << i;
    EXPECT_EQ(d->frame.index(), frames[i].index()) << i;
    EXPECT_EQ(encode(d->frame), b) << i;
  }
}

TEST(Frames, AckRangesDecodeFromGapsAndLengths) {
  // Largest 20, delay 0, two more ranges, first range 2 -> [18,20];
  // gap 1, len 3 -> [12,15]; gap 0, len 0 -> [10,10].
  Buffer b = hex("021400020201030000");
  Reader r(b);
  auto d = decode_frame(r);
  ASSERT_TRUE(d);
  const auto& ack = std::get<AckFrame>(d->frame);
  // The last range follows from the one before: it ends at 12 - 0 - 2 = 10 and, with length 0,
  // holds that single packet.
  EXPECT_EQ(ack.ranges, (std::vector<AckRange>{{18, 20}, {12, 15}, {10, 10}}));
  EXPECT_EQ(ack.largest(), 20u);
}

// Type 0c is 08 with the OFF bit, so 04 is the stream id, 0a the offset, and the three bytes left
// are all data.
TEST(Frames, StreamWithoutLengthTakesRestOfPacket) {
  Buffer b = hex("0c" "04" "0a" "aabbcc");  // OFF bit, no LEN bit
  Reader r(b);
  auto d = decode_frame(r);
  ASSERT_TRUE(d);
  const auto& s = std::get<StreamFrame>(d->frame);
  EXPECT_EQ(s.stream_id, 4u);
  EXPECT_EQ(s.offset, 10u);
  EXPECT_EQ(bytes_of(s.data), hex("aabbcc"));
  EXPECT_FALSE(s.fin);
}

TEST(Frames, PaddingRunIsOneFrame) {
  Buffer b = hex("0000000001");
  Reader r(b);
  auto d = decode_frame(r);
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<PaddingFrame>(d->frame).count, 4u);
  // The run stops at the first byte that is not zero, leaving the PING for the next call.
  EXPECT_EQ(r.remaining(), 1u);
}

// Only the code is compared, while the text in each row serves as the failure message. In the row
// ending in 09, the largest is 10 and the gap 0, so the next range ends at 8 and a length of 9
// would reach below zero. The overflow rows put one byte at offset 2^62-1. In d000000000000001 the
// top two bits mark an 8-byte varint, leaving 2^60 + 1, just over the limit.
TEST(Frames, MalformedFramesGiveTheirErrorCodes) {
  struct Case {
    const char* hex;
    ErrorCode code;
    const char* what;
  } cases[] = {
      {"21", ErrorCode::FrameEncodingError, "unknown frame type"},
      {"4001", ErrorCode::ProtocolViolation, "type not minimally encoded"},
      {"020a000010", ErrorCode::FrameEncodingError, "first range above largest"},
      {"020a00010200", ErrorCode::FrameEncodingError, "gap below zero"},
      {"020a0001000009", ErrorCode::FrameEncodingError, "range below zero"},
      {"020a0005", ErrorCode::FrameEncodingError, "truncated ack"},
      {"0205000100", ErrorCode::FrameEncodingError, "range count beyond payload"},
      {"030a000000", ErrorCode::FrameEncodingError, "ecn counts missing"},
      {"0600056162", ErrorCode::FrameEncodingError, "crypto beyond packet"},
      {"06" "ffffffffffffffff" "01" "00", ErrorCode::FrameEncodingError, "crypto offset overflow"},
      {"0700", ErrorCode::FrameEncodingError, "empty token"},
      {"0e00" "ffffffffffffffff" "0161", ErrorCode::FrameEncodingError, "stream offset overflow"},
      {"0a000361", ErrorCode::FrameEncodingError, "stream length beyond packet"},
      {"12" "d000000000000001", ErrorCode::FrameEncodingError, "max streams above 2^60"},
      {"17" "d000000000000001", ErrorCode::FrameEncodingError, "streams blocked above 2^60"},
      {"18010000" "00112233445566778899aabbccddeeff", ErrorCode::FrameEncodingError,
       "zero-length connection id"},
      {"18010015", ErrorCode::FrameEncodingError, "21-byte connection id"},
      {"180102" "01aa" "00112233445566778899aabbccddeeff", ErrorCode::FrameEncodingError,
       "retire prior to above sequence"},
      {"1801000401020304" "0011", ErrorCode::FrameEncodingError, "short reset token"},
      {"1a01020304", ErrorCode::FrameEncodingError, "short path challenge"},
      {"1c0a0005616263", ErrorCode::FrameEncodingError, "reason beyond packet"},
      {"1d0a", ErrorCode::FrameEncodingError, "close without reason length"},
      {"040102", ErrorCode::FrameEncodingError, "truncated reset stream"},
  };
  for (const auto& c : cases) {
    Buffer b = hex(c.hex);
    Reader r(b);
    auto d = decode_frame(r);
    // Has to stop the test here, because reading the error of a successful result is undefined.
    ASSERT_FALSE(d) << c.what;
    EXPECT_EQ(d.error().error_code(), c.code) << c.what << ": " << d.error().display();
  }
  // The decoder keeps the frame type it failed on, for CONNECTION_CLOSE.
  Buffer b = hex("0700");
  Reader r(b);
  EXPECT_EQ(decode_frame(r).error().frame_type, frame_type::NewToken);
}

// The initial column is applied to Handshake packets too, as both follow the same rule.
TEST(Frames, PacketTypesRestrictFrames) {
  struct Case {
    std::uint64_t type;
    bool initial, zero_rtt, one_rtt;
  } cases[] = {
      {frame_type::Padding, true, true, true},
      {frame_type::Ping, true, true, true},
      {frame_type::Ack, true, false, true},
      {frame_type::Crypto, true, false, true},
      {frame_type::ConnectionClose, true, true, true},
      {frame_type::ConnectionCloseApp, false, true, true},
      {frame_type::Stream, false, true, true},
      {frame_type::NewToken, false, false, true},
      {frame_type::HandshakeDone, false, false, true},
      {frame_type::PathResponse, false, false, true},
      {frame_type::PathChallenge, false, true, true},
      {frame_type::RetireConnectionId, false, false, true},
      {frame_type::NewConnectionId, false, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_allowed(c.type, PacketType::Initial), c.initial) << c.type;
    EXPECT_EQ(frame_allowed(c.type, PacketType::Handshake), c.initial) << c.type;
    EXPECT_EQ(frame_allowed(c.type, PacketType::ZeroRtt), c.zero_rtt) << c.type;
    EXPECT_EQ(frame_allowed(c.type, PacketType::OneRtt), c.one_rtt) << c.type;
  }
  // 0b is STREAM with LEN and FIN, on stream 1 with no data. The PING ahead of it is permitted in
  // an Initial packet, so the error has to name the second frame, while a 1-RTT packet takes both.
  Buffer payload = hex("01" "0b0100");  // PING then STREAM
  auto frames = decode_frames(payload, PacketType::Initial);
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().error_code(), ErrorCode::ProtocolViolation);
  EXPECT_EQ(frames.error().frame_type, 0x0bu);
  ASSERT_TRUE(decode_frames(payload, PacketType::OneRtt));
  EXPECT_EQ(decode_frames(payload, PacketType::OneRtt)->size(), 2u);
  // An empty payload is an error, not an empty list, even where every frame type is permitted.
  EXPECT_EQ(decode_frames({}, PacketType::OneRtt).error().error_code(),
            ErrorCode::ProtocolViolation);
}

TEST(Frames, AckElicitingTypes) {
  EXPECT_FALSE(ack_eliciting(frame_type::Padding));
  EXPECT_FALSE(ack_eliciting(frame_type::Ack));
  EXPECT_FALSE(ack_eliciting(frame_type::ConnectionClose));
  EXPECT_TRUE(ack_eliciting(frame_type::Ping));
  // 0x0f is the last STREAM type, with all three flag bits set, and it elicits an acknowledgement
  // although no constant names it.
  EXPECT_TRUE(ack_eliciting(0x0f));
}

}  // namespace
}  // namespace ruvo::quic
