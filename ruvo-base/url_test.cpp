#include "ruvo-base/url.hpp"

#include <gtest/gtest.h>

namespace ruvo_base {
namespace {

TEST(Url, ParseAndNormalise) {
  struct Case {
    std::string_view in;
    std::string_view out;  // empty: fails with `err`
    UrlErrorKind err = UrlErrorKind::InvalidSyntax;
  } cases[] = {
      {"https://relay.example/", "https://relay.example/"},
      {"HTTPS://Relay.EXAMPLE", "https://relay.example/"},  // scheme and host lower-cased, "/" added
      {"https://relay.example:443/a", "https://relay.example/a"},  // default port dropped
      {"http://relay.example:80", "http://relay.example/"},
      {"wss://relay.example:443/x", "wss://relay.example/x"},
      {"https://relay.example:80/", "https://relay.example:80/"},
      {"https://relay.example:/", "https://relay.example/"},  // empty port dropped
      {"https://[::1]:3340/", "https://[::1]:3340/"},
      {"https://u:p@h.example/a?q=1#f", "https://u:p@h.example/a?q=1#f"},
      {"https://h.example/A%2f", "https://h.example/A%2f"},  // paths are kept as written
      {"foo://h", "foo://h"},                                // not special: empty path kept
      {"mailto:someone", "mailto:someone"},
      {"https://h.example:65536/", "", UrlErrorKind::InvalidPort},
      {"https:///path", "", UrlErrorKind::EmptyHost},
      {"https:relay.example", "", UrlErrorKind::EmptyHost},
      {"/relay", "", UrlErrorKind::RelativeUrlWithoutBase},
      {"relay.example", "", UrlErrorKind::RelativeUrlWithoutBase},
      {"", "", UrlErrorKind::RelativeUrlWithoutBase},
      {"ht tp://x/", "", UrlErrorKind::InvalidSyntax},
      {"https://h.example/a b", "", UrlErrorKind::InvalidSyntax},
      {" https://h.example/", "", UrlErrorKind::InvalidSyntax},  // nothing is trimmed
      {"http://h.example:a/", "", UrlErrorKind::InvalidSyntax},  // not a port, and no path
      {"http://10.0.0.1:;340", "", UrlErrorKind::InvalidSyntax},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.in);
    if (!c.out.empty()) {
      ASSERT_TRUE(u) << c.in << ": " << u.error().display();
      EXPECT_EQ(u->as_str(), c.out) << c.in;
      // Normalising is idempotent.
      EXPECT_EQ(Url::parse(u->as_str())->as_str(), c.out) << c.in;
    } else {
      ASSERT_FALSE(u) << c.in;
      EXPECT_EQ(u.error().kind(), c.err) << c.in;
    }
  }
  EXPECT_EQ(Url::parse("https://h.example:99999/").error().display(), "invalid port number");
}

TEST(Url, Accessors) {
  auto u = *Url::parse("https://user:secret@Relay.Example:8443/base/?q=1#frag");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_TRUE(u.has_authority());
  EXPECT_EQ(u.host_kind(), HostKind::Domain);
  EXPECT_EQ(u.host_str(), "relay.example");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.port_or_known_default(), 8443);
  EXPECT_EQ(u.username(), "user");
  EXPECT_EQ(u.password(), "secret");
  EXPECT_EQ(u.path(), "/base/");
  EXPECT_EQ(u.query(), "q=1");
  EXPECT_EQ(u.fragment(), "frag");
  EXPECT_FALSE(u.host_ip());

  auto v6 = *Url::parse("http://[fe80::1]/");
  EXPECT_EQ(v6.host_kind(), HostKind::Ipv6);
  EXPECT_EQ(v6.host_str(), "[fe80::1]");  // brackets kept
  EXPECT_EQ(v6.host_ip(), boost::asio::ip::make_address("fe80::1"));
  EXPECT_FALSE(v6.port());
  EXPECT_EQ(v6.port_or_known_default(), 80);
  EXPECT_EQ(v6.username(), "");
  EXPECT_FALSE(v6.password());
  EXPECT_FALSE(v6.query());

  auto v4 = *Url::parse("wss://10.1.2.3/");
  EXPECT_EQ(v4.host_kind(), HostKind::Ipv4);
  EXPECT_EQ(v4.host_ip(), boost::asio::ip::make_address("10.1.2.3"));
  EXPECT_EQ(v4.port_or_known_default(), 443);

  auto other = *Url::parse("foo://h/");
  EXPECT_FALSE(other.port_or_known_default());

  EXPECT_TRUE(Url::parse("foo:/a")->has_hierarchical_path());
  EXPECT_TRUE(Url::parse("https://h/")->has_hierarchical_path());
  EXPECT_FALSE(Url::parse("mailto:x")->has_hierarchical_path());
  EXPECT_EQ(Url::parse("mailto:x")->host_kind(), HostKind::None);
}

TEST(Url, Join) {
  struct Case {
    std::string_view base, ref, out;
  } cases[] = {
      {"https://relay.example/", "relay", "https://relay.example/relay"},
      {"https://relay.example/base/", "relay", "https://relay.example/base/relay"},
      {"https://relay.example/base", "relay", "https://relay.example/relay"},
      {"https://relay.example/a/b/", "../c", "https://relay.example/a/c"},
      {"https://relay.example:8443/a/", "/generate_204", "https://relay.example:8443/generate_204"},
      {"https://relay.example/", "HTTP://Other.Example:80", "http://other.example/"},
      {"https://relay.example/a?x=1", "?y=2", "https://relay.example/a?y=2"},
  };
  for (const auto& c : cases) {
    auto j = Url::parse(c.base)->join(c.ref);
    ASSERT_TRUE(j) << c.base << " + " << c.ref;
    EXPECT_EQ(j->as_str(), c.out) << c.base << " + " << c.ref;
  }
  EXPECT_FALSE(Url::parse("https://relay.example/")->join("a b"));

  // A resolved path that begins with "//" and no authority keeps meaning a
  // path: its text must not read back with a user and a host.
  for (std::string_view ref : {"s:.//user@host/p", "s:/.//user@host/p", "/.//user@host/p"}) {
    auto j = Url::parse("s:/x")->join(ref);
    ASSERT_TRUE(j) << ref;
    EXPECT_FALSE(j->has_authority()) << ref;
    auto again = Url::parse(j->as_str());
    ASSERT_TRUE(again) << ref;
    EXPECT_EQ(*again, *j) << j->as_str();
    EXPECT_FALSE(again->has_authority()) << j->as_str();
    EXPECT_EQ(again->host_str(), "") << j->as_str();
  }
  // A web scheme still needs its host.
  EXPECT_FALSE(Url::parse("s:/x")->join("ws:.///h/p"));
}

TEST(Url, WithPath) {
  auto u = *Url::parse("https://h.example/a?q#f");
  EXPECT_EQ(u.with_path("/a/")->as_str(), "https://h.example/a/?q#f");
  EXPECT_EQ(Url::parse("foo://h")->with_path("/")->as_str(), "foo://h/");
  EXPECT_FALSE(u.with_path("x"));      // would run into the host
  EXPECT_FALSE(u.with_path("/a?b"));   // would start a query
  EXPECT_FALSE(Url::parse("foo:/a")->with_path("//h"));  // would become an authority
}

TEST(Url, Redaction) {
  struct Case {
    std::string_view in, redacted;
  } cases[] = {
      {"https://h.example/", "https://h.example/"},
      {"http://user:pw@proxy.example:3128/", "http://***:***@proxy.example:3128/"},
      {"http://user@proxy.example/", "http://***@proxy.example/"},
      {"http://:pw@proxy.example/", "http://:***@proxy.example/"},
      {"http://user:@proxy.example/", "http://***:***@proxy.example/"},
  };
  for (const auto& c : cases) {
    auto u = *Url::parse(c.in);
    EXPECT_EQ(u.redacted(), c.redacted) << c.in;
    EXPECT_EQ(fmt::format("{}", u), c.redacted) << c.in;
    EXPECT_EQ(u.as_str(), c.in) << c.in;
  }
}

TEST(Url, EqualityAndOrderFollowTheText) {
  auto a = *Url::parse("https://a.example/");
  auto ab = *Url::parse("https://a.example/b");
  EXPECT_LT(a, ab);
  EXPECT_EQ(a, *Url::parse("HTTPS://A.example"));
}

}  // namespace
}  // namespace ruvo_base
