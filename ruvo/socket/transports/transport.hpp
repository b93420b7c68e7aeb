#pragma once
// The socket QUIC runs over: every transport of the endpoint (the IP
// sockets, the relay transports, custom ones) joined into one poll-based
// datagram socket.  Receiving polls the transports in alternating order,
// gives up after repeated total failure, and rewrites relay and custom
// sources into their mapped addresses, so QUIC sees one socket.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ruvo/quic/addr_asio.hpp"
#include "ruvo/quic/socket_iface.hpp"
#include "ruvo/socket/socket.hpp"
#include "ruvo/socket/transports/ip.hpp"

namespace ruvo::socket::transports {

namespace qio = ruvo::quic::io;

// Ready with n (entries filled), ready with 0 (nothing now), an error, or
// pending (the context's waker was kept).
using RecvPoll = qio::Poll<util::IoResult<std::size_t>>;

// What the socket needs of a relay transport's receive side.
class RelayTransport {
 public:
  virtual ~RelayTransport() = default;
  virtual std::string to_text() const = 0;
  // Fills entries from the front: length and stride in the metadata, the
  // source as TransportsAddr::Relay in the receive records.
  virtual RecvPoll poll_recv(qio::PollContext& cx, std::span<const std::span<std::uint8_t>> bufs,
                             std::span<util::udp::RecvMeta> metas, std::span<RecvInfo> infos) = 0;
};

// What the socket needs of a custom transport's receive side.
class CustomTransport {
 public:
  virtual ~CustomTransport() = default;
  virtual std::string to_text() const = 0;
  virtual RecvPoll poll_recv(qio::PollContext& cx, std::span<const std::span<std::uint8_t>> bufs,
                             std::span<util::udp::RecvMeta> metas, std::span<RecvInfo> infos) = 0;
  virtual std::size_t max_transmit_segments() const = 0;
};

// The transports of one socket and the receive path's counters.
struct Transports {
  IpTransports ip;
  std::vector<std::shared_ptr<RelayTransport>> relay;
  std::vector<std::shared_ptr<CustomTransport>> custom;
  std::uint64_t poll_recv_counter = 0;
  // One per buffer a poll may be given (QUIC hands several, so that a
  // burst is taken by one receive call).
  std::array<RecvInfo, qio::kMaxRecvBuffers> recv_infos = [] {
    std::array<RecvInfo, qio::kMaxRecvBuffers> a;
    a.fill(RecvInfo{TransportsAddr::ip(SocketAddr(boost::asio::ip::address_v6::any(), 0)), std::nullopt});
    return a;
  }();
  std::uint64_t consecutive_total_recv_failures = 0;
  std::optional<util::rt::Instant> total_failures_since;
};

// Total failures in a row after which the receive path gives up, and how
// long they must last at least (a burst while sockets are rebound is no
// reason to end the endpoint).
inline constexpr std::uint64_t kMaxTotalRecvFailures = 8;
inline constexpr util::rt::Duration kTotalRecvFailureSpan = std::chrono::seconds(1);

// Counts, logs and rewrites the sources of received entries in place.
void post_process_received(const Socket& sock, std::span<const std::span<std::uint8_t>> bufs,
                           std::span<util::udp::RecvMeta> metas, std::span<RecvInfo> infos);

class Transport final : public qio::PollSocket {
 public:
  // Makes each sender QUIC asks for.  The socket's full sender routes
  // through the remote actors, which live above this library, so the
  // socket hands its own in.
  using SenderFactory = std::function<std::unique_ptr<qio::PollSender>(const Transports&)>;

  // Without `make_sender` the senders reach plain IP destinations only.
  Transport(std::shared_ptr<Socket> sock, Transports transports, util::rt::Clock clock = {},
            SenderFactory make_sender = {});

  std::unique_ptr<qio::PollSender> create_sender() override;
  RecvPoll poll_recv(qio::PollContext& cx, std::span<const std::span<std::uint8_t>> bufs,
                     std::span<qio::RecvMeta> meta) override;
  util::IoResult<quic::SocketAddr> local_addr() const override;
  std::size_t max_receive_segments() const override;
  bool may_fragment() const override;

  const Transports& transports() const { return t_; }

 private:
  RecvPoll poll_transports(qio::PollContext& cx, std::span<const std::span<std::uint8_t>> bufs);

  std::shared_ptr<Socket> sock_;
  Transports t_;
  util::rt::Clock clock_;
  SenderFactory make_sender_;
  std::array<util::udp::RecvMeta, qio::kMaxRecvBuffers> metas_;
};

}  // namespace ruvo::socket::transports
