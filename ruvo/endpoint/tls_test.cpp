// The TLS configurations: provider checks, the certified key, no early
// data, and how bind reports configuration failures.
#include "ruvo/endpoint/tls.hpp"

#include <gtest/gtest.h>

#include "ruvo/endpoint/endpoint.hpp"
#include "ruvo/endpoint/test_support.hpp"

namespace ruvo::endpoint {
namespace {

namespace rt = util::rt;

// Runs each provider through the identity and then both TLS settings, expecting server and client
// to agree on the outcome.
TEST(EndpointTls, ProviderMustOfferTls13AndTheInitialSuite) {
  auto key = testing::key_of(3);
  struct Case {
    CryptoProvider provider;
    std::optional<TlsConfigFailureKind> failure;
  };
  // Each failing provider lacks just one thing: the second has TLS 1.3 but not the initial suite,
  // the third has the suite but not TLS 1.3. The kind reported therefore points to a single cause.
  const std::vector<Case> cases = {
      {*CryptoProvider::default_provider(), std::nullopt},
      {CryptoProvider{true, {"TLS13_AES_256_GCM_SHA384"}}, TlsConfigFailureKind::CryptoProviderNoInitialCipherSuite},
      {CryptoProvider{false, {std::string(kInitialCipherSuite)}}, TlsConfigFailureKind::CryptoProviderIncompatible},
  };
  for (const auto& c : cases) {
    auto id = make_cert_resolver(key, 256, std::make_shared<const CryptoProvider>(c.provider));
    // Holds for the failing providers too, since making the identity does not look at the
    // provider.
    ASSERT_TRUE(id);
    EXPECT_EQ(id->certified_key->public_key(), key.public_key().as_bytes());
    auto server = make_server_config(*id);
    auto client = make_client_config(*id);
    if (!c.failure) {
      ASSERT_TRUE(server && client);
      EXPECT_EQ(server->max_early_data_size, 0u);  // no 0-RTT in our QUIC
      EXPECT_FALSE(client->enable_early_data);
      EXPECT_FALSE(client->enable_sni);
      // ALPNs are added only when the QUIC configuration is made.
      EXPECT_TRUE(server->tls.alpns.empty());
      EXPECT_NE(server->tls.ticket_key, nullptr);
      continue;
    }
    ASSERT_FALSE(server);
    ASSERT_FALSE(client);
    EXPECT_EQ(server.error().kind(), *c.failure);
    EXPECT_EQ(client.error().kind(), *c.failure);
    EXPECT_NE(server.error().source(), nullptr);
  }
}

// Gives the stored and the passed transport settings different idle timeouts, to show which of
// them each configuration takes.
TEST(EndpointTls, QuicConfigurationsCarryTheAlpnsAndSettings) {
  auto id = make_cert_resolver(testing::key_of(4), 256, CryptoProvider::default_provider());
  ASSERT_TRUE(id);
  auto transport = std::make_shared<const TransportSettings>(testing::short_timeouts());
  StaticConfig cfg{*id, *make_server_config(*id), *make_client_config(*id),
                   HandshakeTokenKey{"TLS13_AES_128_GCM_SHA256", quic::TokenKey::generate(quic::Aead::Aes128Gcm)},
                   transport};
  // The names are out of alphabetical order on purpose, so sorting them on the way would fail the
  // next check.
  auto server = make_quic_server_config(cfg, {"b", "a"});
  EXPECT_EQ(server.tls.alpns, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(server.token_key, cfg.token_key.key);
  EXPECT_EQ(server.transport.max_idle_timeout_ms, 1500u);
  TransportSettings other;
  // The stored settings say 1500 ms, so finding 777 in the client configuration proves that the
  // argument was used.
  other.quic.max_idle_timeout_ms = 777;
  auto client = make_quic_client_config(cfg, {"x"}, other);
  EXPECT_EQ(client.tls.alpns, std::vector<std::string>{"x"});
  EXPECT_EQ(client.transport.max_idle_timeout_ms, 777u);
  EXPECT_TRUE(client.token.empty());  // taken from the endpoint's token store at connect
}

// Covers three failures of bind: no provider at all, a provider the TLS settings refuse, and an
// address already in use.
TEST(EndpointTls, BindReportsProviderAndConfigurationFailures) {
  rt::Runtime runtime(rt::RuntimeOptions{1});
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto no_provider = co_await EndpointBuilder().set_relay_selection(RelaySelection::disabled()).bind();
    EXPECT_FALSE(no_provider);
    // A guard instead of ASSERT_FALSE: that macro leaves with a plain return, which a coroutine
    // does not allow.
    if (!no_provider) {
      EXPECT_EQ(no_provider.error().kind(), BindFailureKind::InvalidCryptoProvider);
      // Nothing underneath failed when no provider was set, so there is no wrapped error, unlike
      // the next case.
      EXPECT_EQ(no_provider.error().source(), nullptr);
    }
    // Offers TLS 1.3 but only the AES-256 suite, so the search for the initial suite is what
    // fails.
    auto lacking = std::make_shared<const CryptoProvider>(CryptoProvider{true, {"TLS13_AES_256_GCM_SHA384"}});
    auto bad = co_await EndpointBuilder().set_crypto_provider(lacking).bind();
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().display(), "Error constructing TLS configuration");
      EXPECT_EQ(bad.error().source()->display(),
                "The configured crypto provider is missing support for TLS13_AES_128_GCM_SHA256, which is required "
                "for QUIC initial packets.");
    }
    // A required address that is taken fails the bind with the socket's failure.
    auto first = co_await testing::bind_on("127.0.0.1");
    // Asks for the exact address and port the first endpoint holds, not for port 0, which would
    // find a free one.
    auto same = EndpointBuilder().set_default_crypto_provider().add_bind_addr(first.bound_sockets().front());
    EXPECT_TRUE(same);
    auto taken = co_await std::move(*same).bind();
    EXPECT_FALSE(taken);
    if (!taken) {
      EXPECT_EQ(taken.error().display(), "Failed to bind sockets");
    }
    // Closed only after the second bind was tried, because the port has to stay taken until then.
    co_await first.close();
  }());
}

}  // namespace
}  // namespace ruvo::endpoint
