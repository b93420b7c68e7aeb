// A program's poll-based socket as the endpoint's DatagramTransport: each
// wait is a poll, and a pending poll waits on a notifier that the socket's
// waker fires.
#include "ruvo/quic/socket_iface.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "ruvo/quic/endpoint.hpp"

namespace ruvo::quic::io {

PollWaker::PollWaker(util::rt::Notify n)
    : fn_(std::make_shared<const std::function<void()>>([n = std::move(n)] { n.notify_waiters(); })) {}

PollWaker::PollWaker(std::function<void()> f) : fn_(std::make_shared<const std::function<void()>>(std::move(f))) {}

void PollWaker::wake() const {
  if (fn_ && *fn_) (*fn_)();
}

Poll<util::IoResult<std::size_t>> PollSender::poll_send_batch(PollContext& cx, std::span<const PollTransmit> batch) {
  std::size_t taken = 0;
  for (; taken < batch.size(); ++taken) {
    auto r = poll_send(cx, batch[taken]);
    if (r.is_ready() && r.value()) continue;
    // What was taken counts first; the next call meets this one again.
    if (taken > 0) break;
    if (r.is_pending()) return Poll<util::IoResult<std::size_t>>::pending();
    return util::IoResult<std::size_t>(std::unexpected(r.value().error()));
  }
  return util::IoResult<std::size_t>(taken);
}

namespace {

// Buffers handed to one poll_recv, each big enough for a whole coalesced
// run: one poll takes a burst, as one receive call of a UDP socket does.
constexpr std::size_t kRecvSlots = kMaxRecvBuffers;
constexpr std::size_t kRecvSlotSize = 65536;
// After a poll that was ready with nothing.
constexpr Duration kNothingBackoff = std::chrono::milliseconds(1);

// One of the socket's senders, waiting on a wake-up of its own.
class PollSocketSender final : public DatagramSender {
 public:
  explicit PollSocketSender(std::unique_ptr<PollSender> s) : sender_(std::move(s)), cx_{PollWaker(wake_)} {}

  // One batch at a time, so the transmits can live here.
  rt::awaitable<util::IoResult<void>> send(std::span<const Outgoing> batch) override {
    transmits_.clear();
    for (const Outgoing& o : batch) transmits_.push_back({o.to, o.ecn, o.data, o.segment_size, o.src});
    std::span<const PollTransmit> left(transmits_);
    while (!left.empty()) {
      rt::Notified ticket = wake_.notified();
      auto r = sender_->poll_send_batch(cx_, left);
      if (r.is_pending()) {
        co_await ticket.wait();
        continue;
      }
      if (!r.value()) co_return std::unexpected(r.value().error());
      if (*r.value() == 0) util::panic("poll_send_batch took nothing");
      left = left.subspan(std::min(*r.value(), left.size()));
    }
    co_return util::IoResult<void>{};
  }

  std::size_t max_transmit_segments() const override { return std::max<std::size_t>(1, sender_->max_transmit_segments()); }

 private:
  std::unique_ptr<PollSender> sender_;
  rt::Notify wake_;
  PollContext cx_;
  std::vector<PollTransmit> transmits_;
};

class PollSocketTransport final : public DatagramTransport {
 public:
  PollSocketTransport(std::shared_ptr<PollSocket> s, rt::Clock clock)
      : sock_(std::move(s)),
        sender_(sock_->create_sender()),
        clock_(std::move(clock)),
        recv_cx_{PollWaker(recv_wake_)},
        bufs_(kRecvSlots * kRecvSlotSize),
        metas_(kRecvSlots) {
    for (std::size_t i = 0; i < kRecvSlots; ++i) views_[i] = {bufs_.data() + i * kRecvSlotSize, kRecvSlotSize};
  }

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

  rt::awaitable<util::IoResult<void>> send(std::span<const Outgoing> batch) override { return sender_.send(batch); }
  std::unique_ptr<DatagramSender> create_sender() override {
    return std::make_unique<PollSocketSender>(sock_->create_sender());
  }

  std::size_t max_transmit_segments() const override { return sender_.max_transmit_segments(); }
  std::size_t max_receive_segments() const override { return std::max<std::size_t>(1, sock_->max_receive_segments()); }
  SocketAddr local_addr() const override {
    auto a = sock_->local_addr();
    return a ? *a : SocketAddr{};
  }
  void close() override { closed_ = true; }

 private:
  enum class Outcome { Took, Pending, Nothing, Failed };

  // Takes what the socket has now into `out` (cleared first): one poll
  // with every buffer.
  Outcome take(RecvBatch& out) {
    out.entries.clear();
    if (error_) return Outcome::Failed;
    if (closed_) return Outcome::Pending;
    for (auto& m : metas_) m = RecvMeta{};
    auto r = sock_->poll_recv(recv_cx_, views_, metas_);
    if (r.is_pending()) return Outcome::Pending;
    if (!r.value()) {
      error_ = r.value().error();
      return Outcome::Failed;
    }
    const std::size_t n = std::min(*r.value(), kRecvSlots);
    for (std::size_t i = 0; i < n; ++i) {
      const RecvMeta& m = metas_[i];
      const std::size_t len = std::min(m.len, kRecvSlotSize);
      out.entries.push_back({m.addr, views_[i].first(len), m.stride >= len ? 0 : m.stride, m.ecn, m.dst_ip});
    }
    return n > 0 ? Outcome::Took : Outcome::Nothing;
  }

  std::shared_ptr<PollSocket> sock_;
  PollSocketSender sender_;
  rt::Clock clock_;
  rt::Notify recv_wake_;
  PollContext recv_cx_;
  Buffer bufs_;
  std::array<std::span<std::uint8_t>, kRecvSlots> views_;
  std::vector<RecvMeta> metas_;
  std::optional<util::IoError> error_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<DatagramTransport> poll_socket_transport(std::shared_ptr<PollSocket> socket, rt::Clock clock) {
  return std::make_shared<PollSocketTransport>(std::move(socket), std::move(clock));
}

}  // namespace ruvo::quic::io
