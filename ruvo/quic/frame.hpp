#pragma once
// QUIC v1 frames: one struct per frame, decoding with the strict error codes
// (FRAME_ENCODING_ERROR for malformed frames, PROTOCOL_VIOLATION for frames
// a packet type may not carry) and encoding.  Decoded frames hold views into
// the decrypted payload; they are valid while it is.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "ruvo/quic/ack_frame.hpp"
#include "ruvo/quic/extension_frames.hpp"
#include "ruvo/quic/packet.hpp"
#include "ruvo/quic/wire.hpp"

namespace ruvo::quic {

namespace frame_type {
inline constexpr std::uint64_t Padding = 0x00;
inline constexpr std::uint64_t Ping = 0x01;
inline constexpr std::uint64_t Ack = 0x02;
inline constexpr std::uint64_t AckEcn = 0x03;
inline constexpr std::uint64_t ResetStream = 0x04;
inline constexpr std::uint64_t StopSending = 0x05;
inline constexpr std::uint64_t Crypto = 0x06;
inline constexpr std::uint64_t NewToken = 0x07;
inline constexpr std::uint64_t Stream = 0x08;  // 0x08..0x0f: OFF 0x04, LEN 0x02, FIN 0x01
inline constexpr std::uint64_t MaxData = 0x10;
inline constexpr std::uint64_t MaxStreamData = 0x11;
inline constexpr std::uint64_t MaxStreamsBidi = 0x12;
inline constexpr std::uint64_t MaxStreamsUni = 0x13;
inline constexpr std::uint64_t DataBlocked = 0x14;
inline constexpr std::uint64_t StreamDataBlocked = 0x15;
inline constexpr std::uint64_t StreamsBlockedBidi = 0x16;
inline constexpr std::uint64_t StreamsBlockedUni = 0x17;
inline constexpr std::uint64_t NewConnectionId = 0x18;
inline constexpr std::uint64_t RetireConnectionId = 0x19;
inline constexpr std::uint64_t PathChallenge = 0x1a;
inline constexpr std::uint64_t PathResponse = 0x1b;
inline constexpr std::uint64_t ConnectionClose = 0x1c;
inline constexpr std::uint64_t ConnectionCloseApp = 0x1d;
inline constexpr std::uint64_t HandshakeDone = 0x1e;
}  // namespace frame_type

inline constexpr std::uint64_t kMaxStreamCount = std::uint64_t{1} << 60;

struct PaddingFrame {
  std::size_t count = 1;  // consecutive padding bytes
};
struct PingFrame {};
struct ResetStreamFrame {
  std::uint64_t stream_id = 0, error_code = 0, final_size = 0;
};
struct StopSendingFrame {
  std::uint64_t stream_id = 0, error_code = 0;
};
struct CryptoFrame {
  std::uint64_t offset = 0;
  ByteView data;
};
struct NewTokenFrame {
  ByteView token;
};
struct StreamFrame {
  std::uint64_t stream_id = 0, offset = 0;
  ByteView data;
  bool fin = false;
};
struct MaxDataFrame {
  std::uint64_t maximum = 0;
};
struct MaxStreamDataFrame {
  std::uint64_t stream_id = 0, maximum = 0;
};
struct MaxStreamsFrame {
  bool bidi = true;
  std::uint64_t maximum = 0;
};
struct DataBlockedFrame {
  std::uint64_t limit = 0;
};
struct StreamDataBlockedFrame {
  std::uint64_t stream_id = 0, limit = 0;
};
struct StreamsBlockedFrame {
  bool bidi = true;
  std::uint64_t limit = 0;
};
struct NewConnectionIdFrame {
  std::uint64_t sequence = 0, retire_prior_to = 0;
  ConnectionId cid;
  StatelessResetToken reset_token{};
};
struct RetireConnectionIdFrame {
  std::uint64_t sequence = 0;
};
struct PathChallengeFrame {
  std::array<std::uint8_t, 8> data{};
};
struct PathResponseFrame {
  std::array<std::uint8_t, 8> data{};
};
struct ConnectionCloseFrame {
  bool application = false;      // 0x1d
  std::uint64_t error_code = 0;
  std::uint64_t frame_type = 0;  // transport close only
  ByteView reason;
};
struct HandshakeDoneFrame {};

using Frame = std::variant<PaddingFrame, PingFrame, AckFrame, ResetStreamFrame, StopSendingFrame,
                           CryptoFrame, NewTokenFrame, StreamFrame, MaxDataFrame,
                           MaxStreamDataFrame, MaxStreamsFrame, DataBlockedFrame,
                           StreamDataBlockedFrame, StreamsBlockedFrame, NewConnectionIdFrame,
                           RetireConnectionIdFrame, PathChallengeFrame, PathResponseFrame,
                           ConnectionCloseFrame, HandshakeDoneFrame,
                           // extensions (extension_frames.hpp)
                           PathAckFrame, PathAbandonFrame, PathStatusFrame, PathNewConnectionIdFrame,
                           PathRetireConnectionIdFrame, MaxPathIdFrame, PathsBlockedFrame,
                           PathCidsBlockedFrame, ObservedAddressFrame, AddAddress, ReachOut,
                           RemoveAddress>;

struct DecodedFrame {
  std::uint64_t type = 0;
  Frame frame;
};

// Decodes the frame at the reader's position.  Frames of the extensions in
// `ext` are known; those of others are unknown frame types.
WireResult<DecodedFrame> decode_frame(Reader& r, FrameExtensions ext = {});
// The same into `out`, whose ACK ranges keep their storage when it already
// held an ACK (or PATH_ACK) frame.
WireResult<void> decode_frame_into(Reader& r, DecodedFrame& out, FrameExtensions ext = {});

// Whether a frame of `type` may appear in a packet of type `pt`.
bool frame_allowed(std::uint64_t type, PacketType pt);

// Decodes all frames of a payload, checking each against the packet type.
// A payload with no frame is a PROTOCOL_VIOLATION.
WireResult<std::vector<DecodedFrame>> decode_frames(ByteView payload, PacketType pt, FrameExtensions ext = {});
// The same into the first elements of `out` (grown as needed, never shrunk,
// so that its frames' storage is reused); returns how many were decoded.
WireResult<std::size_t> decode_frames_into(ByteView payload, PacketType pt, std::vector<DecodedFrame>& out,
                                           FrameExtensions ext = {});

// Whether receiving the frame obliges an acknowledgement (all but PADDING,
// ACK, PATH_ACK and CONNECTION_CLOSE).
bool ack_eliciting(std::uint64_t type);

void encode_frame(Writer& w, const Frame& f);
// An ACK frame without going through Frame (no copy of its ranges).
void encode_ack_frame(Writer& w, const AckFrame& f);
std::size_t encoded_size(const Frame& f);

// STREAM frame header (type, id, offset when non-zero, length when
// `with_length`); the caller appends the data.
void write_stream_frame_header(Writer& w, std::uint64_t stream_id, std::uint64_t offset,
                               std::size_t len, bool fin, bool with_length);
std::size_t stream_frame_header_size(std::uint64_t stream_id, std::uint64_t offset,
                                     std::size_t len, bool with_length);
// The fields of NEW_CONNECTION_ID after its type (PATH_NEW_CONNECTION_ID
// has them after its path id); errors name `type`.
WireResult<void> decode_new_connection_id_fields(Reader& r, std::uint64_t type, NewConnectionIdFrame& f);
void encode_new_connection_id_fields(Writer& w, const NewConnectionIdFrame& f);

// CRYPTO frame header (type, offset, length).
void write_crypto_frame_header(Writer& w, std::uint64_t offset, std::size_t len);
std::size_t crypto_frame_header_size(std::uint64_t offset, std::size_t len);

}  // namespace ruvo::quic
