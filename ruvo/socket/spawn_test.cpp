/*
 * Spawns whole sockets on loopback and checks what comes out of them: refusals, the order of the
 * close messages, the freed port, where each option ends up, and a QUIC echo between two sockets.
 * A settable monitor replaces the host's, and counting fakes replace the relay transport and the
 * resolver. The shutdown helper is tested alone on a manual clock, so its limit is checked to the
 * millisecond without real waiting.
 */
#include "ruvo/socket/spawn.hpp"
#include "ruvo/socket/spawn_test_util.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "ruvo/socket/test_util.hpp"
#include "util/diag.hpp"

namespace ruvo::socket {
namespace {

namespace diag = util::diag;
namespace rt = util::rt;
using transports::TransportConfig;

// A test causes a link change by setting `state`, which the actor sees through `watch`. Nothing
// changes by itself, so the host's real network cannot disturb a run.
struct StaticMonitor final : NetworkMonitor {
  rt::Watchable<util::netmon::State> state;
  util::netmon::State current() const override { return state.get(); }
  rt::Watcher<util::netmon::State> watch() const override { return state.watch(); }
  void network_changed() override {}
};

// One required IPv4 socket on a port the system picks. Because a monitor is supplied, `spawn` does
// not create one for the host.
SocketOptions loopback_options() {
  SocketOptions o;
  o.transports = {TransportConfig{TransportConfig::Ip{
      transports::IpConfig::V4{boost::asio::ip::make_address_v4("127.0.0.1"), 8, 0, true, true}, true}}};
  o.monitor = std::make_shared<StaticMonitor>();
  o.path_selector = std::make_shared<BiasedRttPathSelector>(BiasedRttPathSelector::make_default());
  return o;
}

TEST(SocketSpawn, TwoRelayConfigurationsAreRefusedBeforeBinding) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  auto o = loopback_options();
  // Default entries are enough here: `spawn` counts relay entries and refuses at two, before it
  // looks at what they carry.
  o.transports.push_back(TransportConfig{TransportConfig::Relay{}});
  o.transports.push_back(TransportConfig{TransportConfig::Relay{}});
  auto r = runtime.block_on(SocketHandle::spawn(runtime.executor(), std::move(o)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BindFailureKind::InvalidTransportConfig);
  EXPECT_EQ(r.error().display(), "Invalid transport configuration");
}

TEST(SocketSpawn, StartsWithLocalDirectAddressesAndClosesInOrderOnce) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  diag::ScopedCapture cap;
  auto r = runtime.block_on(SocketHandle::spawn(runtime.executor(), loopback_options()));
  ASSERT_TRUE(r) << r.error().display();
  auto h = *r;
  const auto local = h->sock->local_addrs_watch.get();
  ASSERT_EQ(local.size(), 1u);
  // Holds right after `spawn`, which fills in the direct addresses before it starts the actor
  // task.
  EXPECT_EQ(h->sock->direct_addrs.addrs.get(), (std::set<DirectAddr>{{*local[0].ip_addr(), DirectAddrType::Local}}));
  EXPECT_FALSE(h->is_closing());

  // Drops the messages of `spawn`, so that the list below holds only those of `close`.
  cap->clear();
  runtime.block_on(h->close());
  EXPECT_TRUE(h->is_closing());
  EXPECT_TRUE(h->closed_flag());
  std::vector<std::string> order;
  for (const auto& e : cap->events())
    if (e.target == kSocketTarget) order.push_back(e.message);
  // Compared as a whole, so an extra warning on this target fails the test as well. The actor's
  // end has to come after QUIC has drained and before "socket closed".
  EXPECT_EQ(order, (std::vector<std::string>{"socket closing...", "wait_all_draining start", "wait_all_draining done",
                                             "tasks finished in time, shutdown complete", "socket closed"}));
  cap->clear();
  // The second call returns at its first check and logs nothing.
  runtime.block_on(h->close());
  EXPECT_EQ(cap->count(diag::Level::Trace, kSocketTarget, "socket closing..."), 0u);
}

// The handle (and with it the transports QUIC holds) outlives the close
// here, as it does in a program that keeps running: the port must be free.
TEST(SocketSpawn, CloseAndAbortFreeThePortWhileTheHandleLives) {
  for (const bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "close" : "abort");
    rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
    auto r = runtime.block_on(SocketHandle::spawn(runtime.executor(), loopback_options()));
    ASSERT_TRUE(r) << r.error().display();
    auto h = *r;
    const auto local = h->sock->local_addrs_watch.get();
    ASSERT_EQ(local.size(), 1u);
    const auto port = local[0].ip_addr()->port();
    if (graceful) {
      runtime.block_on(h->close());
    } else {
      // `abort` leaves the QUIC endpoint to its caller, so the test closes it here.
      h->endpoint->close(0, "");
      h->abort();
    }
    boost::asio::io_context io;
    // A plain socket without address reuse: the bind fails while any other socket still holds the
    // port. `h` is in scope until the end of the loop body, so a success cannot come from the
    // handle being destroyed.
    boost::asio::ip::udp::socket again(io);
    again.open(boost::asio::ip::udp::v4());
    boost::system::error_code ec;
    again.bind({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

TEST(SocketSpawn, ActorShutdownWaitIsBounded) {
  struct Case {
    const char* name;
    int kind;  // 0 ends, 1 panics, 2 hangs
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"ends in time", 0, {"tasks finished in time, shutdown complete"}},
      {"panicked", 1, {"unexpected error in task shutdown: ", "tasks finished in time, shutdown complete"}},
      {"hangs", 2, {"tasks didn't finish in time, aborting"}},
  };
  for (const auto& c : cases) {
    // The context is polled by hand and the clock moves only through `advance`, so the test
    // decides exactly when the limit is reached.
    boost::asio::io_context io;
    rt::ManualClock clock;
    diag::ScopedCapture cap;
    // Captures nothing and takes its inputs as parameters, which are copied into the coroutine
    // frame; captures would stay in the lambda object instead. Kind 0 falls through both checks
    // and ends at once.
    auto body = [](int kind, rt::Clock clk) -> rt::awaitable<void> {
      if (kind == 1) util::panic("boom");
      if (kind == 2) co_await clk.sleep_for(std::chrono::hours(1));
    };
    auto task = rt::spawn(io.get_executor(), body(c.kind, clock.clock()));
    bool done = false;
    auto wait = [](rt::Clock clk, rt::JoinHandle<void> t, bool& d) -> rt::awaitable<void> {
      co_await shutdown_socket_tasks(clk, std::move(t));
      d = true;
    };
    auto waiter = rt::spawn(io.get_executor(), wait(clock.clock(), std::move(task), done));
    io.poll();
    if (c.kind == 2) {
      EXPECT_FALSE(done) << c.name;
      // 99 ms in total must not be enough; the 1 ms added below reaches the limit of 100 ms.
      clock.advance(kActorShutdownLimit - 1ms);
      // An io_context that ran out of work counts as stopped, and poll does nothing until it is
      // restarted.
      io.restart();
      io.poll();
      EXPECT_FALSE(done) << c.name;
      clock.advance(1ms);
      io.restart();
      io.poll();
    }
    EXPECT_TRUE(done) << c.name;
    std::vector<std::string> got;
    // In the panic case the first message is cut to 35 characters, the length of "unexpected error
    // in task shutdown: ", so that the panic's own text does not matter. Later messages are
    // compared in full.
    for (const auto& e : cap->events())
      if (e.target == kSocketTarget) got.push_back(e.message.substr(0, c.kind == 1 && got.empty() ? 35 : std::string::npos));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// What the report client was made with (not the options themselves: they
// hold the socket's QUIC endpoint).
struct ReportFlags {
  bool https, captive_portal, quic, quic_v4, quic_v6;
  static ReportFlags of(const NetReportOptions& o) {
    // The `&&` keeps an absent `quic` from being dereferenced; both address family flags are then
    // false.
    return {o.https, o.captive_portal, o.quic.has_value(), o.quic && o.quic->ipv4, o.quic && o.quic->ipv6};
  }
};

// Stand-ins for what the options bring: a relay transport, a report
// client made from its options and a resolver whose resets are counted.
struct Counts {
  // Atomic because the fakes may be called on a runtime thread while the test thread reads the
  // counts.
  std::atomic<int> made{0}, rebinds{0}, link_changes{0};
  std::optional<RelayTransportOptions> relay_opts;
  std::optional<ReportFlags> report;
  std::optional<ruvo_relay::RelayMap> report_map;
};
// Counts on its own: the counts above keep the options, which keep it.
struct CountingResolver final : ruvo_dns::Resolver {
  explicit CountingResolver(std::shared_ptr<std::atomic<int>> r) : resets(std::move(r)) {}
  std::shared_ptr<std::atomic<int>> resets;
  std::string debug() const override { return "CountingResolver"; }
  rt::awaitable<ruvo_dns::LookupResult<std::vector<ruvo_dns::IpAddr>>> lookup_ipv4(std::string) override {
    // Each lookup fails at once, so the test sends no DNS queries.
    co_return std::unexpected(ruvo_dns::DnsLookupError(ruvo_dns::DnsLookupKind::NoResponse));
  }
  rt::awaitable<ruvo_dns::LookupResult<std::vector<ruvo_dns::IpAddr>>> lookup_ipv6(std::string) override {
    co_return std::unexpected(ruvo_dns::DnsLookupError(ruvo_dns::DnsLookupKind::NoResponse));
  }
  rt::awaitable<ruvo_dns::LookupResult<std::vector<ruvo_dns::TxtRecordData>>> lookup_txt(std::string) override {
    co_return std::unexpected(ruvo_dns::DnsLookupError(ruvo_dns::DnsLookupKind::NoResponse));
  }
  void clear_cache() override {}
  std::shared_ptr<Resolver> reset() override {
    ++*resets;
    // The replacement shares the counter, so resets add up across successive resolvers.
    return std::make_shared<CountingResolver>(resets);
  }
};
// Tells the test that the actor passed a network change on to the relay transport; reports are
// ignored.
struct CountingInbox final : RelayActorInbox {
  explicit CountingInbox(std::shared_ptr<Counts> c) : counts(std::move(c)) {}
  std::shared_ptr<Counts> counts;
  void network_change() override { ++counts->link_changes; }
  void new_report(const Report&) override {}
};

TEST(SocketSpawn, OptionsReachTheRecordTheRelayTransportAndTheReportClient) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  auto counts = std::make_shared<Counts>();
  const auto url = *RelayUrl::parse("https://relay.test./");
  const auto relay_map = ruvo_relay::relay_map_from_url(url);
  auto relay_cfg = std::make_shared<transports::RelayTransportConfig>();
  relay_cfg->relay_map = relay_map;
  relay_cfg->make = [counts, url](const RelayTransportOptions& o, rt::CancellationToken) {
    ++counts->made;
    counts->relay_opts.emplace(o);
    // `o` is const, so a copy is set. The copy shares its value with the original, which is how
    // the url reaches the record's `home_relay_watch` below.
    auto home = o.home_relay;
    home.set(url);
    // `recv` and `sender` stay unset; `spawn` checks each part before using it, so a relay
    // transport may bring only some of them.
    RelayTransportParts p;
    p.inbox = std::make_shared<CountingInbox>(counts);
    p.rebind = [counts] { ++counts->rebinds; };
    return p;
  };
  const auto id = testing::endpoint_id(9);

  auto o = loopback_options();
  auto monitor = std::make_shared<StaticMonitor>();
  o.monitor = monitor;
  o.transports.push_back(TransportConfig{TransportConfig::Relay{relay_cfg}});
  auto dns_resets = std::make_shared<std::atomic<int>>(0);
  o.dns_resolver = ruvo_dns::DnsResolver(std::make_shared<CountingResolver>(dns_resets), {});
  o.hooks = std::string("hooks");
  o.quic_settings = 42;
  o.https_probes = true;
  o.relay.endpoint_id = id;
  o.make_net_report = [counts](const NetReportOptions& ro, const ruvo_relay::RelayMap& m) {
    counts->report = ReportFlags::of(ro);
    counts->report_map = m;
    // Returning null is allowed: `spawn` then puts in a client that gives no reports.
    return std::shared_ptr<NetReportClient>();
  };
  auto r = runtime.block_on(SocketHandle::spawn(runtime.executor(), std::move(o)));
  ASSERT_TRUE(r) << r.error().display();
  auto h = *r;

  // The record and the handle.
  EXPECT_TRUE(h->sock->relay_map.same_map(relay_map));
  EXPECT_EQ(std::any_cast<std::string>(h->sock->hooks), "hooks");
  EXPECT_EQ(std::any_cast<int>(h->quic_settings), 42);
  EXPECT_EQ(h->runtime_id, id);
  EXPECT_EQ(h->sock->home_relay_watch.get(), url);
  // The relay transport shares the map, the IPv6 flag and the counters.
  ASSERT_EQ(counts->made.load(), 1);
  EXPECT_TRUE(counts->relay_opts->relay_map.same_map(relay_map));
  EXPECT_EQ(counts->relay_opts->ipv6_reported, h->sock->ipv6_reported);
  EXPECT_EQ(counts->relay_opts->metrics, h->sock->metrics.socket);
  EXPECT_EQ(counts->relay_opts->settings.endpoint_id, id);
  EXPECT_TRUE(counts->relay_opts->dns_resolver);
  // The report client: HTTPS on, captive portal off, address discovery
  // over IPv4 only (no IPv6 transport).
  ASSERT_TRUE(counts->report);
  EXPECT_TRUE(counts->report_map->same_map(relay_map));
  EXPECT_TRUE(counts->report->https);
  EXPECT_FALSE(counts->report->captive_portal);
  EXPECT_TRUE(counts->report->quic);
  EXPECT_TRUE(counts->report->quic_v4);
  EXPECT_FALSE(counts->report->quic_v6);

  // A major change: the relay transport is told twice (rebind, network
  // change) and the resolver is reset.
  util::netmon::State up;
  up.interfaces["eth0"] = util::netmon::Interface{
      2, "eth0", true, false, {util::netmon::InterfaceAddr{boost::asio::ip::make_address("192.168.1.5"), 24, {}}}};
  up.have_v4 = true;
  up.default_route_interface = "eth0";
  // Checks the test's own premise: if this step did not count as major, the wait below would fail
  // without showing why.
  ASSERT_TRUE(util::netmon::is_major_change(monitor->current(), up));
  monitor->state.set(up);
  // Only the inbox count is waited for. The next two checks read once, so they rely on the rebind
  // and the resolver reset being done by the time the inbox is told.
  EXPECT_TRUE(testing::eventually([&] { return counts->link_changes.load() == 1; }));
  EXPECT_EQ(counts->rebinds.load(), 1);
  EXPECT_EQ(dns_resets->load(), 1);
  runtime.block_on(h->close());
}

TEST(SocketSpawn, WithoutAnIpTransportThereIsNoAddressDiscovery) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  std::optional<ReportFlags> got;
  auto o = loopback_options();
  // An address no interface has, not required: nothing is bound.
  o.transports = {TransportConfig{TransportConfig::Ip{
      transports::IpConfig::V4{boost::asio::ip::make_address_v4("192.0.2.1"), 0, 0, false, false}, true}}};
  // Called during `spawn`, while the locals it captures by reference are still alive. With no
  // relay entry in the options, it is given a new, empty relay map.
  o.make_net_report = [&](const NetReportOptions& ro, const ruvo_relay::RelayMap& m) {
    EXPECT_TRUE(m.is_empty());
    got = ReportFlags::of(ro);
    return std::shared_ptr<NetReportClient>();
  };
  auto r = runtime.block_on(SocketHandle::spawn(runtime.executor(), std::move(o)));
  // Whether a socket can start with no IP transport depends on the host, so a refusal skips the
  // test and does not fail it.
  if (!r) GTEST_SKIP() << "no socket without an IP transport here: " << r.error().display();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->quic);
  EXPECT_TRUE((*r)->sock->relay_map.is_empty());
  runtime.block_on((*r)->close());
}

TEST(SocketSpawn, TwoSocketsCarryAQuicConnection) {
  namespace q = quic::io;
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 2});
  const auto cfgs = testing::quic_configs();
  const auto& ccfg = cfgs.client;
  const auto& scfg = cfgs.server;
  auto so = loopback_options();
  // Only this side gets a server configuration; the other socket just connects.
  so.server_config = scfg;
  auto server = runtime.block_on(SocketHandle::spawn(runtime.executor(), std::move(so)));
  auto client = runtime.block_on(SocketHandle::spawn(runtime.executor(), loopback_options()));
  ASSERT_TRUE(server && client);
  // The socket's own transport: an IPv4-only socket shows in IPv4-mapped form.
  const auto server_addr = (*server)->endpoint->local_addr();
  // Bytes 10 and 11 set to 0xff are the marker of an IPv4-mapped address, ::ffff:a.b.c.d.
  EXPECT_TRUE(server_addr.v6 && server_addr.ip[10] == 0xff && server_addr.ip[11] == 0xff) << server_addr.to_string();
  std::vector<std::uint8_t> data(1 << 20);
  // 131 is odd, so the pattern runs through all 256 byte values before it repeats: 0, 131, then
  // 262 - 256 = 6. Lost or shifted data would therefore show in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131);
  auto body = [&]() -> rt::awaitable<bool> {
    // Echoes one stream, then holds `conn` until the client closes it, so that the connection is
    // not dropped while the echo is still on its way.
    auto serve = [&]() -> rt::awaitable<void> {
      auto inc = co_await (*server)->endpoint->accept();
      if (!inc) co_return;
      auto conn = co_await inc->accept();
      if (!conn) co_return;
      auto bi = co_await conn->accept_bi();
      if (!bi) co_return;
      // The limit of 8 MiB leaves ample room above the 1 MiB that is sent.
      auto got = co_await bi->second.read_to_end(8 << 20);
      if (!got) co_return;
      (void)co_await bi->first.write_chunk(util::Bytes(std::move(*got)));
      (void)bi->first.finish();
      (void)co_await conn->closed();
    };
    auto task = rt::spawn(runtime.executor(), serve());
    auto conn = co_await (*client)->endpoint->connect(ccfg, server_addr);
    if (!conn) co_return false;
    auto [send, recv] = *co_await conn->open_bi();
    (void)co_await send.write_all(data);
    (void)send.finish();
    auto echoed = co_await recv.read_to_end(8 << 20);
    conn->close(0, "");
    co_return echoed && *echoed == data;
  };
  // The outer result is empty when the 30 s run out, so a stalled connection fails the test and
  // does not hang it; the inner one is the echo's verdict.
  auto ok = runtime.block_on(runtime.clock().timeout(std::chrono::seconds(30), body()));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  // At least, not equal: packet headers and repeated packets come on top of the payload. It also
  // shows that the data went through this socket's own sender.
  EXPECT_GE((*client)->sock->metrics.socket->send_ipv4.load(), data.size());
  runtime.block_on((*client)->close());
  runtime.block_on((*server)->close());
  EXPECT_TRUE((*client)->closed_flag() && (*server)->closed_flag());
}

}  // namespace
}  // namespace ruvo::socket
