/*
 * Adapts QUIC streams to the store API's receive and send interfaces and maps their errors to
 * `IoError` in one place. The receiving side remembers whether the stream ended or was stopped, so
 * that dropping it stops only a stream still running, and it parks an end or failure met by a
 * non-blocking read for the next awaited one. The sending side starts a watcher task that reports
 * the peer's stop through a link guarded by a mutex. Its destructor cuts that link first and then
 * settles how the stream ends.
 */
#include "ruvo-blobs/protocol/quic_stream.hpp"

#include <fmt/format.h>

#include <cstring>
#include <mutex>

namespace ruvo_blobs::protocol {

namespace q = ruvo::quic::io;
using util::IoError;
using util::IoKind;
using util::rt::awaitable;

IoError quic_stream_error(const q::StreamIoError& e) {
  using K = q::StreamIoError::Kind;
  switch (e.kind) {
    case K::Reset: return IoError(IoKind::ConnectionReset, fmt::format("stream reset by peer: error {}", e.code));
    case K::Stopped: return IoError(IoKind::BrokenPipe, fmt::format("stream stopped by peer: error {}", e.code));
    case K::ConnectionLost: return IoError(IoKind::ConnectionAborted, e.display());
    case K::FinishedEarly: return IoError(IoKind::UnexpectedEof);
    case K::ClosedStream: break;
  }
  // `ClosedStream` comes here through its `break`: the handle was no longer usable, which is told
  // apart from a lost connection.
  return IoError(IoKind::NotConnected, e.display());
}

namespace {

class QuicRecv final : public api::RecvStream {
 public:
  explicit QuicRecv(q::RecvStream s) : s_(std::move(s)) {}
  ~QuicRecv() override {
    // Dropping a stream before its end tells the peer to stop sending, with code 0.
    if (!ended_ && !stopped_) (void)s_.stop(0);
  }

  awaitable<util::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    // A parked outcome is delivered once and then cleared, before the stream is read again.
    if (held_) {
      // Only an end or a failure is held.
      auto r = std::move(*held_);
      held_.reset();
      if (!r) co_return util::unexpected(std::move(r.error()));
      co_return std::size_t{0};
    }
    auto aw = s_.read(buf);
    auto r = co_await std::move(aw);
    if (!r) co_return util::unexpected(fail(r.error()));
    if (!*r) {
      ended_ = true;
      // Zero bytes is how this interface reports the end of the stream.
      co_return std::size_t{0};
    }
    co_return **r;
  }

  awaitable<util::IoResult<std::optional<util::Bytes>>> read_chunk(std::size_t max) override {
    if (held_) {
      auto r = std::move(*held_);
      held_.reset();
      co_return r;
    }
    auto aw = s_.read_chunk(max);
    co_return outcome(co_await std::move(aw));
  }

  std::optional<util::Bytes> try_read_chunk(std::size_t max) override {
    // While an outcome is parked nothing more is read, so it keeps its place in the order. An
    // empty return means only that there is no chunk to give now, not that the stream ended.
    if (held_ || max == 0) return std::nullopt;
    auto r = s_.try_read_chunk(max);
    if (!r) return std::nullopt;
    auto out = outcome(std::move(*r));
    if (out && *out && !(*out)->empty()) return std::move(**out);
    // The end or a failure: the next read_chunk tells.
    held_ = std::move(out);
    return std::nullopt;
  }

  void stop(std::uint64_t code) override {
    // Keeps the destructor from sending a second stop with code 0 over the caller's code.
    stopped_ = true;
    (void)s_.stop(code);
  }

 private:
  util::IoResult<std::optional<util::Bytes>> outcome(util::Result<std::optional<util::Bytes>, q::StreamIoError> r) {
    if (!r) return util::unexpected(fail(r.error()));
    // Success without a chunk is the end of the stream.
    if (!*r) ended_ = true;
    return std::move(*r);
  }
  IoError fail(const q::StreamIoError& e) {
    // A reset or a lost connection ends the stream: nothing is left to stop.
    if (e.kind != q::StreamIoError::Kind::ClosedStream) ended_ = true;
    return quic_stream_error(e);
  }
  q::RecvStream s_;
  // The end or failure a try_read_chunk met, for the next read_chunk.
  std::optional<util::IoResult<std::optional<util::Bytes>>> held_;
  bool ended_ = false;
  bool stopped_ = false;
};

class QuicSend final : public api::SendStream {
 public:
  QuicSend(q::SendStream s, util::rt::Executor ex) : s_(std::move(s)), link_(std::make_shared<Link>()) {
    // Set before the watcher starts, or an early stop could find a null link and go unreported.
    link_->self = this;
    // Reports the peer's STOP_SENDING (or the stream's failure) to stopped().
    watcher_.emplace(util::rt::spawn(ex, watch(s_, link_)));
  }
  ~QuicSend() override {
    {
      // The watcher may run on another thread: it reaches this stream only
      // under the link's lock, and not once it is gone.
      std::lock_guard lk(link_->mu);
      link_->self = nullptr;
    }
    watcher_.reset();
    // After `finish` or `reset` the end is already settled.
    if (closed_) return;
    // If the peer stopped the stream, its code is echoed: a stop with 7 becomes a reset with 7.
    // Otherwise the stream is finished, and reset with 0 only if that fails.
    if (auto st = stopped_state(); st && *st) {
      (void)s_.reset(**st);
      return;
    }
    if (!s_.finish()) (void)s_.reset(0);
  }

  awaitable<util::IoResult<std::size_t>> write(util::ByteView data) override {
    auto aw = s_.write_all(data);
    auto r = co_await std::move(aw);
    if (!r) co_return util::unexpected(fail(r.error()));
    // `write_all` takes all the data or fails, so there are no short counts for the caller to
    // handle.
    co_return data.size();
  }

  awaitable<util::IoResult<void>> write_chunk(util::Bytes data) override {
    auto aw = s_.write_chunk(std::move(data));
    auto r = co_await std::move(aw);
    if (!r) co_return util::unexpected(fail(r.error()));
    co_return util::IoResult<void>();
  }

  // One hand-off to QUIC for them all: one lock and one wake of its driver.
  awaitable<util::IoResult<void>> write_chunks(std::vector<util::Bytes> chunks) override {
    auto aw = s_.write_chunks(std::move(chunks));
    auto r = co_await std::move(aw);
    if (!r) co_return util::unexpected(fail(r.error()));
    co_return util::IoResult<void>();
  }

  util::IoResult<void> finish() override {
    auto r = s_.finish();
    if (!r) return util::unexpected(fail(r.error()));
    // Set only on success: after a failed finish the destructor still has to close the stream.
    closed_ = true;
    return {};
  }

  void reset(std::uint64_t code) override {
    closed_ = true;
    (void)s_.reset(code);
  }

 private:
  // Shared by the stream and its watcher, so the mutex outlives whichever goes first; `self` is
  // null once the stream is being destroyed.
  struct Link {
    std::mutex mu;
    QuicSend* self = nullptr;
  };
  static awaitable<void> watch(q::SendStream s, std::shared_ptr<Link> link) {
    auto aw = s.stopped();
    auto r = co_await std::move(aw);
    // Locked only after the wait is over, and held through `set_stopped`, so the destructor cannot
    // pass its own lock while the stream is in use here.
    std::lock_guard lk(link->mu);
    if (!link->self) co_return;
    if (!r) {
      link->self->set_stopped(util::unexpected(quic_stream_error(r.error())));
    } else if (*r) {
      // A result without a code reports nothing.
      link->self->set_stopped(**r);
    }
  }
  IoError fail(const q::StreamIoError& e) {
    // A write can meet the peer's stop before the watcher does, so it is recorded from here too.
    if (e.kind == q::StreamIoError::Kind::Stopped) set_stopped(e.code);
    return quic_stream_error(e);
  }

  q::SendStream s_;
  std::shared_ptr<Link> link_;
  bool closed_ = false;
  std::optional<util::rt::JoinHandle<void>> watcher_;
};

}  // namespace

std::unique_ptr<api::RecvStream> quic_recv_stream(q::RecvStream s) { return std::make_unique<QuicRecv>(std::move(s)); }

std::unique_ptr<api::SendStream> quic_send_stream(q::SendStream s, util::rt::Executor ex) {
  return std::make_unique<QuicSend>(std::move(s), std::move(ex));
}

}  // namespace ruvo_blobs::protocol
