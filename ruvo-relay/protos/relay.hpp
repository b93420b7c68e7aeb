#pragma once
// Relay frames after the handshake: what the client writes
// (ClientToRelayFrame), what it reads (RelayToClientFrame), the datagram
// batches they carry and the frame error.  One frame is one whole
// websocket message: the frame type, then the body, with no length field.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "ruvo-base/key.hpp"
#include "ruvo-relay/key_cache.hpp"
#include "ruvo-relay/protos/common.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace ruvo_relay::protos::relay {

using common::FrameType;
using ruvo_base::EndpointId;

// The largest frame body, in bytes.
inline constexpr std::size_t MAX_PACKET_SIZE = 64 * 1024;
// Frame type, endpoint id and ECN byte in front of a datagram's contents.
inline constexpr std::size_t DATAGRAM_HEADER_LEN = 1 + 32 + 1;
// The segment size field of the batch forms.
inline constexpr std::size_t SEGMENT_SIZE_LEN = 2;
// Where the rate-limit status points readers to.
inline constexpr std::string_view RATE_LIMIT_DOCS_URL =
    "https://docs.pontivax.invalid/relays/rate-limiting";

using PingPayload = std::array<std::uint8_t, 8>;

// One datagram, or consecutive datagrams of segment_size bytes each (the
// last may be shorter).
struct Datagrams {
  // ECN codepoint, 0 (not ECN-capable) to 3.
  std::uint8_t ecn = 0;
  // 0: absent (a single datagram).
  std::uint16_t segment_size = 0;
  util::Bytes contents;

  bool has_segment_size() const { return segment_size != 0; }
  friend bool operator==(const Datagrams&, const Datagrams&) = default;
};

// Splits up to n segments off the front of `source` without copying.  A
// source without segment size gives all of itself.  The part returned
// carries a segment size only when it holds more than one datagram; the
// rest loses its segment size once at most one datagram is left.
Datagrams datagrams_take_segments(Datagrams& source, std::size_t n);

// ---- frames the client writes ----

struct SendDatagrams {
  EndpointId dst_endpoint_id;
  Datagrams datagrams;
  friend bool operator==(const SendDatagrams&, const SendDatagrams&) = default;
};
struct Ping {
  PingPayload payload;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  PingPayload payload;
  friend bool operator==(const Pong&, const Pong&) = default;
};

using ClientToRelayFrame = std::variant<SendDatagrams, Ping, Pong>;

// The whole frame in one buffer of its exact size: 34 + contents (type 4),
// 36 + contents (type 5), 9 (Ping, Pong).  Checks nothing: the size limit
// belongs to the send path.
util::Bytes encode_relay_frame(const ClientToRelayFrame& frame);
// The size encode_relay_frame gives.
std::size_t encoded_len(const ClientToRelayFrame& frame);

// ---- frames the client reads ----

enum class HealthKind : std::uint8_t { Healthy, SameEndpointIdConnected, RateLimited, Unknown };

struct RelayHealthStatus {
  HealthKind kind = HealthKind::Healthy;
  // The status byte read (meaningful for Unknown).
  std::uint8_t code = 0;

  static RelayHealthStatus from_code(std::uint8_t code);
  // The text the status shows.
  std::string display() const;
  friend bool operator==(const RelayHealthStatus&, const RelayHealthStatus&) = default;
};

struct RecvDatagrams {
  EndpointId remote_endpoint_id;
  Datagrams datagrams;
  friend bool operator==(const RecvDatagrams&, const RecvDatagrams&) = default;
};
struct EndpointGone {
  EndpointId endpoint_id;
  friend bool operator==(const EndpointGone&, const EndpointGone&) = default;
};
struct Status {
  RelayHealthStatus status;
  friend bool operator==(const Status&, const Status&) = default;
};
struct Restarting {
  std::chrono::nanoseconds reconnect_in{};
  std::chrono::nanoseconds try_for{};
  friend bool operator==(const Restarting&, const Restarting&) = default;
};
struct Health {
  std::string problem;
  friend bool operator==(const Health&, const Health&) = default;
};

using RelayToClientFrame =
    std::variant<RecvDatagrams, EndpointGone, Status, Restarting, Ping, Pong, Health>;

// Fixed by the connection's upgrade: V1 carries Health frames, V2 Status.
enum class RelayProtocolVersion : std::uint8_t { V1, V2 };

// ---- errors ----

enum class ErrorKind {
  UnexpectedFrame,
  FrameTooLarge,
  FrameTypeError,
  InvalidPublicKey,
  InvalidFrame,
  InvalidFrameType,
  InvalidProtocolMessageEncoding,
  FrameNotAllowedInVersion,
  TooSmall,
};
std::pair<std::string_view, std::string_view> error_names(ErrorKind k);

class Error : public util::TypedError<ErrorKind> {
 public:
  Error() = default;
  // InvalidFrame, FrameNotAllowedInVersion, TooSmall.
  explicit Error(ErrorKind kind, std::source_location loc = std::source_location::current());

  static Error unexpected_frame(FrameType got, FrameType expected,
                                std::source_location loc = std::source_location::current());
  static Error frame_too_large(std::size_t frame_len,
                               std::source_location loc = std::source_location::current());
  static Error frame_type_error(common::FrameTypeError source,
                                std::source_location loc = std::source_location::current());
  static Error invalid_public_key(ruvo_base::KeyTextError source,
                                  std::source_location loc = std::source_location::current());
  static Error invalid_frame_type(FrameType frame_type,
                                  std::source_location loc = std::source_location::current());
  // The UTF-8 check failed.
  static Error invalid_protocol_message_encoding(
      util::Error source, std::source_location loc = std::source_location::current());

  std::size_t frame_len() const { return frame_len_; }
  FrameType frame_type() const { return frame_type_; }

 private:
  Error(ErrorKind kind, std::string text, std::source_location loc)
      : util::TypedError<ErrorKind>(kind, std::move(text), loc) {}
  std::size_t frame_len_ = 0;
  FrameType frame_type_ = FrameType::ServerChallenge;
};

template <class T>
using Result = util::Result<T, Error>;

// Decodes one whole frame.  In this order: the frame type; a body above
// MAX_PACKET_SIZE (any type); types a relay never sends after the
// handshake; the body of the type, with keys checked through `cache`; the
// version rules.  Datagram contents are slices of `frame`.
Result<RelayToClientFrame> decode_relay_frame(const util::Bytes& frame, const KeyCache& cache,
                                              RelayProtocolVersion version);

// The part of a datagram body after the endpoint id.
Result<Datagrams> decode_datagrams(const util::Bytes& body, bool is_batch);
// A Status body: its first byte; further bytes are ignored.
Result<RelayHealthStatus> decode_status(util::ByteView body);

}  // namespace ruvo_relay::protos::relay
