/*
 * Moves blob data over abstract streams and imports one vorn-encoded blob from such a stream into
 * the store. The default reads build on read_chunk and the exact reads on read, so a stream type
 * must at least supply chunks. The in-memory pipe joins its two halves through one locked core,
 * while a second receive stream serves fixed bytes. The import reads a size, then lets the decoder
 * say how many bytes to fetch next, and passes each verified item to the store while watching for
 * its answer. The item channel must close before the final wait for that answer.
 */
#include "ruvo-blobs/api/stream.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "vorn-tree/decode.hpp"

namespace ruvo_blobs::api {

using util::IoError;
using util::IoKind;

awaitable<util::IoResult<std::size_t>> RecvStream::read(std::span<std::uint8_t> buf) {
  auto aw = read_chunk(buf.size());
  auto chunk = co_await std::move(aw);
  if (!chunk) co_return util::unexpected(std::move(chunk.error()));
  if (!*chunk) co_return std::size_t{0};
  // The copy relies on read_chunk keeping to its limit: a chunk longer than buf.size() would write
  // past the buffer.
  std::memcpy(buf.data(), (*chunk)->data(), (*chunk)->size());
  co_return (*chunk)->size();
}

awaitable<util::Result<void, RecvStream::ReadExactError>> RecvStream::read_exact(std::span<std::uint8_t> buf) {
  // An empty buffer succeeds without touching the stream. With a buffer of 4 and a stream that
  // ends after 1 byte, the first pass sets got to 1 and the second reads 0, so the error carries
  // read = 1 and no IoError.
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await read(buf.subspan(got));
    if (!r) co_return util::unexpected(ReadExactError{got, std::move(r.error())});
    if (*r == 0) co_return util::unexpected(ReadExactError{got, std::nullopt});
    got += *r;
  }
  co_return util::Result<void, ReadExactError>{};
}

awaitable<util::IoResult<void>> SendStream::write_all(util::ByteView data) {
  while (!data.empty()) {
    auto r = co_await write(data);
    if (!r) co_return util::unexpected(std::move(r.error()));
    // A write that takes nothing would leave `data` unchanged and loop forever, so it counts as a
    // failure.
    if (*r == 0) co_return util::unexpected(IoError(IoKind::WriteZero, "failed to write whole buffer"));
    data = data.subspan(*r);
  }
  co_return util::IoResult<void>{};
}

awaitable<util::IoResult<void>> SendStream::write_chunks(std::vector<util::Bytes> chunks) {
  for (auto& c : chunks) {
    auto aw = write_chunk(std::move(c));
    // The first failure ends the loop: earlier chunks stay written and later ones are dropped.
    if (auto r = co_await std::move(aw); !r) co_return r;
  }
  co_return util::IoResult<void>{};
}

std::optional<StopResult> SendStream::stopped_state() const {
  std::lock_guard lk(mu_);
  return stop_;
}

// The ticket is taken before the arm first polls the state, so that a stop landing between that
// poll and the wait still wakes it. The arm keeps a pointer to this stream, which must outlive it.
SendStream::StoppedArm SendStream::stopped_arm() const { return StoppedArm(*this, notify_.notified()); }

awaitable<StopResult> SendStream::stopped() const { return util::rt::wait(stopped_arm()); }

void SendStream::set_stopped(StopResult r) {
  {
    std::lock_guard lk(mu_);
    // The first result is kept and later ones are ignored, so waiters see one stable answer.
    if (stop_) return;
    stop_ = std::move(r);
  }
  // The state is set before the wake-up, since a woken arm polls stopped_state() again. The lock
  // is released by then, because that poll takes it too.
  notify_.notify_waiters();
}

// ---------------------------------------------------------------- pipe

namespace {

// State shared by both halves, which each own a reference, so either may be destroyed first. `mu`
// guards the queue, the flag and the codes; `data` wakes a waiting reader after a change. The
// queue has no limit, so writers never wait for the reader.
struct PipeCore {
  std::mutex mu;
  std::deque<util::Bytes> chunks;
  bool finished = false;
  std::optional<std::uint64_t> reset_code;
  std::optional<std::uint64_t> stop_code;
  util::rt::Notify data;
};

class PipeSend;

class PipeRecv final : public RecvStream {
 public:
  PipeRecv(std::shared_ptr<PipeCore> c, PipeSend* s) : c_(std::move(c)), send_(s) {}
  ~PipeRecv() override;

  awaitable<util::IoResult<std::optional<util::Bytes>>> read_chunk(std::size_t max) override {
    using Out = util::IoResult<std::optional<util::Bytes>>;
    for (;;) {
      // Taken before the state is checked: a push between the check and the wait would otherwise
      // go unnoticed.
      auto ticket = c_->data.notified();
      {
        std::lock_guard lk(c_->mu);
        // A reset comes before queued data, so chunks not yet read are lost to the reader.
        if (c_->reset_code) {
          co_return Out(util::unexpected(
              IoError(IoKind::ConnectionReset, fmt::format("stream reset by peer: error {}", *c_->reset_code))));
        }
        while (!c_->chunks.empty() && c_->chunks.front().empty()) c_->chunks.pop_front();
        // Empty chunks have been dropped from the front by now. Handing one out would make read()
        // return 0, which means the end of the stream.
        if (!c_->chunks.empty() && max > 0) {
          util::Bytes& front = c_->chunks.front();
          // With a 100-byte chunk and max 30, the reader gets 30 bytes and 70 stay at the front.
          // With max 1000 it gets all 100 and the chunk is popped.
          util::Bytes out = front.split_to(max);
          if (front.empty()) c_->chunks.pop_front();
          co_return Out(std::optional<util::Bytes>(std::move(out)));
        }
        // Reached with data queued only when max is 0, so a finished stream is drained before its
        // end is reported. A zero limit returns at once instead of waiting.
        if (c_->finished || max == 0) co_return Out(std::optional<util::Bytes>());
      }
      co_await ticket.wait();
    }
  }

  void stop(std::uint64_t code) override;

 private:
  friend class PipeSend;
  std::shared_ptr<PipeCore> c_;
  PipeSend* send_;
};

class PipeSend final : public SendStream {
 public:
  explicit PipeSend(std::shared_ptr<PipeCore> c) : c_(std::move(c)) {}
  ~PipeSend() override {
    std::lock_guard lk(c_->mu);
    // Dropping the sender without finish() counts as a reset with code 0, so a waiting reader
    // fails instead of waiting for data that cannot come.
    if (!c_->finished && !c_->reset_code) c_->reset_code = 0;
    c_->data.notify_waiters();
    // The halves hold plain pointers to each other, so the one that goes first clears the other's.
    if (recv_) recv_->send_ = nullptr;
  }

  awaitable<util::IoResult<std::size_t>> write(util::ByteView data) override {
    // Copied because the queue keeps the bytes after the caller's view may be gone. The whole view
    // is taken at once, so there are no partial writes.
    auto r = push(util::Bytes::copy_from(data));
    if (!r) co_return util::unexpected(std::move(r.error()));
    co_return data.size();
  }
  awaitable<util::IoResult<void>> write_chunk(util::Bytes data) override { co_return push(std::move(data)); }
  util::IoResult<void> finish() override {
    std::lock_guard lk(c_->mu);
    c_->finished = true;
    c_->data.notify_waiters();
    return {};
  }
  void reset(std::uint64_t code) override {
    std::lock_guard lk(c_->mu);
    // This also overrides an earlier finish(), as the reader checks the reset first.
    c_->reset_code = code;
    c_->data.notify_waiters();
  }

  // Lets the receive half reach set_stopped, which is protected in the base class.
  void peer_stopped(std::uint64_t code) { set_stopped(code); }
  PipeRecv* recv_ = nullptr;

 private:
  util::IoResult<void> push(util::Bytes b) {
    std::lock_guard lk(c_->mu);
    // Checked first, so a writer whose peer has stopped gets BrokenPipe even if it has also
    // finished or reset the stream.
    if (c_->stop_code) {
      return util::unexpected(IoError(IoKind::BrokenPipe, fmt::format("stream stopped by peer: error {}", *c_->stop_code)));
    }
    if (c_->finished || c_->reset_code) return util::unexpected(IoError(IoKind::NotConnected, "stream already closed"));
    c_->chunks.push_back(std::move(b));
    c_->data.notify_waiters();
    return {};
  }
  std::shared_ptr<PipeCore> c_;
};

PipeRecv::~PipeRecv() {
  if (send_) {
    send_->recv_ = nullptr;
    // Tells the writer that nobody reads any more. If stop() was called before, its code stands
    // and this call does nothing.
    stop(0);
  }
}

void PipeRecv::stop(std::uint64_t code) {
  {
    std::lock_guard lk(c_->mu);
    // Only the first code counts. read_chunk does not look at it, so chunks already queued can
    // still be read.
    if (c_->stop_code) return;
    c_->stop_code = code;
  }
  // Called after the core's lock is released, so that lock is never held together with the send
  // stream's own.
  if (send_) send_->peer_stopped(code);
}

// Hands out fixed bytes, then ends or fails. Its reads never suspend, since take() has the answer
// at once.
class BytesRecv final : public RecvStream {
 public:
  BytesRecv(util::Bytes d, std::optional<IoError> fail) : rest_(std::move(d)), fail_(std::move(fail)) {}
  awaitable<util::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    auto c = take(buf.size());
    if (!c) co_return util::unexpected(std::move(c.error()));
    if (!*c) co_return std::size_t{0};
    std::memcpy(buf.data(), (*c)->data(), (*c)->size());
    co_return (*c)->size();
  }
  awaitable<util::IoResult<std::optional<util::Bytes>>> read_chunk(std::size_t max) override { co_return take(max); }
  void stop(std::uint64_t code) override { stopped_ = code; }
  util::Bytes rest_;
  std::optional<std::uint64_t> stopped_;

 private:
  // The order decides the outcome: a stop hides the remaining bytes, and the remaining bytes come
  // before the planned failure. That failure is copied, so every later read with a nonzero limit
  // reports it again.
  util::IoResult<std::optional<util::Bytes>> take(std::size_t max) {
    if (stopped_) return util::unexpected(IoError(IoKind::NotConnected, fmt::format("stream stopped: error {}", *stopped_)));
    if (!rest_.empty() && max > 0) return std::optional<util::Bytes>(rest_.split_to(max));
    if (fail_ && max > 0) return util::unexpected(*fail_);
    return std::optional<util::Bytes>();
  }
  std::optional<IoError> fail_;
};

}  // namespace

Pipe make_pipe() {
  auto c = std::make_shared<PipeCore>();
  auto send = std::make_unique<PipeSend>(c);
  auto recv = std::make_unique<PipeRecv>(c, send.get());
  // The halves need each other's address, so the second link is set once both exist. Moving the
  // unique_ptrs into the Pipe leaves the objects where they are.
  send->recv_ = recv.get();
  return Pipe{std::move(send), std::move(recv)};
}

std::unique_ptr<RecvStream> bytes_recv_stream(util::Bytes data, std::optional<util::IoError> then_fail) {
  return std::make_unique<BytesRecv>(std::move(data), std::move(then_fail));
}

util::Bytes unread_bytes(const RecvStream& s) {
  // Works after a stop too, as stopping leaves rest_ untouched. Other stream types give empty
  // bytes.
  if (auto* b = dynamic_cast<const BytesRecv*>(&s)) return b->rest_;
  return {};
}

// ---------------------------------------------------------------- helpers

awaitable<util::IoResult<void>> recv_stream_read_chunk(RecvStream& s, std::span<std::uint8_t> buf) {
  auto r = co_await s.read_exact(buf);
  if (r) co_return util::IoResult<void>{};
  // The stream's own error goes first; the byte count only tells a clean end from a cut when there
  // is none.
  if (r.error().error) co_return util::unexpected(std::move(*r.error().error));
  if (r.error().read == 0) co_return util::unexpected(IoError(IoKind::UnexpectedEof));
  co_return util::unexpected(IoError(IoKind::InvalidData));
}

awaitable<util::IoResult<util::Bytes>> recv_stream_read_exact(RecvStream& s, std::size_t n) {
  // All `n` bytes are allocated before anything arrives, unlike in recv_stream_read_bytes, so `n`
  // should already be bounded.
  std::vector<std::uint8_t> buf(n);
  auto r = co_await recv_stream_read_chunk(s, buf);
  if (!r) co_return util::unexpected(std::move(r.error()));
  co_return util::Bytes(std::move(buf));
}

awaitable<util::IoResult<util::Bytes>> recv_stream_read_bytes(RecvStream& s, std::size_t n) {
  std::vector<std::uint8_t> buf;
  while (buf.size() < n) {
    // Asks only for what is missing, so bytes after the first `n` stay in the stream.
    auto c = co_await s.read_chunk(n - buf.size());
    if (!c) co_return util::unexpected(std::move(c.error()));
    if (!*c) break;
    buf.insert(buf.end(), (*c)->begin(), (*c)->end());
  }
  co_return util::Bytes(std::move(buf));
}

awaitable<util::IoResult<void>> recv_stream_expect_end(RecvStream& s) {
  // With one byte of room, the stream either fills the buffer or ends before any byte, so a clean
  // end always shows as UnexpectedEof. A byte that is found is consumed.
  std::uint8_t b[1];
  auto r = co_await recv_stream_read_chunk(s, b);
  if (r) co_return util::unexpected(IoError(IoKind::InvalidData, "unexpected data"));
  if (r.error().kind() == IoKind::UnexpectedEof) co_return util::IoResult<void>{};
  co_return util::unexpected(std::move(r.error()));
}

awaitable<util::IoResult<void>> send_stream_write(SendStream& s, util::Bytes data) {
  co_return co_await s.write_chunk(std::move(data));
}

awaitable<ItemOrStopped> next_item_or_stopped(mpsc::Receiver<Bitfield>& items, const SendStream& send) {
  // Both `items` and `send` are used by reference and must live until this completes.
  auto aw = util::rt::select_random(items.recv_arm(), send.stopped_arm());
  auto r = co_await std::move(aw);
  if (r.index() == 0) {
    auto& got = std::get<0>(r);
    if (!got) co_return ItemOrStopped(std::optional<Bitfield>());
    co_return ItemOrStopped(std::optional<Bitfield>(std::move(*got)));
  }
  co_return ItemOrStopped(std::move(std::get<1>(r)));
}

// ---------------------------------------------------------------- import a vorn stream

awaitable<RequestResult<void>> import_vorn_stream(Blobs blobs, Hash hash, ChunkRangeSet ranges, RecvStream& stream) {
  std::array<std::uint8_t, 8> size_bytes;
  auto size_read = co_await recv_stream_read_chunk(stream, size_bytes);
  if (!size_read) co_return util::unexpected(RequestError::io(std::move(size_read.error())));
  std::uint64_t size = 0;
  // The size is little-endian, so the loop starts at the highest byte. For 50000 the bytes are 50
  // c3 and six zeros: the value stays 0 down to i = 1, becomes 0xc3, then 0xc350.
  for (int i = 7; i >= 0; --i) size = (size << 8) | size_bytes[i];
  // An empty blob has nothing to decode, so it is settled here without a request to the store.
  if (size == 0) {
    if (hash == EMPTY_HASH) co_return RequestResult<void>{};
    co_return util::unexpected(RequestError::io(IoError(IoKind::Other, "invalid size for hash")));
  }
  vorn_tree::VornDecoder decoder(hash.as_bytes(), ranges, vorn_tree::VornTree(size, vorn_tree::CHUNK_GROUP_LOG));
  auto open_aw = blobs.import_vorn(hash, size, ITEM_CAPACITY);
  auto opened = co_await std::move(open_aw);
  if (!opened) co_return util::unexpected(std::move(opened.error()));
  auto items = std::move(opened->items);
  auto reply = std::move(opened->reply);

  std::optional<util::Result<ApiResult, util::rt::RecvError>> answer;
  // Kept rather than returned at once, because the store's own error takes precedence over it.
  std::optional<IoError> feeder_error;
  {
    // Emptied when the store stops taking items; the feeder then reads the
    // rest of the encoding without sending it, so the stream ends up past
    // this blob.
    std::optional<mpsc::Sender<VornVerifiedItem>> tx(std::move(items));
    for (;;) {
      auto pending = decoder.pending();
      if (!pending) break;
      // Reading just what the decoder asks for keeps bytes after the encoding in the stream.
      auto bytes = co_await recv_stream_read_exact(stream, pending->bytes);
      if (!bytes) {
        feeder_error = vorn_tree::decode_error_to_io(decoder.read_failed(std::move(bytes.error())));
        break;
      }
      auto item = decoder.feed_item(std::move(*bytes));
      if (!item) {
        feeder_error = vorn_tree::decode_error_to_io(item.error());
        break;
      }
      if (!tx) continue;
      // The send is raced against the reply: a store that has answered may have stopped reading,
      // and a plain send would then wait forever on a full channel.
      auto aw = util::rt::select_biased(tx->send_arm(std::move(*item)), reply.arm());
      auto sent = co_await std::move(aw);
      if (sent.index() == 1) {
        answer.emplace(std::move(std::get<1>(sent)));
        // An error answer ends the import; the rest of the blob is of no use.
        if (!*answer || !**answer) break;
        tx.reset();
        continue;
      }
      if (!std::get<0>(sent)) {
        feeder_error = receiver_closed();
        break;
      }
    }
  }  // the item stream closes here: no more items come
  // Leaving inside the encoding: stop the stream, so that no caller goes on
  // reading it from the middle of this blob.
  if (!decoder.is_done()) stream.stop(ABANDONED_STREAM_CODE);
  // Must follow the closing of the item channel. A store that answers only after the last item
  // would otherwise wait for more items while this waits for the answer.
  if (!answer) answer.emplace(co_await reply.recv());
  if (!*answer) {
    co_return util::unexpected(RequestError::io(IoError(IoKind::Other, "the store dropped the import without an answer")));
  }
  if (!**answer) co_return util::unexpected(RequestError::inner(std::move((**answer).error())));
  // Even when the store reports success, a failed feed fails the import, as the store then saw
  // only part of the items.
  if (feeder_error) co_return util::unexpected(RequestError::io(std::move(*feeder_error)));
  co_return RequestResult<void>{};
}

awaitable<RequestResult<void>> Blobs::import_vorn_stream(const Hash& hash, const ChunkRangeSet& ranges,
                                                         RecvStream& stream) const {
  // The namespace is spelled out because the plain name would find this member. Hash and ranges
  // are copied into the coroutine; the stream stays a reference and must outlive it.
  return api::import_vorn_stream(*this, hash, ranges, stream);
}

}  // namespace ruvo_blobs::api
