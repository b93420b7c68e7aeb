/*
 * Prints tags in readable form and counts, under a lock, how many temporary tags hold each blob.
 */
#include "ruvo-blobs/api/tags.hpp"

#include "util/codec.hpp"

namespace ruvo_blobs::api {

namespace {
bool is_utf8(util::ByteView b) {
  std::size_t i = 0;
  while (i < b.size()) {
    std::uint8_t c = b[i];
    // The lead byte gives the sequence length: 0xe2 >> 4 is 14, so two continuation bytes must
    // follow. Zero marks a byte that cannot start a sequence.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > b.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((b[i + k] & 0xc0) != 0x80) return false;
    i += n;
  }
  return true;
}
}  // namespace

std::string Tag::debug() const {
  if (is_utf8(bytes_.view())) return "Tag(\"" + std::string(bytes_.as_string_view()) + "\")";
  return "Tag(" + util::codec::hex_encode(bytes_.view()) + ")";
}

TempTag SimpleTempCounters::create(const HashAndFormat& value) {
  {
    std::lock_guard lk(mu_);
    ++counts_[value];
  }
  // The tag gets only a weak reference, so it does not keep the counters alive.
  return TempTag(value, weak_from_this());
}

void SimpleTempCounters::release(const HashAndFormat& value) {
  std::lock_guard lk(mu_);
  auto it = counts_.find(value);
  if (it == counts_.end()) return;
  // Dropping the entry at zero keeps live() equal to the number of values still held.
  if (--it->second == 0) counts_.erase(it);
}

std::uint64_t SimpleTempCounters::count(const HashAndFormat& value) const {
  std::lock_guard lk(mu_);
  auto it = counts_.find(value);
  return it == counts_.end() ? 0 : it->second;
}

std::size_t SimpleTempCounters::live() const {
  std::lock_guard lk(mu_);
  return counts_.size();
}

}  // namespace ruvo_blobs::api
