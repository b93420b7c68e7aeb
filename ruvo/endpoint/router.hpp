#pragma once
// The protocol router: one accept loop per endpoint hands each accepted
// attempt to a task of its own, which reads the negotiated ALPN, picks the
// service registered under it and lets it complete and serve the
// connection.  Shutting down stops the loop, lets every service shut down,
// closes the endpoint and ends the remaining connection tasks.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ruvo/endpoint/endpoint.hpp"

namespace ruvo::endpoint {

inline constexpr std::string_view kRouterTarget = "ruvo::protocol";

class AlpnService {
 public:
  virtual ~AlpnService() = default;
  virtual std::string debug() const = 0;
  // Default: wait for the handshake and its completion.
  virtual util::rt::awaitable<util::Result<Connection, AcceptError>> handle_connecting(Connecting connecting) const;
  // Serves the connection until it is done.
  virtual util::rt::awaitable<util::Result<void, AcceptError>> accept(Connection conn) const = 0;
  virtual util::rt::awaitable<void> shutdown() const {
    co_return;
  }
};

struct AlpnServiceMap {
  std::vector<std::string> alpns;  // in order of registration
  std::map<std::string, std::shared_ptr<const AlpnService>> services;
  void insert(std::string alpn, std::shared_ptr<const AlpnService> service);
};

enum class IncomingFilterOutcome : std::uint8_t { Accept = 0, Retry = 1, Refuse = 2, Ignore = 3 };
using IncomingFilter = std::function<IncomingFilterOutcome(const Incoming&)>;

class ProtocolRouter;

class ProtocolRouterBuilder {
 public:
  explicit ProtocolRouterBuilder(Endpoint ep) : ep_(std::move(ep)) {}
  ProtocolRouterBuilder accept(std::string alpn, std::shared_ptr<const AlpnService> service) &&;
  ProtocolRouterBuilder incoming_filter(IncomingFilter f) &&;
  // Sets the endpoint's ALPNs and starts the accept loop on `ex`.
  ProtocolRouter spawn(util::rt::Executor ex) &&;

 private:
  Endpoint ep_;
  AlpnServiceMap map_;
  IncomingFilter filter_;
};

class ProtocolRouter {
 public:
  const Endpoint& endpoint() const { return ep_; }
  // Stops the router and waits for its loop; a second call returns at once.
  util::rt::awaitable<util::Result<void, util::rt::JoinError>> shutdown() const;
  bool is_shutdown() const { return cancel_.is_cancelled(); }

 private:
  friend class ProtocolRouterBuilder;
  struct LoopHandle {
    std::mutex mu;
    std::optional<util::rt::JoinHandle<void>> task;
  };
  ProtocolRouter(Endpoint ep, util::rt::CancellationToken cancel, std::shared_ptr<LoopHandle> loop)
      : ep_(std::move(ep)), cancel_(std::move(cancel)), loop_(std::move(loop)) {}
  Endpoint ep_;
  util::rt::CancellationToken cancel_;
  std::shared_ptr<LoopHandle> loop_;
};

}  // namespace ruvo::endpoint
