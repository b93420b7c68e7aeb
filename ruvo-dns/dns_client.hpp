#pragma once
// Our DNS client: answers localhost names (for every type), names under
// "invalid." (NXDOMAIN, never sent) and hosts-file names itself, then the
// cache, then asks the name servers in turn over UDP (TCP when the answer is truncated or the
// server is a TCP one; TLS for TLS servers and HTTPS (a POST to
// "/dns-query", HTTP/2 when the server takes "h2" through ALPN, else
// HTTP/1.1) for HTTPS ones, the certificate checked against the server
// name, else the address), each query bounded by the client's clock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ruvo-dns/dns_cache.hpp"
#include "ruvo-dns/dns_message.hpp"
#include "ruvo-dns/resolver_config.hpp"
#include "util/error.hpp"
#include "util/rt_core.hpp"

namespace ruvo_dns {

enum class ClientErrorKind {
  Timeout,          // every name server ran out of time
  NoConnections,    // no name server gave a usable answer (transport failures)
  NxDomain,
  InvalidResponse,  // an answer to our query that could not be read
  NoNameservers,
  ServerError,      // an error code (SERVFAIL, REFUSED, …) from every server that answered
  NoTlsConfig,      // a TLS or HTTPS name server without a TLS configuration
  InvalidName,
};
std::pair<std::string_view, std::string_view> error_names(ClientErrorKind k);

class ClientError : public util::TypedError<ClientErrorKind> {
 public:
  using TypedError::TypedError;
  // `detail`, when given, replaces the kind's own text.
  static ClientError make(ClientErrorKind k, std::string detail = {},
                          std::source_location loc = std::source_location::current());
};

}  // namespace ruvo_dns
struct gnutls_certificate_credentials_st;
namespace ruvo_dns {

// A fresh query id from the thread's cryptographic generator (ids guard
// against forged answers, so they must not be guessable).
std::uint16_t query_id();

// The queries one lookup may spend following a CNAME chain that answers
// leave unfinished (a server that answers local data gives one link per
// answer).  Names never repeat; this bounds a server that makes up new ones.
inline constexpr std::size_t kMaxChainQueries = 64;

}  // namespace ruvo_dns
namespace ruvo_dns {

// The TLS client configuration for TLS and HTTPS name servers: the trust
// roots the servers' certificates are verified against.
struct TlsClientConfig {
  std::shared_ptr<gnutls_certificate_credentials_st> credentials;
};

struct DnsClientSettings {
  std::vector<Nameserver> nameservers;
  std::vector<Nameserver> fallback_nameservers;
  FallbackMode fallback_mode = FallbackMode::Deferred;
  bool use_system_config = false;
  SystemConfigPaths system_paths;
  std::optional<TlsClientConfig> tls;
  util::rt::Clock clock;
  // Per query and server when the system configuration does not say.
  std::chrono::milliseconds query_timeout{2000};
  unsigned attempts = 2;
};

class DnsClient {
 public:
  // Reads the system configuration when asked to; `cache` is shared when
  // given (a reset keeps the answers), else a new one is made.
  static std::shared_ptr<DnsClient> build(DnsClientSettings settings, std::shared_ptr<DnsCache> cache = nullptr);

  util::rt::awaitable<util::Result<std::vector<IpAddr>, ClientError>> lookup_ip(std::string name, bool v6);
  // The TXT records at the end of the CNAME chain, in answer order.
  util::rt::awaitable<util::Result<std::vector<TxtRecordData>, ClientError>> lookup_txt(std::string name);

  // As in effect (the system configuration applied) and as given to build().
  const DnsClientSettings& settings() const { return settings_; }
  const DnsClientSettings& settings_as_built() const { return given_; }
  const std::shared_ptr<DnsCache>& cache() const { return cache_; }
  // The servers in the order they are asked (primary, then fallback by mode).
  const std::vector<Nameserver>& servers() const { return servers_; }
  std::size_t fallback_from() const { return fallback_from_; }

 private:
  DnsClient(DnsClientSettings s, std::shared_ptr<DnsCache> cache);
  util::rt::awaitable<util::Result<std::vector<msg::Record>, ClientError>> query(std::string name, msg::RrType type);
  // One name (in the parser's form), from the cache or the servers, its
  // CNAME chain followed to the end.
  util::rt::awaitable<util::Result<std::vector<msg::Record>, ClientError>> resolve(const std::string& name,
                                                                                  msg::RrType type);
  // One question to the servers in turn: a NOERROR answer, or the error.
  util::rt::awaitable<util::Result<msg::Message, ClientError>> ask(const std::string& name, msg::RrType type);
  util::rt::awaitable<util::Result<msg::Message, ClientError>> exchange(const Nameserver& ns, const std::string& name,
                                                                       msg::RrType type);
  std::vector<std::string> candidates(std::string_view normalized, bool absolute) const;

  DnsClientSettings given_;
  DnsClientSettings settings_;
  std::shared_ptr<DnsCache> cache_;
  SystemConfig system_;
  std::vector<Nameserver> servers_;
  std::size_t fallback_from_ = 0;  // index of the first fallback server in servers_
};

}  // namespace ruvo_dns
