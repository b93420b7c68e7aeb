#pragma once
// Temporary tags: in-memory guards that keep a HashAndFormat from garbage
// collection while they are held.  Each scope counts, per hash, the live
// tags naming it as a raw blob and as a hash sequence; creating a tag counts
// one up, dropping it counts the same one down.  Tags hold only a weak
// reference to their scope, so a scope that has ended leaves its tags
// protecting nothing.
//
// Diagnostics use the target "ruvo_blobs::util::temp_tag".

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ruvo-blobs/format/hash.hpp"

namespace ruvo_blobs {

inline constexpr std::string_view TEMP_TAG_TARGET = "ruvo_blobs::util::temp_tag";

// The live tags of one hash in one scope, by kind.
struct TempCounters {
  std::uint64_t raw = 0;
  std::uint64_t hash_seq = 0;

  // "TempCounters { raw: 1, hash_seq: 0 }".
  std::string debug() const;
  friend bool operator==(const TempCounters&, const TempCounters&) = default;
};

// Hash to counters; no entry has both counts 0.  Not locked by itself.
class TempCounterMap {
 public:
  // Counts `value` once more.  A count at its largest value is a fatal
  // internal error.
  void inc(const HashAndFormat& value);
  // Counts `value` once less (a count at 0 stays 0) and removes an entry
  // whose counts both reach 0.  False when the hash is not counted at all.
  bool dec(const HashAndFormat& value);

  const TempCounters* get(const Hash& hash) const;
  bool empty() const { return map_.empty(); }
  std::size_t size() const { return map_.size(); }
  // The live values: per hash, Raw first, then HashSeq.
  std::vector<HashAndFormat> list() const;
  // "TempCounterMap({<hex>: TempCounters { … }, …})", hashes in order.
  std::string debug() const;

 private:
  std::unordered_map<Hash, TempCounters> map_;
};

// How a dropped TempTag reaches whatever counted it.
class TempTagRelease {
 public:
  virtual ~TempTagRelease() = default;
  virtual std::string debug() const = 0;
  virtual void release(const HashAndFormat& value) = 0;
};

// The shared counters of one scope.  The store's main actor keeps a strong
// reference while the scope exists; its tags keep weak ones.
class TempTagScopeState final : public TempTagRelease {
 public:
  // "TempTagScope(Mutex { data: TempCounterMap(…) })".
  std::string debug() const override;
  void release(const HashAndFormat& value) override;

  // Live tags of `value` (its kind's count) and hashes counted at all.
  std::uint64_t count(const HashAndFormat& value) const;
  std::size_t live() const;

  // Runs `f` on the map under the scope's lock (listing, tests).
  template <class F>
  auto with_map(F&& f) const {
    std::lock_guard lock(mu_);
    return f(static_cast<const TempCounterMap&>(map_));
  }

 private:
  friend void temp_counter_inc(TempTagScopeState& scope, const HashAndFormat& value);
  friend void temp_counter_dec(TempTagScopeState& scope, const HashAndFormat& value);
  mutable std::mutex mu_;
  TempCounterMap map_;
};

// TRACE "Creating temp tag {}", then one more count under the lock.
void temp_counter_inc(TempTagScopeState& scope, const HashAndFormat& value);
// TRACE "Dropping temp tag {}", then one count less under the lock; WARN
// "Decrementing non-existent temp tag" when the hash is not counted.
void temp_counter_dec(TempTagScopeState& scope, const HashAndFormat& value);

// A counted guard for a value.  Moved, never copied.
class TempTag {
 public:
  // A tag that stands for one count already made in `release`'s scope, or,
  // with no scope, one that protects nothing.
  TempTag(HashAndFormat value, std::weak_ptr<TempTagRelease> release = {})
      : value_(value), release_(std::move(release)) {}
  // Counts `value` in `scope` and returns the tag that gives it back.
  static TempTag create(const std::shared_ptr<TempTagScopeState>& scope, const HashAndFormat& value);

  TempTag(TempTag&& o) noexcept : value_(o.value_), release_(std::move(o.release_)) { o.release_.reset(); }
  TempTag& operator=(TempTag&& o) noexcept;
  TempTag(const TempTag&) = delete;
  TempTag& operator=(const TempTag&) = delete;
  ~TempTag() { drop(); }

  const HashAndFormat& value() const { return value_; }
  const Hash& hash() const { return value_.hash; }
  BlobKind format() const { return value_.format; }
  // Whether dropping the tag still counts something down (its scope lives).
  bool has_link() const { return !release_.expired(); }
  // Leaves the count in place: the value stays protected for as long as its
  // scope lives.
  void leak() { release_.reset(); }

 private:
  void drop();
  HashAndFormat value_;
  std::weak_ptr<TempTagRelease> release_;
};

}  // namespace ruvo_blobs
