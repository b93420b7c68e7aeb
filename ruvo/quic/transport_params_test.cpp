/*
 * Checks encode_transport_params and decode_transport_params against each other and against
 * hand-written bytes. A filled struct must survive the round trip, empty input must give the
 * defaults, and a table of malformed inputs must fail with one error code. Inputs are spelled as
 * hex in wire order (id, length, value) and turned into bytes by hex(). The Side argument says who
 * sent the bytes, and so whether server-only parameters are accepted.
 */
#include "ruvo/quic/transport_params.hpp"

#include <gtest/gtest.h>

namespace ruvo::quic {
namespace {

Buffer hex(std::string_view s) {
  Buffer out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(TransportParamsTest, FullSetRoundTrips) {
  TransportParams p;
  Buffer c1 = hex("0102030405060708"), c2 = hex("a1a2"), c3 = hex("ff");
  p.original_destination_connection_id = ConnectionId(c1);
  p.max_idle_timeout_ms = 30000;
  p.stateless_reset_token = StatelessResetToken{};
  p.stateless_reset_token->fill(7);
  p.max_udp_payload_size = 1452;
  p.initial_max_data = 1 << 24;
  p.initial_max_stream_data_bidi_local = 1 << 20;
  p.initial_max_stream_data_bidi_remote = 1 << 21;
  p.initial_max_stream_data_uni = 1 << 19;
  p.initial_max_streams_bidi = 100;
  // 2^60 is the largest stream count accepted; the table of bad inputs below uses 2^60 + 1. The
  // exponent 20 and the delay 2^14 - 1 sit on their upper limits in the same way.
  p.initial_max_streams_uni = std::uint64_t{1} << 60;
  p.ack_delay_exponent = 20;
  p.max_ack_delay_ms = (1 << 14) - 1;
  p.disable_active_migration = true;
  PreferredAddress a;
  a.ipv4 = {127, 0, 0, 1};
  a.ipv4_port = 443;
  a.ipv6[15] = 1;
  a.ipv6_port = 4433;
  a.cid = ConnectionId(c3);
  a.reset_token.fill(9);
  p.preferred_address = a;
  p.active_connection_id_limit = 8;
  p.initial_source_connection_id = ConnectionId(c2);
  // An empty id is still a set optional, so it is sent with length zero and must come back set,
  // not absent.
  p.retry_source_connection_id = ConnectionId();
  // The inner braces list one byte of value 32, not 32 bytes.
  p.unknown.push_back({0x3d7f91120401, {32}});
  // Grease 5 gives the id 31 * 5 + 27 = 182.
  Buffer enc = encode_transport_params(p, 5);
  auto d = decode_transport_params(enc, Side::Server);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(*d, p);  // the grease parameter is dropped
}

TEST(TransportParamsTest, AbsentParametersTakeDefaults) {
  auto d = decode_transport_params({}, Side::Client);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->max_udp_payload_size, 65527u);
  EXPECT_EQ(d->ack_delay_exponent, 3u);
  EXPECT_EQ(d->max_ack_delay_ms, 25u);
  EXPECT_EQ(d->active_connection_id_limit, 2u);
  EXPECT_FALSE(d->initial_source_connection_id);
  EXPECT_TRUE(encode_transport_params(TransportParams{}).empty());
}

TEST(TransportParamsTest, InvalidParametersAreTransportParameterErrors) {
  struct Case {
    const char* hex;
    Side sender;
    const char* what;
  } cases[] = {
      {"0100", Side::Client, "empty integer"},
      {"01024001" "0101" "05", Side::Client, "duplicate after valid"},
      {"010105" "010106", Side::Client, "duplicate"},
      {"01020500", Side::Client, "integer with trailing byte"},
      {"00020102", Side::Client, "original id from client"},
      {"0210" "00000000000000000000000000000000", Side::Client, "reset token from client"},
      {"1000", Side::Client, "retry source id from client"},
      {"020f" "000000000000000000000000000000", Side::Server, "15-byte reset token"},
      {"0302" "44af", Side::Server, "max udp payload 1199"},
      {"0a0115", Side::Server, "ack delay exponent 21"},
      {"0b02" "8000" "4000", Side::Server, "max ack delay 2^14 (4-byte form)"},
      {"0b04" "80004000", Side::Server, "max ack delay 2^14"},
      {"0e0101", Side::Server, "active id limit 1"},
      {"0808" "d000000000000001", Side::Server, "bidi streams above 2^60"},
      {"0908" "d000000000000001", Side::Server, "uni streams above 2^60"},
      {"0c0100", Side::Server, "migration flag with a value"},
      {"0f15" "000000000000000000000000000000000000000000", Side::Server, "21-byte source id"},
      {"0d05" "0000000000", Side::Server, "short preferred address"},
      {"0d29" "7f000001" "01bb" "00000000000000000000000000000001" "115c" "00"
       "00000000000000000000000000000000", Side::Server, "preferred address with empty id"},
      {"01", Side::Server, "truncated id"},
      {"0105" "00", Side::Server, "value beyond data"},
  };
  // ASSERT_FALSE ends the test at the first input that decodes, because d.error() may be read only
  // after a failure.
  for (const auto& c : cases) {
    Buffer b = hex(c.hex);
    auto d = decode_transport_params(b, c.sender);
    ASSERT_FALSE(d) << c.what;
    EXPECT_EQ(d.error().error_code(), ErrorCode::TransportParameterError) << c.what;
  }
}

TEST(TransportParamsTest, MaxUdpPayloadAboveWhatUdpAllowsMeansNoLimit) {
  // Id 03, length 4, then a 4-byte varint: the top bits 10 of 0x80 give the size, the rest is
  // 0x10000. The result is capped at 65535 less the 8-byte UDP header.
  Buffer b = hex("0304" "80010000");  // 65536
  auto d = decode_transport_params(b, Side::Client);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->max_udp_payload_size, 65527u);
}

TEST(TransportParamsTest, ServerOnlyParametersAcceptedFromServer) {
  // Id 00 with two bytes, then id 10 with none. The table above refuses both when the sender is a
  // client.
  Buffer b = hex("00020102" "1000");
  auto d = decode_transport_params(b, Side::Server);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->original_destination_connection_id->hex(), "0102");
  EXPECT_TRUE(d->retry_source_connection_id->empty());
}

}  // namespace
}  // namespace ruvo::quic
