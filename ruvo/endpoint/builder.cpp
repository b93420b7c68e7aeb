/*
 * Gathers an endpoint's settings in a value and turns them into a bound Endpoint. Setters are
 * callable only on an rvalue and move the builder out again, so a named builder must be passed
 * through std::move and reassigned. bind fixes the key and gives the whole builder to
 * bind_endpoint, which checks the crypto provider, derives the token key and TLS configs, fills
 * the shared core and lastly binds the socket. Any failure before that last step returns with no
 * socket opened.
 */
#include "ruvo/endpoint/builder.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include "ruvo/endpoint/defaults.hpp"
#include "ruvo/socket/biased_rtt_path_selector.hpp"
#include "ruvo/endpoint/endpoint.hpp"
#include "ruvo/endpoint/endpoint_impl.hpp"
#include "util/diag.hpp"
#include "util/utf8.hpp"

namespace ruvo::endpoint {

namespace rt = util::rt;
namespace diag = util::diag;

EndpointBuilder::EndpointBuilder()
    : transport_(std::make_shared<const TransportSettings>(transport_defaults())),
      path_selector_(std::make_shared<const socket::BiasedRttPathSelector>(
          socket::BiasedRttPathSelector::make_default())) {
  // Both wildcard entries use port 0, which lets the system pick one. IPv4 is marked required and
  // IPv6 is not. Neither is explicit, which is how add_bind_addr tells them from the application's
  // own entries.
  transports_.push_back(IpTransport{IpConfigV4{{}, 0, true, false}, false});
  transports_.push_back(IpTransport{IpConfigV6{{}, 0, 0, false, false}, false});
}

EndpointBuilder EndpointBuilder::set_secret_key(ruvo_base::SecretKey key) && {
  secret_key_ = std::move(key);
  return std::move(*this);
}

EndpointBuilder EndpointBuilder::set_alpns(std::vector<std::string> alpns) && {
  alpns_ = std::move(alpns);
  return std::move(*this);
}

EndpointBuilder EndpointBuilder::set_relay_selection(RelaySelection sel) && {
  if (sel.kind == RelaySelection::Kind::Disabled) {
    // Disabling removes the relay entry altogether, so a later call with another kind appends a
    // new one at the end.
    std::erase_if(transports_, [](const TransportEntry& t) { return std::holds_alternative<RelayTransport>(t); });
    return std::move(*this);
  }
  ruvo_relay::RelayMap map = sel.kind == RelaySelection::Kind::Default   ? default_relay_map()
                             : sel.kind == RelaySelection::Kind::Staging ? staging_relay_map()
                                                                         : std::move(sel.custom);
  // An existing relay entry is replaced where it stands, so repeated calls leave one entry holding
  // the latest map. The loop must return right after the replacement, because the map has been
  // moved from.
  for (auto& t : transports_) {
    if (auto* r = std::get_if<RelayTransport>(&t)) {
      *r = RelayTransport{std::move(map), true};
      return std::move(*this);
    }
  }
  transports_.push_back(RelayTransport{std::move(map), true});
  return std::move(*this);
}

EndpointBuilder EndpointBuilder::set_default_crypto_provider() && {
  provider_ = CryptoProvider::default_provider();
  return std::move(*this);
}

EndpointBuilder EndpointBuilder::set_crypto_provider(std::shared_ptr<const CryptoProvider> p) && {
  provider_ = std::move(p);
  return std::move(*this);
}

// Appends one explicit default entry for the address's family. A second IPv4 address after a first
// is refused with DuplicateDefaultAddr, while an IPv6 address after that first one is accepted.
util::Result<EndpointBuilder, InvalidSocketAddr> EndpointBuilder::add_bind_addr(const ruvo_base::SocketAddr& addr) && {
  EndpointBuilder self = std::move(*this);
  const bool v6 = addr.address().is_v6();
  for (const auto& t : self.transports_) {
    const auto* ip = std::get_if<IpTransport>(&t);
    // The constructor's wildcard entries are passed over, so they never count as duplicates.
    if (!ip || !ip->is_explicit) continue;
    const bool is_default = std::visit([](const auto& c) { return c.is_default; }, ip->config);
    // Compares families: true when both are IPv6 or both are IPv4.
    if (is_default && std::holds_alternative<IpConfigV6>(ip->config) == v6) {
      return std::unexpected(InvalidSocketAddr(InvalidSocketAddrKind::DuplicateDefaultAddr));
    }
  }
  if (v6) {
    IpConfigV6 c;
    c.ip_net.addr = addr.address().to_v6().to_bytes();
    c.scope_id = addr.address().to_v6().scope_id();
    c.port = addr.port();
    // Being default as well as explicit is what makes the check above find this entry on the next
    // call. The prefix keeps its initial 0, a length that covers the whole family.
    c.is_required = c.is_default = true;
    self.transports_.push_back(IpTransport{c, true});
  } else {
    IpConfigV4 c;
    c.ip_net.addr = addr.address().to_v4().to_bytes();
    c.port = addr.port();
    c.is_required = c.is_default = true;
    self.transports_.push_back(IpTransport{c, true});
  }
  return self;
}

RelaySelection::Kind staging_from_env(const char* value) {
  // Only emptiness and encoding are tested, not meaning: "0" or "false" selects staging as well.
  if (value && *value && util::is_utf8(value)) return RelaySelection::Kind::Staging;
  return RelaySelection::Kind::Default;
}

// Overwrites a provider or relay selection set earlier in the chain; to override the preset, call
// those setters after it.
EndpointBuilder EndpointBuilder::apply_default_preset() && {
  auto kind = staging_from_env(std::getenv("RUVO_FORCE_STAGING_RELAYS"));
  return std::move(*this).set_default_crypto_provider().set_relay_selection(RelaySelection{kind, {}});
}

EndpointBuilder EndpointBuilder::set_transport_settings(TransportSettings s) && {
  // Replaces the settings as a whole; nothing is merged with the defaults from the constructor.
  transport_ = std::make_shared<const TransportSettings>(std::move(s));
  return std::move(*this);
}

EndpointBuilder EndpointBuilder::add_hooks(std::shared_ptr<EndpointHooks> h) && {
  // Hooks accumulate in call order, unlike the other setters' values, which the last call
  // replaces.
  hooks_.push_back(std::move(h));
  return std::move(*this);
}

EndpointBuilder EndpointBuilder::set_bind_context(BindContext c) && {
  bind_context_ = std::move(c);
  return std::move(*this);
}

EndpointBuilder EndpointBuilder::set_path_selector(std::shared_ptr<const socket::PathSelector> s) && {
  path_selector_ = std::move(s);
  return std::move(*this);
}

EndpointBuilder EndpointBuilder::set_addr_filter(ruvo_dns::AddrFilter f) && {
  addr_filter_ = std::move(f);
  return std::move(*this);
}

EndpointBuilder EndpointBuilder::set_dns_resolver(ruvo_dns::DnsResolver r) && {
  dns_resolver_ = std::move(r);
  return std::move(*this);
}

EndpointBuilder EndpointBuilder::set_proxy_url(ruvo_base::Url url) && {
  proxy_url_ = std::move(url);
  return std::move(*this);
}

EndpointBuilder EndpointBuilder::set_user_data_for_address_lookup(std::string data) && {
  user_data_ = std::move(data);
  return std::move(*this);
}

namespace {

// The socket's transport list: the IP entries (an entry a setter added is
// the application's own), IPv6 only when there is no IPv4 entry: addresses
// handed out are those of one family.  Relay entries are kept by the
// builder; no relay transport carries them yet.
std::vector<socket::transports::TransportConfig> socket_transports(const std::vector<TransportEntry>& transports) {
  namespace st = socket::transports;
  std::vector<st::TransportConfig> out;
  // Needs a pass of its own, since an IPv4 entry may stand after an IPv6 one. The constructor's
  // two entries, for example, yield just the IPv4 config.
  const bool any_v4 = std::any_of(transports.begin(), transports.end(), [](const TransportEntry& t) {
    const auto* ip = std::get_if<IpTransport>(&t);
    return ip && std::holds_alternative<IpConfigV4>(ip->config);
  });
  for (const auto& t : transports) {
    const auto* ip = std::get_if<IpTransport>(&t);
    if (!ip || (any_v4 && std::holds_alternative<IpConfigV6>(ip->config))) continue;
    if (const auto* c4 = std::get_if<IpConfigV4>(&ip->config)) {
      st::IpConfig::V4 v{boost::asio::ip::address_v4(c4->ip_net.addr), c4->ip_net.prefix, c4->port, c4->is_required,
                         c4->is_default};
      out.push_back(st::TransportConfig{st::TransportConfig::Ip{v, ip->is_explicit}});
    } else if (const auto* c6 = std::get_if<IpConfigV6>(&ip->config)) {
      // Filled by position. The two flags at the end are both bool, so swapping them would still
      // compile.
      st::IpConfig::V6 v{boost::asio::ip::address_v6(c6->ip_net.addr), c6->ip_net.prefix, c6->scope_id, c6->port,
                         c6->is_required, c6->is_default};
      out.push_back(st::TransportConfig{st::TransportConfig::Ip{v, ip->is_explicit}});
    }
  }
  return out;
}

// Any name other than the two tested falls back to AES-128-GCM.
quic::Aead aead_of_suite(std::string_view suite) {
  if (suite == "TLS13_AES_256_GCM_SHA384") return quic::Aead::Aes256Gcm;
  if (suite == "TLS13_CHACHA20_POLY1305_SHA256") return quic::Aead::Chacha20Poly1305;
  return quic::Aead::Aes128Gcm;
}

}  // namespace

// The parameters are taken by value so that the coroutine's frame owns them across suspensions;
// `provider` below is a reference into `b`, which must therefore not be moved from while it is in
// use.
rt::awaitable<util::Result<Endpoint, BindFailure>> bind_endpoint(EndpointBuilder b, ruvo_base::SecretKey key,
                                                                 BindContext context) {
  diag::Span span(diag::Level::Info, kEndpointTarget, "endpoint", {{"id", key.public_key().fmt_short()}});
  auto guard = span.enter();
  const auto& provider = b.crypto_provider();
  // The suite list must not be empty, because its first entry is read just below to choose the
  // token key's cipher.
  if (!provider || !provider->tls13 || provider->cipher_suites.empty()) {
    co_return std::unexpected(BindFailure(BindFailureKind::InvalidCryptoProvider));
  }
  HandshakeTokenKey token_key;
  token_key.suite = provider->cipher_suites.front();
  {
    std::array<std::uint8_t, 32> raw;
    // Fresh random bytes on each bind, so handshake tokens made under one endpoint's key do not
    // open under another's. The raw copy is wiped with sodium_memzero, which the optimiser may not
    // drop as it could a plain memset.
    randombytes_buf(raw.data(), raw.size());
    token_key.key = std::make_shared<const quic::TokenKey>(aead_of_suite(token_key.suite), raw);
    sodium_memzero(raw.data(), raw.size());
  }
  // The server and client configs are both built from this identity, so it has to come first, and
  // it may be moved into the StaticConfig only once both exist.
  auto identity = make_cert_resolver(key, b.tls_resumption_cache_size(), provider);
  if (!identity) co_return std::unexpected(BindFailure(std::move(identity.error())));
  auto server = make_server_config(*identity);
  if (!server) co_return std::unexpected(BindFailure(std::move(server.error())));
  auto client = make_client_config(*identity);
  if (!client) co_return std::unexpected(BindFailure(std::move(client.error())));

  std::size_t relays = 0;
  // Each relay entry adds one. None or one is accepted; two or more is an invalid transport
  // config.
  for (const auto& t : b.transports()) relays += std::holds_alternative<RelayTransport>(t);
  if (relays > 1) co_return std::unexpected(BindFailure(BindFailureKind::InvalidTransportConfig));

  auto ex = co_await boost::asio::this_coro::executor;
  StaticConfig cfg{std::move(*identity), std::move(*server), std::move(*client), std::move(token_key),
                   b.transport_settings()};
  auto core = std::make_shared<EndpointCore>(ex, key, std::move(cfg));
  core->hooks = b.hooks();
  // Must be set before make_quic_server_config, which reads the ALPNs from the core.
  core->alpns = b.alpns();
  core->addr_filter = b.addr_filter();
  core->proxy_url = b.proxy_url();
  core->user_data = b.user_data();
  // The endpoint's own resolver unless the owner gave one.
  core->dns_resolver = b.dns_resolver() ? *b.dns_resolver() : ruvo_dns::dns_resolver_default();
  SocketBindOptions opts;
  opts.transports = socket_transports(b.transports());
  opts.server = make_quic_server_config(core->cfg, core->alpns);
  opts.path_selector = b.path_selector();
  // These values are taken from the core rather than the builder, so the socket gets the same
  // resolver the core holds, including a default one made just above.
  opts.proxy_url = core->proxy_url;
  opts.user_data = core->user_data;
  opts.dns_resolver = core->dns_resolver;
  opts.bind_context = std::move(context);
  auto binding = co_await bind_socket(ex, std::move(opts));
  if (!binding) {
    // The core has no binding on this path, so it is marked closed before the failure is returned.
    core->closed.store(true);
    co_return std::unexpected(std::move(binding.error()));
  }
  // Set before the core is moved into the handle, so an Endpoint is handed out only with its
  // binding in place.
  core->binding = std::move(*binding);
  diag::debug(kEndpointTarget, "ruvo endpoint bound", {{"id", core->id.to_hex()}, {"ruvo_version", "1.5.0"}});
  auto handle = std::make_shared<Endpoint::Handle>();
  handle->core = std::move(core);
  co_return Endpoint(std::move(handle));
}

// A plain function that returns bind_endpoint's awaitable. As a coroutine it would hold only a
// pointer to the builder, and a temporary one could be gone before the awaitable runs.
rt::awaitable<util::Result<Endpoint, BindFailure>> EndpointBuilder::bind() && {
  // Without a set key each bind generates a new one, so the endpoint's id differs from one bind to
  // the next. Key and context are copied out before the builder is moved.
  auto key = secret_key_ ? *secret_key_ : ruvo_base::secret_key_generate();
  auto context = bind_context_;
  return bind_endpoint(std::move(*this), std::move(key), std::move(context));
}

}  // namespace ruvo::endpoint
