#include "ruvo/quic/stream_buffers.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <vector>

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
  prefetch_from(it, offset);
}

void SendBuffer::prefetch_from(std::deque<std::pair<std::uint64_t, util::Bytes>>::const_iterator it,
                               std::uint64_t offset) const {
  // Stream data was mostly just written by another thread (a store's
  // reader), so it is not in this core's cache: asking for the next bytes
  // now lets them arrive while this packet is sealed and sent, instead of
  // the next copy waiting for them.  Each line is asked for once.
  constexpr std::uint64_t kLine = 64;
  const std::uint64_t stop = offset + kPrefetchAhead;
  std::uint64_t at = std::max(offset, prefetched_);
  if (at >= stop) return;
  for (; it != chunks_.end() && at < stop; ++it) {
    const std::uint64_t cend = it->first + it->second.size();
    if (cend <= at) continue;
    const std::uint64_t to = std::min(cend, stop);
    const std::uint8_t* data = it->second.data();
    for (std::uint64_t o = std::max(at, it->first); o < to; o += kLine) __builtin_prefetch(data + (o - it->first), 0, 3);
    at = to;
  }
  prefetched_ = std::max(prefetched_, at);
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

// Receive blocks of the usual sizes (powers of two from kMinBlock to
// kMaxBlock) already read out, per thread, reused once their last reader
// lets go: streams fill and drain their blocks in turn, and without this the
// allocator hands the pages back to the kernel and faults them in again.
// Bounded: 4 MiB a thread.
class SpareBlocks {
 public:
  static constexpr std::size_t kBudget = 4u << 20;

  static bool fits(std::size_t size) {
    return size >= RecvBuffer::kMinBlock && size <= RecvBuffer::kMaxBlock && (size & (size - 1)) == 0;
  }
  std::shared_ptr<std::uint8_t[]> take(std::size_t size) {
    auto& c = classes_[class_of(size)];
    for (std::size_t i = c.size(); i-- > 0;) {
      if (c[i].use_count() == 1) {
        // Pairs with the release of the last reader's reference.
        std::atomic_thread_fence(std::memory_order_acquire);
        auto m = std::move(c[i]);
        c[i] = std::move(c.back());
        c.pop_back();
        bytes_ -= size;
        return m;
      }
    }
    return nullptr;
  }
  void give(std::shared_ptr<std::uint8_t[]> m, std::size_t size) {
    auto& c = classes_[class_of(size)];
    if (bytes_ + size <= kBudget) {
      c.push_back(std::move(m));
      bytes_ += size;
      return;
    }
    // Full: replace one a reader still holds, if any (it is the least likely to be free soon).
    for (auto& h : c) {
      if (h.use_count() > 1) {
        h = std::move(m);
        return;
      }
    }
  }

 private:
  static std::size_t class_of(std::size_t size) {
    return static_cast<std::size_t>(std::countr_zero(size) - std::countr_zero(RecvBuffer::kMinBlock));
  }
  static constexpr std::size_t kClasses =
      static_cast<std::size_t>(std::countr_zero(RecvBuffer::kMaxBlock) - std::countr_zero(RecvBuffer::kMinBlock)) + 1;
  std::array<std::vector<std::shared_ptr<std::uint8_t[]>>, kClasses> classes_;
  std::size_t bytes_ = 0;
};

thread_local SpareBlocks spare_blocks;

}  // namespace

std::shared_ptr<std::uint8_t[]> RecvBuffer::allocate(std::size_t cap) {
  std::shared_ptr<std::uint8_t[]> m;
  if (SpareBlocks::fits(cap)) m = spare_blocks.take(cap);
  if (!m) m = std::make_shared_for_overwrite<std::uint8_t[]>(cap);
  allocated_ += cap;
  return m;
}

void RecvBuffer::release(Block& b) {
  allocated_ -= b.cap;
  if (SpareBlocks::fits(b.cap)) spare_blocks.give(std::move(b.mem), b.cap);
  b.mem.reset();
}

// Copies [offset, offset + size) into the blocks, making room where none
// covers it.
void RecvBuffer::place(std::uint64_t offset, ByteView data) {
  const std::uint64_t end = offset + data.size();
  const bool in_order = offset == contig_;  // then [offset, at) is all here as we go
  std::uint64_t at = offset;
  auto next = blocks_.upper_bound(at);  // the first block starting after `at`
  while (at < end) {
    while (next != blocks_.end() && next->first <= at) ++next;
    auto prev = next == blocks_.begin() ? blocks_.end() : std::prev(next);
    const std::uint64_t prev_end = prev == blocks_.end() ? 0 : prev->first + prev->second.cap;
    if (prev != blocks_.end() && prev_end > at) {
      std::size_t n = static_cast<std::size_t>(std::min(end, prev_end) - at);
      std::memcpy(prev->second.mem.get() + (at - prev->first), data.data() + (at - offset), n);
      at += n;
      continue;
    }
    const std::uint64_t room_end = next == blocks_.end() ? UINT64_MAX : next->first;
    if (prev != blocks_.end() && prev_end == at && prev->first > contig_ && prev->second.cap < kMaxBlock &&
        (offset <= prev->first || later_.contains_all(prev->first, offset))) {
      // A full block past a gap (so never handed out) that this data
      // continues: move it to one twice the size.
      Block& b = prev->second;
      std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(
          {std::max<std::uint64_t>(2 * b.cap, end - prev->first), kMaxBlock, room_end - prev->first}));
      auto mem = allocate(cap);
      std::memcpy(mem.get(), b.mem.get(), b.cap);
      release(b);
      b.mem = std::move(mem);
      b.cap = cap;
      continue;
    }
    std::uint64_t cap = std::min(end, room_end) - at;
    if (in_order) {
      cap = std::max<std::uint64_t>(cap, next_block_);
      next_block_ = buffered_ >= next_block_ / 2 ? std::min(next_block_ * 2, kMaxBlock)
                                                 : std::max(next_block_ / 2, kMinBlock);
    }
    Block b;
    b.cap = static_cast<std::size_t>(std::min(cap, room_end - at));
    b.mem = allocate(b.cap);
    blocks_.emplace_hint(next, at, std::move(b));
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
  // Bytes already here are written again with what the peer must have sent
  // the same: none of them was handed out yet.
  bool placed = false;
  if (offset == contig_ && !blocks_.empty()) {
    // The usual case: in order, into the last block.
    auto last = std::prev(blocks_.end());
    if (last->first <= offset && end <= last->first + last->second.cap) {
      std::memcpy(last->second.mem.get() + (offset - last->first), data.data(), data.size());
      placed = true;
    }
  }
  if (!placed) place(offset, data);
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
  auto it = blocks_.begin();
  Block& b = it->second;
  std::size_t in = static_cast<std::size_t>(read_ - it->first);
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({max, contig_ - read_, b.cap - in}));
  util::Bytes out(b.mem, b.mem.get() + in, n);
  read_ += n;
  buffered_ -= n;
  if (in + n == b.cap) {
    release(b);
    blocks_.erase(it);
  }
  return out;
}

}  // namespace ruvo::quic
