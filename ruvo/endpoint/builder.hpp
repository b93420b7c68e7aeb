#pragma once
// EndpointBuilder: the plain value that collects an endpoint's identity,
// ALPNs, transports, crypto provider and QUIC transport settings before
// bind.  Setters take the builder and give it back, so calls chain.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ruvo-base/endpoint_addr.hpp"
#include "ruvo-base/key.hpp"
#include "ruvo-base/url.hpp"
#include "ruvo-dns/endpoint_info.hpp"
#include "ruvo-dns/resolver.hpp"
#include "ruvo-relay/relay_map.hpp"
#include "ruvo/endpoint/binding.hpp"
#include "ruvo/endpoint/errors.hpp"
#include "ruvo/endpoint/hooks.hpp"
#include "ruvo/endpoint/tls.hpp"

namespace ruvo::endpoint {

class Endpoint;

struct IpNetV4 {
  std::array<std::uint8_t, 4> addr{};
  std::uint8_t prefix = 0;
  friend bool operator==(const IpNetV4&, const IpNetV4&) = default;
};
struct IpNetV6 {
  std::array<std::uint8_t, 16> addr{};
  std::uint8_t prefix = 0;
  friend bool operator==(const IpNetV6&, const IpNetV6&) = default;
};

struct IpConfigV4 {
  IpNetV4 ip_net;
  std::uint16_t port = 0;
  bool is_required = false;
  bool is_default = false;
  friend bool operator==(const IpConfigV4&, const IpConfigV4&) = default;
};
struct IpConfigV6 {
  IpNetV6 ip_net;
  std::uint32_t scope_id = 0;
  std::uint16_t port = 0;
  bool is_required = false;
  bool is_default = false;
  friend bool operator==(const IpConfigV6&, const IpConfigV6&) = default;
};
using IpConfig = std::variant<IpConfigV4, IpConfigV6>;

struct IpTransport {
  IpConfig config;
  bool is_explicit = false;
};
struct RelayTransport {
  ruvo_relay::RelayMap map;
  bool is_explicit = false;
};
using TransportEntry = std::variant<IpTransport, RelayTransport>;

struct RelaySelection {
  enum class Kind : std::uint8_t { Disabled = 0, Default = 1, Staging = 2, Custom = 3 };
  Kind kind = Kind::Default;
  ruvo_relay::RelayMap custom;  // Custom only
  static RelaySelection disabled() { return {Kind::Disabled, {}}; }
  static RelaySelection default_relays() { return {Kind::Default, {}}; }
  static RelaySelection staging() { return {Kind::Staging, {}}; }
  static RelaySelection with_map(ruvo_relay::RelayMap m) { return {Kind::Custom, std::move(m)}; }
};

class EndpointBuilder {
 public:
  // The defaults: no key (bind makes one), the transport defaults, no
  // ALPNs, the IPv4 then the IPv6 wildcard entry, no relay, no provider.
  EndpointBuilder();

  EndpointBuilder set_secret_key(ruvo_base::SecretKey key) &&;
  EndpointBuilder set_alpns(std::vector<std::string> alpns) &&;
  EndpointBuilder set_relay_selection(RelaySelection sel) &&;
  EndpointBuilder set_default_crypto_provider() &&;
  EndpointBuilder set_crypto_provider(std::shared_ptr<const CryptoProvider> p) &&;
  // The builder is consumed also when this fails.
  util::Result<EndpointBuilder, InvalidSocketAddr> add_bind_addr(const ruvo_base::SocketAddr& addr) &&;
  // The crypto provider, then the relay selection RUVO_FORCE_STAGING_RELAYS
  // asks for.  Address lookup services are not built here yet.
  EndpointBuilder apply_default_preset() &&;
  EndpointBuilder set_transport_settings(TransportSettings s) &&;
  EndpointBuilder add_hooks(std::shared_ptr<EndpointHooks> h) &&;
  // Where the sockets are made (tests make them in a network namespace).
  EndpointBuilder set_bind_context(BindContext c) &&;
  // The path choice of every remote (default: BiasedRttPathSelector's
  // default biases).
  EndpointBuilder set_path_selector(std::shared_ptr<const socket::PathSelector> s) &&;
  // The filter of the addresses that address lookup publishes.
  EndpointBuilder set_addr_filter(ruvo_dns::AddrFilter f) &&;
  // The resolver of the endpoint's own lookups; without one bind makes the
  // default resolver.
  EndpointBuilder set_dns_resolver(ruvo_dns::DnsResolver r) &&;
  // An HTTP proxy for the endpoint's HTTPS requests.
  EndpointBuilder set_proxy_url(ruvo_base::Url url) &&;
  // Published with the endpoint's record.
  EndpointBuilder set_user_data_for_address_lookup(std::string data) &&;

  // Consumes the builder.
  util::rt::awaitable<util::Result<Endpoint, BindFailure>> bind() &&;

  // Read access, for bind and for tests.
  const std::optional<ruvo_base::SecretKey>& secret_key() const { return secret_key_; }
  const std::vector<std::string>& alpns() const { return alpns_; }
  const std::vector<TransportEntry>& transports() const { return transports_; }
  const std::shared_ptr<const CryptoProvider>& crypto_provider() const { return provider_; }
  const std::shared_ptr<const TransportSettings>& transport_settings() const { return transport_; }
  std::size_t tls_resumption_cache_size() const { return resumption_cache_size_; }
  std::size_t address_lookup_count() const { return 0; }
  const EndpointHooksList& hooks() const { return hooks_; }
  const std::optional<ruvo_dns::AddrFilter>& addr_filter() const { return addr_filter_; }
  const std::optional<ruvo_dns::DnsResolver>& dns_resolver() const { return dns_resolver_; }
  const std::optional<ruvo_base::Url>& proxy_url() const { return proxy_url_; }
  const std::optional<std::string>& user_data() const { return user_data_; }
  const std::shared_ptr<const socket::PathSelector>& path_selector() const { return path_selector_; }

 private:
  std::optional<ruvo_base::SecretKey> secret_key_;
  std::shared_ptr<const TransportSettings> transport_;
  std::vector<std::string> alpns_;
  std::vector<TransportEntry> transports_;
  std::shared_ptr<const CryptoProvider> provider_;
  std::size_t resumption_cache_size_ = 256;
  EndpointHooksList hooks_;
  BindContext bind_context_;
  std::shared_ptr<const socket::PathSelector> path_selector_;
  std::optional<ruvo_dns::AddrFilter> addr_filter_;
  std::optional<ruvo_dns::DnsResolver> dns_resolver_;
  std::optional<ruvo_base::Url> proxy_url_;
  std::optional<std::string> user_data_;
};

// The selection RUVO_FORCE_STAGING_RELAYS asks for: Staging for any
// non-empty valid UTF-8 value, else Default (`value` null: unset).
RelaySelection::Kind staging_from_env(const char* value);

}  // namespace ruvo::endpoint
