#pragma once
// Tag: a persistent name, bytes of any length compared bytewise, that keeps a
// HashAndFormat from garbage collection.

#include <compare>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace ruvo_blobs {

class Tag {
 public:
  Tag() = default;
  explicit Tag(util::Bytes bytes) : bytes_(std::move(bytes)) {}
  static Tag from(std::string_view text) { return Tag(util::Bytes::copy_from(text)); }
  static Tag copy_from(util::ByteView bytes) { return Tag(util::Bytes::copy_from(bytes)); }

  const util::Bytes& bytes() const { return bytes_; }
  util::ByteView view() const { return bytes_.view(); }

  // The text between double quotes when the bytes are UTF-8, else their
  // lower-case hex without quotes.
  std::string text() const;
  // "Tag(" text ")".
  std::string debug() const;

  friend bool operator==(const Tag&, const Tag&) = default;
  friend std::strong_ordering operator<=>(const Tag& a, const Tag& b) { return a.bytes_ <=> b.bytes_; }

 private:
  util::Bytes bytes_;
};

// The text form of a tag's bytes (Tag::text).
std::string tag_text(util::ByteView bytes);

}  // namespace ruvo_blobs
