/*
 * Turns the bytes at the start of a datagram into a PacketHeader and writes the matching headers
 * for sending. Parsing walks one Reader strictly in wire order, and the top bit of the first byte,
 * then the version, then the type bits decide which fields are read next. Tokens and tags stay
 * views into the input, so that buffer must outlive the header. The writers append to a Writer and
 * stop before the Length field or the packet number, which the caller adds next.
 */
#include "ruvo/quic/packet.hpp"

#include "util/error.hpp"

namespace ruvo::quic {

const char* packet_type_name(PacketType t) {
  switch (t) {
    case PacketType::Initial: return "Initial";
    case PacketType::ZeroRtt: return "0-RTT";
    case PacketType::Handshake: return "Handshake";
    case PacketType::Retry: return "Retry";
    case PacketType::VersionNegotiation: return "VersionNegotiation";
    case PacketType::OneRtt: return "1-RTT";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast.
  return "?";
}

namespace {

std::unexpected<TransportError> drop(const char* why) {
  return wire_error(ErrorCode::ProtocolViolation, why);
}

}  // namespace

WireResult<PacketHeader> parse_header(ByteView data, std::size_t short_dcid_len) {
  PacketHeader h;
  if (auto r = parse_header_into(data, short_dcid_len, h); !r) return std::unexpected(std::move(r.error()));
  return h;
}

// Every field is reset first because each branch sets only those its packet form carries, and a
// reused `h` would otherwise keep stale ones. After an error `h` may be partly filled and must not
// be used.
WireResult<void> parse_header_into(ByteView data, std::size_t short_dcid_len, PacketHeader& h) {
  Reader r(data);
  h.type = PacketType::OneRtt;
  h.first_byte = 0;
  h.version = 0;
  h.dcid = ConnectionId();
  h.scid = ConnectionId();
  h.token = {};
  h.retry_tag = {};
  h.supported_versions.clear();
  h.pn_offset = 0;
  h.length = 0;
  if (!r.u8(h.first_byte)) return drop("empty packet");
  if ((h.first_byte & 0x80) == 0) {
    h.type = PacketType::OneRtt;
    if ((h.first_byte & 0x40) == 0) return drop("fixed bit is zero");
    ByteView dcid;
    if (!r.bytes(short_dcid_len, dcid)) return drop("short header truncated");
    h.dcid = ConnectionId(dcid);
    h.pn_offset = r.position();
    // Packet number (at least 1 byte) plus a 16-byte sample must follow.
    if (r.remaining() < 1) return drop("short header without packet number");
    // A short header has no length field, so the packet takes the rest of the datagram and nothing
    // can be coalesced after it.
    h.length = data.size();
    return {};
  }
  if (!r.u32(h.version)) return drop("long header truncated");
  std::uint8_t dlen = 0, slen = 0;
  ByteView dcid, scid;
  // The id length is one byte, so up to 255 is read here; the kMaxCidLen check waits until the
  // version is known, but comes before any ConnectionId is built.
  if (!r.u8(dlen) || !r.bytes(dlen, dcid)) return drop("long header truncated");
  if (!r.u8(slen) || !r.bytes(slen, scid)) return drop("long header truncated");
  // Handled before the fixed-bit check, since a version negotiation packet may carry any value in
  // the low seven bits of its first byte.
  if (h.version == 0) {
    h.type = PacketType::VersionNegotiation;
    if (dlen > kMaxCidLen || slen > kMaxCidLen) return drop("connection id too long");
    h.dcid = ConnectionId(dcid);
    h.scid = ConnectionId(scid);
    // With a non-zero multiple of 4 left, each u32 read in the loop succeeds, so its result is not
    // checked.
    if (r.remaining() == 0 || r.remaining() % 4 != 0) return drop("bad version list");
    while (!r.empty()) {
      std::uint32_t v = 0;
      r.u32(v);
      h.supported_versions.push_back(v);
    }
    h.length = data.size();
    return {};
  }
  if (h.version != kVersion1) {
    // Unknown version: only the invariant fields mean anything.  Ids may be
    // up to 255 bytes in other versions; keep what fits (for negotiation).
    h.type = PacketType::Initial;
    if (dlen > kMaxCidLen || slen > kMaxCidLen) return drop("unsupported version with long ids");
    h.dcid = ConnectionId(dcid);
    h.scid = ConnectionId(scid);
    h.length = data.size();
    return {};
  }
  if (dlen > kMaxCidLen || slen > kMaxCidLen) return drop("connection id too long");
  h.dcid = ConnectionId(dcid);
  h.scid = ConnectionId(scid);
  if ((h.first_byte & 0x40) == 0) return drop("fixed bit is zero");
  // Bits 4 and 5 hold the type: 0xe1 >> 4 is 0x0e, and its low two bits give 2, a Handshake.
  switch ((h.first_byte >> 4) & 0x03) {
    case 0: h.type = PacketType::Initial; break;
    case 1: h.type = PacketType::ZeroRtt; break;
    case 2: h.type = PacketType::Handshake; break;
    default: h.type = PacketType::Retry; break;
  }
  if (h.type == PacketType::Retry) {
    if (r.remaining() < 16) return drop("retry too short");
    // The Retry token has no length of its own; it is whatever precedes the final 16 bytes, so 50
    // bytes left means a 34-byte token.
    std::size_t token_len = r.remaining() - 16;
    r.bytes(token_len, h.token);
    r.bytes(16, h.retry_tag);
    h.length = data.size();
    return {};
  }
  if (h.type == PacketType::Initial) {
    std::uint64_t tlen = 0;
    // The length is compared as 64 bits before the cast, so a huge value cannot be narrowed into a
    // plausible one.
    if (!r.varint(tlen) || tlen > r.remaining()) return drop("bad token length");
    r.bytes(static_cast<std::size_t>(tlen), h.token);
  }
  std::uint64_t len = 0;
  if (!r.varint(len)) return drop("bad length");
  if (len > r.remaining()) return drop("length beyond datagram");
  if (len < 1) return drop("no packet number");
  h.pn_offset = r.position();
  // Length counts the packet number and payload, so with pn_offset 26 and len 100 the packet ends
  // at 126, where the next coalesced one would start.
  h.length = h.pn_offset + static_cast<std::size_t>(len);
  return {};
}

void write_long_header_prefix(Writer& w, PacketType type, std::uint32_t version,
                              const ConnectionId& dcid, const ConnectionId& scid, ByteView token,
                              std::size_t pn_len) {
  std::uint8_t t = 0;
  switch (type) {
    case PacketType::Initial: t = 0; break;
    case PacketType::ZeroRtt: t = 1; break;
    case PacketType::Handshake: t = 2; break;
    case PacketType::Retry: t = 3; break;
    default: util::panic("not a long header packet type");
  }
  // A Handshake with a 2-byte packet number gives 0xc0 | 0x20 | 1 = 0xe1. `pn_len` must be 1 to 4
  // to stay within the two low bits.
  std::uint8_t first = static_cast<std::uint8_t>(0xc0 | (t << 4));
  if (type != PacketType::Retry) first |= static_cast<std::uint8_t>(pn_len - 1);
  w.u8(first);
  w.u32(version);
  w.u8(static_cast<std::uint8_t>(dcid.size()));
  w.bytes(dcid.view());
  w.u8(static_cast<std::uint8_t>(scid.size()));
  w.bytes(scid.view());
  if (type == PacketType::Initial) {
    w.varint(token.size());
    w.bytes(token);
  } else if (type == PacketType::Retry) {
    // No length is written, and the 16-byte tag that parsing expects after the token is left to
    // the caller.
    w.bytes(token);
  }
}

// The id goes out without its length, so the receiver must already know it, as parse_header does
// through `short_dcid_len`.
void write_short_header_prefix(Writer& w, const ConnectionId& dcid, std::size_t pn_len,
                               bool key_phase, bool spin) {
  std::uint8_t first = static_cast<std::uint8_t>(0x40 | (pn_len - 1));
  if (key_phase) first |= 0x04;
  if (spin) first |= 0x20;
  w.u8(first);
  w.bytes(dcid.view());
}

void write_packet_number(Writer& w, std::uint64_t pn, std::size_t pn_len) {
  // Most significant byte first: 0x12345 in 2 bytes is written as 0x23, 0x45.
  for (std::size_t i = pn_len; i-- > 0;) w.u8(static_cast<std::uint8_t>(pn >> (8 * i)));
}

Buffer build_version_negotiation(const ConnectionId& client_dcid, const ConnectionId& client_scid,
                                 const std::vector<std::uint32_t>& versions, std::uint8_t unused) {
  Buffer out;
  Writer w(out);
  w.u8(static_cast<std::uint8_t>(0x80 | (unused & 0x7f)));
  w.u32(0);
  // The ids are swapped: the client's source id becomes the destination of the reply.
  w.u8(static_cast<std::uint8_t>(client_scid.size()));
  w.bytes(client_scid.view());
  w.u8(static_cast<std::uint8_t>(client_dcid.size()));
  w.bytes(client_dcid.view());
  for (auto v : versions) w.u32(v);
  return out;
}

}  // namespace ruvo::quic
