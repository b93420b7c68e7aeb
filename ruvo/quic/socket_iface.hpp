#pragma once
// The poll-based datagram socket a program gives the async endpoint: the
// socket layer joins its transports (UDP sockets, relays, custom ones)
// behind it.  The endpoint runs it through `poll_socket_transport`
// (endpoint.hpp), which makes it a DatagramTransport: one datagram path.
//
// Poll style: an operation answers at once, ready with its outcome or
// pending; a source that answers pending has kept the context's waker and
// wakes it once the operation may be ready (from any thread, any number of
// times).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "ruvo/quic/addr.hpp"
#include "ruvo/quic/connection.hpp"
#include "util/error.hpp"
#include "util/rt.hpp"

namespace ruvo::quic::io {

// Wakes whoever polled.  Copies wake the same target.
class PollWaker {
 public:
  PollWaker() = default;  // wakes nobody
  explicit PollWaker(util::rt::Notify n);
  explicit PollWaker(std::function<void()> f);
  void wake() const;

 private:
  std::shared_ptr<const std::function<void()>> fn_;
};

struct PollContext {
  PollWaker waker;
};

// Ready with a value, or pending.
template <class T>
class Poll {
 public:
  static Poll pending() { return Poll(); }
  Poll(T v) : v_(std::move(v)) {}  // NOLINT: ready
  bool is_pending() const { return !v_.has_value(); }
  bool is_ready() const { return v_.has_value(); }
  T& value() { return *v_; }
  const T& value() const { return *v_; }

 private:
  Poll() = default;
  std::optional<T> v_;
};

// What the socket says about one received buffer.  The port of `dst_ip`
// is not used.
struct RecvMeta {
  SocketAddr addr;          // the source
  std::size_t len = 0;      // bytes in the buffer
  std::size_t stride = 0;   // size of each coalesced datagram (len for one)
  Ecn ecn = Ecn::NotEct;
  std::optional<SocketAddr> dst_ip;  // our address it arrived at, when known
};

// One batch to send: `contents` holds one datagram, or several of
// `segment_size` bytes (0: one datagram), the last possibly shorter.  The
// port of `src_ip` is not used.
struct PollTransmit {
  SocketAddr destination;
  Ecn ecn = Ecn::NotEct;
  ByteView contents;
  std::size_t segment_size = 0;
  std::optional<SocketAddr> src_ip;
};

class PollSender {
 public:
  virtual ~PollSender() = default;
  virtual Poll<util::IoResult<void>> poll_send(PollContext& cx, const PollTransmit& t) = 0;
  // Sends from the front of `batch` as poll_send would, one transmit after
  // the other: ready with how many were taken (at least one), ready with
  // the first one's error, or pending (none taken; the waker was kept).
  // This one calls poll_send per transmit; a sender that can hand several
  // transmits to the system in one call does so.
  virtual Poll<util::IoResult<std::size_t>> poll_send_batch(PollContext& cx, std::span<const PollTransmit> batch);
  // Most datagrams one transmit may carry.
  virtual std::size_t max_transmit_segments() const = 0;
};

// Buffers the endpoint hands to one poll_recv, at most.
inline constexpr std::size_t kMaxRecvBuffers = 16;

class PollSocket {
 public:
  virtual ~PollSocket() = default;
  virtual std::unique_ptr<PollSender> create_sender() = 0;
  // Fills up to bufs.size() buffers (and as many metas; at most
  // kMaxRecvBuffers), answering ready with how many were filled (0: nothing
  // now, ask again), ready with an error (which ends the endpoint's
  // driver), or pending.
  virtual Poll<util::IoResult<std::size_t>> poll_recv(PollContext& cx, std::span<const std::span<std::uint8_t>> bufs,
                                                      std::span<RecvMeta> meta) = 0;
  virtual util::IoResult<SocketAddr> local_addr() const = 0;
  // Most datagrams one received buffer may hold.
  virtual std::size_t max_receive_segments() const = 0;
  // Datagrams sent may be fragmented on their way (no DF bit).
  virtual bool may_fragment() const = 0;
};

}  // namespace ruvo::quic::io
