/*
 * Names frame types for logs and error texts, and writes and reads the type at the front of a
 * frame. Writing produces a single byte, while reading also takes the wider variable-length forms
 * and then rejects values outside the enum. Failures are returned as FrameTypeError values, which
 * hold the unknown number if there was one.
 */
#include "ruvo-relay/protos/common.hpp"

namespace ruvo_relay::protos::common {

std::string_view frame_type_name(FrameType t) {
  switch (t) {
    case FrameType::ServerChallenge: return "ServerChallenge";
    case FrameType::ClientAuth: return "ClientAuth";
    case FrameType::ServerConfirmsAuth: return "ServerConfirmsAuth";
    case FrameType::ServerDeniesAuth: return "ServerDeniesAuth";
    case FrameType::ClientToRelayDatagram: return "ClientToRelayDatagram";
    case FrameType::ClientToRelayDatagramBatch: return "ClientToRelayDatagramBatch";
    case FrameType::RelayToClientDatagram: return "RelayToClientDatagram";
    case FrameType::RelayToClientDatagramBatch: return "RelayToClientDatagramBatch";
    case FrameType::EndpointGone: return "EndpointGone";
    case FrameType::Ping: return "Ping";
    case FrameType::Pong: return "Pong";
    case FrameType::Health: return "Health";
    case FrameType::Restarting: return "Restarting";
    case FrameType::Status: return "Status";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "Unknown";
}

std::string frame_type_list(std::span<const FrameType> types) {
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i) out += ", ";
    out += frame_type_name(types[i]);
  }
  out += "]";
  return out;
}

std::pair<std::string_view, std::string_view> error_names(FrameTypeErrorKind k) {
  switch (k) {
    case FrameTypeErrorKind::UnexpectedEnd: return {"FrameTypeError", "UnexpectedEnd"};
    case FrameTypeErrorKind::UnknownFrameType: return {"FrameTypeError", "UnknownFrameType"};
  }
  return {"FrameTypeError", "UnknownFrameType"};
}

FrameTypeError::FrameTypeError(FrameTypeErrorKind kind, std::uint64_t tag, std::source_location loc)
    : util::TypedError<FrameTypeErrorKind>(kind,
                                           kind == FrameTypeErrorKind::UnexpectedEnd
                                               ? "not enough bytes to parse frame type"
                                               : "frame type unknown",
                                           loc),
      tag_(tag) {
  // At an early end no value was read, and the tag is just its default 0.
  if (kind == FrameTypeErrorKind::UnknownFrameType) with_meta("tag", std::to_string(tag));
}

void encode_frame_type(std::vector<std::uint8_t>& out, FrameType t) {
  // Below 64 the two high bits are zero, which is also the prefix for a length of one: Ping goes
  // out as 0x09.
  out.push_back(static_cast<std::uint8_t>(t));
}

util::Result<FrameType, FrameTypeError> decode_frame_type(util::ByteView& frame) {
  if (frame.empty()) return util::unexpected(FrameTypeError(FrameTypeErrorKind::UnexpectedEnd));
  // For 0x40 0x09 the prefix is 1, so the length is 2 and the value comes out as 9, Ping.
  std::size_t len = std::size_t{1} << (frame[0] >> 6);
  if (frame.size() < len) return util::unexpected(FrameTypeError(FrameTypeErrorKind::UnexpectedEnd));
  std::uint64_t v = frame[0] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | frame[i];
  // The view moves on even if the type then proves unknown; with too few bytes it is left as it
  // was.
  frame = frame.subspan(len);
  // Compared before the cast to one byte, which would turn 265 into 9 and pass it off as Ping.
  if (v >= FRAME_TYPE_COUNT)
    return util::unexpected(FrameTypeError(FrameTypeErrorKind::UnknownFrameType, v));
  return static_cast<FrameType>(v);
}

}  // namespace ruvo_relay::protos::common
