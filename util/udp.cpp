/*
 * Sends and receives batches of UDP datagrams on Linux through recvmmsg and sendmmsg, with
 * segmentation offload, ECN marks and source addresses carried as control messages. The try_ calls
 * never block; recv and send loop over them and wait for readiness in between. The system socket
 * sits in a shared Sys behind mu_: I/O takes the lock shared, while rebind and close take it
 * exclusively to swap or close the socket. A generation counter tells a waiter that its wait ended
 * through a rebind, and closed_ tells it that the socket is gone for good.
 */
#include "util/udp.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "util/diag.hpp"

namespace util::udp {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr const char* kTarget = "util::udp";
// Messages handed to one recvmmsg or sendmmsg call.
constexpr std::size_t kRecvSlots = 64;
constexpr std::size_t kSendSlots = 32;

// Asio reports failed system calls in the system category, where the value is a plain errno, so
// the kind of error survives. Codes of other categories have numbers that are no errno, so only
// their text is kept.
IoError io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return IoError::from_errno(ec.value());
  return IoError(IoKind::Other, ec.message());
}

IoError closed_error() { return IoError(IoKind::NotConnected, "socket closed"); }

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

// The destination as the socket's family wants it: an IPv6 socket reaches
// IPv4 peers through IPv4-mapped addresses.
socklen_t to_sockaddr(const SocketAddr& a, bool v6_socket, sockaddr_storage& out) {
  if (v6_socket && a.address().is_v4()) {
    std::memset(&out, 0, sizeof(sockaddr_in6));
    auto* s = reinterpret_cast<sockaddr_in6*>(&out);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port());
    const auto b = a.address().to_v4().to_bytes();
    s->sin6_addr.s6_addr[10] = 0xff;
    s->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&s->sin6_addr.s6_addr[12], b.data(), 4);
    return sizeof(sockaddr_in6);
  }
  std::memcpy(&out, a.data(), a.size());
  return static_cast<socklen_t>(a.size());
}

// The source address of a send as a control message; its size.  A
// dual-stack socket takes IPv4 sources as IPv4-mapped IPv6.
std::size_t put_source(cmsghdr* c, const IpAddr& src, bool v6_socket) {
  if (!v6_socket) {
    in_pktinfo pi{};
    const auto b = src.to_v4().to_bytes();
    std::memcpy(&pi.ipi_spec_dst, b.data(), 4);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    // cmsg_len counts the header and the data, while the returned CMSG_SPACE adds the padding up
    // to the next header. On a 64-bit system the 12 bytes of in_pktinfo give 28 and 32.
    c->cmsg_len = CMSG_LEN(sizeof pi);
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    return CMSG_SPACE(sizeof pi);
  }
  in6_pktinfo pi{};
  asio::ip::address_v6 a6 = src.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, src.to_v4()) : src.to_v6();
  const auto b = a6.to_bytes();
  std::memcpy(&pi.ipi6_addr, b.data(), 16);
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof pi);
  std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
  return CMSG_SPACE(sizeof pi);
}

// What the kernel accepted for one socket. A flag stays false both when the option was not asked
// for and when it was refused, so callers need not tell the two apart.
struct Flags {
  bool df = false;
  bool gso = false;
  bool gro = false;
  bool ecn = false;
};

// Buffer sizes are a wish: a refusal or a smaller grant is only logged, and the socket is used
// with what it has.
void set_buffer(int fd, int opt, const char* what, std::size_t bytes) {
  const int want = static_cast<int>(bytes);
  if (::setsockopt(fd, SOL_SOCKET, opt, &want, sizeof want) != 0) {
    diag::debug(kTarget, fmt::format("failed to set {} buffer size to {}: {}", what, bytes,
                                     IoError::from_errno(errno).display()));
    return;
  }
  int got = 0;
  socklen_t len = sizeof got;
  // The kernel reports twice what it grants (its bookkeeping share).
  if (::getsockopt(fd, SOL_SOCKET, opt, &got, &len) == 0 && static_cast<std::size_t>(got) / 2 < bytes) {
    diag::debug(kTarget, fmt::format("{} buffer size is {} instead of {}", what, got / 2, bytes));
  }
}

// `wildcard`: bound to the unspecified address, so datagrams may arrive at
// any of the host's addresses.
Flags apply_options(int fd, bool v6, bool wildcard, const Options& opts) {
  // No option is essential here: a failed setsockopt leaves its flag false and the socket stays
  // usable. On an IPv6 socket the df and ecn flags follow the IPv6 option alone; the matching IPv4
  // option is tried and its result dropped.
  Flags f;
  if (v6) {
    // PROBE sets the don't-fragment bit but ignores the path MTU the kernel has cached, so packets
    // larger than that estimate can still go out to probe the path.
    int p6 = IPV6_PMTUDISC_PROBE;
    f.df = ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &p6, sizeof p6) == 0;
    int p4 = IP_PMTUDISC_PROBE;  // IPv4 peers of a dual-stack socket
    (void)::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &p4, sizeof p4);
  } else {
    int probe = IP_PMTUDISC_PROBE;
    f.df = ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe) == 0;
  }
  if (opts.offload) {
    // The kernel says whether it segments when asked for the current size.
    int seg = 0;
    socklen_t len = sizeof seg;
    f.gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &len) == 0;
    // Without coalescing the kernel hands datagrams over one by one.
    int on = 1;
    f.gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  if (opts.ecn) {
    int on = 1;
    if (v6) {
      f.ecn = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on) == 0;
      (void)::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    } else {
      f.ecn = ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on) == 0;
    }
  }
  // Bound to one address, every datagram arrives there: the system need not
  // say so for each one.
  if (opts.pktinfo && wildcard) {
    int on = 1;
    (void)::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);  // IPv4 (peers of a dual-stack socket)
    if (v6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  }
  if (opts.buffer_bytes > 0) {
    set_buffer(fd, SO_RCVBUF, "recv", opts.buffer_bytes);
    set_buffer(fd, SO_SNDBUF, "send", opts.buffer_bytes);
  }
  return f;
}

// Shared by bind and rebind. On an early return the local socket object closes its descriptor, so
// a failure leaves no port taken.
IoResult<udp::socket> open_bound(rt::Executor ex, const SocketAddr& addr) {
  boost::system::error_code ec;
  udp::socket s(ex);
  s.open(addr.protocol(), ec);
  if (ec) return std::unexpected(io_error(ec));
  // Not inherited by child processes: a child's copy would keep the port
  // bound, and a rebind to it would then fail.
  ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
  s.bind(addr, ec);
  if (ec) return std::unexpected(io_error(ec));
  s.non_blocking(true, ec);
  if (ec) return std::unexpected(io_error(ec));
  return s;
}

}  // namespace

// Holds the system socket behind a shared_ptr, so that a wait in progress keeps its socket object
// alive after rebind has put another one in sys_.
struct UdpSocket::Sys {
  explicit Sys(udp::socket s) : sock(std::move(s)) {}
  udp::socket sock;
};

IoResult<std::shared_ptr<UdpSocket>> UdpSocket::bind(rt::Executor ex, const SocketAddr& addr, const Options& opts) {
  auto s = open_bound(ex, addr);
  if (!s) return std::unexpected(s.error());
  const bool v6 = addr.address().is_v6();
  // Must run before the socket is moved into Sys, as it needs the descriptor from s.
  Flags f = apply_options(s->native_handle(), v6, addr.address().is_unspecified(), opts);
  auto sys = std::make_shared<Sys>(std::move(*s));
  std::shared_ptr<UdpSocket> sock(new UdpSocket(ex, addr, opts, std::move(sys), f.gso, f.gro, f.ecn));
  sock->df_ = f.df;
  return sock;
}

UdpSocket::UdpSocket(rt::Executor ex, const SocketAddr& bound, const Options& opts, std::shared_ptr<Sys> sys,
                     bool gso, bool gro, bool ecn)
    : ex_(std::move(ex)), bound_(bound), opts_(opts), v6_(bound.address().is_v6()),
      fixed_ip_(!bound.address().is_unspecified()), sys_(std::move(sys)), gso_(gso), gro_(gro), ecn_(ecn) {
  // With a fixed address apply_options does not ask for the destination of each datagram, so
  // try_recv reports this one instead. On a wildcard socket arrival_ip_ keeps its default until a
  // control message says otherwise.
  if (fixed_ip_ && opts_.pktinfo) arrival_ip_ = bound.address();
}

UdpSocket::~UdpSocket() = default;

std::shared_ptr<UdpSocket::Sys> UdpSocket::current() const {
  // The lock covers only the copy of the pointer. The caller's copy may be the old socket by the
  // time it is used, which wait detects through the generation.
  std::shared_lock lk(mu_);
  return sys_;
}

IoResult<SocketAddr> UdpSocket::local_addr() const {
  std::shared_lock lk(mu_);
  boost::system::error_code ec;
  // Asks the system rather than returning bound_, so a socket bound to port 0 reports the port it
  // was really given. Once the socket is closed this yields an error.
  auto ep = sys_->sock.local_endpoint(ec);
  if (ec) return std::unexpected(io_error(ec));
  return ep;
}

// Fills metas[0..n) for the datagrams read into bufs[0..n). Zero means that nothing is waiting, or
// that bufs or metas is empty; it is not an end of stream. At most kRecvSlots messages are taken
// per call, so more may be queued after a full return.
IoResult<std::size_t> UdpSocket::try_recv(std::span<const std::span<std::uint8_t>> bufs, std::span<RecvMeta> metas) {
  const std::size_t slots = std::min({bufs.size(), metas.size(), kRecvSlots});
  if (slots == 0) return std::size_t{0};
  std::array<mmsghdr, kRecvSlots> msgs;
  std::array<iovec, kRecvSlots> iov;
  std::array<sockaddr_storage, kRecvSlots> from;
  // Room for the coalescing size, the traffic class and the destination.
  alignas(cmsghdr) std::array<std::array<std::uint8_t, 2 * CMSG_SPACE(sizeof(int)) + 2 * CMSG_SPACE(sizeof(in6_pktinfo))>,
                              kRecvSlots> ctl;
  for (std::size_t i = 0; i < slots; ++i) {
    iov[i] = {bufs[i].data(), bufs[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = ctl[i].data();
    msgs[i].msg_hdr.msg_controllen = ctl[i].size();
  }
  int n;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return std::unexpected(closed_error());
    {
      // Held for the one non-blocking call, so the descriptor cannot be closed or replaced under
      // it. It is released before a retry, which gives a waiting rebind or close its turn, and
      // closed_ is read again.
      std::shared_lock lk(mu_);
      n = ::recvmmsg(sys_->sock.native_handle(), msgs.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
    }
    if (n >= 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return std::size_t{0};
    // An ICMP error reported on the socket belongs to an earlier send.
    if (err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH) continue;
    return std::unexpected(IoError::from_errno(err));
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    const msghdr& h = msgs[i].msg_hdr;
    RecvMeta& m = metas[i];
    std::memcpy(m.addr.data(), &from[i], h.msg_namelen);
    m.addr.resize(h.msg_namelen);
    // A datagram larger than its buffer has lost its tail, so it is reported with length 0 and the
    // caller finds no partial data. Its stride stays 0 too, because the UDP_GRO branch below needs
    // a length above zero.
    m.len = (h.msg_flags & MSG_TRUNC) ? 0 : msgs[i].msg_len;
    m.stride = m.len;
    m.ecn = Ecn::NotEct;
    // A default that a packet-info message below replaces. If both an IPv4 and an IPv6 one are
    // present, the later in the buffer wins.
    m.dst_ip = arrival_ip_;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        // The kernel may join datagrams of equal size into one buffer, of which only the last may
        // be shorter. A length of 3000 with a stride of 1200 holds datagrams of 1200, 1200 and 600
        // bytes.
        if (seg > 0 && m.len > 0) m.stride = static_cast<std::size_t>(seg);
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
        // The ECN field is the low two bits of the byte and the other six are the DSCP: 0xb9 gives
        // 1.
        m.ecn = static_cast<Ecn>(*CMSG_DATA(c) & 0x3);  // one byte on receive
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
        int tclass = 0;
        std::memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
        m.ecn = static_cast<Ecn>(tclass & 0x3);
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        asio::ip::address_v4::bytes_type b;
        // On receive ipi_addr is the destination from the packet's header; ipi_spec_dst, which
        // put_source fills, is the field that picks the source on a send.
        std::memcpy(b.data(), &pi.ipi_addr, 4);
        m.dst_ip = asio::ip::address_v4(b);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &pi.ipi6_addr, 16);
        m.dst_ip = asio::ip::address_v6(b);
      }
    }
  }
  return static_cast<std::size_t>(n);
}

// Success means only that trying again is worthwhile: the socket may be ready or may have been
// replaced. Cancellation of the wait is thrown as a system_error, while other failures come back
// as results.
rt::awaitable<IoResult<void>> UdpSocket::wait(bool write) {
  if (closed_.load(std::memory_order_acquire)) co_return std::unexpected(closed_error());
  // Keeps this object alive while the coroutine is suspended, since mu_, closed_ and generation_
  // are used after it resumes.
  const auto self = shared_from_this();
  // Read before the socket is fetched. In the opposite order a rebind in between would pair the
  // old socket with the new generation, and its aborted wait would look like a cancellation.
  const std::uint64_t gen = generation_.load(std::memory_order_acquire);
  std::shared_ptr<Sys> sys = current();
  boost::system::error_code ec;
  // Started under the lock so that a rebind or close never meets the
  // socket object half way through starting the wait.
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto start = [this, sys, write](auto handler) {
    std::shared_lock lk(mu_);
    sys->sock.async_wait(write ? udp::socket::wait_write : udp::socket::wait_read, std::move(handler));
  };
  auto waiting = asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(start), token);
  co_await std::move(waiting);
  // Checked before ec, because close aborts the wait as well and would otherwise be taken for a
  // cancellation.
  if (closed_.load(std::memory_order_acquire)) co_return std::unexpected(closed_error());
  // Rebound meanwhile: the caller tries again on the new socket.
  if (generation_.load(std::memory_order_acquire) != gen) co_return IoResult<void>{};
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // cancelled
  if (ec) co_return std::unexpected(io_error(ec));
  co_return IoResult<void>{};
}

// Calls wake once per registration. On a closed socket it runs at once on the caller's thread,
// before this function returns, so the caller must not hold a lock that wake needs.
void UdpSocket::wake_when(bool write, std::function<void()> wake) {
  if (closed_.load(std::memory_order_acquire)) {
    wake();
    return;
  }
  std::shared_lock lk(mu_);
  // The handler keeps the system socket it waits on alive; any outcome
  // wakes (the poller then asks again).
  sys_->sock.async_wait(write ? udp::socket::wait_write : udp::socket::wait_read,
                        [sys = sys_, wake = std::move(wake)](const boost::system::error_code&) { wake(); });
}

void UdpSocket::wake_when_readable(std::function<void()> wake) { wake_when(false, std::move(wake)); }
void UdpSocket::wake_when_writable(std::function<void()> wake) { wake_when(true, std::move(wake)); }

rt::awaitable<IoResult<void>> UdpSocket::readable() { return wait(false); }
rt::awaitable<IoResult<void>> UdpSocket::writable() { return wait(true); }

rt::awaitable<IoResult<std::size_t>> UdpSocket::recv(std::span<const std::span<std::uint8_t>> bufs,
                                                     std::span<RecvMeta> metas) {
  // Readiness is a hint: another reader may take the datagram first, or a rebind may have ended
  // the wait. An empty read therefore just waits again.
  for (;;) {
    auto n = try_recv(bufs, metas);
    if (!n || *n > 0) co_return n;
    auto w = co_await readable();
    if (!w) co_return std::unexpected(w.error());
  }
}

// Sends one Transmit as separate datagrams: 3000 bytes with a segment_size of 1200 go out as 1200,
// 1200 and 600. The caller holds mu_ shared and passes a segment_size above zero, without which
// the loop would not advance. The result counts Transmits, not datagrams.
IoResult<std::size_t> UdpSocket::send_split(Sys& sys, const Transmit& t) {
  sockaddr_storage to;
  const socklen_t tolen = to_sockaddr(t.destination, v6_, to);
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo))> ctl{};
  for (std::size_t off = 0; off < t.contents.size(); off += t.segment_size) {
    const std::size_t len = std::min(t.segment_size, t.contents.size() - off);
    iovec iov{const_cast<std::uint8_t*>(t.contents.data()) + off, len};
    msghdr h{};
    h.msg_name = &to;
    h.msg_namelen = tolen;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    if (needs_source(t)) {
      h.msg_control = ctl.data();
      // CMSG_FIRSTHDR yields null unless the length already covers a header, so the full size is
      // set first and then cut to what put_source used. An IPv4 source needs less than the buffer
      // holds.
      h.msg_controllen = ctl.size();
      h.msg_controllen = put_source(CMSG_FIRSTHDR(&h), *t.src_ip, v6_);
    }
    // A datagram that meets a full buffer is dropped like one with a bad destination, and the loop
    // goes on to the next. Other errors end the run.
    if (::sendmsg(sys.sock.native_handle(), &h, MSG_DONTWAIT) < 0 && !per_datagram_error(errno) &&
        errno != EAGAIN && errno != ENOBUFS) {
      return std::unexpected(IoError::from_errno(errno));
    }
  }
  return std::size_t{1};
}

// Returns how many leading entries of batch are dealt with, including those given up as lost. A
// count below batch.size() means the socket would block, and the caller resumes from that entry
// once it is writable.
IoResult<std::size_t> UdpSocket::try_send(std::span<const Transmit> batch) {
  std::size_t at = 0;
  while (at < batch.size()) {
    if (closed_.load(std::memory_order_acquire)) return std::unexpected(closed_error());
    std::array<mmsghdr, kSendSlots> msgs;
    std::array<iovec, kSendSlots> iov;
    std::array<sockaddr_storage, kSendSlots> to;
    // Room for the segment size, the traffic class and the source.
    alignas(cmsghdr) std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(int)) +
                                                              CMSG_SPACE(sizeof(in6_pktinfo))>,
                                kSendSlots>
        ctl;
    // A snapshot for this round. The error handling below must know how these messages were built,
    // even if another thread clears gso_ or ecn_ meanwhile.
    const bool gso = gso_.load(std::memory_order_relaxed);
    const bool ecn = ecn_.load(std::memory_order_relaxed);
    std::size_t count = 0;
    for (; count < kSendSlots && at + count < batch.size(); ++count) {
      const Transmit& t = batch[at + count];
      iov[count] = {const_cast<std::uint8_t*>(t.contents.data()), t.contents.size()};
      msghdr& h = msgs[count].msg_hdr;
      msgs[count].msg_len = 0;
      h = {};
      h.msg_name = &to[count];
      h.msg_namelen = to_sockaddr(t.destination, v6_, to[count]);
      h.msg_iov = &iov[count];
      h.msg_iovlen = 1;
      const bool segmented = t.segment_size > 0 && t.contents.size() > t.segment_size;
      // Ends the group before the run, so order is kept. With a run at index 2 of 5, the first
      // round sends 0 and 1, the next starts with count 0 and splits 2, and a third sends 3 and 4.
      if (segmented && !gso) break;  // sent below, one datagram at a time
      const bool marked = t.ecn != Ecn::NotEct && ecn;
      const bool sourced = needs_source(t);
      if (segmented || marked || sourced) {
        h.msg_control = ctl[count].data();
        h.msg_controllen = ctl[count].size();
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        std::size_t used = 0;
        if (segmented) {
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
          // The kernel takes the segment size as a 16-bit value, so segment_size must fit in one.
          const auto seg = static_cast<std::uint16_t>(t.segment_size);
          std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
          used += CMSG_SPACE(sizeof(std::uint16_t));
          c = CMSG_NXTHDR(&h, c);
        }
        if (marked) {
          // A dual-stack socket marks IPv4 datagrams through the IPv6 option.
          c->cmsg_level = v6_ ? IPPROTO_IPV6 : IPPROTO_IP;
          c->cmsg_type = v6_ ? IPV6_TCLASS : IP_TOS;
          c->cmsg_len = CMSG_LEN(sizeof(int));
          const int tos = static_cast<int>(t.ecn);
          std::memcpy(CMSG_DATA(c), &tos, sizeof tos);
          used += CMSG_SPACE(sizeof(int));
          c = CMSG_NXTHDR(&h, c);
        }
        if (sourced) used += put_source(c, *t.src_ip, v6_);
        // Cuts the length from the full buffer to the messages written, so the kernel does not
        // parse the unused rest. On a 64-bit system a segment size and a mark take 24 bytes each,
        // 48 together.
        h.msg_controllen = used;
      }
    }
    std::shared_lock lk(mu_);
    if (count == 0) {
      // A segmented run without offload.
      auto r = send_split(*sys_, batch[at]);
      if (!r) return std::unexpected(r.error());
      ++at;
      continue;
    }
    const int n = ::sendmmsg(sys_->sock.native_handle(), msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    if (n > 0) {
      // sendmmsg may stop early and reports only the count then. The next round starts at the
      // message that stopped it, and its error shows up if it fails again.
      at += static_cast<std::size_t>(n);
      continue;
    }
    const int err = n < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return at;
    // A failing sendmmsg has sent nothing, so errno concerns the first message of the group, which
    // is batch[at].
    const Transmit& first = batch[at];
    if (err == EIO && gso && first.segment_size > 0 && first.contents.size() > first.segment_size) {
      // The device cannot segment: this run and every later one go one
      // datagram at a time.
      gso_.store(false, std::memory_order_relaxed);
      diag::info(kTarget, "UDP segmentation offload refused; sending datagrams one by one");
      continue;
    }
    // Must precede the per-datagram test, which also lists EINVAL and would drop the datagram.
    // Here at stays put, so the same datagram is sent again without its mark.
    if (err == EINVAL && ecn && first.ecn != Ecn::NotEct) {
      // The system refuses to set the traffic class: send without marks
      // from now on (the connection sees its marks go unreported and stops).
      ecn_.store(false, std::memory_order_relaxed);
      diag::info(kTarget, "setting ECN marks refused; sending without them");
      continue;
    }
    if (per_datagram_error(err)) {
      ++at;  // lost, like any datagram; recovery resends what it held
      continue;
    }
    return std::unexpected(IoError::from_errno(err));
  }
  return at;
}

rt::awaitable<IoResult<void>> UdpSocket::send(std::span<const Transmit> batch) {
  // The spans in batch must stay valid until the coroutine ends, as unsent entries are read again
  // after each wait.
  while (!batch.empty()) {
    auto n = try_send(batch);
    if (!n) co_return std::unexpected(n.error());
    batch = batch.subspan(*n);
    if (batch.empty()) break;
    auto w = co_await writable();
    if (!w) co_return std::unexpected(w.error());
  }
  co_return IoResult<void>{};
}

IoResult<void> UdpSocket::rebind() {
  std::unique_lock lk(mu_);
  // Tested under the exclusive lock. A close that sets the flag after this test has to wait for
  // the lock and then closes the new socket, so none is left open.
  if (closed_.load(std::memory_order_acquire)) return std::unexpected(closed_error());
  boost::system::error_code local_ec, close_ec;
  // Holds the port really in use, so a socket bound to port 0 tries to keep its port. If the
  // address cannot be read or bound again, bound_ is the fallback, and its port 0 means a fresh
  // port.
  const SocketAddr old = sys_->sock.local_endpoint(local_ec);
  // Closing first frees the port for the new socket; waiters wake and
  // find the new one.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  sys_->sock.close(close_ec);
  auto s = local_ec ? IoResult<udp::socket>(std::unexpected(io_error(local_ec))) : open_bound(ex_, old);
  if (!s) s = open_bound(ex_, bound_);
  if (!s) return std::unexpected(s.error());
  Flags f = apply_options(s->native_handle(), v6_, !fixed_ip_, opts_);
  // The new socket starts from what the kernel accepts now, so offload or marks that try_send had
  // switched off may come back on.
  gso_.store(f.gso, std::memory_order_relaxed);
  gro_.store(f.gro, std::memory_order_relaxed);
  ecn_.store(f.ecn, std::memory_order_relaxed);
  sys_ = std::make_shared<Sys>(std::move(*s));
  return {};
}

void UdpSocket::close() {
  // Set before the socket is closed, so that waiters woken by the abort already see it and return
  // the closed error. Setting it outside the lock also lets retry loops stop without waiting for
  // this call to get the lock.
  closed_.store(true, std::memory_order_release);
  std::unique_lock lk(mu_);
  boost::system::error_code ec;
  sys_->sock.close(ec);
}

}  // namespace util::udp
