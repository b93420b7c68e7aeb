/*
 * Turns QUIC's outgoing transmits into sends on a network path or commands for a remote endpoint's
 * actor. poll_send classifies the destination, looks mapped kinds up in the tables of the shared
 * socket record and passes the result to send_on_path or hand_to_actor. poll_send_batch tries to
 * give one IP socket a run from the front of the batch and otherwise passes a single transmit to
 * poll_send. Outcomes become events, so the return value tells QUIC how far to advance, not what
 * was delivered.
 */
#include "ruvo/socket/sender.hpp"

#include <algorithm>
#include <array>

#include "ruvo/socket/remote_map/quic_conn_adapter.hpp"
#include "util/diag.hpp"

namespace ruvo::socket {

namespace diag = util::diag;
using quic::io::Poll;
using quic::io::PollContext;
using quic::io::PollTransmit;
using ruvo_base::socket_addr_to_text;

Poll<util::IoResult<void>> Sender::poll_send(PollContext& cx, const PollTransmit& t) {
  if (sock_->shutdown.closed.load(std::memory_order_acquire))
    return util::IoResult<void>(std::unexpected(util::IoError(util::IoKind::NotConnected, "connection closed")));
  const SocketAddr dst = remote_map::from_quic_addr(t.destination);
  const std::optional<IpAddr> src =
      t.src_ip ? std::optional<IpAddr>(remote_map::from_quic_addr(*t.src_ip).address()) : std::nullopt;
  // A segment size of 0 stands for unsegmented contents and becomes nullopt here.
  DatagramBatch batch{static_cast<Ecn>(t.ecn), t.contents,
                      t.segment_size ? std::optional<std::size_t>(t.segment_size) : std::nullopt, {}};
  const auto& maps = sock_->mapped_addrs;
  const MappedAddr kind = MappedAddr::from_socket_addr(dst);
  const auto dst_field = [&] { return diag::Fields{{"dst", socket_addr_to_text(dst)}}; };
  switch (kind.kind()) {
    case MappedAddr::Kind::Mixed:
      if (auto id = maps.endpoint_addrs.lookup(*kind.mixed()))
        hand_to_actor(dst, *id, t);
      else
        diag::error(kSendTarget, "unknown NodeIdMappedAddr, dropped transmit", dst_field());
      break;
    case MappedAddr::Kind::Relay:
      if (auto key = maps.relay_addrs.lookup(*kind.relay()))
        send_on_path(cx, dst, NetworkPath::Relay{key->url, key->endpoint_id}, batch);
      else
        diag::error(kSendTarget, "unknown RelayMappedAddr, dropped transmit", dst_field());
      break;
    case MappedAddr::Kind::Custom:
      // A source that is absent, not a custom mapped address or not in the table leaves local
      // empty, and the send goes ahead without it.
      if (auto remote = maps.custom_addrs.lookup(*kind.custom())) {
        std::optional<CustomAddr> local;
        if (src) {
          if (auto m = CustomMappedAddr::from_ip(*src)) local = maps.custom_addrs.lookup(*m);
        }
        send_on_path(cx, dst, NetworkPath::Custom{*remote, local}, batch);
      } else {
        diag::error(kSendTarget, "unknown CustomMappedAddr, dropped transmit", dst_field());
      }
      break;
    case MappedAddr::Kind::Ip:
      // The path gets the canonical address, while dst stays as QUIC gave it for the events.
      send_on_path(cx, dst, NetworkPath::Ip{canonical_destination(dst), src}, batch);
      break;
  }
  return util::IoResult<void>{};
}

Poll<util::IoResult<std::size_t>> Sender::poll_send_batch(PollContext& cx, std::span<const PollTransmit> batch) {
  // Tested before the closed flag, so an empty batch yields 0 even on a closed socket.
  if (batch.empty()) return util::IoResult<std::size_t>(0);
  if (sock_->shutdown.closed.load(std::memory_order_acquire))
    return util::IoResult<std::size_t>(std::unexpected(util::IoError(util::IoKind::NotConnected, "connection closed")));
  // A collected send span stands for one transport send each.
  if (!diag::enabled(diag::Level::Info, kSendTarget)) {
    std::array<util::udp::Transmit, kIpBatchTransmits> tx;
    std::array<SocketAddr, kIpBatchTransmits> dsts;
    std::optional<IpSenderChoice> choice;
    std::size_t count = 0;
    // count is both the index under test and the length of the run so far, so a break leaves
    // entries 0 to count - 1 filled in both arrays. A batch longer than kIpBatchTransmits is taken
    // in part.
    for (; count < std::min(batch.size(), kIpBatchTransmits); ++count) {
      const PollTransmit& t = batch[count];
      const SocketAddr dst = remote_map::from_quic_addr(t.destination);
      if (MappedAddr::from_socket_addr(dst).kind() != MappedAddr::Kind::Ip) break;
      const SocketAddr remote = canonical_destination(dst);
      const std::optional<IpAddr> src =
          t.src_ip ? std::optional<IpAddr>(remote_map::from_quic_addr(*t.src_ip).address()) : std::nullopt;
      const auto c = choose_ip_sender(sender_->ip(), src, remote);
      // The first transmit fixes the socket and later ones must resolve to the same one: with
      // sockets A, A, B the loop stops at count 2. If none fits the first transmit, count stays 0
      // and poll_send below handles it.
      if (!c || (choice && *c != *choice)) break;
      choice = c;
      dsts[count] = dst;
      tx[count] = util::udp::Transmit(remote, t.contents, t.segment_size, static_cast<Ecn>(t.ecn), src);
    }
    if (count > 0) {
      const auto& ip = sender_->ip();
      // A count above 0 implies that choice is set. On success sent holds how many transmits from
      // the front were taken.
      const auto sent = ip_sender_try_send((choice->v4 ? ip.v4 : ip.v6)[choice->index],
                                           std::span<const util::udp::Transmit>(tx.data(), count));
      for (std::size_t i = 0; i < count; ++i) {
        // With count 3 and *sent 2, transmits 0 and 1 are reported as sent and 2 as pending; a
        // failed call reports its one error for all three.
        const DatagramBatch one{tx[i].ecn, tx[i].contents,
                                tx[i].segment_size ? std::optional<std::size_t>(tx[i].segment_size) : std::nullopt, {}};
        // Those the full buffer did not take are dropped, as a pending send is.
        const Poll<util::IoResult<void>> r =
            !sent ? Poll<util::IoResult<void>>(util::IoResult<void>(std::unexpected(sent.error())))
            : i < *sent ? Poll<util::IoResult<void>>(util::IoResult<void>{})
                        : Poll<util::IoResult<void>>::pending();
        report(dsts[i], r, one);
      }
      // Returning count rather than *sent keeps the dropped transmits from being offered again.
      return util::IoResult<std::size_t>(count);
    }
  }
  // poll_send returns a ready result on all its paths, so the value can be read without a test for
  // pending.
  auto r = poll_send(cx, batch.front());
  if (!r.value()) return util::IoResult<std::size_t>(std::unexpected(r.value().error()));
  return util::IoResult<std::size_t>(1);
}

void Sender::send_on_path(PollContext& cx, const SocketAddr& dst, const NetworkPath& path,
                          const DatagramBatch& batch) {
  report(dst, sender_->poll_send(cx, path, batch), batch);
}

void Sender::report(const SocketAddr& dst, const Poll<util::IoResult<void>>& r, const DatagramBatch& batch) {
  if (r.is_pending()) {
    diag::trace_with(kSendTarget, [&] {
      return std::pair{std::string("transport pending, dropped transmit"),
                       diag::Fields{{"dst", socket_addr_to_text(dst)}}};
    });
  } else if (!r.value()) {
    diag::debug(kSendTarget, "dropped transmit: " + r.value().error().display(), {{"dst", socket_addr_to_text(dst)}});
  } else {
    diag::trace_with(kSendTarget, [&] {
      return std::pair{std::string("sent transmit"),
                       diag::Fields{{"dst", socket_addr_to_text(dst)},
                                    {"len", std::to_string(batch.contents.size())},
                                    {"datagram_count", std::to_string(batch.datagram_count())}}};
    });
  }
}

void Sender::hand_to_actor(const SocketAddr& dst, const EndpointId& id, const PollTransmit& t) {
  const std::string dst_text = socket_addr_to_text(dst);
  if (t.src_ip)
    diag::warn(kSendTarget, "source address given for an endpoint destination, not used",
               {{"dst", dst_text},
                {"src_ip", remote_map::from_quic_addr(*t.src_ip).address().to_string()},
                {"dst_endpoint", id.fmt_short()}});
  // The command can outlive this call, so it owns its contents and gets a clone of the sender,
  // since sender_ is held uniquely.
  remote_map::RemoteStateCommand cmd = remote_map::SendDatagram{
      DatagramBatch::owned(static_cast<Ecn>(t.ecn), t.contents,
                           t.segment_size ? std::optional<std::size_t>(t.segment_size) : std::nullopt),
      std::shared_ptr<DatagramSender>(sender_->clone())};
  if (auto inbox = remote_actors_.get(id)) {
    auto r = inbox->try_send(std::move(cmd));
    if (r) {
      diag::trace_with(kSendTarget, [&] {
        return std::pair{std::string("sent transmit"),
                         diag::Fields{{"dst", dst_text}, {"dst_endpoint", id.fmt_short()}}};
      });
      return;
    }
    // The command was moved into try_send, which hands it back on failure; command_text below
    // needs it.
    cmd = std::move(r.error().value);
  }
  diag::debug(kSendTarget, "RemoteStateActor inbox dropped message",
              {{"dst", dst_text}, {"dst_endpoint", id.fmt_short()}, {"msg", remote_map::command_text(cmd)}});
}

}  // namespace ruvo::socket
