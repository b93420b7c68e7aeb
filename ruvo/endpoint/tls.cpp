/*
 * Turns a secret key and a crypto provider into the settings QUIC servers and clients run with.
 * The identity is made first; the TLS server and client settings are made from it, and this is
 * where the provider is checked. The QUIC configurations then copy those settings out of a
 * StaticConfig and add ALPNs and transport values, so the stored ones stay without ALPNs and can
 * serve again for another list.
 */
#include "ruvo/endpoint/tls.hpp"

#include <algorithm>

#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/ruvo_keys.hpp"

namespace ruvo::endpoint {

std::shared_ptr<const CryptoProvider> CryptoProvider::default_provider() {
  auto p = std::make_shared<CryptoProvider>();
  p->cipher_suites = {std::string(kInitialCipherSuite), "TLS13_AES_256_GCM_SHA384",
                      "TLS13_CHACHA20_POLY1305_SHA256"};
  return p;
}

namespace {

// The version is tested before the suites, so a provider lacking both reports
// CryptoProviderIncompatible, as a null one does.
util::Result<void, TlsConfigFailure> check_provider(const CryptoProvider* p) {
  if (!p || !p->tls13) {
    return std::unexpected(TlsConfigFailure(TlsConfigFailureKind::CryptoProviderIncompatible,
                                            util::Error("TlsError", "InvalidProtocolVersion",
                                                        "the provider offers no TLS 1.3")));
  }
  // The suite may stand anywhere in the list; its place in the order of preference does not
  // matter.
  if (std::find(p->cipher_suites.begin(), p->cipher_suites.end(), kInitialCipherSuite) == p->cipher_suites.end()) {
    return std::unexpected(TlsConfigFailure(TlsConfigFailureKind::CryptoProviderNoInitialCipherSuite,
                                            util::Error("QuicError", "NoInitialCipherSuite",
                                                        "no TLS13_AES_128_GCM_SHA256")));
  }
  return {};
}

}  // namespace

util::Result<TlsIdentityConfig, TlsConfigFailure> make_cert_resolver(const ruvo_base::SecretKey& key,
                                                                     std::size_t resumption_cache_size,
                                                                     std::shared_ptr<const CryptoProvider> provider) {
  // Only the key can fail here. An unsuitable or null provider is stored as it is and refused
  // later by check_provider.
  auto creds = quic::credentials_for(key);
  if (!creds) {
    return std::unexpected(TlsConfigFailure(TlsConfigFailureKind::CryptoProviderIncompatible,
                                            util::Error("TlsError", "General", creds.error().display())));
  }
  return TlsIdentityConfig{*creds,
                           quic::identity::server_verifier(quic::public_key_check()),
                           quic::identity::client_verifier(quic::public_key_check()),
                           resumption_cache_size,
                           std::move(provider),
                           key};
}

util::Result<TlsServerSettings, TlsConfigFailure> make_server_config(const TlsIdentityConfig& id) {
  if (auto ok = check_provider(id.provider.get()); !ok) return std::unexpected(ok.error());
  TlsServerSettings s;
  s.tls.credentials = id.certified_key;
  // Each side verifies its peer, so the server takes the client verifier and make_client_config
  // the server verifier.
  s.tls.verifier = id.client_verifier;
  // Generated once per call; QUIC configurations rebuilt from the same StaticConfig share this
  // key.
  s.tls.ticket_key = quic::SessionTicketKey::generate();
  return s;
}

util::Result<TlsClientSettings, TlsConfigFailure> make_client_config(const TlsIdentityConfig& id) {
  if (auto ok = check_provider(id.provider.get()); !ok) return std::unexpected(ok.error());
  TlsClientSettings s;
  s.tls.credentials = id.certified_key;
  s.tls.verifier = id.server_verifier;
  return s;
}

namespace {
// The QUIC layer's settings with the multipath and NAT-traversal ones the
// endpoint announces.
quic::TransportConfig quic_transport(const TransportSettings& t) {
  quic::TransportConfig q = t.quic;
  if (t.max_concurrent_multipath_paths > 0) {
    q.max_concurrent_paths = t.max_concurrent_multipath_paths;
    // Path ids start at 0, so 8 paths give a highest id of 7. The guard keeps a count of 0 from
    // wrapping around; the QUIC layer's own values then stand.
    q.extensions.initial_max_path_id = t.max_concurrent_multipath_paths - 1;
  }
  q.extensions.nat_traversal = t.nat_traversal_addresses;
  q.path_idle_timeout = t.path_idle_timeout;
  q.path_keep_alive_interval = t.path_keep_alive_interval;
  q.accept_server_migration = t.accept_server_migration_in_handshake;
  return q;
}
}  // namespace

quic::ServerConfig make_quic_server_config(const StaticConfig& cfg, const std::vector<std::string>& alpns) {
  quic::ServerConfig s;
  s.tls = cfg.server.tls;
  s.tls.alpns = alpns;
  s.token_key = cfg.token_key.key;
  s.transport = quic_transport(*cfg.transport);
  return s;
}

// The transport settings come from the argument and not from cfg.transport, so a single connect
// can use its own.
quic::ClientConfig make_quic_client_config(const StaticConfig& cfg, const std::vector<std::string>& alpns,
                                           const TransportSettings& transport) {
  quic::ClientConfig c;
  c.tls = cfg.client.tls;
  c.tls.alpns = alpns;
  c.transport = quic_transport(transport);
  return c;
}

}  // namespace ruvo::endpoint
