// A UDP socket of util::udp as a DatagramTransport: only the address and
// batch forms are translated here.
#include <array>
#include <cstring>

#include "ruvo/quic/addr_asio.hpp"
#include "ruvo/quic/endpoint.hpp"
#include "util/udp.hpp"

namespace ruvo::quic::io {

namespace {

namespace asio = boost::asio;
using util::udp::UdpSocket;

// Entries read by one receive, each buffer big enough for a whole coalesced
// run (the kernel coalesces at most 64 KiB).
constexpr std::size_t kRecvSlots = 16;
constexpr std::size_t kRecvSlotSize = 65536;
// Transmits translated at a time.
constexpr std::size_t kSendChunk = 32;

// A source in IPv4-mapped form is the IPv4 peer.
SocketAddr from_endpoint(const util::udp::SocketAddr& ep) { return from_asio_unmapped(ep); }
util::udp::SocketAddr to_endpoint(const SocketAddr& a) { return to_asio(a); }

// Owns one block of 16 * 65536 bytes, cut into a view per slot; metas_[i] describes what landed in
// views_[i]. Entries handed out are spans into that block, so the next receive overwrites them and
// they must not outlive the transport.
class UdpTransport final : public DatagramTransport {
 public:
  explicit UdpTransport(std::shared_ptr<UdpSocket> s) : sock_(std::move(s)), bufs_(kRecvSlots * kRecvSlotSize) {
    // The views keep raw pointers into bufs_, so bufs_ must never be resized after this. Slot 3,
    // for example, starts at byte 196608.
    for (std::size_t i = 0; i < kRecvSlots; ++i) views_[i] = {bufs_.data() + i * kRecvSlotSize, kRecvSlotSize};
    // Asked of the socket, not taken from the bind request, so a port picked by the system shows
    // up. On failure local_ keeps its default.
    if (auto l = sock_->local_addr()) local_ = from_endpoint(*l);
  }
  // A receive still waiting wakes with an error and touches nothing of ours.
  ~UdpTransport() override { sock_->close(); }

  // False covers both a failed read and one that gave no usable entry; the error itself is
  // reported only by recv().
  bool try_recv(RecvBatch& out) override {
    out.entries.clear();
    auto n = sock_->try_recv(views_, metas_);
    if (!n) return false;
    take(*n, out);
    return !out.entries.empty();
  }

  rt::awaitable<util::IoResult<void>> recv(RecvBatch& out) override {
    out.entries.clear();
    // The coroutine holds its own reference, so the socket outlives a transport destroyed during
    // the wait. After such a wake-up the error path returns before views_ or metas_ is used.
    const auto sock = sock_;
    for (;;) {
      auto n = sock->try_recv(views_, metas_);
      if (!n) co_return std::unexpected(n.error());
      take(*n, out);
      // Success implies at least one entry. A read whose entries were all skipped goes on to wait.
      if (!out.entries.empty()) co_return util::IoResult<void>{};
      auto w = co_await sock->readable();
      if (!w) co_return std::unexpected(w.error());
    }
  }

  // The caller's array must stay valid until the coroutine ends, since `batch` is only a view of
  // it. An error leaves the rest unsent, though earlier transmits may already be out.
  rt::awaitable<util::IoResult<void>> send(std::span<const Outgoing> batch) override {
    std::array<util::udp::Transmit, kSendChunk> tx;
    const auto sock = sock_;
    while (!batch.empty()) {
      // A batch of 70 goes out as 32, 32 and 6.
      const std::size_t count = std::min(batch.size(), kSendChunk);
      for (std::size_t i = 0; i < count; ++i) {
        const Outgoing& o = batch[i];
        std::optional<util::udp::IpAddr> src;
        if (o.src) src = to_endpoint(*o.src).address();
        tx[i] = {to_endpoint(o.to), o.data, o.segment_size, static_cast<util::udp::Ecn>(o.ecn), std::move(src)};
      }
      std::span<const util::udp::Transmit> left(tx.data(), count);
      for (;;) {
        auto n = sock->try_send(left);
        if (!n) co_return std::unexpected(n.error());
        // The socket may accept only part of the chunk: if it takes 20 of 32, the last 12 are
        // offered again once it is writable.
        left = left.subspan(*n);
        if (left.empty()) break;
        auto w = co_await sock->writable();
        if (!w) co_return std::unexpected(w.error());
      }
      batch = batch.subspan(count);
    }
    co_return util::IoResult<void>{};
  }

  std::size_t max_transmit_segments() const override { return sock_->max_transmit_segments(); }
  std::size_t max_receive_segments() const override { return sock_->max_receive_segments(); }
  SocketAddr local_addr() const override { return local_; }
  void close() override { sock_->close(); }

 private:
  void take(std::size_t n, RecvBatch& out) {
    for (std::size_t i = 0; i < n; ++i) {
      const util::udp::RecvMeta& m = metas_[i];
      if (m.len == 0) continue;  // too big for any datagram we accept
      std::optional<SocketAddr> local;
      // Only the destination address is reported, so the port is set to 0.
      if (m.dst_ip) local = from_endpoint(util::udp::SocketAddr(*m.dst_ip, 0));
      out.entries.push_back({from_endpoint(m.addr), std::span<std::uint8_t>(views_[i].data(), m.len), m.stride,
                             static_cast<Ecn>(m.ecn), local});
    }
  }

  std::shared_ptr<UdpSocket> sock_;
  std::vector<std::uint8_t> bufs_;
  std::array<std::span<std::uint8_t>, kRecvSlots> views_;
  std::array<util::udp::RecvMeta, kRecvSlots> metas_;
  SocketAddr local_;
};

}  // namespace

util::IoResult<std::shared_ptr<DatagramTransport>> bind_udp(rt::Executor ex, const SocketAddr& local,
                                                            const UdpOptions& opts) {
  auto s = UdpSocket::bind(std::move(ex), to_endpoint(local), opts);
  if (!s) return std::unexpected(s.error());
  return std::shared_ptr<DatagramTransport>(std::make_shared<UdpTransport>(std::move(*s)));
}

}  // namespace ruvo::quic::io
