/*
 * Joins the IP, relay and custom transports into the single poll-based socket that QUIC drives. On
 * receive, poll_recv checks the buffers and hands over to poll_transports, which stops at the
 * first transport that delivers; post_process_received then rewrites the sources, and the entries
 * are converted to QUIC's types. The metadata and receive records are scratch arrays kept between
 * polls, so just the entries filled by the current poll mean anything. Sending goes through
 * separate sender objects, from the factory if one was given, else over the IP sockets alone.
 */
#include "ruvo/socket/transports/transport.hpp"

#include <algorithm>

#include "util/diag.hpp"

namespace ruvo::socket::transports {

namespace {
namespace asio = boost::asio;
constexpr const char* kTarget = "ruvo::socket::transports";

// Where the receive path stands for a socket with no IP address at all.
const SocketAddr kNoIpLocal = [] {
  asio::ip::address_v6::bytes_type b{0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b, 0, 0,
                                     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  return SocketAddr(asio::ip::address_v6(b), 12345);
}();

// The port is the same for each mapped address, so peers behind mapped addresses are told apart by
// the address alone.
SocketAddr mapped_socket_addr(const asio::ip::address_v6& a) { return SocketAddr(a, 12345); }

// The send side over the IP sockets: the default socket of the
// destination's family, else its first; a batch that cannot leave at once
// is dropped (QUIC's recovery resends), never waited for.
class IpOnlySender final : public qio::PollSender {
 public:
  IpOnlySender(std::shared_ptr<Socket> sock, IpTransportsSender ip) : sock_(std::move(sock)), ip_(std::move(ip)) {}

  // Each path returns ready, so the context is not used and no waker is kept. Once the socket is
  // closed the result is an error; a dropped transmit is reported as success, so one unreachable
  // destination does not look like a broken socket.
  qio::Poll<util::IoResult<void>> poll_send(qio::PollContext&, const qio::PollTransmit& t) override {
    if (sock_->shutdown.closed.load(std::memory_order_acquire)) {
      return util::IoResult<void>(std::unexpected(util::IoError(util::IoKind::NotConnected, "connection closed")));
    }
    const SocketAddr dest = *to_canonical_addr(quic::to_asio(t.destination)).ip_addr();
    // A mapped address stands for a relay or custom peer and means nothing on the network, so it
    // must not reach an IP socket.
    if (MappedAddr::from_socket_addr(dest).kind() != MappedAddr::Kind::Ip) {
      util::diag::debug(kTarget, "dropping transmit to a mapped address: no route through the socket yet");
      return util::IoResult<void>{};
    }
    const IpSender* s = pick(dest.address().is_v4());
    if (!s) {
      util::diag::debug(kTarget, "dropping transmit: no socket for its family");
      return util::IoResult<void>{};
    }
    std::optional<util::udp::IpAddr> src;
    if (t.src_ip) src = quic::to_asio(*t.src_ip).address();
    util::udp::Transmit tx(dest, t.contents, t.segment_size, static_cast<util::udp::Ecn>(t.ecn), std::move(src));
    // The span holds one transmit, so a result of 0 means that it did not leave.
    auto n = s->sender->try_send(std::span<const util::udp::Transmit>(&tx, 1));
    if (!n) {
      util::diag::debug(kTarget, "dropping transmit: " + n.error().display());
      return util::IoResult<void>{};
    }
    if (*n == 0) {
      util::diag::trace(kTarget, "dropping transmit: socket buffer full");
      return util::IoResult<void>{};
    }
    // Counted after the send, so dropped transmits are left out. The family is that of the socket
    // used, so IPv4 traffic sent through an IPv6 socket counts as IPv6.
    SocketMetrics::inc(s->config.is_ipv4() ? s->metrics->send_ipv4 : s->metrics->send_ipv6, t.contents.size());
    return util::IoResult<void>{};
  }

  // QUIC sizes a batch before the socket is picked, so the smallest limit among the sockets
  // applies: limits of 64 and 1 give 1. Without sockets the answer is 1, not the starting maximum.
  std::size_t max_transmit_segments() const override {
    std::size_t m = util::udp::kMaxSegments;
    bool any = false;
    for (const auto* list : {&ip_.v4, &ip_.v6}) {
      for (const auto& s : *list) {
        m = std::min(m, s.sender->max_transmit_segments());
        any = true;
      }
    }
    return any ? m : 1;
  }

 private:
  const IpSender* pick(bool v4) const {
    const auto& list = v4 ? ip_.v4 : ip_.v6;
    const auto& def = v4 ? ip_.default_v4_index : ip_.default_v6_index;
    // The index refers to the sorted list of transports, which the senders mirror.
    if (def) return &list[*def];
    if (!list.empty()) return &list.front();
    // An IPv6 socket bound to the wildcard reaches IPv4 peers too.
    if (v4) {
      for (const auto& s : ip_.v6) {
        if (s.config.v6()->addr.is_unspecified()) return &s;
      }
    }
    return nullptr;
  }

  std::shared_ptr<Socket> sock_;
  IpTransportsSender ip_;
};
}  // namespace

// The three spans must be equally long, since entry i of each describes one buffer. Metadata is
// changed in place; the receive records are only read, so they still name the real relay or custom
// source afterwards.
void post_process_received(const Socket& sock, std::span<const std::span<std::uint8_t>> bufs,
                           std::span<util::udp::RecvMeta> metas, std::span<RecvInfo> infos) {
  if (bufs.size() != metas.size()) util::panic("non matching bufs & metas");
  if (bufs.size() != infos.size()) util::panic("non matching bufs & recv_infos");
  SocketMetrics& m = *sock.metrics.socket;
  for (std::size_t i = 0; i < metas.size(); ++i) {
    auto& meta = metas[i];
    auto& info = infos[i];
    // One entry can hold several datagrams of stride bytes, the last perhaps shorter: a length of
    // 2500 with stride 1200 counts as 2 + 1 = 3. With stride 0 the count stays 1.
    std::size_t count = 1;
    if (meta.stride != 0) {
      count = meta.len / meta.stride + (meta.len % meta.stride != 0 ? 1 : 0);
    } else if (meta.len != 0) {
      util::diag::warn(kTarget, "received datagram with stride=0 but len>0",
                       {{"src", info.remote.to_text()}, {"len", meta.len}});
      // Without a stride the bytes cannot be split into datagrams, so the entry is emptied. This
      // comes before the byte counters, which then add 0 for it.
      meta.len = 0;
    }
    SocketMetrics::inc(m.recv_datagrams, count);
    if (meta.len > meta.stride) {
      util::diag::trace_with(kTarget, [&] {
        return std::pair(std::string("GRO datagram received"),
                         util::diag::Fields{{"src", info.remote.to_text()}, {"len", meta.len},
                                            {"stride", meta.stride}, {"datagram_count", count}});
      });
      SocketMetrics::inc(m.recv_gro_datagrams);
    } else {
      util::diag::trace_with(kTarget, [&] {
        return std::pair(std::string("datagram received"),
                         util::diag::Fields{{"src", info.remote.to_text()}, {"len", meta.len}});
      });
    }
    switch (info.remote.kind()) {
      case TransportsAddr::Kind::Ip:
        SocketMetrics::inc(info.remote.ip_addr()->address().is_v4() ? m.recv_data_ipv4 : m.recv_data_ipv6, meta.len);
        break;
      case TransportsAddr::Kind::Relay: {
        SocketMetrics::inc(m.recv_data_relay, meta.len);
        // QUIC knows peers by socket address, so the relay path is exchanged for the address
        // mapped to it.
        meta.addr = mapped_socket_addr(sock.mapped_addrs.relay_addrs.get_or_insert(*info.remote.relay_path()).addr());
        break;
      }
      case TransportsAddr::Kind::Custom: {
        SocketMetrics::inc(m.recv_data_custom, meta.len);
        meta.addr = mapped_socket_addr(sock.mapped_addrs.custom_addrs.get_or_insert(*info.remote.custom_addr()).addr());
        // The local side is mapped as well when the transport reported one; otherwise dst_ip keeps
        // what the transport left there.
        if (info.local) meta.dst_ip = IpAddr(sock.mapped_addrs.custom_addrs.get_or_insert(*info.local).addr());
        break;
      }
    }
  }
}

Transport::Transport(std::shared_ptr<Socket> sock, Transports transports, util::rt::Clock clock,
                     SenderFactory make_sender)
    : sock_(std::move(sock)), t_(std::move(transports)), clock_(std::move(clock)),
      make_sender_(std::move(make_sender)) {}

std::unique_ptr<qio::PollSender> Transport::create_sender() {
  if (make_sender_) return make_sender_(t_);
  return std::make_unique<IpOnlySender>(sock_, IpTransportsSender(t_.ip));
}

// Asks the transports one after another and returns the first delivery. Otherwise the outcome
// depends on how many were asked and how many failed: one that is pending or has nothing is enough
// to rule out total failure.
RecvPoll Transport::poll_transports(qio::PollContext& cx, std::span<const std::span<std::uint8_t>> bufs) {
  std::span<util::udp::RecvMeta> metas(metas_.data(), bufs.size());
  std::span<RecvInfo> infos(t_.recv_infos.data(), bufs.size());
  std::size_t polled = 0, failed = 0;
  bool some_ready = false;
  std::optional<std::size_t> got;

  // One transport's answer; true when it delivered.  Its name is needed
  // only for an error.
  auto take = [&](const RecvPoll& r, const auto& transport) {
    ++polled;
    if (r.is_pending()) return false;
    if (!r.value()) {
      util::diag::debug(kTarget, "recv error: " + r.value().error().display(), {{"transport", transport.to_text()}});
      ++failed;
      return false;
    }
    const std::size_t n = *r.value();
    if (n == 0) {
      some_ready = true;
      return false;
    }
    // A larger count would make the spans cut with first() below run past their ends.
    if (n > bufs.size()) util::panic("transport filled more buffers than it was given");
    got = n;
    return true;
  };
  auto poll_ip = [&](const IpTransport& t) {
    auto n = const_cast<IpTransport&>(t).poll_recv(bufs, metas, infos);
    // An IP socket reports "nothing now" as 0 and keeps no waker itself, so one is armed here and
    // the answer is passed on as pending.
    if (n && *n == 0) {
      // The callback runs after this poll has returned, so it holds its own copy of the waker and
      // not a reference to the context.
      const qio::PollWaker w = cx.waker;
      t.arm_readable([w] { w.wake(); });
      return take(RecvPoll::pending(), t);
    }
    return take(RecvPoll(std::move(n)), t);
  };
  auto poll_ips = [&] {
    for (const auto& t : t_.ip.v4)
      if (poll_ip(t)) return true;
    for (const auto& t : t_.ip.v6)
      if (poll_ip(t)) return true;
    return false;
  };
  auto poll_relay = [&](RelayTransport& t) { return take(t.poll_recv(cx, bufs, metas, infos), t); };
  auto poll_custom = [&](CustomTransport& t) { return take(t.poll_recv(cx, bufs, metas, infos), t); };

  // A poll ends at the first delivery, so with a fixed order a busy transport could starve those
  // behind it. The counter starts at 0, so the first poll goes custom, relay, IP and the second
  // IP, relay, custom.
  const bool odd = (t_.poll_recv_counter++ % 2) == 1;
  bool done = false;
  if (odd) {
    done = poll_ips();
    for (std::size_t i = 0; !done && i < t_.relay.size(); ++i) done = poll_relay(*t_.relay[i]);
    for (std::size_t i = 0; !done && i < t_.custom.size(); ++i) done = poll_custom(*t_.custom[i]);
  } else {
    // Relay and custom lists are walked backwards here, but the IP sockets keep their order, IPv4
    // before IPv6.
    for (std::size_t i = t_.custom.size(); !done && i > 0; --i) done = poll_custom(*t_.custom[i - 1]);
    for (std::size_t i = t_.relay.size(); !done && i > 0; --i) done = poll_relay(*t_.relay[i - 1]);
    if (!done) done = poll_ips();
  }

  if (got) {
    // The failure count and its start time are cleared together, so that the limits below apply to
    // one unbroken run of failures.
    t_.consecutive_total_recv_failures = 0;
    t_.total_failures_since.reset();
    post_process_received(*sock_, bufs.first(*got), metas.first(*got), infos.first(*got));
    return util::IoResult<std::size_t>(*got);
  }
  // At least one transport did not fail. Ready with 0 wins over pending, since a transport that
  // answered 0 has not promised to wake the task.
  if (failed != polled) {
    t_.consecutive_total_recv_failures = 0;
    t_.total_failures_since.reset();
    if (some_ready) return util::IoResult<std::size_t>(0);
    return RecvPoll::pending();
  }
  const auto now = clock_.now();
  // The time of the first failure in the run is kept, and later failures measure from it.
  if (!t_.total_failures_since) t_.total_failures_since = now;
  const std::uint64_t count = ++t_.consecutive_total_recv_failures;
  util::diag::debug(kTarget, fmt::format("All transports failed to receive ({} remaining)",
                                         count >= kMaxTotalRecvFailures ? 0 : kMaxTotalRecvFailures - count));
  // Both limits must be reached: 8 failures within 10 ms go on, and so do 3 failures over 5
  // seconds. Until then the answer is ready with 0 and not pending, because failed transports have
  // not promised a wake-up.
  if (count < kMaxTotalRecvFailures || now - *t_.total_failures_since < kTotalRecvFailureSpan) {
    return util::IoResult<std::size_t>(0);
  }
  util::diag::warn(kTarget, "All transports failed to receive. QUIC endpoint will be shutdown.");
  return util::IoResult<std::size_t>(
      std::unexpected(util::IoError(util::IoKind::NetworkDown, "All transports failed to receive")));
}

RecvPoll Transport::poll_recv(qio::PollContext& cx, std::span<const std::span<std::uint8_t>> bufs,
                              std::span<qio::RecvMeta> meta) {
  if (bufs.size() != meta.size()) util::panic("non matching bufs & metas");
  // The metadata array has the same fixed length as the receive records, so this one check covers
  // both.
  if (bufs.size() > t_.recv_infos.size()) util::panic("too many buffers");
  // After close the transports are no longer polled, and this call arranges no wake-up.
  if (sock_->shutdown.closed.load(std::memory_order_acquire)) return RecvPoll::pending();
  if (bufs.empty()) return util::IoResult<std::size_t>(0);
  auto r = poll_transports(cx, bufs);
  if (r.is_ready() && r.value() && *r.value() > 0) {
    for (std::size_t i = 0; i < *r.value(); ++i) {
      const auto& m = metas_[i];
      meta[i].addr = quic::from_asio(m.addr);
      meta[i].len = m.len;
      meta[i].stride = m.stride;
      meta[i].ecn = static_cast<quic::Ecn>(m.ecn);
      // The caller may reuse its entries, so an old destination address is removed when this
      // datagram has none.
      meta[i].dst_ip.reset();
      if (m.dst_ip) meta[i].dst_ip = quic::from_asio(SocketAddr(*m.dst_ip, 0));
    }
  }
  return r;
}

// The first IPv6 address wins wherever it stands in the list; an IPv4 one is remembered and used
// if no IPv6 address follows.
util::IoResult<quic::SocketAddr> Transport::local_addr() const {
  std::optional<SocketAddr> v4;
  for (const auto& a : sock_->local_addrs_watch.get()) {
    const SocketAddr* ip = a.ip_addr();
    if (!ip) continue;
    if (ip->address().is_v6()) return quic::from_asio(*ip);
    if (!v4) v4 = *ip;
  }
  if (v4) {
    return quic::from_asio(
        SocketAddr(asio::ip::make_address_v6(asio::ip::v4_mapped, v4->address().to_v4()), v4->port()));
  }
  if (!t_.relay.empty() || !t_.custom.empty()) return quic::from_asio(kNoIpLocal);
  return std::unexpected(util::IoError(util::IoKind::Other, "no valid address available"));
}

// The largest value among the IP sockets is used, so that buffers sized by it suit each of them;
// with no IP socket it is 1.
std::size_t Transport::max_receive_segments() const {
  std::size_t m = 0;
  for (const auto* list : {&t_.ip.v4, &t_.ip.v6}) {
    for (const auto& t : *list) m = std::max(m, t.socket()->max_receive_segments());
  }
  return m == 0 ? 1 : m;
}

// One IP socket that may fragment is enough for true. Relay and custom transports are not asked,
// so without IP sockets the answer is false.
bool Transport::may_fragment() const {
  for (const auto* list : {&t_.ip.v4, &t_.ip.v6}) {
    for (const auto& t : *list) {
      if (t.socket()->may_fragment()) return true;
    }
  }
  return false;
}

}  // namespace ruvo::socket::transports
