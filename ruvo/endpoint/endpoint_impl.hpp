#pragma once
// The endpoint's shared state (internal to this folder).

#include <atomic>
#include <mutex>

#include "ruvo/endpoint/binding.hpp"
#include "ruvo/endpoint/endpoint.hpp"
#include "ruvo/endpoint/runtime.hpp"

namespace ruvo::endpoint {

struct EndpointCore {
  EndpointCore(util::rt::Executor ex, ruvo_base::SecretKey k, StaticConfig c)
      : key(std::move(k)), id(key.public_key()), cfg(std::move(c)), runtime(ex, id), executor(std::move(ex)) {}

  ruvo_base::SecretKey key;
  ruvo_base::EndpointId id;
  StaticConfig cfg;
  EndpointHooksList hooks;
  // Settings the address lookup services and the socket's HTTPS requests
  // take; fixed at bind.
  std::optional<ruvo_dns::AddrFilter> addr_filter;
  std::optional<ruvo_base::Url> proxy_url;
  std::optional<std::string> user_data;
  std::optional<ruvo_dns::DnsResolver> dns_resolver;
  std::unique_ptr<Binding> binding;
  Runtime runtime;
  util::rt::Executor executor;

  mutable std::mutex mu;
  std::vector<std::string> alpns;  // under mu
  // Fired when a close or an abort begins; `closed` is set when it ended.
  util::rt::CancellationToken shutdown;
  std::atomic<bool> closed{false};
  util::rt::Notify close_done;
};

struct Endpoint::Handle {
  std::shared_ptr<EndpointCore> core;
  ~Handle();
};

}  // namespace ruvo::endpoint
