#pragma once
// Tests' poll-based socket over UDP sockets bound to given loopback
// addresses: a datagram is sent from the socket whose address is the
// transmit's source (else from the current default one), and received
// datagrams carry the address of the socket they arrived on.  No offload.

#include <boost/asio/ip/udp.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "ruvo/quic/socket_iface.hpp"

namespace ruvo::quic::io {

class TestUdpPollSocket final : public PollSocket {
 public:
  struct Shared {
    std::vector<boost::asio::ip::udp::socket> socks;
    std::vector<SocketAddr> addrs;
    std::unique_ptr<std::atomic<bool>[]> waiting;
    std::atomic<std::size_t> default_index{0};
    std::atomic<bool> forced{false};
    std::mutex mu;
    PollWaker waker;
  };

  static std::shared_ptr<TestUdpPollSocket> bind(util::rt::Executor ex, const std::vector<SocketAddr>& locals) {
    auto s = std::make_shared<Shared>();
    s->waiting = std::make_unique<std::atomic<bool>[]>(locals.size());
    for (const SocketAddr& l : locals) {
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), l.ip.data(), 4);
      boost::asio::ip::udp::socket sock(ex, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(b), l.port));
      sock.non_blocking(true);
      SocketAddr bound = l;
      bound.port = sock.local_endpoint().port();
      s->addrs.push_back(bound);
      s->socks.push_back(std::move(sock));
    }
    return std::shared_ptr<TestUdpPollSocket>(new TestUdpPollSocket(std::move(s)));
  }

  const std::vector<SocketAddr>& addrs() const { return s_->addrs; }
  // Sends without a source address now leave from socket `i`.
  void set_default_sender(std::size_t i) { s_->default_index = i; }
  // Every send now leaves from socket `i`, whatever its source address (as
  // when a NAT on the way maps the client anew).
  void send_all_from(std::size_t i) {
    s_->default_index = i;
    s_->forced = true;
  }

  class Sender final : public PollSender {
   public:
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Poll<util::IoResult<void>> poll_send(PollContext&, const PollTransmit& t) override {
      std::size_t i = s_->default_index;
      if (t.src_ip && !s_->forced) {
        for (std::size_t k = 0; k < s_->addrs.size(); ++k) {
          if (s_->addrs[k].ip == t.src_ip->ip) i = k;
        }
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(t.destination.port);
      std::memcpy(&to.sin_addr, t.destination.ip.data(), 4);
      const std::size_t seg = t.segment_size ? t.segment_size : t.contents.size();
      for (std::size_t off = 0; off < t.contents.size(); off += seg) {
        const std::size_t n = std::min(seg, t.contents.size() - off);
        // A full socket buffer loses the datagram, as the network may.
        (void)::sendto(s_->socks[i].native_handle(), t.contents.data() + off, n, 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      return util::IoResult<void>{};
    }
    std::size_t max_transmit_segments() const override { return 1; }

   private:
    std::shared_ptr<Shared> s_;
  };

  std::unique_ptr<PollSender> create_sender() override { return std::make_unique<Sender>(s_); }

  Poll<util::IoResult<std::size_t>> poll_recv(PollContext& cx, std::span<const std::span<std::uint8_t>> bufs,
                                              std::span<RecvMeta> meta) override {
    if (bufs.empty()) return util::IoResult<std::size_t>(0);
    // Start from a different socket each time, so none starves.
    const std::size_t n = s_->socks.size();
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (next_ + k) % n;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t got = ::recvfrom(s_->socks[i].native_handle(), bufs[0].data(), bufs[0].size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &fl);
      if (got < 0) continue;
      SocketAddr src;
      std::memcpy(src.ip.data(), &from.sin_addr, 4);
      src.port = ntohs(from.sin_port);
      meta[0] = RecvMeta{src, static_cast<std::size_t>(got), static_cast<std::size_t>(got), Ecn::NotEct,
                         s_->addrs[i]};
      next_ = i + 1;
      return util::IoResult<std::size_t>(1);
    }
    {
      std::lock_guard lk(s_->mu);
      s_->waker = cx.waker;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (s_->waiting[i].exchange(true)) continue;
      s_->socks[i].async_wait(boost::asio::ip::udp::socket::wait_read, [s = s_, i](const boost::system::error_code&) {
        s->waiting[i] = false;
        PollWaker w;
        {
          std::lock_guard lk(s->mu);
          w = s->waker;
        }
        w.wake();
      });
    }
    // A datagram may have come between the reads and the waits.
    return Poll<util::IoResult<std::size_t>>::pending();
  }

  util::IoResult<SocketAddr> local_addr() const override { return s_->addrs.at(0); }
  std::size_t max_receive_segments() const override { return 1; }
  bool may_fragment() const override { return false; }

 private:
  explicit TestUdpPollSocket(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
  std::size_t next_ = 0;
};

}  // namespace ruvo::quic::io
