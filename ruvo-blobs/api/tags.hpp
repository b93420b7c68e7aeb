#pragma once
// Tags and temporary tags as the store's clients see them: the name of a
// persistent tag, a listed tag, and the TempTag guard that keeps a value
// from garbage collection while it is held.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ruvo-blobs/format/hash.hpp"
#include "util/bytes.hpp"

namespace ruvo_blobs::api {

// The name of a persistent tag: bytes, compared bytewise.
class Tag {
 public:
  Tag() = default;
  explicit Tag(util::Bytes bytes) : bytes_(std::move(bytes)) {}
  static Tag from(std::string_view text) { return Tag(util::Bytes::copy_from(text)); }

  const util::Bytes& bytes() const { return bytes_; }
  // Tag("text") for UTF-8 names, else Tag(<hex>).
  std::string debug() const;

  friend bool operator==(const Tag&, const Tag&) = default;
  friend std::strong_ordering operator<=>(const Tag& a, const Tag& b) { return a.bytes_ <=> b.bytes_; }

 private:
  util::Bytes bytes_;
};

struct TagEntry {
  Tag name;
  Hash hash;
  BlobKind format = BlobKind::Raw;
  friend bool operator==(const TagEntry&, const TagEntry&) = default;
};

// What a dropped TempTag counts down.  The store's temporary-tag scopes
// implement it; tags reach them through a weak reference only.
class TempTagRelease {
 public:
  virtual ~TempTagRelease() = default;
  virtual void release(const HashAndFormat& value) = 0;
};

// A counted guard for a value.  Moved, never copied.  A tag without a link
// (the empty blob's) protects nothing and releases nothing.
class TempTag {
 public:
  explicit TempTag(HashAndFormat value, std::weak_ptr<TempTagRelease> link = {})
      : value_(value), link_(std::move(link)) {}
  TempTag(TempTag&& o) noexcept : value_(o.value_), link_(std::move(o.link_)) { o.link_.reset(); }
  TempTag& operator=(TempTag&& o) noexcept {
    if (this != &o) {
      drop();
      value_ = o.value_;
      link_ = std::move(o.link_);
      o.link_.reset();
    }
    return *this;
  }
  TempTag(const TempTag&) = delete;
  TempTag& operator=(const TempTag&) = delete;
  ~TempTag() { drop(); }

  const HashAndFormat& value() const { return value_; }
  const Hash& hash() const { return value_.hash; }
  BlobKind format() const { return value_.format; }
  bool has_link() const { return !link_.expired(); }
  // Leaves the count in place: the value stays protected for as long as its
  // scope lives.
  void leak() { link_.reset(); }

 private:
  void drop() {
    if (auto l = link_.lock()) l->release(value_);
    link_.reset();
  }
  HashAndFormat value_;
  std::weak_ptr<TempTagRelease> link_;
};

// A plain counter table for one scope, used where the store's own scopes
// are not at hand (tests, tools): counts per value, guarded by a lock.
class SimpleTempCounters final : public TempTagRelease, public std::enable_shared_from_this<SimpleTempCounters> {
 public:
  // Counts `value` once more and returns the tag that gives the count back.
  TempTag create(const HashAndFormat& value);
  void release(const HashAndFormat& value) override;
  std::uint64_t count(const HashAndFormat& value) const;
  std::size_t live() const;

 private:
  mutable std::mutex mu_;
  std::map<HashAndFormat, std::uint64_t> counts_;
};

}  // namespace ruvo_blobs::api
