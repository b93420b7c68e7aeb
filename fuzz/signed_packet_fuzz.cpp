// Fuzzes signed packets and endpoint records (ruvo-dns/signed_packet.hpp,
// ruvo-dns/endpoint_info.hpp).
//
// The input is tried as a whole signed packet (almost always refused at the
// signature), and, so that the DNS parser and the attribute rules are
// reached, as a DNS message that is signed here with a fixed key.  A
// message that verifies must decode to attributes that survive a rebuild
// unchanged; every record that decodes must convert without failing.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ruvo-dns/signed_packet.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace ruvo_dns;

const SecretKey& fuzz_key() {
  static const SecretKey key = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x5a);
    return SecretKey::from_seed(seed);
  }();
  return key;
}

Timestamps& fuzz_timestamps() {
  static Timestamps ts([] { return std::optional<std::uint64_t>(1); });
  return ts;
}

void check_record(const TxtAttributes& attrs) {
  auto info = EndpointInfo::from_attrs(attrs);
  FUZZ_CHECK(info.endpoint_id == attrs.endpoint_id());
  // What a record yields, it writes back in a form that yields the same.
  auto again = EndpointInfo::from_attrs(info.to_attrs());
  FUZZ_CHECK(again == info);
  (void)endpoint_info_into_addr(std::move(again));
}

void check_verified(const SignedPacket& p) {
  FUZZ_CHECK(p.as_bytes().size() >= SignedPacket::HEADER_LEN && p.as_bytes().size() <= SignedPacket::MAX_LEN);
  FUZZ_CHECK(std::equal(p.public_key().as_bytes().begin(), p.public_key().as_bytes().end(), p.as_bytes().begin()));
  auto payload = p.to_relay_payload();
  auto back = SignedPacket::from_relay_payload(p.public_key(), payload);
  FUZZ_CHECK(back && *back == p);

  auto attrs = TxtAttributes::from_signed_packet(p);
  if (!attrs) return;
  check_record(*attrs);
  if (p.public_key() != fuzz_key().public_key()) return;
  auto rebuilt = attrs->to_signed_packet(fuzz_key(), 30, fuzz_timestamps());
  if (!rebuilt) return;  // joined texts may exceed one character-string
  auto verified = SignedPacket::from_bytes_verified(rebuilt->as_bytes());
  FUZZ_CHECK(verified);
  auto decoded = TxtAttributes::from_signed_packet(*verified);
  FUZZ_CHECK(decoded && *decoded == *attrs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  util::ByteView in(data, size);

  if (auto p = SignedPacket::from_bytes_verified(in)) check_verified(*p);

  if (size <= SignedPacket::MAX_DNS_LEN) {
    const auto& key = fuzz_key();
    auto sig = ruvo_base::sign_message(key, signed_message(7, in));
    std::vector<std::uint8_t> bytes(key.public_key().as_bytes().begin(), key.public_key().as_bytes().end());
    bytes.insert(bytes.end(), sig.as_bytes().begin(), sig.as_bytes().end());
    for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(7ull >> (8 * i)));
    bytes.insert(bytes.end(), in.begin(), in.end());
    auto p = SignedPacket::from_bytes_verified(bytes);
    if (p) {
      check_verified(*p);
    } else {
      FUZZ_CHECK(p.error().kind() == SignedPacketVerifyErrorKind::DnsError);
    }
  }

  // The same bytes as the TXT records of a DNS lookup: records split at
  // 0x00, character-strings at 0x01.
  std::vector<TxtRecordData> records(1);
  std::string cur;
  for (auto b : in) {
    if (b == 0 || b == 1) {
      records.back().strings.push_back(cur);
      cur.clear();
      if (b == 0) records.emplace_back();
    } else {
      cur.push_back(static_cast<char>(b));
    }
  }
  records.back().strings.push_back(cur);
  static const std::string name = "_ruvo." + ruvo_base::public_key_to_z32(fuzz_key().public_key()) + ".dns.example";
  if (auto attrs = TxtAttributes::from_txt_lookup(name, records)) check_record(*attrs);

  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = parse_socket_addr(text)) FUZZ_CHECK(parse_socket_addr(fmt_socket_addr(*a)) == a);
  return 0;
}
