/*
 * Runs the coroutine and the generator over a counting reader to show that they read little ahead
 * of their consumer and that their wire bytes equal those of the synchronous encoder. The reader's
 * count less the leaf bytes already received is what the encoder side holds. A third case drops
 * the receiver and checks that the encoder ends with an error.
 */
#include "vorn-tree/encode_async.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "vorn-tree/test_util.hpp"

namespace vorn_tree {
namespace {

namespace rt = util::rt;
using testing::test_data;

constexpr std::uint64_t GROUP = 16384;

// A reader over memory that counts the bytes the encoder has taken.
class CountingReader final : public PositionedReader {
 public:
  explicit CountingReader(util::Bytes d) : inner_(std::move(d)) {}
  util::IoResult<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    read += buf.size();
    return inner_.read_exact_at(offset, buf);
  }
  util::IoResult<util::Bytes> read_bytes_at(std::uint64_t offset, std::size_t len) override {
    read += len;
    return inner_.read_bytes_at(offset, len);
  }
  std::uint64_t read = 0;

 private:
  MemReader inner_;
};

std::vector<std::uint8_t> sync_wire(const util::Bytes& data, const Outboard& ob, const ChunkRangeSet& ranges) {
  std::vector<std::uint8_t> out;
  WireSink sink(out);
  MemReader r(data);
  EXPECT_TRUE(encode_ranges_validated(r, ob, ranges, sink));
  EXPECT_TRUE(sink.done());
  return out;
}

TEST(VornEncodingAsync, ASlowConsumerBoundsWhatTheEncoderHolds) {
  const auto data = test_data(4 << 20);  // 256 chunk groups
  const auto ob = create_outboard(data);
  constexpr std::size_t CAP = 4;
  // Chunk 700 lies in the group of chunks 688 to 703, so the second set makes the encoder read 12
  // chunks it does not send.
  for (const ChunkRangeSet& ranges : {ChunkRangeSet::all(), ChunkRangeSet::from(700)}) {
    CountingReader reader(data);
    std::vector<std::uint8_t> wire;
    std::uint64_t taken = 0, most_outstanding = 0;
    bool done = false;
    rt::block_on([&]() -> rt::awaitable<void> {
      auto [tx, rx] = rt::mpsc::channel<VornItem>(CAP);
      auto ex = co_await boost::asio::this_coro::executor;
      // The sender moves into the task, so the channel closes when the encoder ends and recv()
      // gives nothing, which ends the loop below.
      auto enc = rt::spawn(ex, send_ranges_validated(reader, ob, ranges, std::move(tx)));
      for (;;) {
        // A slow consumer: the encoder gets every chance to run ahead.
        for (int i = 0; i < 8; ++i) co_await rt::yield_now();
        // Sampled before the receive, when the encoder has had its turns and the next item is not
        // yet in `taken`, so the peak is seen.
        most_outstanding = std::max(most_outstanding, reader.read - taken);
        auto item = co_await rx.recv();
        if (!item) break;
        if (const auto* l = std::get_if<LeafItem>(&*item)) taken += l->data.size();
        done = done || std::holds_alternative<DoneItem>(*item);
        append_wire(*item, wire);
      }
      auto joined = co_await enc.join();
      EXPECT_TRUE(joined && *joined);
    }());
    EXPECT_TRUE(done);
    EXPECT_EQ(wire, sync_wire(data, ob, ranges));
    // The channel's items and the one waiting to go in, never the blob
    // (plus the unwanted part of the one group cut by the ranges, which is
    // read and dropped).
    EXPECT_LE(most_outstanding, (CAP + 2) * GROUP);
  }
}

TEST(VornEncodingAsync, AGoneConsumerStopsTheEncoder) {
  const auto data = test_data(1 << 20);
  const auto ob = create_outboard(data);
  CountingReader reader(data);
  rt::block_on([&]() -> rt::awaitable<void> {
    auto [tx, rx] = rt::mpsc::channel<VornItem>(2);
    auto ex = co_await boost::asio::this_coro::executor;
    auto enc = rt::spawn(ex, send_ranges_validated(reader, ob, ChunkRangeSet::all(), std::move(tx)));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await rx.recv());
    { auto gone = std::move(rx); }
    auto joined = co_await enc.join();
    // The task itself ran to its end; the inner result holds the encoder's error for the closed
    // channel.
    EXPECT_TRUE(joined && !*joined);
  }());
  // The three items received are the size and two parents, so few of the 64 groups can have been
  // read by then.
  EXPECT_LT(reader.read, 8 * GROUP);
}

TEST(VornEncodingAsync, TheGeneratorReadsOnlyWhatIsPulled) {
  const auto data = test_data(1 << 20);
  const auto ob = create_outboard(data);
  CountingReader reader(data);
  std::vector<std::uint8_t> wire;
  rt::block_on([&]() -> rt::awaitable<void> {
    auto gen = ranges_validated(reader, ob, ChunkRangeSet::all());
    EXPECT_EQ(reader.read, 0u);
    std::uint64_t taken = 0;
    while (auto item = co_await gen.next()) {
      EXPECT_LE(reader.read, taken + GROUP);
      if (const auto* l = std::get_if<LeafItem>(&*item)) taken += l->data.size();
      append_wire(*item, wire);
    }
  }());
  EXPECT_EQ(wire, sync_wire(data, ob, ChunkRangeSet::all()));
}

}  // namespace
}  // namespace vorn_tree
