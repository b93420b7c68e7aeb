#pragma once
// Byte-stream buffers shared by CRYPTO and STREAM data: the send side keeps
// the caller's chunks (util::Bytes, not copied) until acknowledged and knows
// what to send next, including ranges declared lost; the receive side
// reassembles out-of-order data.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "ruvo/quic/ranges.hpp"
#include "ruvo/quic/wire.hpp"
#include "util/bytes.hpp"

namespace ruvo::quic {

class SendBuffer {
 public:
  void write(util::Bytes data);
  // Offset one past the last byte written.
  std::uint64_t end() const { return end_; }
  std::uint64_t unacked_bytes() const { return end_ - acked_prefix_; }
  // Next range to send, lost data first: [offset, offset + len) with len
  // at most `max_len` and below `limit` (flow control) for new data.
  std::optional<std::pair<std::uint64_t, std::size_t>> next(std::size_t max_len, std::uint64_t limit) const;
  bool has_pending(std::uint64_t limit) const;
  // Whether any byte was never sent (new data beyond the send offset).
  std::uint64_t sent_offset() const { return sent_; }
  // Copies [offset, offset + len) into `out`.
  void copy(std::uint64_t offset, std::size_t len, std::uint8_t* out) const;
  // Appends [offset, offset + len) to `out`.
  void append_to(std::uint64_t offset, std::size_t len, Buffer& out) const;
  void on_sent(std::uint64_t offset, std::size_t len);
  void on_acked(std::uint64_t offset, std::size_t len);
  void on_lost(std::uint64_t offset, std::size_t len);
  bool all_acked() const { return acked_prefix_ == end_; }
  // Everything sent again from the start (after a Retry).
  void resend_all();

 private:
  // Bytes after the last one appended that are asked into the cache.
  static constexpr std::uint64_t kPrefetchAhead = 4096;
  void drop_acked_chunks();
  void prefetch_from(std::deque<std::pair<std::uint64_t, util::Bytes>>::const_iterator it, std::uint64_t offset) const;
  std::deque<std::pair<std::uint64_t, util::Bytes>> chunks_;  // offset of each chunk
  mutable std::size_t hint_ = 0;    // index of the chunk append_to() ended in
  mutable std::uint64_t prefetched_ = 0;  // stream offset the prefetch reached
  std::uint64_t end_ = 0;
  std::uint64_t sent_ = 0;          // everything below was sent at least once
  std::uint64_t acked_prefix_ = 0;  // everything below is acknowledged
  RangeSet acked_;                  // acknowledged above the prefix
  RangeSet lost_;                   // to send again
};

// Received bytes land, with one copy, in blocks kept by stream offset.
// In-order data fills blocks that grow from kMinBlock to kMaxBlock while the
// reader leaves much of a block unread (and shrink while it keeps up).  Data
// past a gap is written in place when a block already covers its offset;
// elsewhere it gets a block of its own, sized for what arrived and grown
// (doubling, up to kMaxBlock) only once full, never over the next block.
// So memory follows the bytes held (at most about twice that, plus one
// block), not the offsets a peer names.  Reads hand out slices of the
// blocks without copying.
class RecvBuffer {
 public:
  static constexpr std::size_t kMinBlock = 4096;
  static constexpr std::size_t kMaxBlock = 128 * 1024;

  // Adds data at `offset`; returns the bytes that were new.
  std::uint64_t insert(std::uint64_t offset, ByteView data);
  // In-order data ready to read.
  std::uint64_t readable() const { return contig_ - read_; }
  // Up to `max` contiguous bytes from the read offset (at most to the end
  // of a block), sharing the block's memory.
  util::Bytes read(std::size_t max);
  std::uint64_t read_offset() const { return read_; }
  // Highest offset seen + 1.
  std::uint64_t max_offset() const { return max_; }
  // Notes data up to `end` without keeping it (a stream we stopped reading).
  void discard_to(std::uint64_t end) { max_ = std::max(max_, end); }
  // Bytes held beyond the read offset (buffered).
  std::uint64_t buffered() const { return buffered_; }
  // Memory the blocks take (their capacity), read parts included.
  std::uint64_t allocated() const { return allocated_; }

 private:
  struct Block {
    std::shared_ptr<std::uint8_t[]> mem;
    std::size_t cap = 0;
  };
  using Blocks = std::map<std::uint64_t, Block>;  // by stream offset of mem[0]; disjoint
  void place(std::uint64_t offset, ByteView data);
  std::shared_ptr<std::uint8_t[]> allocate(std::size_t cap);
  void release(Block& b);

  Blocks blocks_;
  std::size_t next_block_ = kMinBlock;
  std::uint64_t read_ = 0;
  std::uint64_t contig_ = 0;  // [read_, contig_) is all here
  RangeSet later_;            // ranges received beyond a gap (all above contig_)
  std::uint64_t max_ = 0;
  std::uint64_t buffered_ = 0;
  std::uint64_t allocated_ = 0;
};

}  // namespace ruvo::quic
