#include "ruvo/socket/biased_rtt_path_selector.hpp"

#include <gtest/gtest.h>

#include "ruvo/socket/remote_map/fake_conn_test.hpp"

namespace ruvo::socket {
namespace {

using namespace std::chrono_literals;
using remote_map::ConnSide;
using remote_map::testing::FakeConn;
using remote_map::testing::endpoint;
using remote_map::testing::relay_url;

NetworkPath ip4(int n) { return NetworkPath::ip(remote_map::testing::v4(("192.0.2." + std::to_string(n)).c_str(), 1000)); }
NetworkPath ip6(int n) {
  return NetworkPath::ip(remote_map::SocketAddr(boost::asio::ip::make_address("2001:db8::" + std::to_string(n)), 1000));
}
NetworkPath relay() { return NetworkPath::relay(relay_url("https://relay.example.invalid/"), endpoint(1)); }

struct Cand {
  NetworkPath path;
  std::optional<std::chrono::nanoseconds> rtt;  // none: no statistics
};

std::optional<NetworkPath> run(const std::vector<Cand>& cands, const std::optional<NetworkPath>& current) {
  FakeConn conn(1, ConnSide::Client);
  std::vector<PathCandidate> in;
  for (auto& c : cands) {
    auto id = conn.add_path(c.path, c.rtt ? std::optional<remote_map::Duration>(*c.rtt) : std::nullopt);
    in.push_back(PathCandidate{c.path, &conn, id});
  }
  return BiasedRttPathSelector::make_default().select(in, current).path();
}

TEST(BiasedRttPathSelector, FollowsBiasAndHysteresisTable) {
  struct Case {
    const char* name;
    std::vector<Cand> cands;
    std::optional<NetworkPath> current;
    std::optional<NetworkPath> want;  // none: empty selection
  };
  const std::vector<Case> cases = {
      {"primary beats backup whatever the rtt", {{relay(), 1ms}, {ip4(1), 200ms}}, std::nullopt, ip4(1)},
      {"ipv6 bias wins 12-3 < 10", {{ip4(1), 10ms}, {ip6(1), 12ms}}, std::nullopt, ip6(1)},
      {"ipv4 3 ms shorter wins", {{ip4(1), 8ms}, {ip6(1), 12ms}}, std::nullopt, ip4(1)},
      {"current within 5 ms stays", {{ip4(1), 20ms}, {ip4(2), 16ms}}, ip4(1), std::nullopt},
      {"current 6 ms worse is replaced", {{ip4(1), 20ms}, {ip4(2), 14ms}}, ip4(1), ip4(2)},
      {"exactly 5 ms worse is replaced", {{ip4(1), 20ms}, {ip4(2), 15ms}}, ip4(1), ip4(2)},
      {"5 ms minus 1 ns stays", {{ip4(1), 20ms}, {ip4(2), 15ms + 1ns}}, ip4(1), std::nullopt},
      {"ties keep the first", {{ip4(1), 10ms}, {ip4(2), 10ms}}, std::nullopt, ip4(1)},
      {"relay current always loses to direct", {{relay(), 1ms}, {ip4(1), 300ms}}, relay(), ip4(1)},
      {"current gone: best wins without margin", {{ip4(2), 19ms}}, ip4(1), ip4(2)},
      {"no statistics: no candidate", {{ip4(1), std::nullopt}}, std::nullopt, std::nullopt},
      {"current is the best: empty", {{ip4(1), 10ms}, {ip4(2), 30ms}}, ip4(1), std::nullopt},
      {"only a relay", {{relay(), 50ms}}, std::nullopt, relay()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(c.cands, c.current);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->text(), c.want->text());
    }
  }
}

TEST(BiasedRttPathSelector, SamePathOnTwoConnectionsCountsItsBestOccurrence) {
  FakeConn a(1, ConnSide::Client), b(2, ConnSide::Client);
  auto pa = a.add_path(ip4(1), 30ms);
  auto pb = b.add_path(ip4(1), 12ms);
  auto pc = a.add_path(ip4(2), 10ms);
  std::vector<PathCandidate> in{{ip4(1), &a, pa}, {ip4(1), &b, pb}, {ip4(2), &a, pc}};
  // Current seen at 12 ms: 12 < 10 + 5, so it stays.
  EXPECT_FALSE(BiasedRttPathSelector::make_default().select(in, ip4(1)).path());
}

TEST(PathSelection, KeepsTheFirstPath) {
  util::diag::ScopedCapture cap;
  PathSelection s;
  s.add(ip4(1));
  s.add(ip4(2));
  EXPECT_EQ(s.path()->text(), ip4(1).text());
  EXPECT_EQ(cap->count(util::diag::Level::Warn, kSelectorTarget,
                       "PathSelection already contains a path; ignoring additional path"),
            1u);
}

}  // namespace
}  // namespace ruvo::socket
