/*
 * Makes tokens under fresh keys, then opens them with one thing changed at a time: address, port,
 * family, clock, key or token bytes. Times are passed in as values, so expiry is tested without
 * waiting.
 */
#include "ruvo/quic/address_token.hpp"

#include <gtest/gtest.h>

namespace ruvo::quic {
namespace {

using namespace std::chrono_literals;

TEST(AddressTokenTest, RetryTokenBindsAddressPortIdsAndAge) {
  auto key = TokenKey::generate(Aead::Aes256Gcm);
  SocketAddr client = SocketAddr::v4(192, 0, 2, 7, 4000);
  // Different fill bytes, so that swapped connection ids would show.
  Buffer a(8, 1), b(8, 2);
  // Starting 100 s after the epoch keeps t - 1s positive, clear of the clamp to 0.
  Instant t = Instant{} + 100s;
  Buffer tok = make_retry_token(*key, client, ConnectionId(a), ConnectionId(b), t);
  auto ok = open_address_token(*key, tok, client, t + 1s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, AddressToken::Kind::Retry);
  EXPECT_EQ(ok->original_dcid, ConnectionId(a));
  EXPECT_EQ(ok->retry_scid, ConnectionId(b));

  SocketAddr other_port = client;
  other_port.port = 4001;
  SocketAddr other_ip = SocketAddr::v4(192, 0, 2, 8, 4000);
  EXPECT_FALSE(open_address_token(*key, tok, other_port, t));
  EXPECT_FALSE(open_address_token(*key, tok, other_ip, t));
  EXPECT_FALSE(open_address_token(*key, tok, client, t + 11s));  // too old
  EXPECT_FALSE(open_address_token(*key, tok, client, t - 1s));   // from the future
  EXPECT_FALSE(open_address_token(*TokenKey::generate(Aead::Aes256Gcm), tok, client, t));
  Buffer bad = tok;
  // Byte 20 lies past the 12-byte nonce, in the sealed part, so authentication fails.
  bad[20] ^= 1;
  EXPECT_FALSE(open_address_token(*key, bad, client, t));
  // Too short for nonce, tag and content, so it is refused before decryption.
  EXPECT_FALSE(open_address_token(*key, ByteView(tok).first(20), client, t));
}

TEST(AddressTokenTest, NewTokenIgnoresThePortAndLivesLonger) {
  auto key = TokenKey::generate(Aead::Aes256Gcm);
  SocketAddr client = SocketAddr::v4(198, 51, 100, 1, 5000);
  Instant t = Instant{} + 100s;
  Buffer tok = make_new_token(*key, client, t);
  SocketAddr later = client;
  later.port = 6000;
  // An hour is far beyond Retry's 10 s default, so this passes only if the kind selects its own
  // lifetime.
  auto ok = open_address_token(*key, tok, later, t + 1h);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, AddressToken::Kind::NewToken);
  EXPECT_FALSE(open_address_token(*key, tok, later, t + 25h));
  SocketAddr v6 = client;
  // The address bytes stay the same; the family flag alone must cause the refusal.
  v6.v6 = true;
  EXPECT_FALSE(open_address_token(*key, tok, v6, t));
}

}  // namespace
}  // namespace ruvo::quic
