#pragma once
// The endpoint's TLS identity and the configurations made from it: the
// certified key (the endpoint's raw public key and its secret key), both
// verifiers, the crypto provider, and the TLS and QUIC server and client
// configurations.  All are built once at bind; a QUIC server configuration
// again whenever the ALPN list changes, a QUIC client configuration per
// connect.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ruvo-base/key.hpp"
#include "ruvo/endpoint/errors.hpp"
#include "ruvo/quic/connection.hpp"
#include "ruvo/quic/token_key.hpp"

namespace ruvo::endpoint {

inline constexpr std::string_view kInitialCipherSuite = "TLS13_AES_128_GCM_SHA256";

// The TLS crypto provider: the protocol versions and cipher suites the TLS
// library offers.  Our QUIC runs GnuTLS with a fixed TLS 1.3 priority; the
// provider is what bind and the configurations check against it.
struct CryptoProvider {
  bool tls13 = true;
  std::vector<std::string> cipher_suites;  // in order of preference
  // GnuTLS's TLS 1.3 suites, AES-128-GCM first.
  static std::shared_ptr<const CryptoProvider> default_provider();
};

// The handshake-token key: 32 random bytes, bound to the provider's first
// TLS 1.3 suite.  The QUIC server seals its address-validation tokens with it.
struct HandshakeTokenKey {
  std::string suite;
  std::shared_ptr<const quic::TokenKey> key;
};

struct TlsIdentityConfig {
  std::shared_ptr<const quic::TlsCredentials> certified_key;  // the resolver's one answer
  quic::ServerCertVerifier server_verifier;
  quic::ClientCertVerifier client_verifier;
  // Room for client resumption records: the QUIC endpoint keeps them in
  // memory by server name (256 names).
  std::size_t resumption_cache_size = 256;
  std::shared_ptr<const CryptoProvider> provider;
  ruvo_base::SecretKey secret_key;
};

struct TlsServerSettings {
  quic::TlsServerConfig tls;  // no ALPN yet
  // Our QUIC has no 0-RTT: no early data is accepted (0, not 2^32 - 1).
  std::uint32_t max_early_data_size = 0;
};

struct TlsClientSettings {
  quic::TlsClientConfig tls;  // no ALPN yet
  bool enable_early_data = false;  // no 0-RTT in our QUIC
  bool enable_sni = false;         // the name is only handed to the verifier
};

// Fails only when GnuTLS cannot take the key (CryptoProviderIncompatible).
util::Result<TlsIdentityConfig, TlsConfigFailure> make_cert_resolver(
    const ruvo_base::SecretKey& key, std::size_t resumption_cache_size,
    std::shared_ptr<const CryptoProvider> provider);
util::Result<TlsServerSettings, TlsConfigFailure> make_server_config(const TlsIdentityConfig& id);
util::Result<TlsClientSettings, TlsConfigFailure> make_client_config(const TlsIdentityConfig& id);

// QUIC transport settings of an endpoint: the QUIC layer's own, and the
// multipath and NAT-traversal settings that take effect once paths exist.
struct TransportSettings {
  quic::TransportConfig quic;
  quic::Duration path_idle_timeout = std::chrono::seconds(15);
  quic::Duration path_keep_alive_interval = std::chrono::seconds(5);
  std::uint32_t max_concurrent_multipath_paths = 8;
  std::uint8_t nat_traversal_addresses = 32;
  bool accept_server_migration_in_handshake = true;
};

struct StaticConfig {
  TlsIdentityConfig identity;
  TlsServerSettings server;
  TlsClientSettings client;
  HandshakeTokenKey token_key;
  std::shared_ptr<const TransportSettings> transport;
};

quic::ServerConfig make_quic_server_config(const StaticConfig& cfg, const std::vector<std::string>& alpns);
// The token store is the QUIC endpoint's own (tokens are taken from it
// when the configuration carries none).
quic::ClientConfig make_quic_client_config(const StaticConfig& cfg, const std::vector<std::string>& alpns,
                                           const TransportSettings& transport);

}  // namespace ruvo::endpoint
