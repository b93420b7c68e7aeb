/*
 * Counts live temporary tags per hash and kind, and gives each count back when its tag goes.
 * TempTag::create counts up through temp_counter_inc; dropping the tag locks its weak link and
 * reaches temp_counter_dec through release. The map has no lock of its own, so the scope's
 * functions hold mu_ around each use of it.
 */
#include "ruvo-blobs/format/temp_tag.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "util/diag.hpp"
#include "util/error.hpp"

namespace ruvo_blobs {

namespace diag = util::diag;

std::string TempCounters::debug() const {
  return fmt::format("TempCounters {{ raw: {}, hash_seq: {} }}", raw, hash_seq);
}

void TempCounterMap::inc(const HashAndFormat& value) {
  // A new hash gets an entry with both counts 0, which the increment below raises at once, so no
  // all-zero entry stays behind.
  TempCounters& c = map_[value.hash];
  std::uint64_t& n = value.format == BlobKind::Raw ? c.raw : c.hash_seq;
  // Checked before the increment, since wrapping to 0 would make a protected value look unused.
  if (n == std::numeric_limits<std::uint64_t>::max()) util::panic("temp tag count overflow");
  ++n;
}

bool TempCounterMap::dec(const HashAndFormat& value) {
  auto it = map_.find(value.hash);
  if (it == map_.end()) return false;
  std::uint64_t& n = value.format == BlobKind::Raw ? it->second.raw : it->second.hash_seq;
  // A count of 0 here means the other kind is still live, so the entry stays and the call still
  // returns true.
  if (n > 0) --n;
  // Erasing also ends the life of what n refers to, so n must not be used after this.
  if (it->second.raw == 0 && it->second.hash_seq == 0) map_.erase(it);
  return true;
}

const TempCounters* TempCounterMap::get(const Hash& hash) const {
  auto it = map_.find(hash);
  return it == map_.end() ? nullptr : &it->second;
}

std::vector<HashAndFormat> TempCounterMap::list() const {
  std::vector<HashAndFormat> out;
  for (const auto& [hash, c] : map_) {
    if (c.raw > 0) out.push_back(HashAndFormat::raw(hash));
    if (c.hash_seq > 0) out.push_back(HashAndFormat::hash_seq(hash));
  }
  return out;
}

std::string TempCounterMap::debug() const {
  std::vector<std::pair<Hash, TempCounters>> rows(map_.begin(), map_.end());
  // The hash map has no fixed order; sorting keeps the text stable.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "TempCounterMap({";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ", ";
    out += rows[i].first.to_hex() + ": " + rows[i].second.debug();
  }
  return out + "})";
}

std::string TempTagScopeState::debug() const {
  std::lock_guard lock(mu_);
  return "TempTagScope(Mutex { data: " + map_.debug() + " })";
}

void TempTagScopeState::release(const HashAndFormat& value) { temp_counter_dec(*this, value); }

void temp_counter_inc(TempTagScopeState& scope, const HashAndFormat& value) {
  // Asking first avoids building the message when tracing is off.
  if (diag::enabled(diag::Level::Trace, TEMP_TAG_TARGET)) {
    diag::trace(TEMP_TAG_TARGET, fmt::format("Creating temp tag {}", value.debug()));
  }
  std::lock_guard lock(scope.mu_);
  scope.map_.inc(value);
}

void temp_counter_dec(TempTagScopeState& scope, const HashAndFormat& value) {
  if (diag::enabled(diag::Level::Trace, TEMP_TAG_TARGET)) {
    diag::trace(TEMP_TAG_TARGET, fmt::format("Dropping temp tag {}", value.debug()));
  }
  bool counted;
  {
    std::lock_guard lock(scope.mu_);
    counted = scope.map_.dec(value);
  }
  // Reported after the block has released mu_, so the diagnostics do not run under the scope's
  // lock.
  if (!counted) diag::warn(TEMP_TAG_TARGET, "Decrementing non-existent temp tag");
}

std::uint64_t TempTagScopeState::count(const HashAndFormat& value) const {
  std::lock_guard lock(mu_);
  const TempCounters* c = map_.get(value.hash);
  if (!c) return 0;
  return value.format == BlobKind::Raw ? c->raw : c->hash_seq;
}

std::size_t TempTagScopeState::live() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

TempTag TempTag::create(const std::shared_ptr<TempTagScopeState>& scope, const HashAndFormat& value) {
  // The count comes first, so the returned tag already stands for one.
  temp_counter_inc(*scope, value);
  return TempTag(value, std::weak_ptr<TempTagRelease>(scope));
}

TempTag& TempTag::operator=(TempTag&& o) noexcept {
  if (this != &o) {
    // The old value's count must be given back before value_ and release_ are overwritten.
    drop();
    value_ = o.value_;
    release_ = std::move(o.release_);
    o.release_.reset();
  }
  return *this;
}

void TempTag::drop() {
  // A scope that is gone counts nothing down.
  if (auto scope = release_.lock()) scope->release(value_);
  // With the link cleared, a second drop, such as the destructor's after an assignment, counts
  // nothing down.
  release_.reset();
}

}  // namespace ruvo_blobs
