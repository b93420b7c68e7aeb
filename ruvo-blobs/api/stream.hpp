#pragma once
// Network streams as the blob code sees them: abstract receive and send
// halves (the QUIC layer adapts its streams to them), an in-memory pipe for
// tests, the small read and write helpers the decoder, fetcher and provider
// share, and importing one vorn-encoded blob from a receive stream.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>

#include "ruvo-blobs/api/store.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/rt.hpp"

namespace ruvo_blobs::api {

// How a send stream ended from the peer's side: it stopped the stream with
// a code, or the stream failed.
using StopResult = util::Result<std::uint64_t, util::IoError>;

class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // Up to buf.size() bytes; 0 only at the end of the stream.  By default
  // the next chunk, copied into `buf`.
  virtual awaitable<util::IoResult<std::size_t>> read(std::span<std::uint8_t> buf);
  // The next chunk as it arrived, at most `max` bytes; nothing at the end.
  virtual awaitable<util::IoResult<std::optional<util::Bytes>>> read_chunk(std::size_t max) = 0;
  // What read_chunk(max) would give at once, when the stream holds it
  // already (nothing otherwise, also at the end or after a failure: then
  // read_chunk tells).  Lets a reader of many small items take them without
  // a coroutine each.  By default nothing is held.
  virtual std::optional<util::Bytes> try_read_chunk(std::size_t max) {
    (void)max;
    return std::nullopt;
  }
  // Asks the peer to stop sending.
  virtual void stop(std::uint64_t code) = 0;

  // Fills `buf` whole, or tells how many bytes came before the stream ended
  // or failed.
  struct ReadExactError {
    std::size_t read = 0;
    std::optional<util::IoError> error;  // none: the stream ended
  };
  virtual awaitable<util::Result<void, ReadExactError>> read_exact(std::span<std::uint8_t> buf);
};

class SendStream {
 public:
  virtual ~SendStream() = default;
  // Writes some of `data`; the number written.
  virtual awaitable<util::IoResult<std::size_t>> write(util::ByteView data) = 0;
  // Writes the whole chunk, keeping the shared buffer instead of copying.
  virtual awaitable<util::IoResult<void>> write_chunk(util::Bytes data) = 0;
  // Writes the chunks in order, as write_chunk does each; an implementation
  // may hand them over at once (by default, one write_chunk each).
  virtual awaitable<util::IoResult<void>> write_chunks(std::vector<util::Bytes> chunks);
  virtual util::IoResult<void> finish() = 0;
  virtual void reset(std::uint64_t code) = 0;

  // Writes all of `data` through write().
  awaitable<util::IoResult<void>> write_all(util::ByteView data);

  // The peer's stop (or the stream's failure), once it happened.
  std::optional<StopResult> stopped_state() const;
  class StoppedArm;
  StoppedArm stopped_arm() const;
  awaitable<StopResult> stopped() const;

 protected:
  // For implementations: records the peer's stop and wakes the waiters.
  void set_stopped(StopResult r);

 private:
  mutable std::mutex mu_;
  std::optional<StopResult> stop_;
  util::rt::Notify notify_;
};

class SendStream::StoppedArm final : public util::rt::detail::ArmBase {
 public:
  using output = StopResult;
  StoppedArm(const SendStream& s, util::rt::Notified n) : s_(&s), wait_(std::move(n)) {}
  StoppedArm(StoppedArm&& o) noexcept : s_(o.s_), wait_(std::move(o.wait_)), out_(std::move(o.out_)) {}
  bool poll() override {
    out_ = s_->stopped_state();
    return out_.has_value();
  }
  void subscribe(util::rt::detail::Waker& w) override { wait_.subscribe(w); }
  void unsubscribe() override { wait_.unsubscribe(); }
  output take() { return std::move(*out_); }

 private:
  const SendStream* s_;
  util::rt::Notified::WaitArm wait_;
  std::optional<StopResult> out_;
};

// An in-memory stream: what the send half writes, the receive half reads.
// Tests can end, reset, stop and fail it.
struct Pipe {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};
Pipe make_pipe();
// A receive stream over fixed bytes that ends after them; reads fail once
// it is stopped.
std::unique_ptr<RecvStream> bytes_recv_stream(util::Bytes data, std::optional<util::IoError> then_fail = {});
// What the stream has not handed out yet (for bytes_recv_stream).
util::Bytes unread_bytes(const RecvStream& s);

// ---- helpers

// Fills `buf`: the stream ending before any byte is unexpected end of file,
// after some bytes invalid data (both with no text); a read error is
// returned as it is.
awaitable<util::IoResult<void>> recv_stream_read_chunk(RecvStream& s, std::span<std::uint8_t> buf);
// `n` bytes exactly, as shared bytes (same errors).
awaitable<util::IoResult<util::Bytes>> recv_stream_read_exact(RecvStream& s, std::size_t n);
// Up to `n` bytes: what arrived before the stream ended is returned without
// error.  The buffer grows as bytes arrive; `n` is only a limit.
awaitable<util::IoResult<util::Bytes>> recv_stream_read_bytes(RecvStream& s, std::size_t n);
// The stream's end is success; a byte is invalid data "unexpected data".
awaitable<util::IoResult<void>> recv_stream_expect_end(RecvStream& s);
// Writes all the bytes.
awaitable<util::IoResult<void>> send_stream_write(SendStream& s, util::Bytes data);

// The next observe item (nothing: the item stream ended) or the peer's stop
// of `send`, whichever comes first; the two are polled in random order.
using ItemOrStopped = std::variant<std::optional<Bitfield>, StopResult>;
awaitable<ItemOrStopped> next_item_or_stopped(mpsc::Receiver<Bitfield>& items, const SendStream& send);

// The code import_vorn_stream stops a stream with when it gives up inside
// a blob's encoding.
inline constexpr std::uint64_t ABANDONED_STREAM_CODE = 0;

// Reads the size and the encoding of `ranges` of the blob `hash` from
// `stream`, verifies it and feeds the verified items to the store through
// an ImportVorn request.  Reads exactly the encoding, never past it: when
// the store answers early with success the rest is read and verified
// without being sent; when the import fails inside the encoding (a bad or
// cut item, the store's error, the store gone) the stream is stopped with
// ABANDONED_STREAM_CODE, so it can never be read on from inside the blob.
awaitable<RequestResult<void>> import_vorn_stream(Blobs blobs, Hash hash, ChunkRangeSet ranges, RecvStream& stream);

}  // namespace ruvo_blobs::api
