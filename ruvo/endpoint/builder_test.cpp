// The builder's defaults, bind addresses, relay selection and preset.
#include "ruvo/endpoint/builder.hpp"

#include <gtest/gtest.h>

#include "ruvo/endpoint/defaults.hpp"

namespace ruvo::endpoint {
namespace {

ruvo_base::SocketAddr addr(const char* ip, std::uint16_t port) {
  return {boost::asio::ip::make_address(ip), port};
}

// The pointer leads into the builder's own transport list, so it holds only while that builder
// lives unchanged. `index` is written on a hit alone; with no relay entry the caller's variable
// keeps its old value.
const ruvo_relay::RelayMap* relay_of(const EndpointBuilder& b, std::size_t* index = nullptr) {
  for (std::size_t i = 0; i < b.transports().size(); ++i) {
    if (auto* r = std::get_if<RelayTransport>(&b.transports()[i])) {
      if (index) *index = i;
      return &r->map;
    }
  }
  return nullptr;
}

// Counts over the whole list, each match adding true as 1, because relay_of stops at its first hit
// and would hide a duplicate entry.
std::size_t relay_count(const EndpointBuilder& b) {
  std::size_t n = 0;
  for (const auto& t : b.transports()) n += std::holds_alternative<RelayTransport>(t);
  return n;
}

TEST(EndpointBuilder, FreshBuilderHasTheTwoWildcardEntriesAndNothingElse) {
  EndpointBuilder b;
  ASSERT_EQ(b.transports().size(), 2u);
  const auto& v4 = std::get<IpTransport>(b.transports()[0]);
  const auto& v6 = std::get<IpTransport>(b.transports()[1]);
  // The two starting entries share port 0 and an empty network but differ in the first flag: true
  // for IPv4, false for IPv6.
  EXPECT_EQ(std::get<IpConfigV4>(v4.config), (IpConfigV4{{}, 0, true, false}));
  EXPECT_EQ(std::get<IpConfigV6>(v6.config), (IpConfigV6{{}, 0, 0, false, false}));
  EXPECT_FALSE(v4.is_explicit || v6.is_explicit);
  EXPECT_TRUE(b.alpns().empty());
  EXPECT_EQ(b.crypto_provider(), nullptr);
  EXPECT_EQ(b.address_lookup_count(), 0u);
  EXPECT_EQ(b.tls_resumption_cache_size(), 256u);
  EXPECT_FALSE(b.secret_key());

  const auto& t = *b.transport_settings();
  EXPECT_EQ(t.quic.keep_alive_interval, std::chrono::seconds(5));
  EXPECT_EQ(t.path_idle_timeout, std::chrono::seconds(15));
  EXPECT_EQ(t.path_keep_alive_interval, std::chrono::seconds(5));
  EXPECT_EQ(t.max_concurrent_multipath_paths, 8u);
  EXPECT_EQ(t.nat_traversal_addresses, 32u);
  EXPECT_TRUE(t.accept_server_migration_in_handshake);
  // Compared with a fresh TransportConfig rather than a number, so the test follows the QUIC layer
  // if its default changes.
  EXPECT_EQ(t.quic.max_idle_timeout_ms, quic::TransportConfig{}.max_idle_timeout_ms);  // the QUIC default
}

TEST(EndpointBuilder, OneDefaultBindAddressPerFamily) {
  auto b = EndpointBuilder().add_bind_addr(addr("192.168.1.5", 4000));
  ASSERT_TRUE(b);
  // New entries go to the back, after the two wildcards. An address given without a prefix gets
  // prefix 0 and is marked as its family's default, which is what makes a second one collide.
  const auto& added = std::get<IpTransport>(b->transports().back());
  EXPECT_TRUE(added.is_explicit);
  EXPECT_EQ(std::get<IpConfigV4>(added.config), (IpConfigV4{{{192, 168, 1, 5}, 0}, 4000, true, true}));

  // Works on a copy, so the refused call leaves `b` intact for the IPv6 half below.
  auto twice = EndpointBuilder(*b).add_bind_addr(addr("10.0.0.1", 1));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "Only a single default address can be set per IP family");

  // IPv6 is still free; the scope id stays, the flow label does not.
  boost::asio::ip::address_v6 v6 = boost::asio::ip::make_address_v6("fe80::1");
  v6.scope_id(3);
  ruvo_base::SocketAddr with_scope(v6, 9);
  auto b6 = std::move(*b).add_bind_addr(with_scope);
  ASSERT_TRUE(b6);
  const auto& c6 = std::get<IpConfigV6>(std::get<IpTransport>(b6->transports().back()).config);
  EXPECT_EQ(c6.scope_id, 3u);
  EXPECT_EQ(c6.port, 9);
  EXPECT_EQ(c6.ip_net.prefix, 0);
  EXPECT_TRUE(c6.is_default && c6.is_required);
  // Refused for its family, not its value: fe80::1 has already taken the IPv6 default.
  EXPECT_FALSE(std::move(*b6).add_bind_addr(addr("::1", 2)));
}

TEST(EndpointBuilder, RelaySelectionKeepsOneEntryAndTheLastChoiceWins) {
  auto b = EndpointBuilder().set_relay_selection(RelaySelection::default_relays());
  std::size_t first = 0;
  ASSERT_NE(relay_of(b, &first), nullptr);
  EXPECT_EQ(relay_of(b)->len(), 4u);
  b = std::move(b).set_relay_selection(RelaySelection::staging());
  std::size_t second = 0;
  EXPECT_EQ(relay_of(b, &second)->len(), 2u);
  // The same index before and after, with a count of one, shows that the staging entry took the
  // old one's place instead of joining it.
  EXPECT_EQ(first, second);
  EXPECT_EQ(relay_count(b), 1u);
  auto custom = ruvo_relay::relay_map_from_url(*ruvo_base::RelayUrl::parse("https://relay.test.invalid./"));
  b = std::move(b).set_relay_selection(RelaySelection::with_map(custom));
  EXPECT_TRUE(relay_of(b)->same_map(custom));
  b = std::move(b).set_relay_selection(RelaySelection::disabled());
  // Disabling removes the relay entry itself rather than leaving one with an empty map, so only
  // the two IP entries remain, IPv4 still first.
  EXPECT_EQ(relay_count(b), 0u);
  ASSERT_EQ(b.transports().size(), 2u);
  EXPECT_TRUE(std::holds_alternative<IpConfigV4>(std::get<IpTransport>(b.transports()[0]).config));

  // The second call replaces the list: {"a", "b"} and then {"c"} leaves "c" alone.
  b = std::move(b).set_alpns({"a", "b"}).set_alpns({"c"});
  EXPECT_EQ(b.alpns(), std::vector<std::string>{"c"});
}

TEST(EndpointBuilder, BuiltInRelaysStayUnderInvalid) {
  for (const auto& map : {default_relay_map(), staging_relay_map()}) {
    for (const auto& r : map.relays()) {
      const std::string url(r->url.as_str());
      // rfind with start position 0 can match only at the beginning, so this is a prefix test.
      EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
      EXPECT_NE(url.find(".invalid./"), std::string::npos) << url;
      EXPECT_EQ(url.back(), '/');
      // Must be an ASSERT, since the next line dereferences `quic`.
      ASSERT_TRUE(r->quic);
      EXPECT_EQ(r->quic->port, 7842);
      EXPECT_FALSE(r->auth_token);
    }
  }
}

TEST(EndpointBuilder, StagingIsChosenByAnyNonEmptyUnicodeValue) {
  using K = RelaySelection::Kind;
  // A null pointer is what getenv returns for an unset variable; it counts the same as an empty
  // value or bytes that are not UTF-8.
  EXPECT_EQ(staging_from_env(nullptr), K::Default);
  EXPECT_EQ(staging_from_env(""), K::Default);
  EXPECT_EQ(staging_from_env("\xff\xfe"), K::Default);
  // The text is not interpreted, so "0" and "false" turn staging on as well.
  for (const char* v : {"1", "0", "false", "yes"}) EXPECT_EQ(staging_from_env(v), K::Staging) << v;

  ::setenv("RUVO_FORCE_STAGING_RELAYS", "1", 1);
  // The preset reads the environment during this call, so the builder keeps staging after the
  // variable is removed. The variable is process-wide and is unset at once, before `plain` is
  // built.
  auto staged = EndpointBuilder().apply_default_preset();
  ::unsetenv("RUVO_FORCE_STAGING_RELAYS");
  auto plain = EndpointBuilder().apply_default_preset();
  EXPECT_EQ(relay_of(staged)->len(), 2u);
  EXPECT_EQ(relay_of(plain)->len(), 4u);
  // The preset also supplies a crypto provider, which a fresh builder lacks.
  EXPECT_NE(plain.crypto_provider(), nullptr);
}

}  // namespace
}  // namespace ruvo::endpoint
