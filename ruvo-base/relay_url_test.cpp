#include "ruvo-base/relay_url.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "util/diag.hpp"

namespace ruvo_base {
namespace {

using util::diag::Level;

constexpr std::string_view kTarget = "ruvo_base::relay_url";
constexpr std::string_view kMessage = "Added a trailing slash to the relay URL's path";

TEST(RelayUrl, TrailingSlashOnHierarchicalPaths) {
  struct Case {
    std::string_view in, out;
    bool event;
  } cases[] = {
      {"https://relay.example/a", "https://relay.example/a/", true},
      {"https://relay.example/a/", "https://relay.example/a/", false},
      {"https://relay.example", "https://relay.example/", false},  // the parser gives "/"
      {"https://relay.example/a?x=1", "https://relay.example/a/?x=1", true},
      {"foo://relay.example", "foo://relay.example/", true},  // empty hierarchical path
      {"foo:/a", "foo:/a/", true},
      {"mailto:relay", "mailto:relay", false},  // not hierarchical
  };
  for (const auto& c : cases) {
    util::diag::ScopedCapture cap;
    auto r = RelayUrl::parse(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->as_str(), c.out) << c.in;
    EXPECT_EQ(cap->events().size(), c.event ? 1u : 0u) << c.in;
    EXPECT_EQ(cap->count(Level::Info, kTarget, kMessage), c.event ? 1u : 0u) << c.in;
    if (c.event) {
      EXPECT_EQ(*cap->events()[0].field("url"), c.in);
    }
  }
}

TEST(RelayUrl, CredentialsStayOutOfDiagnostics) {
  util::diag::ScopedCapture cap;
  auto r = *RelayUrl::parse("https://user:secret@relay.example/a");
  EXPECT_EQ(r.as_str(), "https://user:secret@relay.example/a/");
  ASSERT_EQ(cap->events().size(), 1u);
  EXPECT_EQ(*cap->events()[0].field("url"), "https://***:***@relay.example/a");
  EXPECT_EQ(fmt::format("{}", r), "https://***:***@relay.example/a/");
  EXPECT_EQ(r.debug(), "RelayUrl(\"https://***:***@relay.example/a/\")");
  EXPECT_EQ(r->username(), "user");
  EXPECT_EQ(r->password(), "secret");
}

TEST(RelayUrl, SharedHandle) {
  auto a = *RelayUrl::parse("https://relay.example/");
  EXPECT_EQ(a.use_count(), 1);
  {
    RelayUrl b = a;
    RelayUrl c = std::move(b);  // a move copies: no handle is ever empty
    EXPECT_TRUE(c.same_object(a));
    EXPECT_EQ(b.as_str(), "https://relay.example/");
    EXPECT_EQ(a.use_count(), 3);
  }
  EXPECT_EQ(a.use_count(), 1);
  // Equal texts are equal without being the same object.
  auto other = *RelayUrl::parse("HTTPS://RELAY.example");
  EXPECT_FALSE(other.same_object(a));
  EXPECT_EQ(other, a);
  EXPECT_EQ(std::hash<RelayUrl>{}(other), std::hash<RelayUrl>{}(a));
  std::unordered_set<RelayUrl> set{a, other};
  EXPECT_EQ(set.size(), 1u);
}

TEST(RelayUrl, TextOrderDisplayAndDebug) {
  auto a = *RelayUrl::parse("https://a.example/");
  auto ab = *RelayUrl::parse("https://a.example/b/");
  auto b = *RelayUrl::parse("https://b.example/");
  EXPECT_LT(a, ab);  // a proper prefix sorts first
  EXPECT_LT(ab, b);
  EXPECT_EQ(relay_url_as_str(a), "https://a.example/");
  EXPECT_EQ(fmt::format("{:>20}", a), "  https://a.example/");
  EXPECT_EQ(fmt::format("{:-<20}", a), "https://a.example/--");
  EXPECT_EQ(a.debug(), "RelayUrl(\"https://a.example/\")");
  auto from_url = relay_url_from_url(*Url::parse("https://c.example/x"));
  EXPECT_EQ(from_url.as_str(), "https://c.example/x/");
  EXPECT_EQ(from_url->scheme(), "https");
  EXPECT_EQ(from_url->host_str(), "c.example");
}

}  // namespace
}  // namespace ruvo_base
