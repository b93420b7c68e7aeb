#include "ruvo-blobs/api/stream.hpp"

#include <gtest/gtest.h>

#include "vorn-tree/encode.hpp"
#include "vorn-tree/outboard.hpp"

namespace ruvo_blobs::api {
namespace {

namespace rt = util::rt;
using util::IoKind;

// Runs the coroutine to its end before returning. A coroutine lambda reads its captures from the
// lambda object, so that object must stay alive until the coroutine is done.
template <class F>
void run(F&& f) {
  rt::block_on(f());
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // The shifted term changes the pattern every 1024 bytes. Without it the bytes would repeat every
  // 256, and equal blocks could be swapped unnoticed.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + (i >> 10));
  return v;
}

// Encodes the chosen ranges as the importer expects them on the stream, with the size in front.
std::vector<std::uint8_t> wire(const std::vector<std::uint8_t>& data, const ChunkRangeSet& ranges) {
  util::Bytes b = util::Bytes::copy_from(util::ByteView(data));
  auto ob = vorn_tree::create_outboard(b);
  auto w = vorn_tree::encode_ranges_to_wire(b, ob, ranges);
  EXPECT_TRUE(w);
  return *w;
}

util::Bytes bytes(std::vector<std::uint8_t> v) { return util::Bytes(std::move(v)); }

// The store's side of ImportVorn: collects the items, then answers.
struct ImportVornStore {
  // Shared pointers, because the server coroutine gets its own copy of this struct: the test still
  // sees what that copy collects and counts.
  std::shared_ptr<std::vector<VornVerifiedItem>> items = std::make_shared<std::vector<VornVerifiedItem>>();
  std::shared_ptr<int> requests = std::make_shared<int>(0);
  std::optional<util::IoError> answer_error;
  // Answer after this many items instead of at the end, keeping the item
  // stream open without reading it.
  std::optional<std::size_t> answer_after;
};

awaitable<void> serve_import_vorn(mpsc::Receiver<Request> rx, ImportVornStore st) {
  // Keeps early-answered item streams open. Destroying the receiver would close the channel, and
  // the importer could then see a failed send instead of the answer.
  std::vector<mpsc::Receiver<VornVerifiedItem>> held;
  for (;;) {
    auto r = co_await rx.recv();
    // The server ends when the request channel closes.
    if (!r) break;
    ++*st.requests;
    auto& m = std::get<ImportVornMsg>(r->kind);
    for (;;) {
      // Checked before each receive, so a value of 1 takes one item and leaves the rest unread.
      // The count runs over all requests; these tests make at most one per store.
      if (st.answer_after && st.items->size() == *st.answer_after) {
        held.push_back(std::move(m.updates));
        break;
      }
      auto item = co_await m.updates.recv();
      // The importer has closed the item stream, either at the end of the blob or after a failure.
      // The answer goes out only now.
      if (!item) break;
      st.items->push_back(std::move(*item));
    }
    ApiResult res;
    if (st.answer_error) res = util::unexpected(Error(*st.answer_error));
    (void)m.tx.send(std::move(res));
  }
}

struct VornCase {
  const char* name;
  Hash hash;
  util::Bytes input;
  ChunkRangeSet ranges;
  // An empty string means that only the error kind is checked, not the text.
  const char* want_error;  // nullptr: success
  IoKind kind = IoKind::Other;
  // Zero where the import must be settled from the size alone, before the store is asked.
  int requests = 1;
  // A lower bound on the items that reach the store.
  std::size_t min_items = 0;
};

TEST(ImportVornStream, Table) {
  auto data = pattern(50000);
  Hash h = Hash::of(util::ByteView(data));
  auto full = wire(data, ChunkRangeSet::all());
  std::vector<std::uint8_t> corrupt = full;
  // The last leaf starts at offset 49152 and holds 50000 - 49152 = 848 bytes, so the byte 100 from
  // the end lies in it. The leaves before it still verify, hence at least 3 items in that case.
  corrupt[full.size() - 100] ^= 1;  // inside the last leaf
  // Decodes to size 0, which is accepted for the empty hash and refused for any other.
  std::vector<std::uint8_t> zero_size(8, 0);
  std::vector<VornCase> cases = {
      {"size 0 for the empty hash", EMPTY_HASH, bytes(zero_size), ChunkRangeSet::all(), nullptr, IoKind::Other, 0},
      {"size 0 for another hash", h, bytes(zero_size), ChunkRangeSet::all(), "invalid size for hash", IoKind::Other, 0},
      {"cut inside the size", h, bytes({1, 2, 3}), ChunkRangeSet::all(), "", IoKind::InvalidData, 0},
      {"empty stream", h, bytes({}), ChunkRangeSet::all(), "", IoKind::UnexpectedEof, 0},
      {"whole blob", h, bytes(full), ChunkRangeSet::all(), nullptr, IoKind::Other, 1, 4},
      {"empty ranges", h, bytes(wire(data, ChunkRangeSet::empty())), ChunkRangeSet::empty(), nullptr, IoKind::Other, 1},
      {"corrupted leaf", h, bytes(corrupt), ChunkRangeSet::all(), "leaf hash mismatch (offset 49152)",
       IoKind::InvalidData, 1, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VornCase* cp = &c;
    run([cp]() -> awaitable<void> {
      const VornCase& c = *cp;
      auto [tx, rx] = mpsc::channel<Request>(REQUEST_CAPACITY);
      ImportVornStore st;
      auto ex = co_await boost::asio::this_coro::executor;
      // The server runs beside the import, which needs it to take items and to answer.
      auto task = rt::spawn(ex, serve_import_vorn(std::move(rx), st));
      auto stream = bytes_recv_stream(c.input);
      Blobs blobs = Store(std::move(tx)).blobs();
      auto aw = blobs.import_vorn_stream(c.hash, c.ranges, *stream);
      auto r = co_await std::move(aw);
      if (!c.want_error) {
        EXPECT_TRUE(r) << r.error().display();
      } else {
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_EQ(r.error().kind(), RequestErrorKind::Inner);
          auto io = r.error().io_error();
          EXPECT_EQ(io.kind(), c.kind);
          if (*c.want_error) {
            EXPECT_EQ(io.display(), c.want_error);
          }
        }
      }
      EXPECT_EQ(*st.requests, c.requests);
      // The store answers after collecting its items, so the list no longer changes once the
      // import has returned.
      EXPECT_GE(st.items->size(), c.min_items);
    });
  }
}

TEST(ImportVornStream, ExtraBytesStayUnreadAndTheStoresErrorWins) {
  auto data = pattern(20000);
  Hash h = Hash::of(util::ByteView(data));
  auto enc = wire(data, ChunkRangeSet::all());
  auto with_extra = enc;
  // Bytes after the encoding, as if another message followed on the same stream.
  with_extra.insert(with_extra.end(), {9, 9, 9});
  run([&]() -> awaitable<void> {
    auto [tx, rx] = mpsc::channel<Request>(REQUEST_CAPACITY);
    ImportVornStore st;
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = rt::spawn(ex, serve_import_vorn(std::move(rx), st));
    auto stream = bytes_recv_stream(bytes(with_extra));
    Blobs blobs = Store(std::move(tx)).blobs();
    auto aw = blobs.import_vorn_stream(h, ChunkRangeSet::all(), *stream);
    auto r = co_await std::move(aw);
    EXPECT_TRUE(r);
    // Exactly these three bytes left means that the import read the whole encoding and nothing
    // beyond it.
    EXPECT_EQ(unread_bytes(*stream).to_vector(), (std::vector<std::uint8_t>{9, 9, 9}));
  });
  run([&]() -> awaitable<void> {
    auto [tx, rx] = mpsc::channel<Request>(REQUEST_CAPACITY);
    ImportVornStore st;
    st.answer_error = util::IoError(IoKind::StorageFull, "disk full");
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = rt::spawn(ex, serve_import_vorn(std::move(rx), st));
    auto cut = enc;
    // Two failures meet here: the encoding is 10 bytes short, and the store answers with an error
    // once the item stream closes. The store's error must be the one reported.
    cut.erase(cut.end() - 10, cut.end());
    auto stream = bytes_recv_stream(bytes(cut));
    Blobs blobs = Store(std::move(tx)).blobs();
    auto aw = blobs.import_vorn_stream(h, ChunkRangeSet::all(), *stream);
    auto r = co_await std::move(aw);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().io_error().display(), "disk full");
    }
  });
}

TEST(ImportVornStream, NeverLeavesTheStreamInsideTheBlob) {
  // More items than the item stream holds, so an early answer arrives while
  // the feeder still has the blob to read.
  auto data = pattern(1 << 20);
  Hash h = Hash::of(util::ByteView(data));
  auto enc = wire(data, ChunkRangeSet::all());
  auto corrupt = enc;
  // This is offset 8 + 2560 = 2568, past the eight size bytes. The size is read intact, so the
  // failure comes from verifying an item.
  corrupt[8 + 64 * 40] ^= 1;  // the middle of the encoding
  const std::vector<std::uint8_t> extra = {9, 9, 9};
  // Both inputs carry the extra bytes, so the next read shows whether the import ended after the
  // blob or inside it.
  for (auto* v : {&enc, &corrupt}) v->insert(v->end(), extra.begin(), extra.end());
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* input;
    // No value lets the store read until the item stream closes.
    std::optional<std::size_t> answer_after;
    std::optional<util::IoError> answer_error;
    bool ok;
    bool drained;  // else stopped
  };
  // In the first row the rest must be read without being sent; in the second it is abandoned. In
  // the third the store itself answers success, so the import must fail through the decoder's
  // error.
  const Case cases[] = {
      {"the store answers success early", &enc, 1, std::nullopt, true, true},
      {"the store answers an error early", &enc, 1, util::IoError(IoKind::StorageFull, "disk full"), false, false},
      {"a corrupted item", &corrupt, std::nullopt, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      auto [tx, rx] = mpsc::channel<Request>(REQUEST_CAPACITY);
      ImportVornStore st;
      st.answer_after = c.answer_after;
      st.answer_error = c.answer_error;
      auto ex = co_await boost::asio::this_coro::executor;
      auto task = rt::spawn(ex, serve_import_vorn(std::move(rx), st));
      auto stream = bytes_recv_stream(bytes(*c.input));
      Blobs blobs = Store(std::move(tx)).blobs();
      auto aw = blobs.import_vorn_stream(h, ChunkRangeSet::all(), *stream);
      auto r = co_await std::move(aw);
      EXPECT_EQ(r.has_value(), c.ok);
      // The limit of 100 is more than the three extra bytes, so any leftover of the blob would
      // show up in the result.
      auto next = co_await stream->read_chunk(100);
      if (c.drained) {
        EXPECT_TRUE(next && *next && (*next)->to_vector() == extra);
      } else {
        EXPECT_FALSE(next);  // stopped: nothing of the blob's middle is read
      }
    });
  }
}

TEST(StreamHelpers, ReadsAndEnds) {
  run([]() -> awaitable<void> {
    auto s = bytes_recv_stream(bytes({1, 2, 3, 4, 5}));
    auto a = co_await recv_stream_read_exact(*s, 2);
    EXPECT_TRUE(a);
    EXPECT_EQ(a->to_vector(), (std::vector<std::uint8_t>{1, 2}));
    auto rest = co_await recv_stream_read_bytes(*s, 100);  // short is fine
    EXPECT_EQ(rest->to_vector(), (std::vector<std::uint8_t>{3, 4, 5}));
    auto end = co_await recv_stream_expect_end(*s);
    EXPECT_TRUE(end);
    auto more = bytes_recv_stream(bytes({7}));
    auto not_end = co_await recv_stream_expect_end(*more);
    EXPECT_EQ(not_end.error().display(), "unexpected data");
    // One byte arrives before the failure. The read must return the stream's own error, not the
    // InvalidData that a plain end after one byte would give.
    auto failing = bytes_recv_stream(bytes({1}), util::IoError(IoKind::ConnectionReset, "reset"));
    auto f = co_await recv_stream_read_exact(*failing, 4);
    EXPECT_EQ(f.error().display(), "reset");
  });
}

TEST(StreamHelpers, PipeChunksStopAndReset) {
  run([]() -> awaitable<void> {
    Pipe p = make_pipe();
    util::Bytes shared = bytes(pattern(100));
    auto w = co_await send_stream_write(*p.send, shared);
    EXPECT_TRUE(w);
    auto chunk = co_await p.recv->read_chunk(1000);
    EXPECT_TRUE(chunk && *chunk);
    if (chunk && *chunk) {
      // Equal addresses show that the queue and the split pass on the same buffer.
      EXPECT_EQ((*chunk)->data(), shared.data());  // no copy on the way
    }
    EXPECT_TRUE(p.send->finish());
    auto end = co_await p.recv->read_chunk(10);
    // A clean end is a successful result with no chunk in it.
    EXPECT_TRUE(end && !*end);

    Pipe q = make_pipe();
    // The sender stays in scope, so the empty channel is neither ready nor closed. Only the stop
    // can complete the wait, whatever order the two are polled in.
    auto [itx, irx] = mpsc::channel<Bitfield>(4);
    q.recv->stop(7);
    auto r = co_await next_item_or_stopped(irx, *q.send);
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(*std::get<1>(r), 7u);
    auto write_after_stop = co_await q.send->write_all(util::ByteView(shared));
    // The stop is noticed on the first write, before any byte is queued.
    EXPECT_EQ(write_after_stop.error().kind(), IoKind::BrokenPipe);

    Pipe z = make_pipe();
    Bitfield b{5, ChunkRangeSet::all()};
    (void)itx.try_send(b);
    // Now the item is queued and this pipe has not been stopped, so the item must come first.
    auto item = co_await next_item_or_stopped(irx, *z.send);
    EXPECT_EQ(item.index(), 0u);
    z.send->reset(3);
    auto after_reset = co_await z.recv->read_chunk(10);
    EXPECT_EQ(after_reset.error().kind(), IoKind::ConnectionReset);
  });
}

}  // namespace
}  // namespace ruvo_blobs::api
