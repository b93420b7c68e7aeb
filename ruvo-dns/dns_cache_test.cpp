/*
 * Tests the answer cache on a manual clock, so that expiry is checked to the second without
 * waiting. The cases cover TTL countdown, the cap on negative answers, and eviction from a full
 * cache.
 */
#include "ruvo-dns/dns_cache.hpp"

#include <gtest/gtest.h>

namespace ruvo_dns {
namespace {

using namespace std::chrono_literals;
using msg::Record;
using msg::RrType;

TEST(DnsCache, PositiveAnswersExpireWithTheirTtl) {
  util::rt::ManualClock mc;
  DnsCache cache(mc.clock());
  cache.put_records("h", RrType::A, {Record::a("h", 30, *IpAddr::parse("192.0.2.1"))}, 30);
  auto hit = cache.get("h", RrType::A);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->records.at(0).ttl, 30u);
  EXPECT_FALSE(cache.get("h", RrType::AAAA));  // the type is part of the key
  // After 29 of 30 seconds one second is left; one more reaches the expiry instant. That last
  // lookup also erases the entry, which is why the size is then 0.
  mc.advance(29s);
  hit = cache.get("h", RrType::A);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->records.at(0).ttl, 1u);
  mc.advance(1s);
  EXPECT_FALSE(cache.get("h", RrType::A));
  EXPECT_EQ(cache.size(), 0u);
}

TEST(DnsCache, NegativeAnswersAndCaps) {
  util::rt::ManualClock mc;
  DnsCache cache(mc.clock());
  cache.put_negative("gone", RrType::A, CachedAnswer::Kind::NxDomain, 100000);  // capped at an hour
  cache.put_negative("empty", RrType::TXT, CachedAnswer::Kind::NoData, 10);
  cache.put_records("zero", RrType::A, {}, 0);  // not stored
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get("gone", RrType::A)->kind, CachedAnswer::Kind::NxDomain);
  EXPECT_EQ(cache.get("empty", RrType::TXT)->kind, CachedAnswer::Kind::NoData);
  mc.advance(10s);
  EXPECT_FALSE(cache.get("empty", RrType::TXT));
  // 10 s have passed already, so 3589 more make 3599, the last second before the 3600 s cap.
  mc.advance(std::chrono::seconds(DnsCache::kMaxNegativeTtl) - 11s);
  EXPECT_TRUE(cache.get("gone", RrType::A));
  mc.advance(1s);
  EXPECT_FALSE(cache.get("gone", RrType::A));
}

TEST(DnsCache, FullCacheDropsExpiredThenSoonestDue) {
  util::rt::ManualClock mc;
  DnsCache cache(mc.clock(), 2);
  // The clock stands still in this test, so no entry expires and the choice falls to the earliest
  // expiry: 5 s against 50 s.
  cache.put_records("a", RrType::A, {}, 5);
  cache.put_records("b", RrType::A, {}, 50);
  cache.put_records("c", RrType::A, {}, 20);  // evicts "a", due soonest
  EXPECT_FALSE(cache.get("a", RrType::A));
  EXPECT_TRUE(cache.get("b", RrType::A));
  EXPECT_TRUE(cache.get("c", RrType::A));
  cache.put_records("b", RrType::A, {}, 60);  // replacing needs no room
  EXPECT_EQ(cache.size(), 2u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace ruvo_dns
