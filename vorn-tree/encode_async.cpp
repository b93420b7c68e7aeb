/*
 * Drives one VornEncoder in two ways: a coroutine that pushes its items into a channel, and a
 * generator that makes an item only when asked.
 */
#include "vorn-tree/encode_async.hpp"

namespace vorn_tree {

// Ranges and sender are taken by value, so they live in the coroutine frame across its
// suspensions.
util::rt::awaitable<util::Result<void, util::Error>> send_ranges_validated(
    PositionedReader& data, const Outboard& outboard, ChunkRangeSet ranges,
    util::rt::mpsc::Sender<VornItem> tx) {
  VornEncoder enc(data, outboard, ranges);
  std::size_t since_turn = 0;
  while (auto item = enc.next()) {
    auto aw = tx.send(std::move(*item));
    auto sent = co_await std::move(aw);
    if (!sent) co_return util::unexpected(util::Error(util::IoError(util::IoKind::BrokenPipe, "Receiver closed")));
    if (++since_turn == ENCODE_ITEMS_PER_TURN) {
      since_turn = 0;
      co_await util::rt::yield_now();
    }
  }
  co_return util::Result<void, util::Error>{};
}

util::rt::Generator<VornItem> ranges_validated(PositionedReader& data, const Outboard& outboard, ChunkRangeSet ranges) {
  VornEncoder enc(data, outboard, ranges);
  while (auto item = enc.next()) co_yield std::move(*item);
}

}  // namespace vorn_tree
