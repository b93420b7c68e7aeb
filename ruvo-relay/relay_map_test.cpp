#include "ruvo-relay/relay_map.hpp"

#include <gtest/gtest.h>

namespace ruvo_relay {
namespace {

using ruvo_base::RelayUrl;

RelayUrl url(std::string_view s) { return *RelayUrl::parse(s); }

std::vector<std::string> texts(const std::vector<RelayUrl>& urls) {
  std::vector<std::string> out;
  for (auto& u : urls) out.emplace_back(u.as_str());
  return out;
}

TEST(RelayMap, EmptyMap) {
  auto m = relay_map_new_empty();
  EXPECT_TRUE(relay_map_is_empty(m));
  EXPECT_EQ(relay_map_len(m), 0u);
  EXPECT_TRUE(relay_map_relay_urls(m).empty());
  EXPECT_TRUE(relay_map_relays(m).empty());
  EXPECT_EQ(relay_map_get(m, url("https://relay.example.invalid")), nullptr);
}

TEST(RelayMap, FromOneUrl) {
  auto m = relay_map_from_url(url("https://eu1.relay.pontivax.invalid"));
  EXPECT_EQ(relay_map_len(m), 1u);
  auto c = relay_map_get(m, url("https://eu1.relay.pontivax.invalid/"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->url.as_str(), "https://eu1.relay.pontivax.invalid/");
  ASSERT_TRUE(c->quic);
  EXPECT_EQ(c->quic->port, 7842);
  EXPECT_FALSE(c->auth_token);
  EXPECT_EQ(relay_map_get(m, url("https://eu2.relay.pontivax.invalid")), nullptr);
}

TEST(RelayMap, FromConfigsSortsByTextAndTheLaterDuplicateWins) {
  std::vector<RelayConfig> in = {
      {url("https://b.invalid/x/"), std::nullopt, std::nullopt},
      {url("https://a.invalid/"), RelayQuicConfig{1}, std::nullopt},
      {url("https://b.invalid/"), std::nullopt, std::nullopt},
      {url("https://a.invalid/"), RelayQuicConfig{2}, "token"},
  };
  auto m = relay_map_from_configs(in);
  EXPECT_EQ(relay_map_len(m), 3u);
  // A text that is a prefix of another sorts first.
  EXPECT_EQ(texts(relay_map_relay_urls(m)),
            (std::vector<std::string>{"https://a.invalid/", "https://b.invalid/", "https://b.invalid/x/"}));
  auto relays = relay_map_relays(m);
  ASSERT_EQ(relays.size(), 3u);
  EXPECT_EQ(relays[0]->url.as_str(), "https://a.invalid/");
  EXPECT_EQ(relays[0]->quic, RelayQuicConfig{2});
  EXPECT_EQ(relays[0]->auth_token, "token");
  EXPECT_EQ(relays[2]->url.as_str(), "https://b.invalid/x/");
  // One record, shared by the map and its readers.
  EXPECT_EQ(relay_map_get(m, url("https://a.invalid")), relays[0]);
}

TEST(RelayMap, CopiesShareOneMap) {
  auto m = relay_map_from_url(url("https://a.invalid"));
  std::shared_ptr<const RelayConfig> kept;
  {
    RelayMap copy = m;
    EXPECT_TRUE(copy.same_map(m));
    kept = relay_map_get(copy, url("https://a.invalid"));
  }
  EXPECT_EQ(relay_map_get(m, url("https://a.invalid")), kept);
  m = relay_map_new_empty();
  EXPECT_EQ(kept->url.as_str(), "https://a.invalid/");  // outlives the map
}

TEST(RelayMap, DiagnosticsHideTokenAndUrlCredentials) {
  RelayConfig with{url("https://user:hunter2@a.invalid/"), RelayQuicConfig{}, "s3cr3t-token"};
  RelayConfig without{url("https://b.invalid/"), std::nullopt, std::nullopt};
  std::string d = debug(with);
  EXPECT_EQ(d.find("s3cr3t-token"), std::string::npos) << d;
  EXPECT_EQ(d.find("hunter2"), std::string::npos) << d;
  EXPECT_NE(d.find("auth_token: <set>"), std::string::npos) << d;
  EXPECT_NE(d.find("port: 7842"), std::string::npos) << d;
  EXPECT_NE(debug(without).find("auth_token: <not set>"), std::string::npos);
  EXPECT_NE(debug(without).find("quic: None"), std::string::npos);
  std::string md = relay_map_from_configs({with, without}).debug();
  EXPECT_EQ(md.rfind("RelayMap { relays: {", 0), 0u) << md;
  EXPECT_EQ(md.find("s3cr3t-token"), std::string::npos) << md;
  EXPECT_EQ(md.find("hunter2"), std::string::npos) << md;
}

}  // namespace
}  // namespace ruvo_relay
