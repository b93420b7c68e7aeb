/*
 * Checks the config parsers on literal text and read_system_config on temporary files. The
 * resolv.conf table compares whole ResolvConf values, so a case fails on a wrong option as much as
 * on a wrong server. The hosts test feeds the parsed entries into a HostsTable and asks it by name
 * and family, which covers normalising on both sides.
 */
#include "ruvo-dns/resolver_config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ruvo_dns {
namespace {

// Unwraps without a check, so the text must be a valid address with a port.
ServerAddr sa(const char* t) { return *ServerAddr::parse(t); }

TEST(ResolvConf, ParsesTable) {
  struct Case {
    const char* name;
    const char* text;
    ResolvConf want;
  };
  ResolvOptions dflt;
  ResolvOptions tuned = dflt;
  // What "options capped" should give: ndots:40 and timeout:99 come down to 15 and 30, and
  // attempts:0 is raised to the lower bound of 1.
  tuned.ndots = 15;
  tuned.timeout = std::chrono::seconds(30);
  tuned.attempts = 1;
  tuned.rotate = true;
  tuned.use_vc = true;
  tuned.edns0 = true;
  // In "options capped" the last word, ndots:x, is malformed and must leave the 15 from ndots:40
  // in place. In "servers and comments" the bogus address is dropped while the two before it stay.
  const Case cases[] = {
      {"empty", "", {{}, {}, dflt}},
      {"servers and comments",
       "# comment\nnameserver 127.0.0.53 # trailing\n; other\nnameserver ::1\nnameserver bogus\n",
       {{sa("127.0.0.53:53"), sa("[::1]:53")}, {}, dflt}},
      {"at most three servers",
       "nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\nnameserver 10.0.0.4\n",
       {{sa("10.0.0.1:53"), sa("10.0.0.2:53"), sa("10.0.0.3:53")}, {}, dflt}},
      {"scoped address skipped", "nameserver fe80::1%eth0\n", {{}, {}, dflt}},
      {"last of search and domain wins", "search A.example b.example.\ndomain c.example d\n", {{}, {"c.example"}, dflt}},
      {"search after domain", "domain c.example\nsearch x y\n", {{}, {"x", "y"}, dflt}},
      {"search keeps six", "search a b c d e f g\n", {{}, {"a", "b", "c", "d", "e", "f"}, dflt}},
      {"options capped",
       "options ndots:40 timeout:99 attempts:0 rotate use-vc edns0 unknown ndots:x\n",
       {{}, {}, tuned}},
      {"tabs and CRLF", "nameserver\t192.0.2.1\r\n", {{sa("192.0.2.1:53")}, {}, dflt}},
      {"keyword without value", "nameserver\nsearch\n", {{}, {}, dflt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_resolv_conf(c.text), c.want) << c.name;
}

TEST(Hosts, ParsesAndLooksUp) {
  auto entries = parse_hosts(
      "127.0.0.1 localhost\n"
      "::1 localhost ip6-localhost # comment ignored.example\n"
      "192.0.2.7\tWeb.Example.  alias\n"
      "192.0.2.8 web.example\n"
      "192.0.2.7 web.example\n"
      "not-an-ip bad.example\n"
      "2001:db8::5 web.example\n"
      "192.0.2.9\n"
      "#192.0.2.10 commented.example\n");
  // Line by line the names add up to 1 + 2 + 2 + 1 + 1 + 0 + 1 + 0 + 0 = 8; the zeros are the bad
  // address, the address without a name and the commented line.
  ASSERT_EQ(entries.size(), 8u);
  // Index 3 is the first name of the third line, after one entry from the first line and two from
  // the second.
  EXPECT_EQ(entries[3], (HostsEntry{"web.example", *IpAddr::parse("192.0.2.7")}));
  HostsTable t(entries);
  auto v4 = t.lookup("WEB.example.", false);
  ASSERT_EQ(v4.size(), 2u);  // the repeated line adds nothing
  EXPECT_EQ(v4[0].text(), "192.0.2.7");
  EXPECT_EQ(v4[1].text(), "192.0.2.8");
  auto v6 = t.lookup("web.example", true);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].text(), "2001:db8::5");
  EXPECT_TRUE(t.lookup("bad.example", false).empty());
  EXPECT_TRUE(t.lookup("commented.example", false).empty());
  EXPECT_TRUE(t.lookup("ignored.example", true).empty());
  EXPECT_EQ(t.lookup("ip6-localhost", true).size(), 1u);
}

TEST(Names, NormalizeAndSpecialDomains) {
  EXPECT_EQ(normalize_name("Foo.Example."), "foo.example");
  EXPECT_EQ(normalize_name("a..b"), std::nullopt);
  EXPECT_EQ(normalize_name(""), std::nullopt);
  EXPECT_EQ(normalize_name("."), std::nullopt);
  EXPECT_EQ(normalize_name("sp ace"), std::nullopt);
  EXPECT_EQ(normalize_name(std::string(64, 'a')), std::nullopt);
  EXPECT_TRUE(normalize_name(std::string(63, 'a')).has_value());
  EXPECT_EQ(normalize_name(std::string(254, 'a')), std::nullopt);
  // The label must match whole and stand last, so "xinvalid" and "invalid.example" are both
  // outside.
  for (const char* n : {"invalid", "relay.invalid", "a.b.invalid"}) EXPECT_TRUE(is_invalid_name(n)) << n;
  for (const char* n : {"notinvalid", "invalid.example", "xinvalid"}) EXPECT_FALSE(is_invalid_name(n)) << n;
  EXPECT_TRUE(is_localhost_name("localhost"));
  EXPECT_TRUE(is_localhost_name("a.localhost"));
  EXPECT_FALSE(is_localhost_name("mylocalhost"));
}

TEST(Addresses, ParseAndText) {
  EXPECT_EQ(sa("127.0.0.1:5353").text(), "127.0.0.1:5353");
  EXPECT_EQ(sa("[::1]:53").text(), "[::1]:53");
  // Refused in turn for having no port, IPv6 without brackets, no colon after the bracket, IPv4 in
  // brackets, a port above 65535 and a host that is not numeric.
  for (const char* bad : {"127.0.0.1", "::1:53", "[::1]53", "[127.0.0.1]:53", "1.2.3.4:70000", "host:53"})
    EXPECT_FALSE(ServerAddr::parse(bad).has_value()) << bad;
}

TEST(SystemConfigFiles, ReadsInjectedPathsAndToleratesMissing) {
  // The process id keeps test processes that run at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("ruvo_dns_cfg_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the text has left its buffer
  // before the file is read.
  std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.9\nsearch lan\n";
  std::ofstream(dir / "hosts") << "127.0.0.5 box.lan\n";
  auto cfg = read_system_config({(dir / "resolv.conf").string(), (dir / "hosts").string()});
  EXPECT_EQ(cfg.resolv.nameservers, std::vector<ServerAddr>{sa("127.0.0.9:53")});
  EXPECT_EQ(cfg.resolv.search, std::vector<std::string>{"lan"});
  EXPECT_EQ(cfg.hosts.lookup("box.lan", false).size(), 1u);
  auto none = read_system_config({(dir / "absent1").string(), (dir / "absent2").string()});
  EXPECT_TRUE(none.resolv.nameservers.empty());
  EXPECT_TRUE(none.hosts.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ruvo_dns
