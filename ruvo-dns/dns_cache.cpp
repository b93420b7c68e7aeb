/*
 * Keeps DNS answers in a map keyed by name and record type until they expire. Both put methods cap
 * the TTL, stamp the entry with the clock and hand it to insert, which makes room when the map is
 * full. A lookup drops an expired entry it meets and otherwise returns a copy with lowered TTLs.
 * One mutex guards the map, and insert takes it itself, so its callers must not hold it.
 */
#include "ruvo-dns/dns_cache.hpp"

#include <algorithm>

namespace ruvo_dns {

DnsCache::DnsCache(util::rt::Clock clock, std::size_t capacity) : clock_(std::move(clock)), capacity_(capacity) {}

std::optional<CachedAnswer> DnsCache::get(std::string_view name, msg::RrType type) {
  auto now = clock_.now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key(std::string(name), static_cast<std::uint16_t>(type)));
  if (it == entries_.end()) return std::nullopt;
  // The expiry instant itself is a miss: an entry stored for 30 s is served at 29 s and erased at
  // 30 s.
  if (now >= it->second.expires) {
    entries_.erase(it);
    return std::nullopt;
  }
  CachedAnswer out = it->second.answer;
  // Elapsed time is cut to whole seconds, so 29.9 s counts as 29. A record's own TTL may be below
  // the entry's, hence the floor at 0 instead of an unsigned wrap.
  auto spent = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored).count();
  for (auto& r : out.records)
    r.ttl = r.ttl > static_cast<std::uint64_t>(spent) ? r.ttl - static_cast<std::uint32_t>(spent) : 0;
  return out;
}

void DnsCache::put_records(std::string_view name, msg::RrType type, std::vector<msg::Record> records,
                           std::uint32_t ttl) {
  ttl = std::min(ttl, kMaxTtl);
  if (ttl == 0) return;
  auto now = clock_.now();
  insert(Key(std::string(name), static_cast<std::uint16_t>(type)),
         Entry{now, now + std::chrono::seconds(ttl), CachedAnswer{CachedAnswer::Kind::Records, std::move(records)}});
}

void DnsCache::put_negative(std::string_view name, msg::RrType type, CachedAnswer::Kind kind, std::uint32_t ttl) {
  ttl = std::min(ttl, kMaxNegativeTtl);
  if (ttl == 0) return;
  auto now = clock_.now();
  insert(Key(std::string(name), static_cast<std::uint16_t>(type)),
         Entry{now, now + std::chrono::seconds(ttl), CachedAnswer{kind, {}}});
}

void DnsCache::insert(Key key, Entry e) {
  std::lock_guard lock(mu_);
  // Replacing a key adds no entry, so it evicts nothing. The new entry's stored time serves as the
  // current time for the expiry check.
  if (entries_.size() >= capacity_ && !entries_.contains(key)) {
    // Make room: first whatever has expired, else the entry due soonest.
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires <= e.stored; });
    if (entries_.size() >= capacity_) {
      auto soonest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.expires < b.second.expires;
      });
      entries_.erase(soonest);
    }
  }
  entries_.insert_or_assign(std::move(key), std::move(e));
}

void DnsCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::size_t DnsCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace ruvo_dns
