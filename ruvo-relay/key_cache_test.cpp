/*
 * Checks the cache through its public calls: disabled, shared between copies, full, and given
 * bytes that are no key. The steps build on each other, since later expectations depend on the
 * order of earlier lookups.
 */
#include "ruvo-relay/key_cache.hpp"

#include <gtest/gtest.h>

namespace ruvo_relay {
namespace {

// Seeds differing in one byte give distinct, valid keys.
std::array<std::uint8_t, 32> key_bytes(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = n;
  return ruvo_base::SecretKey::from_seed(seed).public_key().as_bytes();
}

TEST(KeyCache, StoresOnlyCheckedKeysAndEvictsTheLeastRecentlyUsed) {
  KeyCache none(0);
  EXPECT_TRUE(none.is_none());
  auto a = key_bytes(1), b = key_bytes(2), c = key_bytes(3);
  EXPECT_EQ(none.get_or_parse(a)->as_bytes(), a);
  EXPECT_EQ(none.len(), 0u);

  KeyCache cache(2);
  KeyCache clone = cache;  // shares the map
  ASSERT_TRUE(cache.get_or_parse(a));
  ASSERT_TRUE(clone.get_or_parse(b));
  EXPECT_EQ(cache.len(), 2u);
  // a becomes the most recent, so c evicts b.
  ASSERT_TRUE(cache.get_or_parse(a));
  ASSERT_TRUE(cache.get_or_parse(c));
  EXPECT_EQ(clone.len(), 2u);
  EXPECT_TRUE(clone.contains(a));
  EXPECT_FALSE(clone.contains(b));
  EXPECT_TRUE(clone.contains(c));

  // These bytes have the right length but fail the parse; the length staying 2 afterwards shows
  // that nothing was added.
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;
  auto bad = cache.get_or_parse(not_a_point);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ruvo_base::KeyTextErrorKind::InvalidKeyData);
  std::array<std::uint8_t, 31> short_key{};
  EXPECT_FALSE(cache.get_or_parse(short_key));
  EXPECT_EQ(cache.len(), 2u);
  EXPECT_FALSE(cache.contains(not_a_point));

  KeyCache one(1);
  ASSERT_TRUE(one.get_or_parse(a));
  ASSERT_TRUE(one.get_or_parse(b));
  EXPECT_EQ(one.len(), 1u);
  EXPECT_FALSE(one.contains(a));
  // The evicted key is parsed afresh and returned, displacing b in turn.
  EXPECT_EQ(one.get_or_parse(a)->as_bytes(), a);
}

}  // namespace
}  // namespace ruvo_relay
