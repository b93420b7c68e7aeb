#include "ruvo/quic/stream_buffers.hpp"

#include <algorithm>
#include <array>
#include <atomic>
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

void SendBuffer::append_to(std::uint64_t offset, std::size_t len, Buffer& out) const {
  // Data goes out mostly in order: try the chunk the last call ended in.
  auto it = chunks_.begin();
  if (hint_ < chunks_.size() && chunks_[hint_].first <= offset &&
      offset < chunks_[hint_].first + chunks_[hint_].second.size()) {
    it += static_cast<std::ptrdiff_t>(hint_);
  } else {
    it = std::upper_bound(chunks_.begin(), chunks_.end(), offset,
                          [](std::uint64_t off, const auto& c) { return off < c.first; });
    if (it != chunks_.begin()) --it;
  }
  while (len > 0 && it != chunks_.end()) {
    std::size_t in = static_cast<std::size_t>(offset - it->first);
    std::size_t take = std::min(it->second.size() - in, len);
    out.insert(out.end(), it->second.data() + in, it->second.data() + in + take);
    offset += take;
    len -= take;
    if (in + take < it->second.size()) break;
    ++it;
  }
  hint_ = static_cast<std::size_t>(it - chunks_.begin());
}

void SendBuffer::on_sent(std::uint64_t offset, std::size_t len) {
  lost_.remove(offset, offset + len);
  sent_ = std::max<std::uint64_t>(sent_, offset + len);
}

void SendBuffer::on_acked(std::uint64_t offset, std::size_t len) {
  std::uint64_t e = offset + len;
  if (e <= acked_prefix_) return;
  if (!lost_.empty()) lost_.remove(offset, e);
  if (offset <= acked_prefix_) {
    // The usual case, in order: the prefix grows, and may reach ranges
    // acknowledged before.
    acked_prefix_ = e;
    while (!acked_.empty() && acked_.ranges().begin()->first <= acked_prefix_) {
      acked_prefix_ = std::max(acked_prefix_, acked_.pop_front()->second);
    }
  } else {
    acked_.insert(offset, e);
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
    if (hint_ > 0) --hint_;
  }
}

namespace {

// Full-size receive blocks already read out, per thread, reused once their
// last reader lets go: a busy stream otherwise has the allocator hand pages
// back to the kernel and fault them in again.  Bounded: 16 blocks a thread.
class SpareBlocks {
 public:
  std::shared_ptr<std::uint8_t[]> take() {
    for (auto& m : slots_) {
      if (m && m.use_count() == 1) {
        // Pairs with the release of the last reader's reference.
        std::atomic_thread_fence(std::memory_order_acquire);
        return std::move(m);
      }
    }
    return nullptr;
  }
  void give(std::shared_ptr<std::uint8_t[]> m) {
    for (auto& slot : slots_) {
      if (!slot) {
        slot = std::move(m);
        return;
      }
    }
    // Full: replace one a reader still holds, if any (it is the least likely to be free soon).
    for (auto& slot : slots_) {
      if (slot.use_count() > 1) {
        slot = std::move(m);
        return;
      }
    }
  }

 private:
  std::array<std::shared_ptr<std::uint8_t[]>, 16> slots_;
};

thread_local SpareBlocks spare_blocks;

}  // namespace

void RecvBuffer::cover(std::uint64_t end) {
  std::uint64_t at = blocks_.empty() ? read_ : blocks_.back().end();
  while (at < end) {
    Block b;
    b.size = next_block_;
    b.start = at;
    if (b.size == kMaxBlock) b.mem = spare_blocks.take();
    if (!b.mem) b.mem = std::make_shared_for_overwrite<std::uint8_t[]>(b.size);
    next_block_ = std::min(next_block_ * 2, kMaxBlock);
    at = b.end();
    blocks_.push_back(std::move(b));
  }
}

void RecvBuffer::copy_in(std::uint64_t offset, ByteView data) {
  // The block holding `offset`: blocks grow, so search from the back.
  auto it = blocks_.end();
  do {
    --it;
  } while (it->start > offset);
  while (!data.empty()) {
    std::size_t in = static_cast<std::size_t>(offset - it->start);
    std::size_t n = std::min(data.size(), it->size - in);
    std::memcpy(it->mem.get() + in, data.data(), n);
    data = data.subspan(n);
    offset += n;
    ++it;
  }
}

std::uint64_t RecvBuffer::insert(std::uint64_t offset, ByteView data) {
  std::uint64_t end = offset + data.size();
  max_ = std::max(max_, end);
  if (end <= contig_ || data.empty()) return 0;
  if (offset < contig_) {
    data = data.subspan(static_cast<std::size_t>(contig_ - offset));
    offset = contig_;
  }
  cover(end);
  // Bytes already here are written again with what the peer must have sent
  // the same: none of them was handed out yet.
  copy_in(offset, data);
  std::uint64_t added;
  if (offset == contig_ && later_.empty()) {
    added = end - offset;
    contig_ = end;
  } else {
    added = later_.insert(offset, end);
    if (later_.ranges().begin()->first == contig_) contig_ = later_.pop_front()->second;
  }
  buffered_ += added;
  return added;
}

util::Bytes RecvBuffer::read(std::size_t max) {
  if (contig_ == read_ || max == 0) return {};
  Block& b = blocks_.front();
  std::size_t in = static_cast<std::size_t>(read_ - b.start);
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({max, contig_ - read_, b.size - in}));
  util::Bytes out(b.mem, b.mem.get() + in, n);
  read_ += n;
  buffered_ -= n;
  if (read_ == b.end()) {
    if (b.size == kMaxBlock) spare_blocks.give(std::move(b.mem));
    blocks_.pop_front();
  }
  return out;
}

}  // namespace ruvo::quic
