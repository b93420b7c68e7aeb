/*
 * Compares, hashes and prints the addresses at which an endpoint can be reached: relay URLs,
 * sockets and custom addresses. The socket helpers and the custom address data carry their own
 * orderings, and the transport address picks one of them by kind. The endpoint address then
 * filters its collection by kind, relying on relays sorting ahead of the rest. Custom addresses
 * are the ones also parsed back from text here.
 */
#include "ruvo-base/endpoint_addr.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <limits>

namespace ruvo_base {

// ---- socket addresses ----

std::uint32_t socket_addr_flow_info(const SocketAddr& a) {
  if (!a.address().is_v6()) return 0;
  // The cast is valid only after the IPv6 test above, as an IPv4 socket structure has no flow
  // field. The field is in network order, hence ntohl.
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(a.data());
  return ntohl(sa->sin6_flowinfo);
}

std::strong_ordering socket_addr_cmp(const SocketAddr& a, const SocketAddr& b) {
  auto aa = a.address(), ba = b.address();
  if (aa.is_v4() != ba.is_v4()) return aa.is_v4() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (aa.is_v4()) {
    if (auto c = aa.to_v4().to_uint() <=> ba.to_v4().to_uint(); c != 0) return c;
    return a.port() <=> b.port();
  }
  auto a6 = aa.to_v6(), b6 = ba.to_v6();
  if (auto c = a6.to_bytes() <=> b6.to_bytes(); c != 0) return c;
  if (auto c = a.port() <=> b.port(); c != 0) return c;
  if (auto c = socket_addr_flow_info(a) <=> socket_addr_flow_info(b); c != 0) return c;
  return a6.scope_id() <=> b6.scope_id();
}

// Mixes in the same fields that socket_addr_cmp examines, so addresses that compare equal hash
// alike. A field added to one belongs in the other.
std::size_t socket_addr_hash(const SocketAddr& a) {
  std::size_t h = a.port();
  auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 0x9e3779b97f4a7c15ull; };
  auto ip = a.address();
  if (ip.is_v4()) {
    mix(ip.to_v4().to_uint());
  } else {
    auto b = ip.to_v6().to_bytes();
    std::uint64_t lo, hi;
    // The halves are read in native byte order, so the hash may differ between machines.
    __builtin_memcpy(&lo, b.data(), 8);
    __builtin_memcpy(&hi, b.data() + 8, 8);
    mix(lo);
    mix(hi);
    mix(socket_addr_flow_info(a));
    mix(ip.to_v6().scope_id());
  }
  return h;
}

std::string socket_addr_to_text(const SocketAddr& a) {
  auto ip = a.address();
  if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(a.port());
  // Brackets keep the port's colon apart from those of the address, as in [::1]:80. Flow info is
  // not printed, so distinct addresses can share a text.
  return "[" + ip.to_string() + "]:" + std::to_string(a.port());
}

// ---- custom addresses ----

CustomAddrData::CustomAddrData(util::ByteView bytes) {
  // Size alone picks the storage, so equal bytes take the same form, which keeps the ordering
  // below consistent with equality.
  if (bytes.size() <= INLINE_CAPACITY) {
    std::copy(bytes.begin(), bytes.end(), inline_.begin());
    inline_len_ = static_cast<std::uint8_t>(bytes.size());
  } else {
    heap_.assign(bytes.begin(), bytes.end());
  }
}

util::ByteView CustomAddrData::bytes() const {
  if (is_inline()) return util::ByteView(inline_.data(), inline_len_);
  return heap_;
}

std::string CustomAddrData::debug(bool alternate) const {
  std::string hex = "[" + util::codec::hex_encode(bytes()) + "]";
  if (!alternate) return hex;
  return (is_inline() ? "Inline" : "Heap") + hex;
}

bool operator==(const CustomAddrData& a, const CustomAddrData& b) {
  auto x = a.bytes(), y = b.bytes();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

std::strong_ordering operator<=>(const CustomAddrData& a, const CustomAddrData& b) {
  if (a.is_inline() != b.is_inline())
    return a.is_inline() ? std::strong_ordering::less : std::strong_ordering::greater;
  auto x = a.bytes(), y = b.bytes();
  // Inline data sorts by length first, so 02 precedes 01 00. Heap data sorts by content, and
  // length matters only when one is a prefix of the other.
  if (a.is_inline()) {
    if (auto c = x.size() <=> y.size(); c != 0) return c;
  }
  return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
}

std::string custom_addr_to_text(const CustomAddr& addr) {
  return fmt::format("{:x}_{}", addr.id, util::codec::hex_encode(addr.data.bytes()));
}

util::Result<CustomAddr, CustomAddrParseError> custom_addr_from_text(std::string_view text) {
  auto sep = text.find('_');
  if (sep == std::string_view::npos) return util::unexpected(CustomAddrParseError::NoSeparator);
  std::string_view id_text = text.substr(0, sep), data_text = text.substr(sep + 1);
  if (id_text.starts_with('+')) id_text.remove_prefix(1);
  if (id_text.empty()) return util::unexpected(CustomAddrParseError::BadId);
  std::uint64_t id = 0;
  for (char c : id_text) {
    const int d = util::codec::hex_digit_value(c);
    if (d < 0) return util::unexpected(CustomAddrParseError::BadId);
    // Another digit shifts the id left by four, so anything above 2^60 - 1 would lose its top
    // bits. The value is tested, not the digit count, so leading zeros are harmless.
    if (id > (std::numeric_limits<std::uint64_t>::max() >> 4))
      return util::unexpected(CustomAddrParseError::BadId);
    id = (id << 4) | static_cast<std::uint64_t>(d);
  }
  auto data = util::codec::hex_decode(data_text, /*lower_only=*/true);
  if (!data) return util::unexpected(CustomAddrParseError::BadData);
  return CustomAddr(id, *data);
}

// ---- transport addresses ----

std::strong_ordering operator<=>(const TransportAddress& a, const TransportAddress& b) {
  // The variant's index ranks the kinds, so reordering its alternatives would change the sort
  // order and break first_relay_url. Past this line both sides hold the same kind, which makes the
  // dereferences below valid.
  if (auto c = a.v_.index() <=> b.v_.index(); c != 0) return c;
  switch (a.kind()) {
    case TransportAddress::Kind::Relay: return *a.relay() <=> *b.relay();
    case TransportAddress::Kind::Ip: return socket_addr_cmp(*a.ip(), *b.ip());
    case TransportAddress::Kind::Custom: return *a.custom() <=> *b.custom();
  }
  return std::strong_ordering::equal;
}

std::string TransportAddress::to_text() const {
  if (auto* r = relay()) return r->redacted();
  if (auto* i = ip()) return socket_addr_to_text(*i);
  return custom_addr_to_text(*custom());
}

std::string TransportAddress::debug() const {
  if (auto* r = relay()) return "Relay(" + r->debug() + ")";
  if (auto* i = ip()) return "Ip(" + socket_addr_to_text(*i) + ")";
  return "Custom(" + custom_addr_to_text(*custom()) + ")";
}

// ---- endpoint addresses ----

std::vector<RelayUrl> EndpointAddress::relay_urls() const {
  std::vector<RelayUrl> out;
  for (const auto& a : addrs)
    if (auto* r = a.relay()) out.push_back(*r);
  return out;
}

std::vector<SocketAddr> EndpointAddress::ip_addrs() const {
  std::vector<SocketAddr> out;
  for (const auto& a : addrs)
    if (auto* i = a.ip()) out.push_back(*i);
  return out;
}

std::optional<RelayUrl> EndpointAddress::first_relay_url() const {
  // Relays sort first, so the first entry is a relay when there is one.
  if (!addrs.empty())
    if (auto* r = addrs.begin()->relay()) return *r;
  return std::nullopt;
}

}  // namespace ruvo_base
