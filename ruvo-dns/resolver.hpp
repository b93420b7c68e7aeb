#pragma once
// The endpoint's DNS resolver: a shared handle over the current resolver
// implementation, swapped on every link change.  Each lookup runs against
// a time-out and restarts, with its full time-out, on whatever resolver is
// current when a reset fires.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ruvo-base/url.hpp"
#include "ruvo-dns/dns_client.hpp"
#include "ruvo-dns/resolver_config.hpp"
#include "ruvo-dns/txt_record.hpp"
#include "util/error.hpp"
#include "util/rt_core.hpp"
#include "util/rt_task.hpp"

namespace ruvo_dns {

enum class DnsLookupKind { Timeout, NoResponse, ResolveBoth, MissingHost, Resolve, InvalidResponse, NxDomain };
std::pair<std::string_view, std::string_view> error_names(DnsLookupKind k);

class DnsLookupError : public util::TypedError<DnsLookupKind> {
 public:
  DnsLookupError() = default;
  // The variant with its fixed text (ResolveBoth needs resolve_both()).
  explicit DnsLookupError(DnsLookupKind k, std::source_location loc = std::source_location::current());
  static DnsLookupError resolve_both(DnsLookupError ipv4, DnsLookupError ipv6,
                                     std::source_location loc = std::source_location::current());
  // The client's error mapped to its variant; Resolve keeps it as source.
  static DnsLookupError from_client(const ClientError& e, std::source_location loc = std::source_location::current());

  const DnsLookupError* ipv4() const { return ipv4_.get(); }
  const DnsLookupError* ipv6() const { return ipv6_.get(); }

 private:
  std::shared_ptr<const DnsLookupError> ipv4_, ipv6_;
};

enum class TxtLookupKind { ParseError, LookupFailed };
std::pair<std::string_view, std::string_view> error_names(TxtLookupKind k);

class TxtLookupError : public util::TypedError<TxtLookupKind> {
 public:
  TxtLookupError() = default;
  // `source` is the attribute parse error or the DnsLookupError.
  TxtLookupError(TxtLookupKind k, util::Error source, std::source_location loc = std::source_location::current());
};

template <class T>
using LookupResult = util::Result<T, DnsLookupError>;

// A resolver implementation.  Lookups may run concurrently.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual std::string debug() const = 0;
  virtual util::rt::awaitable<LookupResult<std::vector<IpAddr>>> lookup_ipv4(std::string host) = 0;
  virtual util::rt::awaitable<LookupResult<std::vector<IpAddr>>> lookup_ipv6(std::string host) = 0;
  virtual util::rt::awaitable<LookupResult<std::vector<TxtRecordData>>> lookup_txt(std::string name) = 0;
  virtual void clear_cache() = 0;
  // A new resolver from the same settings.
  virtual std::shared_ptr<Resolver> reset() = 0;
};

class DefaultResolver final : public Resolver {
 public:
  explicit DefaultResolver(std::shared_ptr<DnsClient> client) : client_(std::move(client)) {}
  std::string debug() const override { return "DefaultResolver"; }
  util::rt::awaitable<LookupResult<std::vector<IpAddr>>> lookup_ipv4(std::string host) override;
  util::rt::awaitable<LookupResult<std::vector<IpAddr>>> lookup_ipv6(std::string host) override;
  util::rt::awaitable<LookupResult<std::vector<TxtRecordData>>> lookup_txt(std::string name) override;
  void clear_cache() override { client_->cache()->clear(); }
  // Reads the system configuration anew; the answer cache is kept.
  std::shared_ptr<Resolver> reset() override;
  const DnsClient& client() const { return *client_; }

 private:
  std::shared_ptr<DnsClient> client_;
};

struct DnsResolverBuilder {
  std::optional<TlsClientConfig> tls_client_config;
  std::vector<Nameserver> nameservers;
  std::vector<Nameserver> fallback_nameservers;
  bool use_system_config = true;
  std::optional<FallbackMode> fallback = FallbackMode::Deferred;
  // Where the system configuration is read from, and the clock of every
  // time-out and cache entry.
  SystemConfigPaths system_paths;
  util::rt::Clock clock;
};

DnsResolverBuilder set_tls_client_config(DnsResolverBuilder b, TlsClientConfig config);

// The client settings a builder gives (what dns_resolver_build hands on).
DnsClientSettings client_settings(const DnsResolverBuilder& b);

class DnsResolver {
 public:
  // Over any implementation (tests hand in stand-ins).
  DnsResolver(std::shared_ptr<Resolver> resolver, util::rt::Clock clock);

  util::rt::awaitable<LookupResult<std::vector<IpAddr>>> lookup_ipv4(std::string host,
                                                                     util::rt::Duration timeout) const;
  util::rt::awaitable<LookupResult<std::vector<IpAddr>>> lookup_ipv6(std::string host,
                                                                     util::rt::Duration timeout) const;
  util::rt::awaitable<LookupResult<std::vector<TxtRecordData>>> lookup_txt(std::string name,
                                                                          util::rt::Duration timeout) const;

  // Swaps in the current resolver's reset(); restarts the lookups under way
  // when the swap took place.
  void on_link_change() const;

  std::shared_ptr<Resolver> current() const;
  const util::rt::Clock& clock() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

using RelayHostItem = util::Result<IpAddr, DnsLookupError>;

// The host a URL names, as the project's URL parser reads it: an address
// (IPv6 without its brackets) or a domain; nullopt when it has none.
std::optional<std::string> relay_host(const ruvo_base::Url& url);

// The addresses of a relay URL's host as they arrive, both families looked
// up side by side: an IP literal yields itself without any lookup, a URL
// without a host (or text that is not a URL) one MissingHost; at the end,
// one ResolveBoth when both families failed, else one NoResponse when
// nothing was yielded.
util::rt::Generator<RelayHostItem> resolve_relay_host(DnsResolver resolver, const ruvo_base::Url& url,
                                                      util::rt::Duration timeout);
util::rt::Generator<RelayHostItem> resolve_relay_host(DnsResolver resolver, std::string_view url,
                                                      util::rt::Duration timeout);

DnsResolver dns_resolver_build(DnsResolverBuilder b);
DnsResolver dns_resolver_default();

}  // namespace ruvo_dns
