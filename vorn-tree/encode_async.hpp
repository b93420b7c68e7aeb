#pragma once
// The validated vorn encoder for asynchronous consumers: the same walk as
// encode_ranges_validated, each item sent on a bounded channel as soon as
// it is produced.  A full channel makes the encoder wait, and other tasks
// of its executor run meanwhile; the encoding is never collected in memory
// (at most the channel's items and one chunk group's are held).

#include "util/rt.hpp"
#include "vorn-tree/encode.hpp"

namespace vorn_tree {

// Sends Size, the verified items, then Done, or Error after the items that
// were good.  A closed channel (the consumer is gone) stops the encoder at
// once with that error.  Between waits it gives other tasks a turn every
// ENCODE_ITEMS_PER_TURN items even when the channel has room.  `data` and
// `outboard` must outlive the wait.
inline constexpr std::size_t ENCODE_ITEMS_PER_TURN = 64;
util::rt::awaitable<util::Result<void, util::Error>> send_ranges_validated(
    PositionedReader& data, const Outboard& outboard, ChunkRangeSet ranges,
    util::rt::mpsc::Sender<VornItem> tx);

// The same as a generator the caller pulls: nothing is read before the
// caller asks for the next item.
util::rt::Generator<VornItem> ranges_validated(PositionedReader& data, const Outboard& outboard, ChunkRangeSet ranges);

}  // namespace vorn_tree
