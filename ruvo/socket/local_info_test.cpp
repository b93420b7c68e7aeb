/*
 * Exercises the computation of direct addresses as a pure table, then the storing and publishing
 * around it. The table cases feed hand-built sources straight to compute_direct_addrs, with host
 * supplying the interfaces, ips the sockets' local addresses and qad the network report. The later
 * tests use a Socket and a RecordingPublisher, one with a bound loopback transport and one with no
 * transport at all, to see when a record is handed on.
 */
#include "ruvo/socket/local_info.hpp"

#include <gtest/gtest.h>

#include "ruvo/socket/test_util.hpp"
#include "util/diag.hpp"

namespace ruvo::socket {
namespace {

namespace diag = util::diag;
namespace rt = util::rt;
namespace netmon = util::netmon;
using testing::sa;
using T = DirectAddrType;

netmon::InterfaceAddr ia(const char* a, std::optional<netmon::Ipv6AddrFlags> f = {}) {
  auto addr = boost::asio::ip::make_address(a);
  // IPv6 addresses receive default flags, so an address is deprecated only where a case asks for
  // it.
  if (!f && addr.is_v6()) f = netmon::Ipv6AddrFlags{};
  return netmon::InterfaceAddr{addr, 24, f};
}
netmon::State host(std::vector<netmon::InterfaceAddr> eth, std::vector<netmon::InterfaceAddr> lo = {ia("127.0.0.1"),
                                                                                                    ia("::1")}) {
  netmon::State s;
  s.interfaces["lo"] = netmon::Interface{1, "lo", true, true, std::move(lo)};
  // eth0 exists only when it has addresses, so host({}) is a machine with nothing but loopback.
  if (!eth.empty()) s.interfaces["eth0"] = netmon::Interface{2, "eth0", true, false, std::move(eth)};
  return s;
}
std::vector<TransportsAddr> ips(std::vector<SocketAddr> v) {
  std::vector<TransportsAddr> out;
  for (auto& a : v) out.push_back(TransportsAddr::ip(a));
  return out;
}
Report qad(std::optional<bool> varies4, std::optional<bool> varies6) {
  Report r;
  // The observed port differs from the 7777 used in the bind cases, so the observed address and
  // its variant with the bound port stay two separate entries.
  r.global_v4 = sa("203.0.113.7", 61000);
  r.mapping_varies_by_dest_ipv4 = varies4;
  r.mapping_varies_by_dest_ipv6 = varies6;
  return r;
}

TEST(DirectAddrs, ComputedFromTheirSources) {
  const std::vector<SocketAddr> wild{sa("0.0.0.0", 0), sa("::", 0)};
  // Each family has its own port, which shows that an interface address takes the port of the
  // socket of its own family.
  const auto wild_local = ips({sa("0.0.0.0", 50000), sa("::", 50001)});
  const auto lan = host({ia("192.168.1.5"), ia("2001:db8::5")});
  const auto bare = host({});
  const std::vector<SocketAddr> bind7777{sa("0.0.0.0", 7777)};
  const auto local7777 = ips({sa("0.0.0.0", 7777)});
  const std::set<DirectAddr> qad_both{{sa("192.168.1.5", 7777), T::Local},
                                      {sa("203.0.113.7", 61000), T::Qad},
                                      {sa("203.0.113.7", 7777), T::Qad4LocalPort}};
  const std::set<DirectAddr> qad_only{{sa("192.168.1.5", 7777), T::Local}, {sa("203.0.113.7", 61000), T::Qad}};
  // Equals the port mapping of the case that uses it, address and port alike, so both sources
  // compete for one key and the earlier one must win.
  Report pm_equal;
  pm_equal.global_v4 = sa("203.0.113.9", 1234);
  struct Case {
    const char* name;
    DirectAddrSources in;
    std::set<DirectAddr> want;
  };
  // The sources are positional: port mapping, report, configured bind addresses, actual local
  // addresses, interface state, configured addresses. Rows with wild bind to port 0, so they never
  // produce a Qad4LocalPort entry; the rows with a fixed port 7777 do so when either family's
  // mapping varies.
  const Case cases[] = {
      {"wildcards: the interfaces with the bound ports",
       {{}, {}, wild, wild_local, lan, {}},
       {{sa("192.168.1.5", 50000), T::Local}, {sa("2001:db8::5", 50001), T::Local}}},
      {"no regular address: loopback",
       {{}, {}, wild, wild_local, bare, {}},
       {{sa("127.0.0.1", 50000), T::Local}, {sa("::1", 50001), T::Local}}},
      {"no regular address but a port mapping: no loopback",
       {sa("203.0.113.9", 1234), {}, wild, wild_local, bare, {}},
       {{sa("203.0.113.9", 1234), T::Portmapped}}},
      {"observed equals port-mapped: once, port-mapped",
       {sa("203.0.113.9", 1234), pm_equal, wild, wild_local, bare, {}},
       {{sa("203.0.113.9", 1234), T::Portmapped}}},
      {"varying IPv4 mapping: observed with the bound port too",
       {{}, qad(true, {}), bind7777, local7777, host({ia("192.168.1.5")}), {}},
       qad_both},
      {"IPv4 false, IPv6 true: varies", {{}, qad(false, true), bind7777, local7777, host({ia("192.168.1.5")}), {}},
       qad_both},
      {"both false: observed only", {{}, qad(false, false), bind7777, local7777, host({ia("192.168.1.5")}), {}},
       qad_only},
      {"only the IPv6 one, absent: does not vary", {{}, qad({}, {}), bind7777, local7777, host({ia("192.168.1.5")}), {}},
       qad_only},
      {"specific bind: its actual address, no interface addresses",
       {{}, {}, {sa("192.168.1.5", 0)}, ips({sa("192.168.1.5", 40000)}), host({ia("192.168.1.5"), ia("10.0.0.1")}), {}},
       {{sa("192.168.1.5", 40000), T::Local}}},
      {"deprecated IPv6 address left out",
       {{}, {}, wild, wild_local, host({ia("192.168.1.5"), ia("2001:db8::5", netmon::Ipv6AddrFlags{true})}), {}},
       {{sa("192.168.1.5", 50000), T::Local}}},
      {"configured: a local one stays local, others are config",
       {{}, {}, wild, wild_local, lan, {sa("192.168.1.5", 50000), sa("198.51.100.1", 9)}},
       {{sa("192.168.1.5", 50000), T::Local}, {sa("2001:db8::5", 50001), T::Local},
        {sa("198.51.100.1", 9), T::Config}}},
  };
  // A failed expectation does not stop the loop, so one run reports each failing row by its name.
  for (const auto& c : cases) EXPECT_EQ(compute_direct_addrs(c.in), c.want) << c.name;
}

// Records the calls in order, so a test can check how often something was published as well as
// what it was.
class RecordingPublisher final : public EndpointInfoPublisher {
 public:
  void publish(std::set<TransportAddress> addrs, std::optional<std::string> user_data) override {
    published.emplace_back(std::move(addrs), std::move(user_data));
  }
  void clear() override { ++cleared; }
  std::vector<std::pair<std::set<TransportAddress>, std::optional<std::string>>> published;
  int cleared = 0;
};

TEST(DirectAddrs, UpdatePublishesOnlyAChangedSet) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  std::vector<transports::IpConfig> cs{
      transports::IpConfig::V4{boost::asio::ip::make_address_v4("127.0.0.1"), 0, 0, true, false}};
  auto ip = transports::IpTransports::bind(runtime.executor(), cs, std::make_shared<SocketMetrics>());
  ASSERT_TRUE(ip);
  Socket sock(*ip, {});
  RecordingPublisher pub;
  DisabledPortMapper pm;
  rt::ManualClock clock;
  // Has to be in place before the first update, whose event is compared below.
  diag::ScopedCapture cap;
  const auto t0 = clock.clock().now();
  // The socket is bound to a specific address, so there is no wildcard port to spread over the
  // interfaces; the single expected address comes from the socket itself.
  update_direct_addrs(sock, pub, pm, host({}), std::nullopt, t0);
  // The expected address is read back from the bound transport instead of being written into the
  // test.
  const SocketAddr local = ip->v4[0].local_addr().get();
  EXPECT_EQ(sock.direct_addrs.addrs.get(), (std::set<DirectAddr>{{local, T::Local}}));
  ASSERT_EQ(pub.published.size(), 1u);
  EXPECT_EQ(pub.published[0].first, (std::set<TransportAddress>{TransportAddress(local)}));
  // Reads the capture at each call, so the same lambda serves again after the capture has been
  // cleared.
  auto events = [&] {
    std::vector<std::string> out;
    for (const auto& e : cap->events())
      if (e.target == kDirectAddrsEventTarget && e.field("addrs")) out.push_back(*e.field("addrs"));
    return out;
  };
  EXPECT_EQ(events(), std::vector<std::string>{
                          "{DirectAddr { addr: " + ruvo_base::socket_addr_to_text(local) + ", typ: Local }}"});

  // Dropping the first event and moving the clock makes the effects of the second update
  // distinguishable from those of the first.
  cap->clear();
  clock.advance(std::chrono::seconds(1));
  update_direct_addrs(sock, pub, pm, host({}), std::nullopt, clock.clock().now());
  // The unchanged set still gets a new time, while the publication count stays at the 1 left by
  // the first update.
  EXPECT_EQ(sock.direct_addrs.last_updated(), clock.clock().now());
  EXPECT_EQ(pub.published.size(), 1u);
  EXPECT_TRUE(events().empty());
}

TEST(DirectAddrs, PublishNeedsAnAddressOrUserData) {
  transports::IpTransports none;
  {
    // Without transports there is neither a direct address nor a relay, and without user data
    // nothing remains to publish.
    Socket sock(none, {});
    RecordingPublisher pub;
    publish_local_endpoint_info(sock, pub);
    EXPECT_TRUE(pub.published.empty());
  }
  SocketRecordOptions opts;
  // User data alone justifies a record, even though its address set is empty.
  opts.user_data = "hi";
  Socket sock(none, std::move(opts));
  RecordingPublisher pub;
  publish_local_endpoint_info(sock, pub);
  ASSERT_EQ(pub.published.size(), 1u);
  EXPECT_TRUE(pub.published[0].first.empty());
  EXPECT_EQ(pub.published[0].second, "hi");
}

}  // namespace
}  // namespace ruvo::socket
