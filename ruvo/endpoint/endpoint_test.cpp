// Two endpoints on loopback: connect by key and address through a router,
// the connect errors a user sees, hooks, and dropping an endpoint unclosed.
#include "ruvo/endpoint/endpoint.hpp"

#include <gtest/gtest.h>

#include "ruvo/endpoint/router.hpp"
#include "ruvo/endpoint/test_support.hpp"
#include "util/diag.hpp"

namespace ruvo::endpoint {
namespace {

namespace rt = util::rt;
namespace diag = util::diag;
using namespace testing;
using namespace std::chrono_literals;

// Both sides use this ALPN: the router registers the echo service under it and clients offer it,
// so a mismatch fails the handshake, not the echo. Call sites wrap it in std::string because
// connect takes a string by value and a string_view does not convert to one implicitly.
constexpr std::string_view kEcho = "test/echo";

TEST(Endpoint, ConnectsByKeyAndAddressThroughTheRouterAndCloses) {
  rt::Runtime runtime(rt::RuntimeOptions{2});
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The two keys must differ: connecting to an endpoint's own id is refused before any
    // handshake.
    auto server = co_await bind_on("127.0.0.1", key_of(1));
    auto client = co_await bind_on("127.0.0.1", key_of(2));
    auto seen = std::make_shared<EchoService::Seen>();
    // The callback captures a copy of the server handle, so the service can ask whether the
    // endpoint is still open, and that copy also keeps the endpoint from counting as dropped.
    auto router = ProtocolRouterBuilder(server)
                      .accept(std::string(kEcho), std::make_shared<EchoService>(seen, [server] { return !server.is_closed(); }))
                      .spawn(ex);
    // The test never calls set_alpns, so the protocols registered with the router are expected to
    // become the endpoint's ALPNs by the time spawn returns.
    EXPECT_EQ(server.alpns(), std::vector<std::string>{std::string(kEcho)});

    auto conn = co_await client.connect(addr_of(server), std::string(kEcho));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().report());
    // The ASSERT macros of GoogleTest expand to a plain return, which a coroutine may not contain.
    // Hence the pattern in these tests: an EXPECT records the failure, then a separate check
    // leaves with co_return before the value is used.
    if (!conn) co_return;
    EXPECT_EQ(conn->remote_id(), server.id());
    EXPECT_EQ(conn->alpn(), kEcho);
    EXPECT_EQ(co_await echo(*conn, "hello"), "hello");
    EXPECT_EQ(co_await echo(*conn, "again"), "again");
    // Two echoes ran over one connection, so the service must have counted one connection, not one
    // per exchange.
    EXPECT_EQ(seen->connections.load(), 1);
    {
      // The lock sits in its own scope so that it is released before the next co_await. A
      // coroutine may resume on another thread, and a std::mutex must be unlocked by the thread
      // that locked it.
      std::lock_guard lk(seen->mu);
      EXPECT_EQ(seen->last_remote, client.id());
    }

    // Shutting down the router also closes the server endpoint, which is why the test has no
    // server.close() of its own and expects is_closed straight afterwards.
    auto stopped = co_await router.shutdown();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(seen->shut_down.load());
    EXPECT_TRUE(seen->endpoint_open_at_shutdown.load());  // services stop before the endpoint closes
    EXPECT_TRUE(server.is_closed());
    // The server's close reaches the client as the peer's close, code 0.
    auto reason = co_await conn->closed();
    EXPECT_EQ(reason.kind, quic::CloseReason::Kind::RemoteApplication);
    EXPECT_EQ(reason.code, 0u);
    co_await client.close();
    EXPECT_TRUE(client.is_closed());
    co_await client.close();  // a second close does nothing
  }());
}

struct ErrorCase {
  const char* name;
  ConnectErrorKind outer;
  std::string inner_text;  // the wrapped error's display
};

// Every error a user meets when connecting, with its variant and text.
TEST(Endpoint, ConnectErrorsAreThePlainVariantsAndTexts) {
  rt::Runtime runtime(rt::RuntimeOptions{2});
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto server = co_await bind_on("127.0.0.1", key_of(1));
    auto client = co_await bind_on("127.0.0.1", key_of(2));
    auto router = echo_router(server, ex, std::string(kEcho));
    // A UDP port nobody reads: bound, then left silent.
    auto silent = quic::io::bind_udp(ex, quic::SocketAddr::v4(127, 0, 0, 1, 0));
    EXPECT_TRUE(silent);
    // The socket was bound to port 0, so the system picked the port and it has to be read back.
    // The socket stays open until the cases have run: a closed loopback port could answer with an
    // ICMP error, while a bound one swallows the packets and lets the attempt time out.
    const auto silent_addr = from_quic_addr((*silent)->local_addr());

    // Built outside the coroutine: GCC 12 cannot brace-initialise these
    // members from literals inside one.
    auto cases = [&] {
      // The first three cases are turned down before a handshake, so they expect the Connect kind
      // and no nested text. The last three get as far as a handshake and expect the Connecting
      // kind, with the underlying connection error as the nested text.
      return std::vector<ConnectFailure>{
            {"own id", addr_of(client), std::string(kEcho), ConnectErrorKind::Connect,
             "Connecting to ourself is not supported", ""},
            {"empty ALPN", addr_of(server), std::string(), ConnectErrorKind::Connect, "Invalid ALPN", ""},
            {"no address", ruvo_base::EndpointAddress(server.id()), std::string(kEcho), ConnectErrorKind::Connect,
             "No addressing information available", ""},
            // The key does not answer at this address: another endpoint does,
            // and our verifier refuses its certificate.
            {"key not answering",
             ruvo_base::EndpointAddress(key_of(9).public_key()).with_ip_addr(server.bound_sockets().front()),
             std::string(kEcho), ConnectErrorKind::Connecting, "ConnectingError::ConnectionError", "TransportError"},
            {"ALPN nobody serves", addr_of(server), "test/nobody", ConnectErrorKind::Connecting,
             "ConnectingError::ConnectionError", "ConnectionClosed"},
            // A key of its own: the remote's actor keeps what earlier connects
            // told it, and the server's real address is known by now.
            {"unreachable address", ruvo_base::EndpointAddress(key_of(8).public_key()).with_ip_addr(silent_addr),
             std::string(kEcho), ConnectErrorKind::Connecting, "ConnectingError::ConnectionError", "TimedOut"},
        };
    }();
    co_await expect_connect_failures(client, std::move(cases), 5s);

    co_await client.close();
    // The server is still up and its address worked for the router, so this failure can only come
    // from the client's own closed state. The handle itself stays usable after close and reports
    // an error.
    auto closed = co_await client.connect(addr_of(server), std::string(kEcho));
    EXPECT_FALSE(closed);
    if (!closed) {
      EXPECT_EQ(closed.error().kind(), ConnectErrorKind::Connect);
      EXPECT_EQ(closed.error().source()->display(), "Endpoint is closed");
    }
    (*silent)->close();
    co_await router.shutdown();
  }());
}

// Hooks whose answers the test sets between connects. The two settings are plain members because
// they are changed only while no connect is in flight; the counter is atomic because a hook may
// run on another thread of the runtime.
class RecordingHooks : public EndpointHooks {
 public:
  bool reject_connect = false;
  std::optional<AfterHandshakeOutcome> after;
  std::atomic<int> before_calls{0};
  rt::awaitable<bool> before_connect(const ruvo_base::EndpointAddress&, std::string_view) override {
    // Counted before the decision, so a rejected attempt is included. The returned value means "go
    // ahead", the inverse of reject_connect.
    ++before_calls;
    co_return !reject_connect;
  }
  rt::awaitable<AfterHandshakeOutcome> after_handshake(const Connection&) override {
    // With nothing set, every handshake is accepted. value_or copies the stored outcome, so the
    // same setting applies to later connections too.
    co_return after.value_or(AfterHandshakeOutcome::accepted());
  }
};

TEST(Endpoint, HooksRejectBeforeConnectAndAfterTheHandshake) {
  rt::Runtime runtime(rt::RuntimeOptions{2});
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto server = co_await bind_on("127.0.0.1", key_of(1));
    auto router = echo_router(server, ex, std::string(kEcho));
    // The test keeps its own pointer to the hooks, so it can change their answers after the
    // endpoint has been bound with them.
    auto hooks = std::make_shared<RecordingHooks>();
    auto bound = co_await builder_on("127.0.0.1", key_of(2)).add_hooks(hooks).bind();
    EXPECT_TRUE(bound);
    auto client = std::move(*bound);

    // A rejecting hook wins over the empty ALPN it is asked before.
    hooks->reject_connect = true;
    auto r1 = co_await client.connect(addr_of(server), "");
    EXPECT_EQ(r1.error().source()->display(), "Connection was rejected locally");
    EXPECT_EQ(hooks->before_calls.load(), 1);

    hooks->reject_connect = false;
    // The first hook now lets the attempt through and the second one rejects it. The code and
    // reason given here do not appear in the local error's text, which is checked below.
    hooks->after = AfterHandshakeOutcome::reject(42, "not you");
    auto r2 = co_await client.connect(addr_of(server), std::string(kEcho));
    EXPECT_FALSE(r2);
    if (!r2) {
      // Both rejections read the same, so the kind tells the stage: Connecting here, because the
      // handshake had already finished when the hook refused.
      EXPECT_EQ(r2.error().kind(), ConnectErrorKind::Connecting);
      EXPECT_EQ(r2.error().source()->display(), "Connection was rejected locally");
    }
    co_await client.close();
    co_await router.shutdown();
  }());
}

TEST(Endpoint, DroppedWithoutCloseAbortsAndReleasesItsSocket) {
  rt::Runtime runtime(rt::RuntimeOptions{2});
  // The capture has to be in place before the client is dropped, since the report is looked up as
  // soon as its scope ends.
  diag::ScopedCapture cap;
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto server = co_await bind_on("127.0.0.1", key_of(1));
    auto router = echo_router(server, ex, std::string(kEcho));
    quic::SocketAddr local;
    // This connection deliberately outlives the client handle. The abort reported below shows that
    // holding a Connection does not keep its endpoint open.
    std::optional<Connection> conn;
    rt::TaskTracker runtime_tasks;
    {
      auto client = co_await bind_on("127.0.0.1", key_of(2));
      local = to_quic_addr(client.bound_sockets().front());
      auto c = co_await client.connect(addr_of(server), std::string(kEcho));
      EXPECT_TRUE(c);
      if (c) conn = std::move(*c);
      // A task of the endpoint's runtime that would run for ever.
      client.runtime().spawn([]() -> rt::awaitable<void> { co_await rt::Clock().sleep_for(1h); }());
      // The tracker is copied out because the endpoint is gone when it is checked; the later
      // checks rely on the copy sharing state with the original. A length of 1 means that only the
      // sleeper just spawned is tracked.
      runtime_tasks = client.runtime().tasks();
      EXPECT_EQ(runtime_tasks.len(), 1u);
    }
    // Nothing is awaited between the end of the client's scope and this check, so the report has
    // to be made while the last handle is being destroyed. The tracker must be closed by then as
    // well; only the ending of its tasks is waited for.
    EXPECT_EQ(cap->count(diag::Level::Error, "ruvo::socket",
                         "Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully."),
              1u);
    EXPECT_TRUE(runtime_tasks.is_closed());
    // The connection it held ends, the runtime's task ends, the socket closes.
    if (conn) {
      auto reason = co_await rt::Clock().timeout(5s, conn->closed());
      EXPECT_TRUE(reason);
    }
    // The connection is let go first, so that nothing it may still hold can delay the checks on
    // the tasks and the socket.
    conn.reset();
    // The spawned task sleeps for an hour, so finishing within 5 s is possible only if the abort
    // cancelled it.
    auto idle = co_await rt::Clock().timeout(5s, runtime_tasks.wait());
    EXPECT_TRUE(idle);
    bool rebound = false;
    // Binding the same address again succeeds only once the old socket is released, which may
    // happen a little after the drop. With 100 tries 20 ms apart, the test waits about 2 s at
    // most.
    for (int i = 0; i < 100 && !rebound; ++i) {
      auto again = quic::io::bind_udp(ex, local);
      if (again) {
        rebound = true;
        (*again)->close();
      } else {
        co_await rt::Clock().sleep_for(20ms);
      }
    }
    EXPECT_TRUE(rebound) << "the dropped endpoint's socket stayed open";
    co_await router.shutdown();
  }());
}

TEST(Endpoint, SetAlpnsOnAClosedEndpointIsIgnored) {
  rt::Runtime runtime(rt::RuntimeOptions{1});
  diag::ScopedCapture cap;
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ep = co_await bind_on("127.0.0.1");
    EXPECT_FALSE(ep.is_closed());
    ep.set_alpns({"a"});
    co_await ep.close();
    ep.set_alpns({"b"});
    // The list set while the endpoint was open survives the close. Exactly one warning also shows
    // that the first call, made before the close, did not warn.
    EXPECT_EQ(ep.alpns(), std::vector<std::string>{"a"});
    EXPECT_EQ(cap->count(diag::Level::Warn, "ruvo::endpoint", "Attempting to set ALPNs for a closed endpoint. Ignoring."),
              1u);
    auto next = co_await ep.accept();
    EXPECT_FALSE(next);  // a closed endpoint accepts nothing
  }());
}

TEST(Endpoint, BindAndConnectReportWhatTheyDo) {
  rt::Runtime runtime(rt::RuntimeOptions{2});
  diag::ScopedCapture cap;
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto server = co_await bind_on("127.0.0.1", key_of(1));
    // Looked up before the client is bound, so the event found can only be the server's.
    auto bound = cap->find("ruvo endpoint bound");
    EXPECT_TRUE(bound);
    if (bound) {
      EXPECT_EQ(*bound->field("ruvo_version"), "1.5.0");
      EXPECT_EQ(*bound->field("id"), server.id().to_hex());
      EXPECT_EQ(bound->spans, std::vector<std::string>{"endpoint"});
    }
    auto client = co_await bind_on("127.0.0.1", key_of(2));
    auto router = echo_router(server, ex, std::string(kEcho));
    auto port = server.bound_sockets().front().port();
    // The relay b is added before a, yet the log is expected to name a, so the first relay follows
    // the address's own order and not the order of insertion.
    auto addr = addr_of(server)
                    .with_ip_addr(v4("127.0.0.2", port))
                    .with_relay_url(*ruvo_base::RelayUrl::parse("https://b.relay.invalid./"))
                    .with_relay_url(*ruvo_base::RelayUrl::parse("https://a.relay.invalid./"));
    auto conn = co_await client.connect(addr, std::string(kEcho));
    EXPECT_TRUE(conn);
    auto connecting = cap->find("connecting");
    EXPECT_TRUE(connecting);
    if (connecting) {
      // The first relay only, every direct address.
      EXPECT_EQ(*connecting->field("relay_url"), "https://a.relay.invalid./");
      EXPECT_EQ(*connecting->field("ip_addresses"), "[127.0.0.1:" + std::to_string(port) + ", 127.0.0.2:" + std::to_string(port) + "]");
      EXPECT_EQ(connecting->spans, std::vector<std::string>{"connect"});
    }
    EXPECT_EQ(cap->count(diag::Level::Debug, "ruvo::endpoint", "Connection established."), 1u);
    // Both ends run in this process and log into the same capture, so only a lower bound is asked
    // for.
    EXPECT_GE(cap->count(diag::Level::Debug, "ruvo::_events::conn::connected", ""), 1u);
    co_await client.close();
    co_await router.shutdown();
  }());
}

TEST(Endpoint, ReplacedAlpnsGovernOnlyLaterHandshakes) {
  rt::Runtime runtime(rt::RuntimeOptions{2});
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto server = co_await bind_on("127.0.0.1", key_of(1));
    auto client = co_await bind_on("127.0.0.1", key_of(2));
    auto router = ProtocolRouterBuilder(server)
                      .accept("proto/a", std::make_shared<EchoService>(std::make_shared<EchoService::Seen>()))
                      .accept("proto/b", std::make_shared<EchoService>(std::make_shared<EchoService::Seen>()))
                      .spawn(ex);
    auto old = co_await client.connect(addr_of(server), "proto/a");
    EXPECT_TRUE(old);
    // The router still has a handler for proto/a, so the refusal that follows comes from the
    // handshake and not from a missing handler. The connection made earlier has already negotiated
    // its ALPN and keeps working.
    server.set_alpns({"proto/b"});
    auto refused = co_await client.connect(addr_of(server), "proto/a");
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().kind(), ConnectErrorKind::Connecting);
    }
    if (old) {
      EXPECT_EQ(co_await echo(*old, "still here"), "still here");
    }
    auto b = co_await client.connect(addr_of(server), "proto/b");
    EXPECT_TRUE(b);
    co_await client.close();
    co_await router.shutdown();
  }());
}

TEST(Endpoint, WaitForAddrStaysPendingWithoutRelays) {
  rt::Runtime runtime(rt::RuntimeOptions{2});
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ep = co_await bind_on("127.0.0.1");
    rt::ManualClock manual;
    auto waited = rt::spawn(ex, manual.clock().timeout(15s, ep.wait_for_addr()));
    // Time may be moved only once the timeout is asleep on the manual clock. If it advanced
    // earlier, the 15 s would be counted from the later time and the join would never finish.
    co_await manual.wait_sleepers(1);
    manual.advance(15s);
    auto r = co_await waited.join();
    // There are two layers here: the outer result says that the spawned task ended normally, the
    // inner one is empty because the timeout won.
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_FALSE(*r);  // the send procedure's 15 s passed
    }
    co_await ep.close();
  }());
}

TEST(Endpoint, BindWithoutKeyMakesAFreshIdentityEachTime) {
  rt::Runtime runtime(rt::RuntimeOptions{1});
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto a = co_await bind_on("127.0.0.1");
    auto b = co_await bind_on("127.0.0.1");
    EXPECT_NE(a.id(), b.id());
    co_await a.close();
    co_await b.close();
  }());
}

// What the owner sets for lookup and HTTPS requests reaches the endpoint;
// without a resolver the endpoint has its own, and none once closed.
TEST(Endpoint, LookupAndProxySettingsAreCarriedToTheEndpoint) {
  rt::Runtime runtime(rt::RuntimeOptions{1});
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto plain = co_await bind_on("127.0.0.1");
    EXPECT_FALSE(plain.proxy_url());
    EXPECT_FALSE(plain.addr_filter());
    EXPECT_FALSE(plain.user_data_for_address_lookup());
    auto own = plain.dns_resolver();
    EXPECT_TRUE(own);
    // The && keeps current() from being called on a failed result, since an EXPECT does not stop
    // the test.
    EXPECT_TRUE(own && own->current());
    co_await plain.close();
    auto gone = plain.dns_resolver();
    EXPECT_FALSE(gone);
    if (!gone) {
      EXPECT_EQ(gone.error().display(), "Endpoint is closed");
    }

    auto resolver = ruvo_dns::dns_resolver_default();
    auto proxy = ruvo_base::Url::parse("http://proxy.example.invalid:3128/");
    EXPECT_TRUE(proxy);
    if (!proxy) co_return;
    auto set = co_await builder_on("127.0.0.1")
                   .set_dns_resolver(resolver)
                   .set_proxy_url(*proxy)
                   .set_addr_filter(ruvo_dns::addr_filter_relay_only())
                   .set_user_data_for_address_lookup("pontivax")
                   .bind();
    EXPECT_TRUE(set);
    if (!set) co_return;
    EXPECT_EQ(set->proxy_url(), proxy);
    // The filter is checked by its effect: one that passes everything through would report itself
    // as the identity.
    EXPECT_TRUE(set->addr_filter() && !set->addr_filter()->is_identity());
    EXPECT_EQ(set->user_data_for_address_lookup(), std::optional<std::string>("pontivax"));
    auto given = set->dns_resolver();
    // Comparing what current() yields on both sides shows that the endpoint uses the resolver it
    // was given and did not make its own.
    EXPECT_TRUE(given && given->current() == resolver.current());
    co_await set->close();
  }());
}

// Paths come from the remote's actor: once registered, the client sees the
// path to the other's bound address, selected, with an RTT from the live
// path; after the close the watcher says closed.
TEST(Endpoint, ConnectionsShowTheirSelectedPathWithItsRtt) {
  rt::Runtime runtime(rt::RuntimeOptions{2});
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto server = co_await bind_on("127.0.0.1", key_of(1));
    auto client = co_await bind_on("127.0.0.1", key_of(2));
    auto router = echo_router(server, ex, std::string(kEcho));
    auto conn = co_await client.connect(addr_of(server), std::string(kEcho));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().report());
    if (!conn) co_return;
    EXPECT_EQ(co_await echo(*conn, "ping"), "ping");

    // The selection is written by the actor's task: wait for it (bounded).
    std::optional<socket::remote_map::PathSnapshot> snap;
    // At most 50 rounds of 100 ms, so about 5 s. The change notice is taken before the snapshot,
    // so an update that lands between the two is not overlooked.
    for (int i = 0; i < 50; ++i) {
      auto changed = conn->paths_changed();
      EXPECT_TRUE(changed);
      if (!changed) co_return;
      snap = conn->paths();
      if (snap && snap->selected) break;
      co_await rt::Clock().timeout(100ms, changed->wait());
    }
    EXPECT_TRUE(snap && snap->selected);
    if (!snap || !snap->selected) co_return;
    // The selection holds a path id, not an index, so the entry has to be searched for in the
    // list.
    const auto it = std::find_if(snap->path_list.begin(), snap->path_list.end(),
                                 [&](const auto& p) { return p.path_id == *snap->selected; });
    EXPECT_NE(it, snap->path_list.end());
    if (it == snap->path_list.end()) co_return;
    EXPECT_EQ(it->remote, ruvo_base::TransportAddress(server.bound_sockets().front()));
    const auto rtt = socket::remote_map::path_data_upgrade(*it, *snap);
    EXPECT_TRUE(rtt && *rtt > quic::Duration::zero());
    EXPECT_FALSE(snap->closed);

    conn->close(0, "done");
    for (int i = 0; i < 50; ++i) {
      auto changed = conn->paths_changed();
      if (conn->paths()->closed) break;
      co_await rt::Clock().timeout(100ms, changed->wait());
    }
    // Checked again because the loop also ends when its rounds run out. The snapshot must stay
    // readable after the close for this to work.
    EXPECT_TRUE(conn->paths()->closed);
    co_await router.shutdown();
    co_await client.close();
  }());
}

}  // namespace
}  // namespace ruvo::endpoint
