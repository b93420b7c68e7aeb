/*
 * Compares hand-built network states to pin down which edits count as a major change, then checks
 * the address queries and one live read. The table and the query test share a single fixture,
 * rebuilt by value on each use, so an edit in one row cannot leak into the next. Those two tests
 * need no network; the last one depends on the machine it runs on.
 */
#include "util/netmon.hpp"

#include <gtest/gtest.h>

namespace util::netmon {
namespace {

IpAddr ip(const char* s) { return boost::asio::ip::make_address(s); }

// The flags are engaged here even when all are false, which lets the table edits dereference
// `flags` without a check.
InterfaceAddr v6(const char* s, bool deprecated = false) {
  Ipv6AddrFlags f;
  f.deprecated = deprecated;
  return {ip(s), 64, f};
}

// Address order matters: the edits reach into eth0 by position, with IPv4 at 0 and the two IPv6
// addresses at 1 and 2. The summary fields are set by hand because State does not derive them from
// its interfaces.
State base() {
  State s;
  s.interfaces["lo"] = Interface{1, "lo", true, true, {{ip("127.0.0.1"), 8, std::nullopt}}};
  s.interfaces["eth0"] = Interface{2, "eth0", true, false, {{ip("10.0.0.2"), 24, std::nullopt}, v6("2001:db8::2"), v6("2001:db8::3")}};
  s.interfaces["eth1"] = Interface{3, "eth1", false, false, {}};
  s.have_v4 = true;
  s.have_v6 = true;
  s.default_route_interface = "eth0";
  return s;
}

TEST(Netmon, MajorChangeTable) {
  struct Case {
    const char* name;
    void (*edit)(State&);
    bool major;
  };
  const Case cases[] = {
      {"nothing", [](State&) {}, false},
      {"address added to an up interface",
       [](State& s) { s.interfaces["eth0"].addrs.push_back({ip("10.0.1.2"), 24, std::nullopt}); }, true},
      {"address removed", [](State& s) { s.interfaces["eth0"].addrs.erase(s.interfaces["eth0"].addrs.begin()); },
       true},
      {"address added to a down interface",
       [](State& s) { s.interfaces["eth1"].addrs.push_back({ip("10.0.9.2"), 24, std::nullopt}); }, false},
      {"link-local address added", [](State& s) { s.interfaces["eth0"].addrs.push_back(v6("fe80::2")); }, false},
      {"down interface with an address comes up",
       [](State& s) {
         // Both edits are needed for a major change: the rows for an address on a down interface
         // and for an empty interface coming up expect false.
         s.interfaces["eth1"].addrs.push_back({ip("10.0.9.2"), 24, std::nullopt});
         s.interfaces["eth1"].is_up = true;
       },
       true},
      {"empty interface comes up", [](State& s) { s.interfaces["eth1"].is_up = true; }, false},
      {"default route gone", [](State& s) { s.default_route_interface.reset(); }, true},
      {"default route moved", [](State& s) { s.default_route_interface = "eth1"; }, true},
      {"IPv6 address deprecated while another remains",
       [](State& s) { s.interfaces["eth0"].addrs[1].flags->deprecated = true; }, false},
      {"the only IPv6 address deprecated",
       [](State& s) {
         s.interfaces["eth0"].addrs[1].flags->deprecated = true;
         s.interfaces["eth0"].addrs[2].flags->deprecated = true;
         // Cleared by hand to match the two deprecated addresses; the flag edits alone would leave
         // have_v6 true and look like a minor change.
         s.have_v6 = false;
       },
       true},
      {"loopback gains an address",
       [](State& s) { s.interfaces["lo"].addrs.push_back({ip("127.0.0.2"), 8, std::nullopt}); }, false},
      {"temporary flag only", [](State& s) { s.interfaces["eth0"].addrs[1].flags->temporary = true; }, false},
      {"interface without addresses appears", [](State& s) { s.interfaces["veth9"] = Interface{9, "veth9", true, false, {}}; },
       false},
      {"IPv6 lost", [](State& s) {
         s.interfaces["eth0"].addrs.resize(1);
         s.have_v6 = false;
       }, true},
  };
  for (const auto& c : cases) {
    State now = base();
    c.edit(now);
    EXPECT_EQ(is_major_change(base(), now), c.major) << c.name;
  }
}

TEST(Netmon, AddressLists) {
  State s = base();
  // Vector equality also fixes the order: interfaces by map key, then addresses as stored. The
  // loopback address must not appear.
  EXPECT_EQ(s.local_addresses(), (std::vector<IpAddr>{ip("10.0.0.2"), ip("2001:db8::2"), ip("2001:db8::3")}));
  EXPECT_EQ(s.loopback_addresses(), (std::vector<IpAddr>{ip("127.0.0.1")}));
  ASSERT_TRUE(s.ipv6_flags(ip("2001:db8::2")));
  EXPECT_FALSE(s.ipv6_flags(ip("2001:db8::2"))->deprecated);
  // The address is on eth0, but its entry carries no flags, so the answer is empty just as for an
  // unknown address.
  EXPECT_FALSE(s.ipv6_flags(ip("10.0.0.2")));
}

TEST(Netmon, ReadsThisHostsState) {
  auto s = read_state();
  ASSERT_TRUE(s) << s.error().display();
  // Every host has a loopback interface with 127.0.0.1.
  auto lo = s->loopback_addresses();
  EXPECT_NE(std::find(lo.begin(), lo.end(), ip("127.0.0.1")), lo.end()) << s->to_text();
}

}  // namespace
}  // namespace util::netmon
