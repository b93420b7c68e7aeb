#include "ruvo/quic/stream_buffers.hpp"

#include <algorithm>
#include <cstring>

namespace ruvo::quic {

void SendBuffer::write(util::Bytes data) {
  if (data.empty()) return;
  std::size_t n = data.size();
  chunks_.emplace_back(end_, std::move(data));
  end_ += n;
}

std::optional<std::pair<std::uint64_t, std::size_t>> SendBuffer::next(std::size_t max_len,
                                                                      std::uint64_t limit) const {
  if (max_len == 0) return std::nullopt;
  if (!lost_.empty()) {
    auto [s, e] = *lost_.ranges().begin();
    return std::pair{s, static_cast<std::size_t>(std::min<std::uint64_t>(e - s, max_len))};
  }
  std::uint64_t stop = std::min(end_, limit);
  if (sent_ >= stop) return std::nullopt;
  return std::pair{sent_, static_cast<std::size_t>(std::min<std::uint64_t>(stop - sent_, max_len))};
}

bool SendBuffer::has_pending(std::uint64_t limit) const {
  return !lost_.empty() || sent_ < std::min(end_, limit);
}

void SendBuffer::copy(std::uint64_t offset, std::size_t len, std::uint8_t* out) const {
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), offset,
                             [](std::uint64_t off, const auto& c) { return off < c.first; });
  if (it != chunks_.begin()) --it;
  while (len > 0 && it != chunks_.end()) {
    std::uint64_t in = offset - it->first;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(it->second.size() - in, len));
    std::memcpy(out, it->second.data() + in, take);
    out += take;
    offset += take;
    len -= take;
    ++it;
  }
}

void SendBuffer::on_sent(std::uint64_t offset, std::size_t len) {
  lost_.remove(offset, offset + len);
  sent_ = std::max<std::uint64_t>(sent_, offset + len);
}

void SendBuffer::on_acked(std::uint64_t offset, std::size_t len) {
  std::uint64_t e = offset + len;
  if (e <= acked_prefix_) return;
  acked_.insert(std::max(offset, acked_prefix_), e);
  lost_.remove(offset, e);
  if (auto m = acked_.min(); m && *m == acked_prefix_) {
    auto [s, end] = *acked_.pop_front();
    (void)s;
    acked_prefix_ = end;
  }
  drop_acked_chunks();
}

void SendBuffer::on_lost(std::uint64_t offset, std::size_t len) {
  std::uint64_t s = std::max(offset, acked_prefix_);
  std::uint64_t e = offset + len;
  if (s >= e) return;
  lost_.insert(s, e);
  // Parts acknowledged meanwhile need no resend.
  for (const auto& [as, ae] : acked_.ranges()) {
    if (as >= e) break;
    lost_.remove(as, ae);
  }
}

void SendBuffer::resend_all() {
  if (sent_ > acked_prefix_) lost_.insert(acked_prefix_, sent_);
}

void SendBuffer::drop_acked_chunks() {
  while (!chunks_.empty() && chunks_.front().first + chunks_.front().second.size() <= acked_prefix_) {
    chunks_.pop_front();
  }
}

std::uint64_t RecvBuffer::insert(std::uint64_t offset, ByteView data) {
  std::uint64_t end = offset + data.size();
  max_ = std::max(max_, end);
  if (end <= read_ || data.empty()) return 0;
  if (offset < read_) {
    data = data.subspan(static_cast<std::size_t>(read_ - offset));
    offset = read_;
  }
  std::uint64_t added = 0;
  // Insert only the gaps between existing segments.
  auto it = segments_.upper_bound(offset);
  if (it != segments_.begin()) {
    auto prev = std::prev(it);
    std::uint64_t pend = prev->first + prev->second.size();
    if (pend > offset) {
      if (pend >= end) return 0;
      data = data.subspan(static_cast<std::size_t>(pend - offset));
      offset = pend;
    }
  }
  while (!data.empty()) {
    auto next = segments_.lower_bound(offset);
    std::uint64_t gap_end = next == segments_.end() ? offset + data.size()
                                                    : std::min<std::uint64_t>(next->first, offset + data.size());
    if (gap_end > offset) {
      std::size_t n = static_cast<std::size_t>(gap_end - offset);
      segments_.emplace(offset, Buffer(data.begin(), data.begin() + n));
      added += n;
      data = data.subspan(n);
      offset += n;
    }
    if (data.empty()) break;
    // Skip over the existing segment at `offset`.
    auto cur = segments_.find(offset);
    if (cur == segments_.end()) break;
    std::uint64_t cend = cur->first + cur->second.size();
    std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(cend - offset, data.size()));
    data = data.subspan(skip);
    offset += skip;
  }
  buffered_ += added;
  return added;
}

std::uint64_t RecvBuffer::readable() const {
  std::uint64_t n = 0, at = read_;
  for (auto it = segments_.begin(); it != segments_.end() && it->first == at; ++it) {
    n += it->second.size();
    at += it->second.size();
  }
  return n;
}

util::Bytes RecvBuffer::read(std::size_t max) {
  auto it = segments_.begin();
  if (it == segments_.end() || it->first != read_ || max == 0) return {};
  Buffer seg = std::move(it->second);
  segments_.erase(it);
  if (seg.size() > max) {
    Buffer rest(seg.begin() + static_cast<std::ptrdiff_t>(max), seg.end());
    segments_.emplace(read_ + max, std::move(rest));
    seg.resize(max);
  }
  read_ += seg.size();
  buffered_ -= seg.size();
  return util::Bytes(std::move(seg));
}

}  // namespace ruvo::quic
