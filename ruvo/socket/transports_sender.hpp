#pragma once
// The sending halves of all transports: one datagram batch to one
// `NetworkPath`, over the IP sockets, the relay queues or the custom
// transports.  Poll style (never waits): pending means the transport that
// was not ready keeps the context's waker.  The QUIC-facing sender
// (sender.hpp) and the remote actors' send tasks use it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ruvo/quic/socket_iface.hpp"
#include "ruvo/socket/transports/ip.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/rt.hpp"

namespace ruvo::socket {

using transports::CustomAddr;
using transports::EndpointId;
using transports::IpAddr;
using transports::NetworkPath;
using transports::RelayUrl;
using transports::SocketAddr;
using quic::io::Poll;
using quic::io::PollContext;
using util::udp::Ecn;

inline constexpr std::string_view kSendTarget = "ruvo::socket::send";

// One datagram batch: one datagram, or several of `segment_size` bytes
// (the last possibly shorter).  `contents` views the caller's buffer, or
// `owner` when the batch keeps its own copy.
struct DatagramBatch {
  Ecn ecn = Ecn::NotEct;
  util::ByteView contents;
  std::optional<std::size_t> segment_size;
  util::Bytes owner;

  // A batch that keeps a copy of `data`.
  static DatagramBatch owned(Ecn ecn, util::ByteView data, std::optional<std::size_t> segment_size);
  // Datagrams in it: a started segment counts as one.
  std::size_t datagram_count() const;
};

// One batch as the relay wire carries it.
struct RelayDatagrams {
  Ecn ecn = Ecn::NotEct;
  std::optional<std::uint16_t> segment_size;
  util::Bytes contents;
};

// One item of a relay transport's send queue.
struct RelayOutgoing {
  RelayUrl url;
  EndpointId endpoint_id;
  RelayDatagrams datagrams;
};

// The sending half of one relay transport: a bounded queue where a slot is
// reserved first, then filled.
class RelaySender {
 public:
  enum class Reserve { Ready, Closed };
  virtual ~RelaySender() = default;
  // Ready with a slot, closed, or pending while the queue is full (the
  // waker is kept).  A pending reservation goes on and serves the next call.
  virtual Poll<Reserve> poll_reserve(PollContext& cx) = 0;
  // Fills the reserved slot; false when the queue closed since.
  virtual bool send_reserved(RelayOutgoing item) = 0;
  // An independent sender over the same queue, with its own reservation.
  virtual std::unique_ptr<RelaySender> clone() const = 0;
};

// What a custom transport's sender offers.  Shared by every clone.
class CustomSender {
 public:
  virtual ~CustomSender() = default;
  virtual std::string to_text() const = 0;
  virtual bool accepts_destination(const CustomAddr& addr) const = 0;
  virtual Poll<util::IoResult<void>> poll_send(PollContext& cx, const CustomAddr& remote,
                                               const std::optional<CustomAddr>& local,
                                               const DatagramBatch& batch) = 0;
};

// What a remote actor's send task needs: a send that waits while the
// transport is not ready.  A destination no transport accepts counts as
// sent.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  virtual util::rt::awaitable<util::IoResult<void>> send(const NetworkPath& dst, const DatagramBatch& batch) = 0;
};

// Whether an IP sender bound with `config` sends to `remote` (from `local`
// when given).
bool ip_sender_accepts(const transports::IpConfig& config, const std::optional<IpAddr>& local,
                       const SocketAddr& remote);
// The sender of `ip` that sends to `remote`: the first of its family that
// accepts it, else that family's default when it may.  Its list and index.
struct IpSenderChoice {
  bool v4 = true;
  std::size_t index = 0;
  friend bool operator==(const IpSenderChoice&, const IpSenderChoice&) = default;
};
std::optional<IpSenderChoice> choose_ip_sender(const transports::IpTransportsSender& ip,
                                               const std::optional<IpAddr>& local, const SocketAddr& remote);

// IPv4-mapped IPv6 becomes IPv4; other IPv6 addresses lose flow info and
// scope id.
SocketAddr canonical_destination(const SocketAddr& addr);

// Sends through one UDP socket without waiting; counts the bytes sent by
// the family of `remote` as given.
Poll<util::IoResult<void>> ip_sender_poll_send(const transports::IpSender& s, PollContext& cx,
                                               const SocketAddr& remote, const std::optional<IpAddr>& local,
                                               const DatagramBatch& batch);

// Transmits handed to one UDP socket at a time (one system call when the
// wrapper can: it sends up to 32 per call).
inline constexpr std::size_t kIpBatchTransmits = 32;

// Sends transmits for one UDP socket without waiting, their destinations
// canonical: how many it took (the rest found the socket's buffer full),
// each counted by the family of its destination.
util::IoResult<std::size_t> ip_sender_try_send(const transports::IpSender& s,
                                               std::span<const util::udp::Transmit> batch);

class TransportsSender final : public DatagramSender {
 public:
  TransportsSender(transports::IpTransportsSender ip, std::vector<std::unique_ptr<RelaySender>> relay,
                   std::vector<std::shared_ptr<CustomSender>> custom, std::size_t max_transmit_segments);

  // Shares the UDP sockets and custom senders; new relay senders over the
  // same queues.
  std::unique_ptr<TransportsSender> clone() const;

  // Ready with the outcome, or pending (the transport that was not ready
  // keeps the waker).  No transport for the path: success, batch dropped.
  Poll<util::IoResult<void>> poll_send(PollContext& cx, const NetworkPath& path, const DatagramBatch& batch);
  util::rt::awaitable<util::IoResult<void>> send(const NetworkPath& dst, const DatagramBatch& batch) override;

  std::size_t max_transmit_segments() const { return max_transmit_segments_; }
  const transports::IpTransportsSender& ip() const { return ip_; }

 private:
  Poll<util::IoResult<void>> poll_relay(PollContext& cx, const NetworkPath::Relay& dst, const DatagramBatch& batch);

  transports::IpTransportsSender ip_;
  // A relay reservation is the sender's own state: concurrent sends of one
  // send task take turns on it.
  std::unique_ptr<std::mutex> relay_mu_ = std::make_unique<std::mutex>();
  std::vector<std::unique_ptr<RelaySender>> relay_;
  std::vector<std::shared_ptr<CustomSender>> custom_;
  std::size_t max_transmit_segments_ = 1;
};

// The smallest segment limit of the IP sockets and custom transports (1
// with neither).
std::size_t transmit_segment_limit(const transports::IpTransportsSender& ip,
                                   const std::vector<std::size_t>& custom_limits);

}  // namespace ruvo::socket
