/*
 * Runs a client and a server session against each other in memory, both with generated endpoint
 * keys, then checks the key each side reads from the other's certificate and how server names
 * decode under the point check.
 */
#include "ruvo/quic/ruvo_keys.hpp"

#include <gtest/gtest.h>

#include "ruvo/quic/connection.hpp"

namespace ruvo::quic {
namespace {

TEST(RuvoKeys, HandshakeWithEndpointKeysNamesThePeer) {
  auto ck = ruvo_base::secret_key_generate();
  auto sk = ruvo_base::secret_key_generate();
  TlsClientConfig cc{*credentials_for(ck), {"x"}, identity::server_verifier(public_key_check())};
  TlsServerConfig sc{*credentials_for(sk), {"x"}, identity::client_verifier(), nullptr};
  auto client = std::move(*TlsSession::client(cc, identity::encode_server_name(sk.public_key().as_bytes()), Buffer{1}));
  auto server = std::move(*TlsSession::server(sc, Buffer{2}));
  ASSERT_TRUE(client->start());
  // Each round carries client output to the server before asking for the server's reply, level by
  // level. The bound of six makes a stalled handshake fail the completion checks below instead of
  // looping forever.
  for (int i = 0; i < 6; ++i) {
    for (Level l : {Level::Initial, Level::Handshake}) {
      Buffer a = client->take_outgoing(l);
      if (!a.empty()) {
        ASSERT_TRUE(server->provide(l, a));
      }
      Buffer b = server->take_outgoing(l);
      if (!b.empty()) {
        ASSERT_TRUE(client->provide(l, b));
      }
    }
  }
  ASSERT_TRUE(client->handshake_complete());
  ASSERT_TRUE(server->handshake_complete());
  EXPECT_EQ(peer_public_key(server->peer_certificates().at(0)), ck.public_key());
  EXPECT_EQ(peer_public_key(client->peer_certificates().at(0)), sk.public_key());
}

TEST(RuvoKeys, ServerNamesOfNonPointsNameNothing) {
  // y = 2 is not on the curve: 32 bytes that are no public key.
  identity::RawKey bad{};
  bad[0] = 2;
  ASSERT_FALSE(ruvo_base::public_key_from_bytes(bad).has_value());
  EXPECT_FALSE(identity::decode_server_name(identity::encode_server_name(bad), public_key_check()));
  auto good = ruvo_base::secret_key_generate().public_key().as_bytes();
  // A real key survives the same round trip, so the refusal above comes from the point check, not
  // from the encoding.
  EXPECT_EQ(identity::decode_server_name(identity::encode_server_name(good), public_key_check()), good);
}

}  // namespace
}  // namespace ruvo::quic
