#pragma once
// The DNS client's answer cache: answers live as long as their TTL says
// (capped), negative answers (NXDOMAIN, no data) as long as the SOA says
// (capped).  Time comes from the injected clock.  Safe to share between
// clients and threads: a resolver reset hands the same cache to the new
// client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ruvo-dns/dns_message.hpp"
#include "util/rt_core.hpp"

namespace ruvo_dns {

struct CachedAnswer {
  enum class Kind { Records, NxDomain, NoData };
  Kind kind = Kind::Records;
  std::vector<msg::Record> records;  // TTLs lowered by the time spent in the cache
};

class DnsCache {
 public:
  static constexpr std::uint32_t kMaxTtl = 86400;
  static constexpr std::uint32_t kMaxNegativeTtl = 3600;

  explicit DnsCache(util::rt::Clock clock, std::size_t capacity = 2048);

  std::optional<CachedAnswer> get(std::string_view name, msg::RrType type);
  // A TTL of 0 stores nothing.
  void put_records(std::string_view name, msg::RrType type, std::vector<msg::Record> records, std::uint32_t ttl);
  void put_negative(std::string_view name, msg::RrType type, CachedAnswer::Kind kind, std::uint32_t ttl);
  void clear();
  std::size_t size() const;

 private:
  struct Entry {
    util::rt::Instant stored;
    util::rt::Instant expires;
    CachedAnswer answer;
  };
  using Key = std::pair<std::string, std::uint16_t>;
  void insert(Key key, Entry e);

  util::rt::Clock clock_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::map<Key, Entry, std::less<>> entries_;
};

}  // namespace ruvo_dns
