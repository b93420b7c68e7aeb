#pragma once
// KeyCache: endpoint ids of received frames that already passed the curve
// check, so a relay connection checks each sender's key once, not once per
// datagram.  Shared by every connection one relay actor makes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ruvo-base/key.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace ruvo_relay {

class KeyCache {
 public:
  // Capacity 0: no cache, every key is parsed.
  explicit KeyCache(std::size_t capacity);
  // No cache.
  KeyCache() : KeyCache(0) {}

  bool is_none() const { return !inner_; }
  std::size_t capacity() const;
  // Entries held now (0 without a cache).
  std::size_t len() const;
  // Whether `bytes` are held, without touching the order.
  bool contains(util::ByteView bytes) const;

  // The key for `bytes`; a hit becomes the most recently used entry.  Only
  // keys that passed the check are stored; the least recently used entry
  // goes when the cache is full.
  util::Result<ruvo_base::PublicKey, ruvo_base::KeyTextError> get_or_parse(util::ByteView bytes) const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

inline util::Result<ruvo_base::PublicKey, ruvo_base::KeyTextError> key_cache_get_or_parse(
    const KeyCache& cache, util::ByteView bytes) {
  return cache.get_or_parse(bytes);
}

}  // namespace ruvo_relay
