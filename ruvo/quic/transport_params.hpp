#pragma once
// Transport parameters carried in the TLS extension: encoding, decoding and
// the validation rules that apply to each value and to who may send it.

#include <cstdint>
#include <optional>
#include <vector>

#include "ruvo/quic/wire.hpp"

namespace ruvo::quic {

enum class Side : std::uint8_t { Client, Server };

namespace tp_id {
inline constexpr std::uint64_t OriginalDestinationConnectionId = 0x00;
inline constexpr std::uint64_t MaxIdleTimeout = 0x01;
inline constexpr std::uint64_t StatelessResetToken = 0x02;
inline constexpr std::uint64_t MaxUdpPayloadSize = 0x03;
inline constexpr std::uint64_t InitialMaxData = 0x04;
inline constexpr std::uint64_t InitialMaxStreamDataBidiLocal = 0x05;
inline constexpr std::uint64_t InitialMaxStreamDataBidiRemote = 0x06;
inline constexpr std::uint64_t InitialMaxStreamDataUni = 0x07;
inline constexpr std::uint64_t InitialMaxStreamsBidi = 0x08;
inline constexpr std::uint64_t InitialMaxStreamsUni = 0x09;
inline constexpr std::uint64_t AckDelayExponent = 0x0a;
inline constexpr std::uint64_t MaxAckDelay = 0x0b;
inline constexpr std::uint64_t DisableActiveMigration = 0x0c;
inline constexpr std::uint64_t PreferredAddress = 0x0d;
inline constexpr std::uint64_t ActiveConnectionIdLimit = 0x0e;
inline constexpr std::uint64_t InitialSourceConnectionId = 0x0f;
inline constexpr std::uint64_t RetrySourceConnectionId = 0x10;
}  // namespace tp_id

struct PreferredAddress {
  std::array<std::uint8_t, 4> ipv4{};
  std::uint16_t ipv4_port = 0;
  std::array<std::uint8_t, 16> ipv6{};
  std::uint16_t ipv6_port = 0;
  ConnectionId cid;
  StatelessResetToken reset_token{};
  friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
};

// A parameter this code does not interpret, kept for extensions.
struct UnknownTransportParam {
  std::uint64_t id = 0;
  Buffer value;
  friend bool operator==(const UnknownTransportParam&, const UnknownTransportParam&) = default;
};

// Absent optional values mean "not sent"; the other fields hold the
// defaults a peer assumes when a parameter is absent.
struct TransportParams {
  std::optional<ConnectionId> original_destination_connection_id;
  std::uint64_t max_idle_timeout_ms = 0;
  std::optional<StatelessResetToken> stateless_reset_token;
  std::uint64_t max_udp_payload_size = 65527;
  std::uint64_t initial_max_data = 0;
  std::uint64_t initial_max_stream_data_bidi_local = 0;
  std::uint64_t initial_max_stream_data_bidi_remote = 0;
  std::uint64_t initial_max_stream_data_uni = 0;
  std::uint64_t initial_max_streams_bidi = 0;
  std::uint64_t initial_max_streams_uni = 0;
  std::uint64_t ack_delay_exponent = 3;
  std::uint64_t max_ack_delay_ms = 25;
  bool disable_active_migration = false;
  std::optional<PreferredAddress> preferred_address;
  std::uint64_t active_connection_id_limit = 2;
  std::optional<ConnectionId> initial_source_connection_id;
  std::optional<ConnectionId> retry_source_connection_id;
  std::vector<UnknownTransportParam> unknown;

  friend bool operator==(const TransportParams&, const TransportParams&) = default;
};

// Encodes the parameters; values equal to their defaults are omitted.
// `grease` adds one reserved parameter (31 * N + 27) with an empty value.
Buffer encode_transport_params(const TransportParams& p, std::optional<std::uint64_t> grease = {});

// Decodes parameters sent by `sender`.  Any violation (malformed value,
// duplicate, out-of-range value, server-only parameter from a client) is a
// TRANSPORT_PARAMETER_ERROR.
WireResult<TransportParams> decode_transport_params(ByteView data, Side sender);

}  // namespace ruvo::quic
