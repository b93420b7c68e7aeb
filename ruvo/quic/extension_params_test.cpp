/*
 * Exercises the extension transport parameters in both directions and then what two sets of them
 * agree on. Byte strings written as hex go through the general transport parameter decoder and
 * then the extension decoder, so a failure in either stage surfaces as the same error type.
 * Encoding runs the other way, with the extension values placed into a TransportParams that is
 * then encoded whole. The negotiation cases skip the wire and compare plain structs.
 */
#include "ruvo/quic/extension_params.hpp"

#include <gtest/gtest.h>

namespace ruvo::quic {
namespace {

// Drops spaces before pairing digits, so the tables can group bytes by id, length and value. A
// leftover single digit at the end is ignored.
Buffer hex(std::string_view s) {
  Buffer out;
  std::string digits;
  for (char ch : s) {
    if (ch != ' ') digits += ch;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The general decoder has to run first because the extension decoder reads the TransportParams it
// yields, not raw bytes. Its error is passed on unchanged.
WireResult<ExtensionParams> decode_bytes(const Buffer& b) {
  auto p = decode_transport_params(b, Side::Server);
  if (!p) return std::unexpected(p.error());
  return decode_extension_params(*p);
}

TEST(QuicExtensionParams, EachParameterHasItsBytes) {
  struct Case {
    const char* name;
    ExtensionParams e;
    const char* bytes;
  };
  // Each row is id, value length, value. The value 2^32-1 does not fit a 4-byte varint, which ends
  // at 2^30-1, so it takes 8 bytes whose top two bits are 11: c0000000ffffffff. A NAT value of 0
  // stands for an absent parameter, which is why the last row encodes to nothing.
  const std::vector<Case> cases = {
      {"initial_max_path_id 7", {7, std::nullopt, 0}, "3e 01 07"},
      {"initial_max_path_id 2^32-1", {0xffffffff, std::nullopt, 0}, "3e 08 c0000000ffffffff"},
      {"address_discovery 0", {std::nullopt, AddressDiscoveryMode::Provide, 0}, "c00000009f81a176 01 00"},
      {"address_discovery 2", {std::nullopt, AddressDiscoveryMode::Both, 0}, "c00000009f81a176 01 02"},
      {"Q9NatTraversal 32", {std::nullopt, std::nullopt, 32}, "c0003d7f91120401 01 20"},
      {"Q9NatTraversal 255", {std::nullopt, std::nullopt, 255}, "c0003d7f91120401 01 ff"},
      {"all three", {0, AddressDiscoveryMode::Receive, 1},
       "3e 01 00 c00000009f81a176 01 01 c0003d7f91120401 01 01"},
      {"none", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportParams p;
    set_extension_params(p, c.e);
    EXPECT_EQ(encode_transport_params(p), hex(c.bytes));
    auto back = decode_bytes(hex(c.bytes));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, c.e);
  }
}

TEST(QuicExtensionParams, SettingReplacesWhatWasThere) {
  TransportParams p;
  // An id that is not one of the extensions must survive both calls below.
  p.unknown.push_back({0x1234, hex("99")});
  set_extension_params(p, {7, AddressDiscoveryMode::Both, 32});
  set_extension_params(p, {3, std::nullopt, 0});
  // What remains is the 0x1234 entry and one path id entry. The address discovery and NAT entries
  // of the first call are gone because the second call leaves them unset.
  ASSERT_EQ(p.unknown.size(), 2u);
  EXPECT_EQ(p.unknown[0].id, 0x1234u);
  auto e = decode_extension_params(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (ExtensionParams{3, std::nullopt, 0}));
}

TEST(QuicExtensionParams, MalformedValuesAreTransportParameterErrors) {
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"NAT value of no byte", "c0003d7f91120401 00"},
      {"NAT value of two bytes", "c0003d7f91120401 02 0001"},
      {"NAT value 0", "c0003d7f91120401 01 00"},
      {"NAT parameter twice", "c0003d7f91120401 01 01 c0003d7f91120401 01 02"},
      {"path id above 2^32-1", "3e 08 c000000100000000"},
      {"path id not filling its value", "3e 02 07 00"},
      {"path id empty", "3e 00"},
      {"address discovery 3", "c00000009f81a176 01 03"},
      {"address discovery empty", "c00000009f81a176 00"},
  };
  for (const auto& [name, bytes] : bad) {
    SCOPED_TRACE(name);
    auto got = decode_bytes(hex(bytes));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error_code(), ErrorCode::TransportParameterError);
  }
  // Twice in a list that did not come through the decoder.
  TransportParams p;
  // Either value alone would be acceptable, so only the repetition can cause the failure.
  p.unknown.push_back({tp_id::InitialMaxPathId, hex("01")});
  p.unknown.push_back({tp_id::InitialMaxPathId, hex("02")});
  EXPECT_FALSE(decode_extension_params(p));
}

TEST(QuicExtensionParams, Negotiation) {
  const ExtensionParams none{};
  const ExtensionParams mp_nat{7, std::nullopt, 32};
  const ExtensionParams nat_only{std::nullopt, std::nullopt, 32};
  const ExtensionParams mp_only{7, std::nullopt, 0};
  // Multipath needs both; NAT traversal needs both values and multipath.
  EXPECT_EQ(negotiated_frames(mp_nat, mp_nat).multipath, true);
  EXPECT_EQ(negotiated_frames(mp_nat, mp_nat).nat_traversal, true);
  EXPECT_EQ(negotiated_frames(mp_nat, mp_only).nat_traversal, false);
  EXPECT_EQ(negotiated_frames(mp_nat, nat_only).multipath, false);
  EXPECT_EQ(negotiated_frames(mp_nat, nat_only).nat_traversal, false);
  EXPECT_EQ(negotiated_frames(mp_nat, none).multipath, false);

  using M = AddressDiscoveryMode;
  // Addresses flow in a direction only if one side provides and the other receives, so Provide
  // with Provide gives neither. The decode column depends on the local setting alone: it stays
  // true when the peer sent nothing.
  struct Ad {
    std::optional<M> local, peer;
    bool to_peer, from_peer, decode;
  };
  const std::vector<Ad> ad = {
      {M::Provide, M::Receive, true, false, true},
      {M::Receive, M::Provide, false, true, true},
      {M::Both, M::Both, true, true, true},
      {M::Provide, M::Provide, false, false, true},
      {M::Both, std::nullopt, false, false, true},
      {std::nullopt, M::Both, false, false, false},
  };
  for (const auto& c : ad) {
    ExtensionParams l, p;
    l.address_discovery = c.local;
    p.address_discovery = c.peer;
    EXPECT_EQ(observed_address_to_peer(l, p), c.to_peer);
    EXPECT_EQ(observed_address_from_peer(l, p), c.from_peer);
    EXPECT_EQ(negotiated_frames(l, p).address_discovery, c.decode);
  }
}

}  // namespace
}  // namespace ruvo::quic
