/*
 * Runs whole transfers: a share binds an endpoint, imports the files, serves them through a router
 * and builds the ticket, while a receive binds an endpoint and fetches what a ticket names. The
 * public calls create threads for the network work, run the matching *_here coroutine on the first
 * of them and wait for its result. A share's threads travel in its session, because the router
 * keeps running on them until shutdown_share; a receive gives its thread up on return. Once an
 * endpoint is bound, the later error returns close it first.
 */
#include "pontivax-core/transfer.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <thread>

#include "pontivax-core/relay_selection.hpp"
#include "ruvo-blobs/get/quic_connection.hpp"
#include "ruvo-blobs/protocol/request.hpp"
#include "ruvo-blobs/provider/router_service.hpp"
#include "ruvo/endpoint/builder.hpp"

namespace pontivax_core {

namespace {
namespace rt = util::rt;
namespace ep = ruvo::endpoint;
using util::unexpected;

bool relays_disabled(const RelayChoice& c) { return std::holds_alternative<RelayDisabled>(c); }

// Disabled relays: the crypto provider only, nothing else of the preset.
rt::awaitable<CoreResult<ep::Endpoint>> bind(const RelayChoice& relay, std::vector<std::string> alpns,
                                            ruvo_base::SecretKey key,
                                            const std::optional<ruvo_base::SocketAddr>& bind_addr) {
  using Out = CoreResult<ep::Endpoint>;
  ep::EndpointBuilder b = relays_disabled(relay) ? ep::EndpointBuilder().set_default_crypto_provider()
                                                 : ep::EndpointBuilder().apply_default_preset();
  // Each builder step consumes the builder and returns the next one, hence the moves and
  // reassignments.
  b = std::move(b).set_alpns(std::move(alpns)).set_secret_key(std::move(key)).set_relay_selection(
      relay_selection_for(relay));
  if (bind_addr) {
    auto added = std::move(b).add_bind_addr(*bind_addr);
    if (!added) co_return Out(unexpected(CoreError::network(added.error().display())));
    b = std::move(*added);
  }
  auto binding = std::move(b).bind();
  auto bound = co_await std::move(binding);
  if (!bound) co_return Out(unexpected(CoreError::network(bound.error().display())));
  co_return Out(std::move(*bound));
}

rt::awaitable<void> close_endpoint(const ep::Endpoint& e) {
  auto closing = e.close();
  co_await std::move(closing);
}

bool has_ip(const ruvo_base::EndpointAddress& a) { return !a.ip_addrs().empty(); }

// Shows a QUIC connection to the watcher as a single path, with id 0 and selected index 0, whose
// transport follows the family of the remote address.
class WatchedQuic final : public WatchedConnection {
 public:
  explicit WatchedQuic(ep::Connection c) : conn_(std::move(c)) {}
  PathsSnapshot paths() const override {
    PathsSnapshot s;
    PathEntry e;
    e.transport = conn_.quic().remote_address().v6 ? PathTransport::Ip6 : PathTransport::Ip4;
    e.id = 0;
    // A closed connection's path is still listed, but without a measured round-trip time.
    if (!conn_.close_reason()) e.rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(conn_.quic().stats().rtt);
    s.entries.push_back(e);
    s.selected = 0;
    return s;
  }
  rt::awaitable<void> closed() const override {
    auto waiting = conn_.closed();
    (void)co_await std::move(waiting);
  }

 private:
  ep::Connection conn_;
};

// Opens a new connection to the same address on each connect() call, so one dialer can serve
// several attempts.
class EndpointDialer final : public SenderDialer {
 public:
  EndpointDialer(ep::Endpoint e, ruvo_base::EndpointAddress addr, rt::Clock clock)
      : ep_(std::move(e)), addr_(std::move(addr)), clock_(std::move(clock)) {}

  rt::awaitable<util::Result<SenderConnection, std::string>> connect() override {
    using Out = util::Result<SenderConnection, std::string>;
    auto connecting = ep_.connect(addr_, std::string(ruvo_blobs::protocol::ALPN));
    auto conn = co_await std::move(connecting);
    if (!conn) co_return Out(unexpected(conn.error().display()));
    auto ex = co_await boost::asio::this_coro::executor;
    struct Held {
      ConnWatcher watcher;
      ep::Connection conn;
    };
    // Keeps the watcher and a connection handle together. The snapshot function and the
    // SenderConnection each hold a reference, so both objects last as long as either of them.
    auto held = std::make_shared<Held>(Held{spawn_conn_watcher(ex, watched(*conn), clock_), *conn});
    SenderConnection out{ruvo_blobs::get::quic_connection(conn->quic(), ex),
                         [held] { return held->watcher.current(); }, held};
    co_return Out(std::move(out));
  }

 private:
  ep::Endpoint ep_;
  ruvo_base::EndpointAddress addr_;
  rt::Clock clock_;
};

}  // namespace

ruvo_base::EndpointAddress endpoint_address(const ep::Endpoint& e) {
  ruvo_base::EndpointAddress out(e.id());
  for (const auto& sock : e.bound_sockets()) {
    if (!sock.address().is_unspecified()) {
      out.with_ip_addr(sock);
      continue;
    }
    const bool v6 = sock.address().is_v6();
    std::vector<boost::asio::ip::address> found, loopback;
    ifaddrs* list = nullptr;
    // Without the interface list this socket adds nothing; the others are still tried.
    if (::getifaddrs(&list) != 0) continue;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // An interface entry may have no address at all, so the pointer is tested before its family
      // is read.
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      boost::asio::ip::address a;
      if (!v6 && i->ifa_addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        // The socket structure holds the address in network byte order, while address_v4 takes a
        // number in host order.
        a = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
      } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), in->sin6_addr.s6_addr, bytes.size());
        const boost::asio::ip::address_v6 a6(bytes);
        // A link-local address means nothing without its interface's scope, which the plain bytes
        // do not carry.
        if (a6.is_link_local()) continue;
        a = a6;
      } else {
        continue;
      }
      (a.is_loopback() ? loopback : found).push_back(a);
    }
    ::freeifaddrs(list);
    // Loopback addresses are used only when nothing else was found, so a machine without a network
    // can still be reached from itself.
    for (const auto& a : found.empty() ? loopback : found) out.with_ip_addr(ruvo_base::SocketAddr(a, sock.port()));
  }
  return out;
}

std::shared_ptr<const WatchedConnection> watched(ep::Connection conn) {
  return std::make_shared<WatchedQuic>(std::move(conn));
}

std::shared_ptr<SenderDialer> endpoint_dialer(ep::Endpoint e, ruvo_base::EndpointAddress addr, rt::Clock clock) {
  return std::make_shared<EndpointDialer>(std::move(e), std::move(addr), std::move(clock));
}

namespace {

rt::awaitable<CoreResult<ShareSession>> share_here(std::vector<Path> chosen, SendOptions opts, SendCallback on_event,
                                                   std::vector<rt::Executor> spread) {
  using Out = CoreResult<ShareSession>;
  // Refused before a key is loaded or created and before a socket is bound.
  if (chosen.empty()) co_return Out(unexpected(CoreError::message("aucun fichier à envoyer")));
  // A key given in the options is used as it is; the stored one is then neither read nor created.
  std::optional<ruvo_base::SecretKey> key = opts.secret_key;
  if (!key) {
    auto loaded = load_or_create_secret_key(opts.env);
    if (!loaded) co_return Out(unexpected(std::move(loaded.error())));
    key = std::move(*loaded);
  }
  auto binding = bind(opts.relay, {std::string(ruvo_blobs::protocol::ALPN)}, std::move(*key), opts.bind_addr);
  auto bound = co_await std::move(binding);
  if (!bound) co_return Out(unexpected(std::move(bound.error())));
  const ep::Endpoint endpoint = std::move(*bound);
  endpoint.spread_connections(std::move(spread));

  auto config = config_dir(opts.env);
  if (!config) {
    co_await close_endpoint(endpoint);
    co_return Out(unexpected(std::move(config.error())));
  }
  // The import finishes before the router is started, so no receiver is served from a half-filled
  // store.
  auto preparing = prepare_share(std::move(chosen), *config, opts.import_concurrency, on_event, opts.clock);
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    co_await close_endpoint(endpoint);
    co_return Out(unexpected(std::move(prepared.error())));
  }

  auto ex = co_await boost::asio::this_coro::executor;
  // The router runs on the executor of this coroutine; the protocol object gets the store and the
  // event sender of the prepared share.
  auto router = ruvo_blobs::provider::register_blobs(
                    ep::ProtocolRouterBuilder(endpoint),
                    ruvo_blobs::provider::BlobsProtocol(prepared->store, prepared->events, opts.clock))
                    .spawn(ex);
  // The blob handler holds the only sender the listener waits on now.
  prepared->events = ruvo_blobs::provider::EventSender();

  // Without relays, the endpoint is polled until it has a direct IP address. When the attempts run
  // out, the share goes on with the address it has.
  if (relays_disabled(opts.relay)) {
    for (int i = 0; i < kDirectAddrAttempts && !has_ip(endpoint_address(endpoint)); ++i) {
      auto sleeping = opts.clock.sleep_for(kDirectAddrSpacing);
      co_await std::move(sleeping);
    }
  } else {
    // The wait is only bounded, not required to succeed: its result is dropped and the ticket is
    // made either way.
    auto waiting = opts.clock.timeout(kRelayAddrWait, endpoint.wait_for_addr());
    (void)co_await std::move(waiting);
  }
  // The address is read again here, after the wait, to include what has turned up meanwhile. The
  // HashSeq kind marks the root as a list of hashes, so the ticket stands for the whole
  // collection.
  ruvo_tickets::ShareTicket ticket{endpoint_address(endpoint), ruvo_blobs::BlobKind::HashSeq,
                                   prepared->root_tag.hash()};
  // The first member, the threads, is filled in by share_files, which owns them.
  co_return Out(ShareSession{nullptr, std::move(*prepared), std::move(ticket), std::move(router)});
}

rt::awaitable<void> shutdown_here(ShareSession session, rt::Clock clock) {
  // The router stops before the store it serves from is closed. If it exceeds the limit, closing
  // goes ahead anyway, so a stuck connection cannot hold up the shutdown.
  auto stopping = clock.timeout(kRouterStopLimit, session.router.shutdown());
  (void)co_await std::move(stopping);
  auto closing = close_share_store(std::move(session.share));
  co_await std::move(closing);
}

rt::awaitable<CoreResult<ReceiveOutcome>> receive_here(ruvo_tickets::ShareTicket ticket, ReceiveOptions opts,
                                                       rt::CancellationToken cancel, ReceiveCallback on_event) {
  using Out = CoreResult<ReceiveOutcome>;
  std::optional<ruvo_base::SecretKey> key = opts.secret_key;
  if (!key) {
    auto loaded = load_or_create_secret_key(opts.env);
    if (!loaded) co_return Out(unexpected(std::move(loaded.error())));
    key = std::move(*loaded);
  }
  // No protocols are offered, since this endpoint only dials out.
  auto binding = bind(opts.relay, {}, std::move(*key), opts.bind_addr);
  auto bound = co_await std::move(binding);
  if (!bound) co_return Out(unexpected(std::move(bound.error())));
  const ep::Endpoint endpoint = std::move(*bound);

  ReceiveInto what{opts.dest, ticket.hash_and_format(), endpoint_dialer(endpoint, ticket.addr, opts.clock),
                   opts.max_attempts, opts.clock};
  auto receiving = receive_into(std::move(what), std::move(cancel), std::move(on_event));
  auto result = co_await std::move(receiving);
  // Closed after success and failure alike; the result is passed on unexamined.
  co_await close_endpoint(endpoint);
  co_return result;
}

// A transfer's own thread for its network work: the endpoint (socket,
// QUIC driver), the router and the blob handlers, the fetch and its
// progress.  Spread over a shared pool of workers, every hand-off between
// the QUIC driver and a stream's task woke another thread, which cost more
// CPU than moving the bytes; file work stays on the store's own threads.
// A share has a few such threads, each driving whole connections (a lone
// receiver stays on the first).  Threads started here inherit the
// caller's network namespace.
std::shared_ptr<NetThreads> transfer_runtime(std::size_t threads = 1) { return std::make_shared<NetThreads>(threads); }

// Receivers served at once on threads of their own.
std::size_t share_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4); }

// Runs `aw` on `net` and waits for it there; a cancelled wait aborts it.
template <class T>
rt::awaitable<T> run_on(const rt::Runtime& net, rt::awaitable<T> aw) {
  rt::SpawnOptions opts;
  auto task = net.spawn(std::move(aw), std::move(opts));
  auto joined = co_await task.join();
  // A panic in the task is raised again in the caller with its own message, so it is not lost on
  // the other thread.
  if (!joined) util::panic(joined.error().is_panic() ? joined.error().panic_message() : "transfer task aborted");
  if constexpr (!std::is_void_v<T>) co_return std::move(*joined);
}

}  // namespace

// Starts n runtimes of one thread each, and one runtime when n is 0.
NetThreads::NetThreads(std::size_t n) {
  auto names = rt::numbered_names("pontivax-net");
  for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i)
    rts_.push_back(std::make_unique<rt::Runtime>(rt::RuntimeOptions{.threads = 1, .name = names}));
}

// Ends the runtimes from last to first. A vector's own destructor promises no order, so the loop
// fixes it and the first runtime goes last.
NetThreads::~NetThreads() {
  while (!rts_.empty()) rts_.pop_back();
}

std::vector<rt::Executor> NetThreads::executors() const {
  std::vector<rt::Executor> out;
  for (const auto& r : rts_) out.push_back(r->executor());
  return out;
}

rt::awaitable<CoreResult<ShareSession>> share_files(std::vector<Path> chosen, SendOptions opts,
                                                    SendCallback on_event) {
  // Half the reported processors, between 1 and 4: 6 processors give 3 threads, 16 give 4, and an
  // unknown count, reported as 0, gives 1.
  auto net = transfer_runtime(share_threads());
  auto sharing = run_on(net->main(), share_here(std::move(chosen), std::move(opts), std::move(on_event), net->executors()));
  auto shared = co_await std::move(sharing);
  // The router lives on these threads, so the session must own them. After a failure they end with
  // this call instead.
  if (shared) shared->net = std::move(net);
  co_return shared;
}

rt::awaitable<void> shutdown_share(ShareSession session, rt::Clock clock) {
  // Taken out of the session first: otherwise the last reference could go away inside
  // shutdown_here, and the threads would be torn down from one of their own.
  auto net = std::move(session.net);
  // A session without threads gets one just for the shutdown.
  if (!net) net = transfer_runtime();
  auto stopping = run_on(net->main(), shutdown_here(std::move(session), std::move(clock)));
  co_await std::move(stopping);
}

rt::awaitable<CoreResult<ReceiveOutcome>> receive_ticket(ruvo_tickets::ShareTicket ticket, ReceiveOptions opts,
                                                         rt::CancellationToken cancel, ReceiveCallback on_event) {
  // Held in this frame until the result is back, because run_on takes the runtime by reference.
  auto net = transfer_runtime();
  auto receiving =
      run_on(net->main(), receive_here(std::move(ticket), std::move(opts), std::move(cancel), std::move(on_event)));
  co_return co_await std::move(receiving);
}

}  // namespace pontivax_core
