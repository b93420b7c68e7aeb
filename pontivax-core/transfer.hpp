#pragma once
// The engine over the endpoint: a send binds an endpoint, prepares the
// share's store and serves it through the router behind a ticket; a
// receive binds its own endpoint and reaches the sender by the ticket's
// address.  What needs no endpoint lives in share, receive_into and
// download; this file only binds, dials and shuts down.

#include <memory>
#include <optional>
#include <vector>

#include "pontivax-core/config.hpp"
#include "pontivax-core/conn_watch.hpp"
#include "pontivax-core/download.hpp"
#include "pontivax-core/events.hpp"
#include "pontivax-core/receive_into.hpp"
#include "pontivax-core/share.hpp"
#include "ruvo-tickets/ticket.hpp"
#include "ruvo/endpoint/endpoint.hpp"
#include "ruvo/endpoint/router.hpp"

namespace pontivax_core {

inline constexpr std::chrono::seconds kRouterStopLimit{3};
inline constexpr std::chrono::seconds kRelayAddrWait{15};
inline constexpr std::chrono::milliseconds kDirectAddrSpacing{100};
inline constexpr int kDirectAddrAttempts = 50;

struct SendOptions {
  std::optional<ruvo_base::SecretKey> secret_key;
  std::optional<unsigned> import_concurrency;
  RelayChoice relay = RelayDefault{};
  std::optional<ruvo_base::SocketAddr> bind_addr;
  // Where the configuration folder is looked up.
  util::os::Getenv env = util::os::process_env;
  util::rt::Clock clock{};
};

// The threads a share's network work runs on, one runtime each: the
// first holds the endpoint (socket, receiving, the router), and every one
// drives the connections given to it with their blob handlers.  They stop
// in reverse order, the first last: the others hand work to it.
class NetThreads {
 public:
  explicit NetThreads(std::size_t n);
  NetThreads(const NetThreads&) = delete;
  NetThreads& operator=(const NetThreads&) = delete;
  ~NetThreads();
  util::rt::Runtime& main() const { return *rts_.front(); }
  std::vector<util::rt::Executor> executors() const;

 private:
  std::vector<std::unique_ptr<util::rt::Runtime>> rts_;
};

// A live share: its store and files, the ticket, the router that serves
// it (and owns the endpoint), and the threads its network work runs on
// (kept until the rest is gone).  Moved, never copied.
struct ShareSession {
  std::shared_ptr<NetThreads> net;
  PreparedShare share;
  ruvo_tickets::ShareTicket ticket;
  ruvo::endpoint::ProtocolRouter router;
};

// The send: identity, endpoint, the share's store and import, serving,
// then the wait for an address and the ticket.  Bind errors are Network.
util::rt::awaitable<CoreResult<ShareSession>> share_files(std::vector<Path> chosen, SendOptions opts,
                                                          SendCallback on_event);

// Stops the router (at most 3 s, its outcome not examined), then the
// store, the collection's tag and the store folder.
util::rt::awaitable<void> shutdown_share(ShareSession session, util::rt::Clock clock = {});

struct ReceiveOptions {
  std::optional<ruvo_base::SecretKey> secret_key;
  RelayChoice relay = RelayDefault{};
  Path dest;
  std::optional<std::uint32_t> max_attempts;
  std::optional<ruvo_base::SocketAddr> bind_addr;
  util::os::Getenv env = util::os::process_env;
  util::rt::Clock clock{};
};

// The receive: identity, an endpoint that serves nothing, the whole
// receive into the destination over connections to the ticket's address,
// then the endpoint's close.
util::rt::awaitable<CoreResult<ReceiveOutcome>> receive_ticket(ruvo_tickets::ShareTicket ticket, ReceiveOptions opts,
                                                               util::rt::CancellationToken cancel,
                                                               ReceiveCallback on_event);

// ---- the seams, for tests ----

// The endpoint's address as a ticket carries it: its id and, for each bound
// socket, the socket itself or, for a wildcard one, the port on each
// address of the machine's interfaces of that family that are up.
// Loopback addresses count only when there is no other, and IPv6
// link-local ones never (a ticket does not carry their scope).
ruvo_base::EndpointAddress endpoint_address(const ruvo::endpoint::Endpoint& ep);

// The connection as the watcher sees it: its one path, direct, with the
// QUIC round-trip time while the connection is open.
std::shared_ptr<const WatchedConnection> watched(ruvo::endpoint::Connection conn);

// Dials `addr` on `ep` for the blob protocol, each connection watched.
std::shared_ptr<SenderDialer> endpoint_dialer(ruvo::endpoint::Endpoint ep, ruvo_base::EndpointAddress addr,
                                              util::rt::Clock clock = {});

}  // namespace pontivax_core
