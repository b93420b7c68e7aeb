/*
 * Checks the selector's choices against fixed round-trip times, and that a PathSelection holds on
 * to its first path. FakeConn plays the connection: add_path records a time and returns the id
 * under which path_rtt finds it, so an id is only meaningful together with the FakeConn that
 * issued it. For the table cases, run builds a new connection each time and returns the chosen
 * path, or nothing when no change is wanted.
 */
#include "ruvo/socket/biased_rtt_path_selector.hpp"

#include <gtest/gtest.h>

#include <map>

#include "ruvo-base/key.hpp"

namespace ruvo::socket {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

// Round-trip times by path id (none: no statistics).
struct FakeConn final : PathRttSource {
  std::uint32_t add_path(const NetworkPath&, std::optional<Duration> rtt) {
    rtts[next] = rtt;
    return next++;
  }
  // An id that was never issued makes at throw, instead of passing for a path without statistics.
  std::optional<Duration> path_rtt(std::uint32_t id) const override { return rtts.at(id); }
  std::map<std::uint32_t, std::optional<Duration>> rtts;
  std::uint32_t next = 0;
};

ruvo_base::EndpointId endpoint1() {
  // The seed is fixed so that repeated calls to relay() name the same path.
  std::array<std::uint8_t, 32> s{};
  s[0] = 1;
  return ruvo_base::SecretKey::from_seed(std::span<const std::uint8_t, 32>(s)).public_key();
}
NetworkPath ip4(int n) {
  return NetworkPath::Ip{transports::SocketAddr(boost::asio::ip::make_address("192.0.2." + std::to_string(n)), 1000), {}};
}
NetworkPath ip6(int n) {
  return NetworkPath::Ip{transports::SocketAddr(boost::asio::ip::make_address("2001:db8::" + std::to_string(n)), 1000), {}};
}
NetworkPath relay() { return NetworkPath::Relay{*ruvo_base::RelayUrl::parse("https://relay.example.invalid/"), endpoint1()}; }

struct Cand {
  NetworkPath path;
  std::optional<std::chrono::nanoseconds> rtt;  // none: no statistics
};

std::optional<NetworkPath> run(const std::vector<Cand>& cands, const std::optional<NetworkPath>& current) {
  FakeConn conn;
  std::vector<PathCandidate> in;
  for (auto& c : cands) {
    auto id = conn.add_path(c.path, c.rtt ? std::optional<Duration>(*c.rtt) : std::nullopt);
    in.push_back(PathCandidate{c.path, &conn, id});
  }
  // path() refers into a temporary selection; returning by value copies the path before that
  // temporary ends. The candidates point at conn, which outlives the call to select.
  return BiasedRttPathSelector::make_default().select(in, current).path();
}

TEST(BiasedRttPathSelector, FollowsBiasAndHysteresisTable) {
  struct Case {
    const char* name;
    std::vector<Cand> cands;
    std::optional<NetworkPath> current;
    std::optional<NetworkPath> want;  // none: empty selection
  };
  // The margin is strict: 20 < 15 + 5 is false, so exactly 5 ms worse is replaced, while a rival
  // at 15 ms + 1 ns leaves the current path in place. An IPv6 path at 12 ms ranks as 9 ms, which
  // beats IPv4 at 10 ms but loses to 8 ms.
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
    // A mismatch here must end the test, because the comparison below dereferences both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->to_text(), c.want->to_text());
    }
  }
}

TEST(BiasedRttPathSelector, SamePathOnTwoConnectionsCountsItsBestOccurrence) {
  FakeConn a, b;
  // Ids are counted per connection, so pa and pb are both 0 and only the connection pointer tells
  // them apart. Judged by its 30 ms occurrence, the current path would be replaced.
  auto pa = a.add_path(ip4(1), 30ms);
  auto pb = b.add_path(ip4(1), 12ms);
  auto pc = a.add_path(ip4(2), 10ms);
  std::vector<PathCandidate> in{{ip4(1), &a, pa}, {ip4(1), &b, pb}, {ip4(2), &a, pc}};
  // Current seen at 12 ms: 12 < 10 + 5, so it stays.
  EXPECT_FALSE(BiasedRttPathSelector::make_default().select(in, ip4(1)).path());
}

TEST(PathSelection, KeepsTheFirstPath) {
  // The capture has to exist before the second add, which emits the warning counted below.
  util::diag::ScopedCapture cap;
  PathSelection s;
  s.add(ip4(1));
  s.add(ip4(2));
  EXPECT_EQ(s.path()->to_text(), ip4(1).to_text());
  EXPECT_EQ(cap->count(util::diag::Level::Warn, kSelectorTarget,
                       "PathSelection already contains a path; ignoring additional path"),
            1u);
}

}  // namespace
}  // namespace ruvo::socket
