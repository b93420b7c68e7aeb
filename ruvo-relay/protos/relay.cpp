/*
 * Turns client frames into wire bytes and relay messages into typed frames, and builds the errors
 * and status texts that go with them. On the way out, encoded_len sizes the buffer that
 * encode_relay_frame fills. On the way in, decode_relay_frame strips the type, limits the body
 * size and picks the body's parser, using endpoint_key, decode_datagrams and decode_status as
 * helpers. Those helpers and the integer readers rely in part on length checks made by their
 * callers. No state is kept between calls; the key cache belongs to the caller, and datagram
 * contents stay slices of the incoming message.
 */
#include "ruvo-relay/protos/relay.hpp"

#include <fmt/format.h>

namespace ruvo_relay::protos::relay {

namespace {

// Reads big-endian without a length check, so the caller must have two bytes ready: 0x04 0xb0
// gives 1200.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  // Each byte is widened to 32 unsigned bits before its shift; a plain promoted int shifted by 24
  // could run into the sign bit. Bytes 0, 0, 0x03, 0xe8 give 1000.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::string_view error_text(ErrorKind k) {
  switch (k) {
    case ErrorKind::InvalidPublicKey: return "Invalid public key";
    case ErrorKind::InvalidFrame: return "Invalid frame encoding";
    case ErrorKind::InvalidProtocolMessageEncoding: return "Invalid protocol message encoding";
    case ErrorKind::FrameNotAllowedInVersion:
      return "Received a frame not allowed in this protocol version.";
    case ErrorKind::TooSmall: return "Too few bytes";
    // The remaining kinds carry data in their text, or wrap a cause with no text of their own, and
    // are built by the factories below.
    default: return {};
  }
}

}  // namespace

// ---- errors ----

std::pair<std::string_view, std::string_view> error_names(ErrorKind k) {
  switch (k) {
    case ErrorKind::UnexpectedFrame: return {"Error", "UnexpectedFrame"};
    case ErrorKind::FrameTooLarge: return {"Error", "FrameTooLarge"};
    case ErrorKind::FrameTypeError: return {"Error", "FrameTypeError"};
    case ErrorKind::InvalidPublicKey: return {"Error", "InvalidPublicKey"};
    case ErrorKind::InvalidFrame: return {"Error", "InvalidFrame"};
    case ErrorKind::InvalidFrameType: return {"Error", "InvalidFrameType"};
    case ErrorKind::InvalidProtocolMessageEncoding:
      return {"Error", "InvalidProtocolMessageEncoding"};
    case ErrorKind::FrameNotAllowedInVersion: return {"Error", "FrameNotAllowedInVersion"};
    case ErrorKind::TooSmall: return {"Error", "TooSmall"};
  }
  // Reached only by a value outside the enumerators. With no default label above, a compiler's
  // switch warning can point out a new kind that lacks a name.
  return {"Error", "InvalidFrame"};
}

Error::Error(ErrorKind kind, std::source_location loc)
    : util::TypedError<ErrorKind>(kind, std::string(error_text(kind)), loc) {}

Error Error::unexpected_frame(FrameType got, FrameType expected, std::source_location loc) {
  Error e(ErrorKind::UnexpectedFrame, fmt::format("unexpected frame: got {}, expected {}", got, expected),
          loc);
  // The received type is kept as a value for frame_type(); the expected one survives only in the
  // text and the metadata.
  e.frame_type_ = got;
  e.with_meta("got", std::string(common::frame_type_name(got)));
  e.with_meta("expected", std::string(common::frame_type_name(expected)));
  return e;
}

Error Error::frame_too_large(std::size_t frame_len, std::source_location loc) {
  Error e(ErrorKind::FrameTooLarge, fmt::format("Frame is too large, has {} bytes", frame_len), loc);
  e.frame_len_ = frame_len;
  e.with_meta("frame_len", std::to_string(frame_len));
  return e;
}

Error Error::frame_type_error(common::FrameTypeError source, std::source_location loc) {
  // Only wraps its cause: displays as "Error::FrameTypeError".
  Error e(ErrorKind::FrameTypeError, std::string(), loc);
  e.with_source(std::move(source));
  return e;
}

Error Error::invalid_public_key(ruvo_base::KeyTextError source, std::source_location loc) {
  // This picks the public constructor, so the text comes from error_text and the key error's own
  // wording is kept as the source.
  Error e(ErrorKind::InvalidPublicKey, loc);
  e.with_source(std::move(source));
  return e;
}

Error Error::invalid_frame_type(FrameType frame_type, std::source_location loc) {
  Error e(ErrorKind::InvalidFrameType, fmt::format("Invalid frame type: {}", frame_type), loc);
  e.frame_type_ = frame_type;
  e.with_meta("frame_type", std::string(common::frame_type_name(frame_type)));
  return e;
}

Error Error::invalid_protocol_message_encoding(util::Error source, std::source_location loc) {
  Error e(ErrorKind::InvalidProtocolMessageEncoding, loc);
  e.with_source(std::move(source));
  return e;
}

// ---- health status ----

RelayHealthStatus RelayHealthStatus::from_code(std::uint8_t code) {
  switch (code) {
    case 0: return {HealthKind::Healthy, code};
    case 1: return {HealthKind::SameEndpointIdConnected, code};
    case 2: return {HealthKind::RateLimited, code};
    // An unlisted code is a value and not an error: 7 becomes Unknown with code 7, which display()
    // then prints.
    default: return {HealthKind::Unknown, code};
  }
}

std::string RelayHealthStatus::display() const {
  switch (kind) {
    case HealthKind::Healthy:
      return "The connection is healthy and has recovered from previous problems";
    case HealthKind::SameEndpointIdConnected:
      return "Another endpoint connected with the same endpoint id. No more messages will be "
             "received.";
    case HealthKind::RateLimited:
      return fmt::format(
          "The relay is rate-limiting this endpoint; outbound relay traffic is being throttled. "
          "Send less data over the relay, or, if you operate this relay, raise Limits::client_rx. "
          "Read more about rate limiting at {}",
          RATE_LIMIT_DOCS_URL);
    case HealthKind::Unknown: return fmt::format("Unsupported health message ({})", code);
  }
  return {};
}

// ---- datagrams ----

Datagrams datagrams_take_segments(Datagrams& source, std::size_t n) {
  // Without a segment size there is nowhere to cut, so n is ignored, even 0. The copy is made
  // before the source is emptied, and the source keeps its ECN value.
  if (!source.has_segment_size()) {
    Datagrams whole = source;
    source.contents = source.contents.slice(0, 0);
    return whole;
  }
  const std::size_t s = source.segment_size;
  // n × s without overflow: anything past the length takes it all.
  std::size_t take = (n != 0 && s > source.contents.size() / n) ? source.contents.size() : n * s;
  Datagrams head{source.ecn, 0, source.contents.split_to(take)};
  // Must follow the split, since it judges what is left: 600 bytes remaining at 1200 are one
  // datagram and drop the size, while 1800 keep it.
  if (source.contents.size() <= s) source.segment_size = 0;
  // Compares the actual length as well as n, because a large n on a short source can still yield a
  // single datagram.
  if (n >= 2 && head.contents.size() > s) head.segment_size = static_cast<std::uint16_t>(s);
  return head;
}

// ---- encoding ----

std::size_t encoded_len(const ClientToRelayFrame& frame) {
  if (auto* d = std::get_if<SendDatagrams>(&frame)) {
    return DATAGRAM_HEADER_LEN + (d->datagrams.has_segment_size() ? SEGMENT_SIZE_LEN : 0) +
           d->datagrams.contents.size();
  }
  // Type byte plus payload; the frame types written here are small enough for the one-byte form.
  return 1 + 8;
}

util::Bytes encode_relay_frame(const ClientToRelayFrame& frame) {
  std::vector<std::uint8_t> out;
  out.reserve(encoded_len(frame));
  if (auto* d = std::get_if<SendDatagrams>(&frame)) {
    // One flag chooses both the type and the presence of the size field. They have to agree, as
    // the decoder learns from the type alone whether two size bytes follow.
    const bool batch = d->datagrams.has_segment_size();
    common::encode_frame_type(
        out, batch ? FrameType::ClientToRelayDatagramBatch : FrameType::ClientToRelayDatagram);
    const auto& id = d->dst_endpoint_id.as_bytes();
    out.insert(out.end(), id.begin(), id.end());
    out.push_back(d->datagrams.ecn);
    if (batch) {
      // High byte first, as be16 reads it: 1200 becomes 0x04 0xb0.
      out.push_back(static_cast<std::uint8_t>(d->datagrams.segment_size >> 8));
      out.push_back(static_cast<std::uint8_t>(d->datagrams.segment_size));
    }
    out.insert(out.end(), d->datagrams.contents.begin(), d->datagrams.contents.end());
  } else if (auto* p = std::get_if<Ping>(&frame)) {
    common::encode_frame_type(out, FrameType::Ping);
    out.insert(out.end(), p->payload.begin(), p->payload.end());
  } else {
    // The other two alternatives are handled above. A fourth one added to the variant would make
    // this std::get throw.
    const auto& q = std::get<Pong>(frame);
    common::encode_frame_type(out, FrameType::Pong);
    out.insert(out.end(), q.payload.begin(), q.payload.end());
  }
  return util::Bytes(std::move(out));
}

// ---- decoding ----

Result<Datagrams> decode_datagrams(const util::Bytes& body, bool is_batch) {
  Datagrams d;
  if (is_batch) {
    // The ECN byte and two size bytes are required, contents may be empty. A size of 0 is accepted
    // and then means a single datagram.
    if (body.size() < 3) return util::unexpected(Error(ErrorKind::InvalidFrame));
    d.segment_size = be16(body.data() + 1);
    d.contents = body.slice_from(3);
  } else {
    if (body.empty()) return util::unexpected(Error(ErrorKind::InvalidFrame));
    d.contents = body.slice_from(1);
  }
  // Both branches have made sure that byte 0 exists. The upper six bits are dropped: 0xfe gives 2.
  d.ecn = body[0] & 0x03;
  return d;
}

Result<RelayHealthStatus> decode_status(util::ByteView body) {
  if (body.empty()) return util::unexpected(Error(ErrorKind::InvalidFrame));
  return RelayHealthStatus::from_code(body[0]);
}

namespace {

Result<EndpointId> endpoint_key(const KeyCache& cache, util::ByteView bytes) {
  auto key = cache.get_or_parse(bytes);
  if (!key) return util::unexpected(Error::invalid_public_key(std::move(key.error())));
  return *key;
}

// Copies the whole body into eight bytes, so the caller must have checked that the size is exactly
// 8; a longer body would write past the array.
PingPayload payload8(const util::Bytes& body) {
  PingPayload p;
  std::copy(body.begin(), body.end(), p.begin());
  return p;
}

}  // namespace

Result<RelayToClientFrame> decode_relay_frame(const util::Bytes& frame, const KeyCache& cache,
                                              RelayProtocolVersion version) {
  util::ByteView rest = frame.view();
  auto type = common::decode_frame_type(rest);
  if (!type) return util::unexpected(Error::frame_type_error(std::move(type.error())));
  // decode_frame_type has moved rest past the type, so the difference is the type's length: 2 for
  // 0x40 0x09. Slicing frame, not the view, lets decoded contents share the message's storage.
  const util::Bytes body = frame.slice_from(frame.size() - rest.size());
  // Placed before the switch so that the limit applies to any recognised type, including those
  // refused below.
  if (body.size() > MAX_PACKET_SIZE) return util::unexpected(Error::frame_too_large(body.size()));

  switch (*type) {
    case FrameType::ServerChallenge:
    case FrameType::ClientAuth:
    case FrameType::ServerConfirmsAuth:
    case FrameType::ServerDeniesAuth:
    case FrameType::ClientToRelayDatagram:
    case FrameType::ClientToRelayDatagramBatch:
      return util::unexpected(Error::invalid_frame_type(*type));

    case FrameType::RelayToClientDatagram:
    case FrameType::RelayToClientDatagramBatch: {
      // Only the key's length is checked here; a missing ECN byte leaves an empty slice, which
      // decode_datagrams refuses.
      if (body.size() < 32) return util::unexpected(Error(ErrorKind::InvalidFrame));
      auto key = endpoint_key(cache, body.slice(0, 32));
      if (!key) return util::unexpected(std::move(key.error()));
      auto d = decode_datagrams(body.slice_from(32),
                                *type == FrameType::RelayToClientDatagramBatch);
      if (!d) return util::unexpected(std::move(d.error()));
      return RecvDatagrams{*key, std::move(*d)};
    }

    case FrameType::EndpointGone: {
      // Exact length, unlike Status: trailing bytes after the key are an error.
      if (body.size() != 32) return util::unexpected(Error(ErrorKind::InvalidFrame));
      auto key = endpoint_key(cache, body);
      if (!key) return util::unexpected(std::move(key.error()));
      return EndpointGone{*key};
    }

    case FrameType::Ping:
    case FrameType::Pong:
      if (body.size() != 8) return util::unexpected(Error(ErrorKind::InvalidFrame));
      if (*type == FrameType::Ping) return Ping{payload8(body)};
      return Pong{payload8(body)};

    case FrameType::Health: {
      // The version comes before the text check, so broken UTF-8 on V2 reports
      // FrameNotAllowedInVersion.
      if (version == RelayProtocolVersion::V2)
        return util::unexpected(Error(ErrorKind::FrameNotAllowedInVersion));
      std::string_view text = body.as_string_view();
      if (!util::is_utf8(text)) {
        return util::unexpected(Error::invalid_protocol_message_encoding(
            util::codec::DecodeError(util::codec::DecodeErrorKind::BadUtf8)));
      }
      return Health{std::string(text)};
    }

    case FrameType::Restarting: {
      if (body.size() != 8) return util::unexpected(Error(ErrorKind::InvalidFrame));
      // Two 32-bit millisecond counts, stored as nanoseconds: 1000 becomes one second. Even the
      // largest count fits the 64-bit result.
      return Restarting{std::chrono::milliseconds(be32(body.data())),
                        std::chrono::milliseconds(be32(body.data() + 4))};
    }

    case FrameType::Status: {
      if (version == RelayProtocolVersion::V1)
        return util::unexpected(Error(ErrorKind::FrameNotAllowedInVersion));
      auto s = decode_status(body);
      if (!s) return util::unexpected(std::move(s.error()));
      return Status{*s};
    }
  }
  return util::unexpected(Error(ErrorKind::InvalidFrame));
}

}  // namespace ruvo_relay::protos::relay
