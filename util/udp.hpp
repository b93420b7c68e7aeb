#pragma once
// util::udp — the project's one UDP socket wrapper.
//
// Asio supplies readiness; the data moves by plain system calls: recvmmsg
// with receive coalescing (UDP_GRO) and sendmmsg with segmentation offload
// (UDP_SEGMENT), so a burst costs a few calls instead of one per datagram.
// ECN marks come with received datagrams and can be set on sends; sends
// leave unfragmented (IP_PMTUDISC_PROBE) so an oversized probe is lost, not
// split.  Buffers of 7 MiB are asked for; what the system refuses is logged
// at debug level.
//
// One receiver and any number of senders may use a socket at once, and
// `rebind` may run meanwhile: it closes the system socket and binds a new
// one to the same address; waiting receivers and senders move over to it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>

#include <boost/asio/ip/udp.hpp>

#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/rt.hpp"

namespace util::udp {

using SocketAddr = boost::asio::ip::udp::endpoint;
using IpAddr = boost::asio::ip::address;

// The two ECN bits of the traffic class.
enum class Ecn : std::uint8_t { NotEct = 0, Ect1 = 1, Ect0 = 2, Ce = 3 };

// What every socket asks of the system for its receive and send buffers.
inline constexpr std::size_t kSocketBufferBytes = 7u << 20;
// The kernel's limit on datagrams in one coalesced or segmented run.
inline constexpr std::size_t kMaxSegments = 64;

struct Options {
  // Segmentation offload for sends and coalescing for receives, where the
  // kernel has them.
  bool offload = true;
  // ECN marks read from received datagrams and set on sent ones.
  bool ecn = true;
  // Socket send and receive buffers (0: the system's default).
  std::size_t buffer_bytes = kSocketBufferBytes;
  // Report the local address each datagram arrived at.  Asked of the system
  // per datagram only on a socket bound to a wildcard address; a socket
  // bound to one address reports that one.
  bool pktinfo = true;
};

// One received entry: `len` bytes in its buffer, one datagram or several of
// `stride` bytes back to back (the last may be shorter).  A datagram too big
// for its buffer is dropped and leaves `len` 0.  An IPv6 socket reports
// IPv4 peers as IPv4-mapped IPv6 addresses.
struct RecvMeta {
  SocketAddr addr;
  std::size_t len = 0;
  std::size_t stride = 0;
  Ecn ecn = Ecn::NotEct;  // the same for every datagram of a run
  std::optional<IpAddr> dst_ip;  // our address it arrived at, when known
};

// Datagrams to one address: `contents` holds them back to back, each
// `segment_size` bytes but the last (0: a single datagram).
struct Transmit {
  Transmit() = default;
  Transmit(const SocketAddr& to, ByteView data, std::size_t segment = 0, Ecn mark = Ecn::NotEct,
           std::optional<IpAddr> src = std::nullopt)
      : destination(to), contents(data), segment_size(segment), ecn(mark), src_ip(std::move(src)) {}

  SocketAddr destination;
  ByteView contents;
  std::size_t segment_size = 0;
  Ecn ecn = Ecn::NotEct;
  std::optional<IpAddr> src_ip;  // the local address to send from
};

class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
 public:
  // A socket bound to `addr` (port 0: any).
  static IoResult<std::shared_ptr<UdpSocket>> bind(rt::Executor ex, const SocketAddr& addr,
                                                   const Options& opts = {});
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  IoResult<SocketAddr> local_addr() const;
  bool is_ipv6() const { return v6_; }

  // Takes what is ready now, at most one entry per buffer (metas[i]
  // describes bufs[i]): the number of entries, 0 when nothing is ready.
  // Errors that belong to an earlier send (an ICMP report) are skipped.
  IoResult<std::size_t> try_recv(std::span<const std::span<std::uint8_t>> bufs, std::span<RecvMeta> metas);
  // Waits until a receive may find something (also after a rebind).
  rt::awaitable<IoResult<void>> readable();
  // try_recv, waiting until at least one entry came.
  rt::awaitable<IoResult<std::size_t>> recv(std::span<const std::span<std::uint8_t>> bufs,
                                            std::span<RecvMeta> metas);

  // Sends from the front of `batch` without waiting: the number of
  // transmits taken (sent, or dropped for an error of that datagram alone);
  // fewer than given when the socket's buffer is full.
  IoResult<std::size_t> try_send(std::span<const Transmit> batch);
  // Waits until a send may make progress.
  rt::awaitable<IoResult<void>> writable();
  // All of `batch`, waiting for room as needed.
  rt::awaitable<IoResult<void>> send(std::span<const Transmit> batch);

  // Poll style: `wake` is called once, from any thread, when the socket
  // may have become readable (writable), or was rebound or closed.
  void wake_when_readable(std::function<void()> wake);
  void wake_when_writable(std::function<void()> wake);

  // Closes the system socket and binds a new one to the current local
  // address, else to the address first bound.  Waiting operations continue
  // on the new socket.
  IoResult<void> rebind();

  // Most datagrams one Transmit may carry (1: no segmentation offload).
  std::size_t max_transmit_segments() const { return gso_.load(std::memory_order_relaxed) ? kMaxSegments : 1; }
  // Whether datagrams may be fragmented on their way (the system refused
  // to set the don't-fragment bit).
  bool may_fragment() const { return !df_; }
  // Most datagrams one received entry may hold (1: no coalescing).
  std::size_t max_receive_segments() const { return gro_.load(std::memory_order_relaxed) ? kMaxSegments : 1; }

  // Wakes waiting operations with an error; later ones fail at once.  A
  // waiting operation keeps the socket alive.
  void close();
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  struct Sys;
  UdpSocket(rt::Executor ex, const SocketAddr& bound, const Options& opts, std::shared_ptr<Sys> sys, bool gso,
            bool gro, bool ecn);
  std::shared_ptr<Sys> current() const;
  rt::awaitable<IoResult<void>> wait(bool write);
  void wake_when(bool write, std::function<void()> wake);
  IoResult<std::size_t> send_split(Sys& sys, const Transmit& t);
  // A source other than the one address the socket is bound to.
  bool needs_source(const Transmit& t) const { return t.src_ip && !(fixed_ip_ && *t.src_ip == bound_.address()); }

  rt::Executor ex_;
  SocketAddr bound_;  // as first asked for
  Options opts_;
  bool v6_;
  bool fixed_ip_;                     // bound to one address, not a wildcard
  std::optional<IpAddr> arrival_ip_;  // where every datagram arrives, when fixed
  mutable std::shared_mutex mu_;  // guards sys_ and every use of its descriptor
  std::shared_ptr<Sys> sys_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> gso_;
  std::atomic<bool> gro_;
  std::atomic<bool> ecn_;  // marks are set on sends
  std::atomic<bool> closed_{false};
  bool df_ = false;
};

}  // namespace util::udp
