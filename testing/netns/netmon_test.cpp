// The network monitor against a real kernel: a namespace of our own with a
// veth pair, changed step by step, each step giving a new state and the
// verdict of the major-change test.
#include <gtest/gtest.h>

#include <chrono>

#include "testing/netns/netns.hpp"
#include "util/netmon.hpp"

namespace {

namespace rt = util::rt;
using util::netmon::State;

bool has_addr(const State& s, const char* ifname, const char* addr) {
  auto i = s.interfaces.find(ifname);
  if (i == s.interfaces.end()) return false;
  const auto want = boost::asio::ip::make_address(addr);
  for (const auto& a : i->second.addrs) {
    if (a.addr == want) return true;
  }
  return false;
}

bool deprecated(const State& s, const char* addr) {
  auto f = s.ipv6_flags(boost::asio::ip::make_address(addr));
  return f && f->deprecated;
}

TEST(NetmonNamespace, EachChangeGivesANewStateWithItsVerdict) {
  auto ns = testing_netns::Netns::create("netmon");
  if (!ns) GTEST_SKIP() << "network namespaces need root and iproute2";
  // Addresses only on the pair, no DAD delays; IPv6 on.
  ASSERT_TRUE(ns->run("ip link add va type veth peer name vb && ip link set vb up"
                      " && echo 0 > /proc/sys/net/ipv6/conf/all/disable_ipv6"
                      " && echo 0 > /proc/sys/net/ipv6/conf/va/accept_dad"));

  rt::Runtime runtime(rt::RuntimeOptions{.threads = 2});
  auto monitor = ns->enter([&] { return util::netmon::Monitor::create(runtime.executor()); });
  ASSERT_TRUE(monitor && *monitor) << (monitor ? (*monitor).error().display() : "setns failed");
  auto& m = ***monitor;
  EXPECT_FALSE(m.current().have_v4) << m.current().to_text();
  EXPECT_FALSE(m.current().default_route_interface);

  struct Step {
    const char* what;
    const char* cmd;
    bool (*reached)(const State&);
    bool major;
  };
  const Step steps[] = {
      {"address on a down link", "ip addr add 10.77.0.1/24 dev va",
       [](const State& s) { return has_addr(s, "va", "10.77.0.1"); }, false},
      {"the link comes up", "ip link set va up",
       [](const State& s) { return s.interfaces.at("va").is_up; }, true},
      {"a default route appears", "ip route add default dev va",
       [](const State& s) { return s.default_route_interface == "va"; }, true},
      {"an IPv6 address is added", "ip addr add 2001:db8:77::1/64 dev va nodad",
       [](const State& s) { return has_addr(s, "va", "2001:db8:77::1") && s.have_v6; }, true},
      {"a second IPv6 address", "ip addr add 2001:db8:77::2/64 dev va nodad",
       [](const State& s) { return has_addr(s, "va", "2001:db8:77::2"); }, true},
      {"an IPv6 address deprecated while another remains",
       "ip addr change 2001:db8:77::2/64 dev va preferred_lft 0 nodad",
       [](const State& s) { return deprecated(s, "2001:db8:77::2"); }, false},
      {"the other IPv6 address deprecated too: no usable IPv6 left",
       "ip addr change 2001:db8:77::1/64 dev va preferred_lft 0 nodad",
       [](const State& s) { return deprecated(s, "2001:db8:77::1") && !s.have_v6; }, true},
      {"an address on the peer, which then goes down",
       "ip addr add 10.78.0.1/24 dev vb && ip link set vb down",
       [](const State& s) { return has_addr(s, "vb", "10.78.0.1") && !s.interfaces.at("vb").is_up; }, false},
      {"the default route is deleted", "ip route del default dev va",
       [](const State& s) { return !s.default_route_interface; }, true},
      {"another IPv4 address", "ip addr add 10.77.1.1/24 dev va",
       [](const State& s) { return has_addr(s, "va", "10.77.1.1"); }, true},
  };

  auto watcher = m.watch();
  State before = m.current();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(ns->run(step.cmd)) << step.cmd;
    // The first new state that shows the change.
    auto got = runtime.block_on([&]() -> rt::awaitable<std::optional<State>> {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (;;) {
        State s = watcher.get();
        if (step.reached(s)) co_return s;
        if (std::chrono::steady_clock::now() > deadline) co_return std::nullopt;
        auto next = co_await rt::Clock().timeout(std::chrono::milliseconds(200), watcher.updated());
        (void)next;
      }
    }());
    ASSERT_TRUE(got) << "no such state; now " << m.current().to_text();
    EXPECT_EQ(util::netmon::is_major_change(before, *got), step.major)
        << before.to_text() << "\n -> " << got->to_text();
    before = *got;
  }

  // A re-check request reads the same state again: no new version.
  const auto seen = m.current();
  m.network_changed();
  EXPECT_EQ(m.current(), seen);
}

}  // namespace
