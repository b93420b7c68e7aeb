#pragma once
// How an endpoint is reached: transport addresses (a relay URL, a direct IP
// socket address or a custom transport's address) and the endpoint address,
// an endpoint id with an ordered set of them.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ruvo-base/key.hpp"
#include "ruvo-base/relay_url.hpp"
#include "util/bytes.hpp"
#include "util/codec.hpp"

namespace ruvo_base {

using SocketAddr = util::codec::SocketAddr;

// The order of IP socket addresses: IPv4 before IPv6; IPv4 by the address
// as a big-endian number, then the port; IPv6 by the 16 address bytes, then
// port, flow info and scope id.
std::strong_ordering socket_addr_cmp(const SocketAddr& a, const SocketAddr& b);
struct SocketAddrLess {
  bool operator()(const SocketAddr& a, const SocketAddr& b) const { return socket_addr_cmp(a, b) < 0; }
};
std::uint32_t socket_addr_flow_info(const SocketAddr& a);
std::size_t socket_addr_hash(const SocketAddr& a);
// "1.2.3.4:5", "[::1]:5" (with "%scope" when set).
std::string socket_addr_to_text(const SocketAddr& a);

// A custom transport's data: up to 30 bytes kept inline, 31 or more on the
// heap; the form depends only on the length.
class CustomAddrData {
 public:
  static constexpr std::size_t INLINE_CAPACITY = 30;

  CustomAddrData() = default;
  explicit CustomAddrData(util::ByteView bytes);

  util::ByteView bytes() const;
  std::size_t size() const { return is_inline() ? inline_len_ : heap_.size(); }
  bool is_inline() const { return heap_.empty(); }

  // "[<hex>]"; the alternate form names the storage: "Inline[…]", "Heap[…]".
  std::string debug(bool alternate = false) const;

  friend bool operator==(const CustomAddrData& a, const CustomAddrData& b);
  // Inline before heap; inline data by length, then bytes; heap data by
  // bytes, a proper prefix first.
  friend std::strong_ordering operator<=>(const CustomAddrData& a, const CustomAddrData& b);

 private:
  std::array<std::uint8_t, INLINE_CAPACITY> inline_{};  // unused bytes zero
  std::uint8_t inline_len_ = 0;
  std::vector<std::uint8_t> heap_;  // non-empty exactly when longer than 30 bytes
};

struct CustomAddr {
  std::uint64_t id = 0;  // names the custom transport
  CustomAddrData data;

  CustomAddr() = default;
  CustomAddr(std::uint64_t id_, util::ByteView bytes) : id(id_), data(bytes) {}

  friend bool operator==(const CustomAddr&, const CustomAddr&) = default;
  friend std::strong_ordering operator<=>(const CustomAddr& a, const CustomAddr& b) {
    if (auto c = a.id <=> b.id; c != 0) return c;
    return a.data <=> b.data;
  }
};

// The id in lower-case hex without leading zeros, "_", the data in
// lower-case hex: id 10 with data 01 ff is "a_01ff".
std::string custom_addr_to_text(const CustomAddr& addr);

// Why a text is not a custom address.  Never shown, so it carries no text.
enum class CustomAddrParseError { NoSeparator, BadId, BadData };
// The inverse of custom_addr_to_text; the id also accepts upper case and a
// leading "+", the data only lower-case hex.
util::Result<CustomAddr, CustomAddrParseError> custom_addr_from_text(std::string_view text);

// One way to reach an endpoint.  Ordered by case (Relay, Ip, Custom), then
// within the case (relay URL texts bytewise; socket_addr_cmp; custom id then
// data).
class TransportAddress {
 public:
  enum class Kind { Relay = 0, Ip = 1, Custom = 2 };

  TransportAddress(RelayUrl url) : v_(std::move(url)) {}      // NOLINT(google-explicit-constructor)
  TransportAddress(const SocketAddr& addr) : v_(addr) {}      // NOLINT(google-explicit-constructor)
  TransportAddress(CustomAddr addr) : v_(std::move(addr)) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_relay() const { return kind() == Kind::Relay; }
  bool is_ip() const { return kind() == Kind::Ip; }
  bool is_custom() const { return kind() == Kind::Custom; }
  const RelayUrl* relay() const { return std::get_if<RelayUrl>(&v_); }
  const SocketAddr* ip() const { return std::get_if<SocketAddr>(&v_); }
  const CustomAddr* custom() const { return std::get_if<CustomAddr>(&v_); }

  // For diagnostics: the redacted relay URL, the socket address text or the
  // custom address text.
  std::string to_text() const;
  // Relay(RelayUrl("…")), Ip(1.2.3.4:5), Custom(a_01ff).
  std::string debug() const;

  friend bool operator==(const TransportAddress& a, const TransportAddress& b) {
    return (a <=> b) == 0;
  }
  friend std::strong_ordering operator<=>(const TransportAddress& a, const TransportAddress& b);

 private:
  std::variant<RelayUrl, SocketAddr, CustomAddr> v_;
};

inline std::ostream& operator<<(std::ostream& os, const TransportAddress& a) { return os << a.debug(); }

// An endpoint id with the ordered set of its transport addresses (no
// duplicates).  An empty set names the endpoint only.
struct EndpointAddress {
  EndpointId id;
  std::set<TransportAddress> addrs;

  explicit EndpointAddress(const EndpointId& id_) : id(id_) {}
  EndpointAddress(const EndpointId& id_, std::set<TransportAddress> addrs_)
      : id(id_), addrs(std::move(addrs_)) {}

  // Insert Relay(url) / Ip(addr) unless already present; builder style.
  EndpointAddress& with_relay_url(RelayUrl url) & {
    addrs.insert(TransportAddress(std::move(url)));
    return *this;
  }
  EndpointAddress&& with_relay_url(RelayUrl url) && { return std::move(with_relay_url(std::move(url))); }
  EndpointAddress& with_ip_addr(const SocketAddr& addr) & {
    addrs.insert(TransportAddress(addr));
    return *this;
  }
  EndpointAddress&& with_ip_addr(const SocketAddr& addr) && { return std::move(with_ip_addr(addr)); }

  // The relay URLs and the IP addresses, in set order.
  std::vector<RelayUrl> relay_urls() const;
  std::vector<SocketAddr> ip_addrs() const;
  // The first relay URL in set order (the one with the smallest text).
  std::optional<RelayUrl> first_relay_url() const;
  bool is_id_only() const { return addrs.empty(); }

  friend bool operator==(const EndpointAddress&, const EndpointAddress&) = default;
};

}  // namespace ruvo_base

template <>
struct std::hash<ruvo_base::CustomAddrData> {
  std::size_t operator()(const ruvo_base::CustomAddrData& d) const noexcept {
    auto b = d.bytes();
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};
template <>
struct std::hash<ruvo_base::CustomAddr> {
  std::size_t operator()(const ruvo_base::CustomAddr& a) const noexcept {
    return std::hash<std::uint64_t>{}(a.id) * 31 + std::hash<ruvo_base::CustomAddrData>{}(a.data);
  }
};
template <>
struct std::hash<ruvo_base::TransportAddress> {
  std::size_t operator()(const ruvo_base::TransportAddress& a) const noexcept {
    std::size_t h;
    if (auto* r = a.relay()) h = std::hash<ruvo_base::RelayUrl>{}(*r);
    else if (auto* ip = a.ip()) h = ruvo_base::socket_addr_hash(*ip);
    else h = std::hash<ruvo_base::CustomAddr>{}(*a.custom());
    return h * 3 + static_cast<std::size_t>(a.kind());
  }
};

template <>
struct fmt::formatter<ruvo_base::CustomAddr> : fmt::formatter<std::string_view> {
  auto format(const ruvo_base::CustomAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ruvo_base::custom_addr_to_text(a), ctx);
  }
};
template <>
struct fmt::formatter<ruvo_base::TransportAddress> : fmt::formatter<std::string_view> {
  auto format(const ruvo_base::TransportAddress& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_text(), ctx);
  }
};
