/*
 * Keeps parsed public keys in a list ordered by use, with a hash index from raw bytes to list
 * nodes. Copies of a cache share one Inner, so its mutex guards lookups and changes made through
 * any copy.
 */
#include "ruvo-relay/key_cache.hpp"

#include <list>
#include <mutex>
#include <unordered_map>

namespace ruvo_relay {

namespace {
using Bytes32 = ruvo_base::PublicKey::Bytes32;

// Mixes the key one machine word at a time; memcpy reads each word without needing aligned bytes.
struct Bytes32Hash {
  std::size_t operator()(const Bytes32& b) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < 32; i += sizeof(std::size_t)) {
      std::size_t w;
      __builtin_memcpy(&w, b.data() + i, sizeof w);
      h = (h ^ w) * 0x9e3779b97f4a7c15ull;
    }
    return h;
  }
};
}  // namespace

struct KeyCache::Inner {
  explicit Inner(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::mutex mu;
  // Most recently used first.
  std::list<ruvo_base::PublicKey> order;
  // List iterators survive splicing and other insertions, so reordering never requires an index
  // update.
  std::unordered_map<Bytes32, std::list<ruvo_base::PublicKey>::iterator, Bytes32Hash> index;
};

KeyCache::KeyCache(std::size_t capacity) {
  if (capacity > 0) inner_ = std::make_shared<Inner>(capacity);
}

std::size_t KeyCache::capacity() const { return inner_ ? inner_->capacity : 0; }

std::size_t KeyCache::len() const {
  if (!inner_) return 0;
  std::lock_guard lock(inner_->mu);
  return inner_->index.size();
}

bool KeyCache::contains(util::ByteView bytes) const {
  if (!inner_ || bytes.size() != 32) return false;
  Bytes32 key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  std::lock_guard lock(inner_->mu);
  return inner_->index.contains(key);
}

util::Result<ruvo_base::PublicKey, ruvo_base::KeyTextError> KeyCache::get_or_parse(
    util::ByteView bytes) const {
  // Without a cache, or with a wrong length, the parser alone decides the result.
  if (!inner_ || bytes.size() != 32) return ruvo_base::public_key_from_slice(bytes);
  Bytes32 key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  std::lock_guard lock(inner_->mu);
  if (auto it = inner_->index.find(key); it != inner_->index.end()) {
    inner_->order.splice(inner_->order.begin(), inner_->order, it->second);
    return *it->second;
  }
  // Parsing precedes eviction, so a rejected key costs no stored entry.
  auto parsed = ruvo_base::public_key_from_bytes(key);
  if (!parsed) return parsed;
  if (inner_->index.size() >= inner_->capacity) {
    // The index entry goes first, while the list node still supplies its key.
    inner_->index.erase(inner_->order.back().as_bytes());
    inner_->order.pop_back();
  }
  inner_->order.push_front(*parsed);
  inner_->index.emplace(key, inner_->order.begin());
  return parsed;
}

}  // namespace ruvo_relay
