// A UDP socket as a DatagramTransport, over Asio for readiness and plain
// system calls for the data: recvmmsg with receive coalescing (UDP_GRO) and
// sendmmsg with segmentation offload (UDP_SEGMENT), so a burst of datagrams
// costs a few system calls instead of one each.
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "ruvo/quic/endpoint.hpp"
#include "util/diag.hpp"

namespace ruvo::quic::io {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Datagrams read by one recvmmsg call, each buffer big enough for a whole
// coalesced run (the kernel coalesces at most 64 KiB).
constexpr std::size_t kRecvSlots = 16;
constexpr std::size_t kRecvSlotSize = 65536;
// The kernel's limit on segments in one offloaded send.
constexpr std::size_t kMaxGsoSegments = 64;
// Messages handed to one sendmmsg call.
constexpr std::size_t kSendSlots = 32;

socklen_t to_sockaddr(const SocketAddr& a, bool v6_socket, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (a.v6 || v6_socket) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&out);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    if (a.v6) {
      std::memcpy(&s->sin6_addr, a.ip.data(), 16);
    } else {  // an IPv4 peer on a dual-stack socket
      s->sin6_addr.s6_addr[10] = 0xff;
      s->sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&s->sin6_addr.s6_addr[12], a.ip.data(), 4);
    }
    return sizeof(sockaddr_in6);
  }
  auto* s = reinterpret_cast<sockaddr_in*>(&out);
  s->sin_family = AF_INET;
  s->sin_port = htons(a.port);
  std::memcpy(&s->sin_addr, a.ip.data(), 4);
  return sizeof(sockaddr_in);
}

SocketAddr from_sockaddr(const sockaddr_storage& in) {
  SocketAddr a;
  if (in.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&in);
    a.port = ntohs(s->sin6_port);
    const std::uint8_t* b = s->sin6_addr.s6_addr;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0) {
      std::memcpy(a.ip.data(), b + 12, 4);
    } else {
      a.v6 = true;
      std::memcpy(a.ip.data(), b, 16);
    }
  } else if (in.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&in);
    a.port = ntohs(s->sin_port);
    std::memcpy(a.ip.data(), &s->sin_addr, 4);
  }
  return a;
}

udp::endpoint to_endpoint(const SocketAddr& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a.ip.data(), 16);
    return {asio::ip::address_v6(b), a.port};
  }
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), a.ip.data(), 4);
  return {asio::ip::address_v4(b), a.port};
}

util::IoError io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return util::IoError::from_errno(ec.value());
  return util::IoError(util::IoKind::Other, ec.message());
}

// Errors that concern one datagram (its destination or size), not the
// socket: that datagram is lost and the rest go on.
bool per_datagram_error(int err) {
  switch (err) {
    case EMSGSIZE:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
    case EPERM:
    case EACCES:
    case EINVAL:
      return true;
    default:
      return false;
  }
}

class UdpTransport final : public DatagramTransport {
 public:
  UdpTransport(udp::socket s, bool v6, bool gso, bool gro, bool ecn)
      : sock_(std::move(s)), v6_(v6), gso_(gso), gro_(gro), ecn_(ecn), bufs_(kRecvSlots * kRecvSlotSize) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(sock_.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = from_sockaddr(ss);
    sock_.non_blocking(true);
  }

  bool try_recv(RecvBatch& out) override {
    out.entries.clear();
    if (closed_) return false;
    return receive_ready(out) > 0 && !out.entries.empty();
  }

  // One recvmmsg without waiting: the number of messages, or -1 with errno.
  int receive_ready(RecvBatch& out) {
    std::array<mmsghdr, kRecvSlots> msgs{};
    std::array<iovec, kRecvSlots> iov{};
    std::array<sockaddr_storage, kRecvSlots> from{};
    // Room for the coalescing size and the traffic class.
    alignas(cmsghdr) std::array<std::array<std::uint8_t, 2 * CMSG_SPACE(sizeof(int))>, kRecvSlots> ctl{};
    for (std::size_t i = 0; i < kRecvSlots; ++i) {
      iov[i] = {bufs_.data() + i * kRecvSlotSize, kRecvSlotSize};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctl[i].data();
      msgs[i].msg_hdr.msg_controllen = ctl[i].size();
    }
    int n = ::recvmmsg(sock_.native_handle(), msgs.data(), kRecvSlots, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; ++i) {
      const msghdr& h = msgs[static_cast<std::size_t>(i)].msg_hdr;
      if (h.msg_flags & MSG_TRUNC) continue;  // larger than any datagram we accept
      std::size_t len = msgs[static_cast<std::size_t>(i)].msg_len;
      std::size_t stride = len;
      Ecn ecn = Ecn::NotEct;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int seg = 0;
          std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
          if (seg > 0) stride = static_cast<std::size_t>(seg);
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
          // One byte on receive.
          ecn = static_cast<Ecn>(*CMSG_DATA(c) & 0x3);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
          int tclass = 0;
          std::memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
          ecn = static_cast<Ecn>(tclass & 0x3);
        }
      }
      out.entries.push_back({from_sockaddr(from[static_cast<std::size_t>(i)]),
                             std::span<std::uint8_t>(bufs_.data() + static_cast<std::size_t>(i) * kRecvSlotSize, len),
                             stride, ecn});
    }
    return n;
  }

  rt::awaitable<util::IoResult<void>> recv(RecvBatch& out) override {
    out.entries.clear();
    for (;;) {
      if (closed_) co_return std::unexpected(util::IoError(util::IoKind::Other, "socket closed"));
      const int n = receive_ready(out);
      if (n > 0) {
        if (!out.entries.empty()) co_return util::IoResult<void>{};
        continue;
      }
      int err = n < 0 ? errno : EAGAIN;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        boost::system::error_code ec;
        co_await sock_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted && !closed_) throw boost::system::system_error(ec);
        if (ec) co_return std::unexpected(io_error(ec));
        continue;
      }
      // An ICMP error reported on the socket belongs to an earlier send.
      if (err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH) continue;
      co_return std::unexpected(util::IoError::from_errno(err));
    }
  }

  rt::awaitable<util::IoResult<void>> send(std::span<const Outgoing> batch) override {
    std::size_t at = 0;
    while (at < batch.size()) {
      if (closed_) co_return std::unexpected(util::IoError(util::IoKind::Other, "socket closed"));
      std::array<mmsghdr, kSendSlots> msgs{};
      std::array<iovec, kSendSlots> iov{};
      std::array<sockaddr_storage, kSendSlots> to{};
      // Room for the segment size and the traffic class.
      alignas(cmsghdr) std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(int))>,
                                  kSendSlots>
          ctl{};
      std::size_t count = 0;
      for (; count < kSendSlots && at + count < batch.size(); ++count) {
        const Outgoing& o = batch[at + count];
        iov[count] = {const_cast<std::uint8_t*>(o.data.data()), o.data.size()};
        msghdr& h = msgs[count].msg_hdr;
        h.msg_name = &to[count];
        h.msg_namelen = to_sockaddr(o.to, v6_, to[count]);
        h.msg_iov = &iov[count];
        h.msg_iovlen = 1;
        const bool segmented = o.segment_size > 0 && o.data.size() > o.segment_size;
        const bool marked = o.ecn != Ecn::NotEct && ecn_;
        if (segmented || marked) {
          h.msg_control = ctl[count].data();
          h.msg_controllen = ctl[count].size();
          cmsghdr* c = CMSG_FIRSTHDR(&h);
          std::size_t used = 0;
          if (segmented) {
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto seg = static_cast<std::uint16_t>(o.segment_size);
            std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
            used += CMSG_SPACE(sizeof(std::uint16_t));
            c = CMSG_NXTHDR(&h, c);
          }
          if (marked) {
            const bool v6_dest = v6_;  // a dual-stack socket sends IPv4 too with the IPv6 option
            c->cmsg_level = v6_dest ? IPPROTO_IPV6 : IPPROTO_IP;
            c->cmsg_type = v6_dest ? IPV6_TCLASS : IP_TOS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            const int tos = static_cast<int>(o.ecn);
            std::memcpy(CMSG_DATA(c), &tos, sizeof tos);
            used += CMSG_SPACE(sizeof(int));
          }
          h.msg_controllen = used;
        }
      }
      int n = ::sendmmsg(sock_.native_handle(), msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        continue;
      }
      int err = n < 0 ? errno : EAGAIN;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
        boost::system::error_code ec;
        co_await sock_.async_wait(udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted && !closed_) throw boost::system::system_error(ec);
        if (ec) co_return std::unexpected(io_error(ec));
        continue;
      }
      const Outgoing& first = batch[at];
      if (err == EIO && gso_ && first.segment_size > 0 && first.data.size() > first.segment_size) {
        // The device cannot segment: send this run one datagram at a time,
        // and every later one too.
        gso_ = false;
        util::diag::info("ruvo::quic", "UDP segmentation offload refused; sending datagrams one by one");
        std::vector<Outgoing> split;
        for (std::size_t off = 0; off < first.data.size(); off += first.segment_size) {
          split.push_back(
              {first.to, first.data.subspan(off, std::min(first.segment_size, first.data.size() - off)), 0, first.ecn});
        }
        auto r = co_await send(split);
        if (!r) co_return r;
        ++at;
        continue;
      }
      if (err == EINVAL && ecn_ && first.ecn != Ecn::NotEct) {
        // The system refuses to set the traffic class: send without marks
        // from now on (the connection sees its marks go unreported and stops).
        ecn_ = false;
        util::diag::info("ruvo::quic", "setting ECN marks refused; sending without them");
        continue;
      }
      if (per_datagram_error(err)) {
        ++at;  // lost, like any datagram; recovery resends what it held
        continue;
      }
      co_return std::unexpected(util::IoError::from_errno(err));
    }
    co_return util::IoResult<void>{};
  }

  std::size_t max_transmit_segments() const override { return gso_ ? kMaxGsoSegments : 1; }
  std::size_t max_receive_segments() const override { return gro_ ? kMaxGsoSegments : 1; }

  SocketAddr local_addr() const override { return local_; }

  void close() override {
    closed_ = true;
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  udp::socket sock_;
  bool v6_;
  bool gso_;
  bool gro_;
  bool ecn_;  // marks are set on sends
  SocketAddr local_;
  std::vector<std::uint8_t> bufs_;
  std::atomic<bool> closed_{false};
};

}  // namespace

util::IoResult<std::shared_ptr<DatagramTransport>> bind_udp(rt::Executor ex, const SocketAddr& local,
                                                            const UdpOptions& opts) {
  boost::system::error_code ec;
  udp::socket s(ex);
  udp::endpoint ep = to_endpoint(local);
  s.open(ep.protocol(), ec);
  if (ec) return std::unexpected(io_error(ec));
  s.bind(ep, ec);
  if (ec) return std::unexpected(io_error(ec));
  const int fd = s.native_handle();
  // Datagrams leave unfragmented (DF set), so an oversized size-discovery
  // probe is lost instead of being split in the network.
  if (local.v6) {
    int p6 = IPV6_PMTUDISC_PROBE;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &p6, sizeof p6);
  } else {
    int probe = IP_PMTUDISC_PROBE;
    (void)::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  }
  // Segmentation offload: the kernel says whether it has it when asked for
  // the socket's current segment size.
  bool gso = false;
  if (opts.offload) {
    int seg = 0;
    socklen_t len = sizeof seg;
    gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &len) == 0;
  }
  bool gro = false;
  if (opts.offload) {
    // Without it the kernel simply hands datagrams over one by one.
    int on = 1;
    gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  // ECN: the marks of received datagrams come with them; sends may set them.
  bool ecn = false;
  if (opts.ecn) {
    int on = 1;
    if (local.v6) {
      ecn = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on) == 0;
      (void)::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);  // IPv4 peers of a dual-stack socket
    } else {
      ecn = ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on) == 0;
    }
  }
  // Room for a few bursts at full speed.
  if (opts.buffer_bytes > 0) {
    int b = static_cast<int>(opts.buffer_bytes);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &b, sizeof b);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &b, sizeof b);
  }
  return std::shared_ptr<DatagramTransport>(std::make_shared<UdpTransport>(std::move(s), local.v6, gso, gro, ecn));
}

}  // namespace ruvo::quic::io
