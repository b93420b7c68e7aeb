/*
 * Checks the retry timing, the run permit and the path hint on their own, then the whole actor
 * loop against fakes. ActorFixture wires the fakes to one actor; several of them write to a shared
 * log, which is how a test sees the order of the steps. Tests change a watched value or advance
 * the environment's clock, and call env.run() to let the actor react before they look at the
 * results.
 */
#include "ruvo/socket/socket_actor.hpp"

#include <gtest/gtest.h>

#include "ruvo/socket/remote_map/fake_conn_test.hpp"
#include "ruvo/socket/test_util.hpp"
#include "util/diag.hpp"

namespace ruvo::socket {
namespace {

namespace diag = util::diag;
namespace rt = util::rt;
namespace netmon = util::netmon;
using testing::sa;
using util::rt::Duration;
using util::rt::Instant;

TEST(SocketActor, NoticeWaitsForARouteAtMostAboutFiveSeconds) {
  const Instant t0{};
  struct Case {
    const char* name;
    std::optional<Duration> route_at;  // since the change
    Duration want_notice;
  };
  // With a route at 1000 ms, the retry at 700 ms still sees none and the next is due at 1500 ms.
  // With one at 50 ms, the notice still waits for the first retry at 100 ms.
  const Case cases[] = {
      {"no route: the first retry at least 5 s after", std::nullopt, 5500ms},
      {"a route shows: the next retry", 1000ms, 1500ms},
      {"a route before the first retry", 50ms, 100ms},
  };
  for (const auto& c : cases) {
    PendingNetworkChange p;
    p.start(t0, false);
    std::vector<Duration> retries;
    std::optional<Duration> noticed;
    // Plays the timer by jumping to each deadline. The cap of 20 retries ends the loop if the wait
    // never does.
    while (p.deadline && retries.size() < 20) {
      const Instant now = *p.deadline;
      retries.push_back(now - t0);
      if (p.on_retry(now, c.route_at && now - t0 >= *c.route_at)) noticed = now - t0;
    }
    EXPECT_EQ(noticed, c.want_notice) << c.name;
    if (!c.route_at) {
      // The gaps are 100, 200, 400 and 800 ms, then 1 s each. At 4500 ms less than 5 s have
      // passed, so one more retry is set and the notice falls at 5500 ms.
      EXPECT_EQ(retries, (std::vector<Duration>{100ms, 300ms, 700ms, 1500ms, 2500ms, 3500ms, 4500ms, 5500ms}));
    }
  }
  // A minor change, then a major one during the wait: one notice, major.
  PendingNetworkChange p;
  p.start(t0, false);
  // Falls inside the wait begun above, so it only raises is_major; the retry is still the one due
  // at 100 ms.
  p.start(t0 + 50ms, true);
  EXPECT_EQ(p.on_retry(t0 + 100ms, true), std::optional<bool>(true));
  EXPECT_FALSE(p.deadline);
}

TEST(SocketActor, RequestsDuringARunCollapseIntoOneFurtherRun) {
  ReportRuns runs;
  EXPECT_TRUE(runs.try_start(UpdateReason::Periodic));
  // Each refused request overwrites the remembered reason, so three of them leave a single run to
  // do.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(runs.try_start(UpdateReason::PortmapUpdated));
  EXPECT_EQ(runs.finished(), std::optional(UpdateReason::PortmapUpdated));
  // finished() handed out the next reason together with its permit; only the second call, with
  // nothing remembered, frees it.
  EXPECT_TRUE(runs.running);
  EXPECT_EQ(runs.finished(), std::nullopt);
  EXPECT_FALSE(runs.running);
}

TEST(SocketActor, HintAnswers) {
  MappedAddrs maps;
  const Hint hint({boost::asio::ip::make_address("192.168.1.5"), boost::asio::ip::make_address("::1")});
  const auto relay = RelayMappedAddr::generate().socket_addr();
  struct Case {
    const char* name;
    SocketAddr remote;
    std::optional<IpAddr> local;
    bool want;
  };
  const Case cases[] = {
      {"relay path", relay, std::nullopt, true},
      {"endpoint mapped address", EndpointIdMappedAddr::generate().socket_addr(), std::nullopt, false},
      {"custom address", CustomMappedAddr::generate().socket_addr(), std::nullopt, false},
      {"direct, no local address known", sa("203.0.113.1", 1), std::nullopt, true},
      {"direct, local address still there", sa("203.0.113.1", 1), boost::asio::ip::make_address("192.168.1.5"), true},
      {"direct, local address gone", sa("203.0.113.1", 1), boost::asio::ip::make_address("192.168.1.6"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(hint.recoverable(c.remote, c.local), c.want) << c.name;
}

// ---------------------------------------------------------------- the loop

using Log = std::shared_ptr<std::vector<std::string>>;

struct FakeMonitor final : NetworkMonitor {
  rt::Watchable<netmon::State> state;
  netmon::State current() const override { return state.get(); }
  rt::Watcher<netmon::State> watch() const override { return state.watch(); }
  // Does nothing, as the tests bring about a change by setting state.
  void network_changed() override {}
};
struct FakePortMapper final : PortMapper {
  explicit FakePortMapper(Log l) : log(std::move(l)) {}
  Log log;
  rt::Watchable<std::optional<SocketAddr>> external;
  rt::Watcher<std::optional<SocketAddr>> watch_external_address() const override { return external.watch(); }
  void update_local_port(std::uint16_t) override {}
  // The actor calls this once for each run it really starts, after the checks that may skip the
  // run, so the entry marks a started run.
  void procure_mapping() override { log->push_back("report"); }
};
// Answers every run with the next scripted report once released.
struct FakeNetReportClient final : NetReportClient {
  std::vector<NetReportRequest> requests;
  std::vector<Report> script;
  rt::Notify release;
  bool hold = false;
  rt::awaitable<std::optional<Report>> get_report(NetReportRequest req) override {
    // Recorded before the hold, so requests counts the runs started, not those finished.
    requests.push_back(req);
    if (hold) co_await release.wait();
    // With no script left the run yields no report, so net_report is not set and only the done
    // message tells the actor that it ended.
    if (script.empty()) co_return std::nullopt;
    Report r = script.front();
    script.erase(script.begin());
    co_return r;
  }
};
struct FakeRelayInbox final : RelayActorInbox {
  explicit FakeRelayInbox(Log l) : log(std::move(l)) {}
  Log log;
  std::vector<Report> reports;
  void network_change() override { log->push_back("relay network change"); }
  void new_report(const Report& r) override { reports.push_back(r); }
};
struct NullPublisher final : EndpointInfoPublisher {
  int published = 0;
  void publish(std::set<TransportAddress>, std::optional<std::string>) override { ++published; }
  void clear() override {}
};

// Without a route the interface and its address remain; only have_v4 and the default route
// interface go, which is what has_route() looks at.
netmon::State with_route(bool route) {
  netmon::State s;
  s.interfaces["eth0"] = netmon::Interface{2, "eth0", true, false,
                                           {netmon::InterfaceAddr{boost::asio::ip::make_address("192.168.1.5"), 24, {}}}};
  s.have_v4 = route;
  if (route) s.default_route_interface = "eth0";
  return s;
}

// Members are initialised in this order: log must come before the fakes that copy it, and ip
// before sock.
struct ActorFixture {
  remote_map::testing::ActorEnv env;
  Log log = std::make_shared<std::vector<std::string>>();
  transports::IpTransports ip;
  std::shared_ptr<Socket> sock = std::make_shared<Socket>(ip, SocketRecordOptions{});
  std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
  std::shared_ptr<FakePortMapper> pm = std::make_shared<FakePortMapper>(log);
  std::shared_ptr<FakeNetReportClient> client = std::make_shared<FakeNetReportClient>();
  std::shared_ptr<FakeRelayInbox> relay = std::make_shared<FakeRelayInbox>(log);
  std::shared_ptr<NullPublisher> publisher = std::make_shared<NullPublisher>();
  rt::CancellationToken shutdown;
  std::optional<rt::mpsc::Sender<SocketActorMessage>> inbox;
  std::optional<rt::JoinHandle<void>> task;

  void start() {
    // Set before the actor is made, because its constructor already reads the current state.
    monitor->state.set(with_route(true));
    SocketActorConfig cfg;
    cfg.sock = sock;
    cfg.monitor = monitor;
    cfg.port_mapper = pm;
    cfg.net_report = client;
    cfg.publisher = publisher;
    cfg.relay_map_is_empty = [] { return false; };
    cfg.quic_network_change = [l = log](const quic::io::NetworkChangeHint&) { l->push_back("quic notice"); };
    cfg.rebind.relay_rebind.push_back([l = log] { l->push_back("rebind"); });
    cfg.relay_inboxes.push_back(relay);
    cfg.dns_on_link_change = [l = log] { l->push_back("dns"); };
    cfg.remote_map = std::make_unique<remote_map::RemoteMap>(
        remote_map::RemoteMapConfig{env.deps(), rt::CancellationToken(), {}});
    cfg.clock = env.clock.clock();
    cfg.executor = env.io.get_executor();
    auto actor = std::make_unique<SocketActor>(std::move(cfg));
    // run() keeps a timer that is already armed. This one ticks at once, so the first run has
    // begun when start() returns.
    actor->arm_periodic(false);
    auto [tx, rx] = rt::mpsc::channel<SocketActorMessage>(kActorInboxCapacity);
    // Keeps a sender alive after start() returns, so the actor's inbox does not close.
    inbox = tx;
    auto aw = SocketActor::run(std::move(actor), std::move(rx), shutdown, sock->local_addrs_watch);
    task.emplace(rt::spawn(env.io.get_executor(), std::move(aw)));
    env.run();
  }
};

TEST(SocketActor, FirstReportAtOnceThenEveryTwentyToTwentySixSeconds) {
  ActorFixture f;
  Report r;
  r.udp_v6 = true;
  f.client->script = {r, r};
  f.start();
  ASSERT_EQ(f.client->requests.size(), 1u);
  EXPECT_FALSE(f.client->requests[0].full);
  EXPECT_TRUE(f.sock->ipv6_reported->load());
  ASSERT_EQ(f.relay->reports.size(), 1u);
  f.env.advance(20s - 1ms);
  EXPECT_EQ(f.client->requests.size(), 1u);
  // The clock now stands at 26.001 s, past the longest period, while 19.999 s was short of the
  // shortest. The second report re-arms the timer, so no third run can fall in between.
  f.env.advance(6s + 2ms);
  EXPECT_EQ(f.client->requests.size(), 2u);
  f.shutdown.cancel();
  f.env.run();
  EXPECT_TRUE(f.task->is_finished());
}

TEST(SocketActor, ThreePortMapChangesDuringARunGiveOneMoreRun) {
  ActorFixture f;
  f.client->hold = true;
  f.start();
  ASSERT_EQ(f.client->requests.size(), 1u);
  for (std::uint16_t port : {1000, 1001, 1002}) {
    f.pm->external.set(sa("203.0.113.9", port));
    // Lets the loop take up each address before the next one replaces it, so that all three are
    // counted.
    f.env.run();
  }
  EXPECT_EQ(f.client->requests.size(), 1u);
  EXPECT_EQ(f.sock->metrics.socket->portmap_external_address_updated.load(), 3u);
  // Ends the first run; the follow-up starts and is held in turn. The second release ends that one
  // too, and no third run follows because nothing was remembered.
  f.client->release.notify_waiters();
  f.env.run();
  EXPECT_EQ(f.client->requests.size(), 2u);
  f.client->release.notify_waiters();
  f.env.run();
  EXPECT_EQ(f.client->requests.size(), 2u);
  f.shutdown.cancel();
  f.env.run();
}

TEST(SocketActor, MajorLinkChangeWithARouteInOrder) {
  ActorFixture f;
  f.start();
  // Drops the entry left by the first run, so the log holds only the link change's steps.
  f.log->clear();
  auto moved = with_route(true);
  moved.interfaces["eth0"].addrs.push_back(netmon::InterfaceAddr{boost::asio::ip::make_address("10.0.0.2"), 8, {}});
  f.monitor->state.set(moved);
  f.env.run();
  // The notice comes last, but without any clock advance: the new state has a route, so no wait is
  // started.
  EXPECT_EQ(*f.log, (std::vector<std::string>{"rebind", "relay network change", "dns", "report", "quic notice"}));
  ASSERT_EQ(f.client->requests.size(), 2u);
  // Among link changes only a major one asks for a full report, so this also shows how the added
  // address was classed.
  EXPECT_TRUE(f.client->requests.back().full);
  f.shutdown.cancel();
  f.env.run();
}

TEST(SocketActor, LinkChangeWithoutARouteNoticedAtTheFirstRetryAfterFiveSeconds) {
  ActorFixture f;
  f.start();
  f.log->clear();
  f.monitor->state.set(with_route(false));
  f.env.run();
  EXPECT_EQ(std::count(f.log->begin(), f.log->end(), "quic notice"), 0);
  // Step by step, so each retry fires at its own time.
  for (int i = 0; i < 540; ++i) f.env.advance(10ms);
  EXPECT_EQ(std::count(f.log->begin(), f.log->end(), "quic notice"), 0);
  for (int i = 0; i < 10; ++i) f.env.advance(10ms);
  EXPECT_EQ(std::count(f.log->begin(), f.log->end(), "quic notice"), 1);
  f.shutdown.cancel();
  f.env.run();
}

}  // namespace
}  // namespace ruvo::socket
