#pragma once
// Packet headers before protection is removed: long headers (Initial, 0-RTT,
// Handshake, Retry), version negotiation, short headers, and splitting a
// datagram into its coalesced packets.

#include <cstdint>
#include <optional>
#include <vector>

#include "ruvo/quic/wire.hpp"

namespace ruvo::quic {

enum class PacketType : std::uint8_t {
  Initial,
  ZeroRtt,
  Handshake,
  Retry,
  VersionNegotiation,
  OneRtt,
};

const char* packet_type_name(PacketType t);

// What can be read of a packet without its keys.  Views point into the
// datagram that was parsed.
struct PacketHeader {
  PacketType type = PacketType::OneRtt;
  std::uint8_t first_byte = 0;  // still protected for Initial/0-RTT/Handshake/1-RTT
  std::uint32_t version = 0;
  ConnectionId dcid;
  ConnectionId scid;
  ByteView token;                // Initial: address-validation token; Retry: retry token
  ByteView retry_tag;            // Retry only
  std::vector<std::uint32_t> supported_versions;  // version negotiation only
  std::size_t pn_offset = 0;     // offset of the packet number within the packet
  std::size_t length = 0;        // total bytes of this packet in the datagram
  bool long_header() const { return type != PacketType::OneRtt; }
};

// Parses the packet at the start of `data`.  `short_dcid_len` is the length
// of the connection ids this endpoint issues (short headers do not carry it).
// Version negotiation and packets of other versions are reported with their
// version-independent fields only (`length` covers the whole datagram).
// Errors mean the packet is to be dropped; the reason is for diagnostics.
WireResult<PacketHeader> parse_header(ByteView data, std::size_t short_dcid_len);
// The same into `h` (every field set again), for a caller that keeps one.
WireResult<void> parse_header_into(ByteView data, std::size_t short_dcid_len, PacketHeader& h);

// Long header of the given type up to (not including) the Length field.
// The first byte carries `pn_len` - 1 in its low bits; header protection
// masks it later.
void write_long_header_prefix(Writer& w, PacketType type, std::uint32_t version,
                              const ConnectionId& dcid, const ConnectionId& scid, ByteView token,
                              std::size_t pn_len);
// Short header up to the packet number; `key_phase` and `spin` set their bits.
void write_short_header_prefix(Writer& w, const ConnectionId& dcid, std::size_t pn_len,
                               bool key_phase, bool spin = false);
// Writes the low `pn_len` bytes of `pn`.
void write_packet_number(Writer& w, std::uint64_t pn, std::size_t pn_len);

// A version negotiation packet answering a client packet whose ids were
// `client_dcid`/`client_scid`; `unused` fills the first byte's low bits.
Buffer build_version_negotiation(const ConnectionId& client_dcid, const ConnectionId& client_scid,
                                 const std::vector<std::uint32_t>& versions, std::uint8_t unused);

// Reserved versions 0x?a?a?a?a are used to exercise negotiation.
inline bool is_reserved_version(std::uint32_t v) { return (v & 0x0f0f0f0f) == 0x0a0a0a0a; }

}  // namespace ruvo::quic
