// A program's poll-based socket as the endpoint's DatagramTransport: each
// wait is a poll, and a pending poll waits on a notifier that the socket's
// waker fires.
#include "ruvo/quic/socket_iface.hpp"

#include <vector>

#include "ruvo/quic/endpoint.hpp"

namespace ruvo::quic::io {

PollWaker::PollWaker(util::rt::Notify n)
    : fn_(std::make_shared<const std::function<void()>>([n = std::move(n)] { n.notify_waiters(); })) {}

PollWaker::PollWaker(std::function<void()> f) : fn_(std::make_shared<const std::function<void()>>(std::move(f))) {}

void PollWaker::wake() const {
  if (fn_ && *fn_) (*fn_)();
}

namespace {

// Buffers polled per recv, one per poll_recv call (the socket may take at
// most one at a time); each holds a whole coalesced run.
constexpr std::size_t kRecvSlots = 16;
constexpr std::size_t kRecvSlotSize = 65536;
// After a poll that was ready with nothing.
constexpr Duration kNothingBackoff = std::chrono::milliseconds(1);

class PollSocketTransport final : public DatagramTransport {
 public:
  PollSocketTransport(std::shared_ptr<PollSocket> s, rt::Clock clock)
      : sock_(std::move(s)),
        sender_(sock_->create_sender()),
        clock_(std::move(clock)),
        bufs_(kRecvSlots * kRecvSlotSize),
        metas_(kRecvSlots) {}

  rt::awaitable<util::IoResult<void>> recv(RecvBatch& out) override {
    for (;;) {
      rt::Notified ticket = recv_wake_.notified();
      const Outcome o = take(out);
      if (!out.entries.empty()) co_return util::IoResult<void>{};
      if (o == Outcome::Failed) co_return std::unexpected(*std::exchange(error_, std::nullopt));
      if (o == Outcome::Nothing) {
        // Ready without data (a transport failing, say): ask again soon,
        // or at once when the socket wakes us.
        co_await rt::select_biased(ticket.arm(), clock_.after(kNothingBackoff));
        continue;
      }
      co_await ticket.wait();
    }
  }

  bool try_recv(RecvBatch& out) override {
    take(out);
    return !out.entries.empty();
  }

  rt::awaitable<util::IoResult<void>> send(std::span<const Outgoing> batch) override {
    PollContext cx{PollWaker(send_wake_)};
    for (const Outgoing& o : batch) {
      PollTransmit t{o.to, o.ecn, o.data, o.segment_size, o.src};
      for (;;) {
        rt::Notified ticket = send_wake_.notified();
        auto r = sender_->poll_send(cx, t);
        if (r.is_pending()) {
          co_await ticket.wait();
          continue;
        }
        if (!r.value()) co_return std::unexpected(r.value().error());
        break;
      }
    }
    co_return util::IoResult<void>{};
  }

  std::size_t max_transmit_segments() const override { return std::max<std::size_t>(1, sender_->max_transmit_segments()); }
  std::size_t max_receive_segments() const override { return std::max<std::size_t>(1, sock_->max_receive_segments()); }
  SocketAddr local_addr() const override {
    auto a = sock_->local_addr();
    return a ? *a : SocketAddr{};
  }
  void close() override { closed_ = true; }

 private:
  enum class Outcome { Pending, Nothing, Failed };

  // Takes what the socket has now into `out` (cleared first).  An error
  // after some datagrams is kept for the next call: they go first.
  Outcome take(RecvBatch& out) {
    out.entries.clear();
    if (error_) return Outcome::Failed;
    if (closed_) return Outcome::Pending;
    PollContext cx{PollWaker(recv_wake_)};
    for (std::size_t i = 0; i < kRecvSlots; ++i) {
      std::span<std::uint8_t> buf(bufs_.data() + i * kRecvSlotSize, kRecvSlotSize);
      const std::span<std::uint8_t> one[1] = {buf};
      metas_[i] = RecvMeta{};
      auto r = sock_->poll_recv(cx, one, std::span<RecvMeta>(&metas_[i], 1));
      if (r.is_pending()) return Outcome::Pending;
      if (!r.value()) {
        error_ = r.value().error();
        return Outcome::Failed;
      }
      if (*r.value() == 0) return Outcome::Nothing;
      const RecvMeta& m = metas_[i];
      const std::size_t len = std::min(m.len, kRecvSlotSize);
      out.entries.push_back({m.addr, buf.first(len), m.stride >= len ? 0 : m.stride, m.ecn, m.dst_ip});
    }
    return Outcome::Pending;
  }

  std::shared_ptr<PollSocket> sock_;
  std::unique_ptr<PollSender> sender_;
  rt::Clock clock_;
  rt::Notify recv_wake_, send_wake_;
  Buffer bufs_;
  std::vector<RecvMeta> metas_;
  std::optional<util::IoError> error_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<DatagramTransport> poll_socket_transport(std::shared_ptr<PollSocket> socket, rt::Clock clock) {
  return std::make_shared<PollSocketTransport>(std::move(socket), std::move(clock));
}

}  // namespace ruvo::quic::io
