#pragma once
// The sender QUIC gets from its socket: routes each transmit by the kind of
// its destination (a remote endpoint's actor, a relay path, a custom
// address, a plain IP address) and never makes QUIC wait: a batch that
// cannot leave at once is dropped with an event and reported as sent.
// Only a closed socket is an error.

#include <memory>
#include <span>

#include "ruvo/quic/socket_iface.hpp"
#include "ruvo/socket/remote_map/remote_map.hpp"
#include "ruvo/socket/socket.hpp"
#include "ruvo/socket/transports_sender.hpp"

namespace ruvo::socket {

class Sender final : public quic::io::PollSender {
 public:
  // `remote_actors` is the remote map's view; it sits beside the record,
  // which lives below the remote map.
  Sender(std::shared_ptr<const Socket> sock, remote_map::ReadOnlyMap remote_actors,
         std::unique_ptr<TransportsSender> sender)
      : sock_(std::move(sock)), remote_actors_(std::move(remote_actors)), sender_(std::move(sender)) {}

  quic::io::Poll<util::IoResult<void>> poll_send(quic::io::PollContext& cx, const quic::io::PollTransmit& t) override;
  // Transmits in a row to plain IP destinations that one socket sends go
  // to it in one call (a burst then costs one system call, not one per
  // transmit); each is routed, counted, reported and dropped when the
  // socket's buffer is full as poll_send does it.  Others go one by one.
  quic::io::Poll<util::IoResult<std::size_t>> poll_send_batch(quic::io::PollContext& cx,
                                                              std::span<const quic::io::PollTransmit> batch) override;
  std::size_t max_transmit_segments() const override { return sender_->max_transmit_segments(); }

 private:
  void send_on_path(quic::io::PollContext& cx, const SocketAddr& dst, const NetworkPath& path,
                    const DatagramBatch& batch);
  // The events of one transmit's outcome on a transport.
  static void report(const SocketAddr& dst, const Poll<util::IoResult<void>>& r, const DatagramBatch& batch);
  void hand_to_actor(const SocketAddr& dst, const EndpointId& id, const quic::io::PollTransmit& t);

  std::shared_ptr<const Socket> sock_;
  remote_map::ReadOnlyMap remote_actors_;
  std::unique_ptr<TransportsSender> sender_;
};

}  // namespace ruvo::socket
