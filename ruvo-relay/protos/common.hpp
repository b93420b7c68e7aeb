#pragma once
// The frame type that starts every relay frame, shared by the handshake and
// the frames exchanged after it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace ruvo_relay::protos::common {

enum class FrameType : std::uint8_t {
  ServerChallenge = 0,
  ClientAuth = 1,
  ServerConfirmsAuth = 2,
  ServerDeniesAuth = 3,
  ClientToRelayDatagram = 4,
  ClientToRelayDatagramBatch = 5,
  RelayToClientDatagram = 6,
  RelayToClientDatagramBatch = 7,
  EndpointGone = 8,
  Ping = 9,
  Pong = 10,
  Health = 11,
  Restarting = 12,
  Status = 13,
};

inline constexpr std::uint64_t FRAME_TYPE_COUNT = 14;

// "ServerChallenge", "Ping", …
std::string_view frame_type_name(FrameType t);
// "[A, B, C]"
std::string frame_type_list(std::span<const FrameType> types);

enum class FrameTypeErrorKind { UnexpectedEnd, UnknownFrameType };
std::pair<std::string_view, std::string_view> error_names(FrameTypeErrorKind k);

// "not enough bytes to parse frame type" or "frame type unknown"; the
// unknown value is kept as `tag`.
class FrameTypeError : public util::TypedError<FrameTypeErrorKind> {
 public:
  FrameTypeError() = default;
  explicit FrameTypeError(FrameTypeErrorKind kind, std::uint64_t tag = 0,
                          std::source_location loc = std::source_location::current());
  std::uint64_t tag() const { return tag_; }

 private:
  std::uint64_t tag_ = 0;
};

// Every type is below 64, so one byte always suffices.
void encode_frame_type(std::vector<std::uint8_t>& out, FrameType t);

// Reads a variable-length integer of 1, 2, 4 or 8 bytes (the two high bits
// of the first byte give the length; non-minimal forms are accepted) from
// the front of `frame` and advances it past the type.
util::Result<FrameType, FrameTypeError> decode_frame_type(util::ByteView& frame);

}  // namespace ruvo_relay::protos::common

template <>
struct fmt::formatter<ruvo_relay::protos::common::FrameType> : fmt::formatter<std::string_view> {
  auto format(ruvo_relay::protos::common::FrameType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ruvo_relay::protos::common::frame_type_name(t),
                                                    ctx);
  }
};
