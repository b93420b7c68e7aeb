/*
 * Sends one datagram batch along a network path without blocking, and offers a coroutine that
 * repeats the attempt until it has an outcome. The kind of path decides the route: an IP path
 * first selects a UDP socket by network, source address or default, a relay path reserves a queue
 * slot and fills it, and a custom path goes to a transport that accepts the destination. When no
 * transport fits, the batch is traced and reported as sent. Clones share sockets, custom senders
 * and relay queues, but each has its own relay senders and its own lock.
 */
#include "ruvo/socket/transports_sender.hpp"

#include <algorithm>

#include "util/diag.hpp"

namespace ruvo::socket {

namespace diag = util::diag;
namespace rt = util::rt;
namespace ip = boost::asio::ip;

DatagramBatch DatagramBatch::owned(Ecn ecn, util::ByteView data, std::optional<std::size_t> segment_size) {
  DatagramBatch b;
  b.ecn = ecn;
  b.segment_size = segment_size;
  b.owner = util::Bytes::copy_from(data);
  // The view has to come from the owned copy and not from data, which the caller may free while
  // the batch lives on.
  b.contents = b.owner.view();
  return b;
}

std::size_t DatagramBatch::datagram_count() const {
  // A missing or zero segment size makes one datagram, even with empty contents, and keeps zero
  // out of the division below.
  if (!segment_size || *segment_size == 0) return 1;
  // Rounds up: 3000 bytes in segments of 1200 are two full ones plus 600 bytes, so 3.
  return contents.size() / *segment_size + (contents.size() % *segment_size != 0 ? 1 : 0);
}

namespace {

// Whether `addr` lies in `net`/`prefix` (byte-wise over the address).
template <std::size_t N>
bool in_network(const std::array<unsigned char, N>& addr, const std::array<unsigned char, N>& net,
                unsigned prefix) {
  // Prefix 0 skips the loop and matches any address. A /20 takes 8, 8 and then 4 bits, and the
  // bytes after that are not compared.
  for (std::size_t i = 0; i < N && prefix > 0; ++i) {
    const unsigned bits = std::min(prefix, 8u);
    // bits is 1 to 8 here, so the shift stays within 0 to 7. For 4 bits, 0xff << 4 is 0xff0, and
    // the cast cuts it to 0xf0.
    const auto mask = static_cast<unsigned char>(0xffu << (8 - bits));
    if ((addr[i] & mask) != (net[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

bool is_link_local_v6(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

}  // namespace

bool ip_sender_accepts(const transports::IpConfig& config, const std::optional<IpAddr>& local,
                       const SocketAddr& remote) {
  // A given source address decides alone: it has to equal the bound address, or the sender is
  // bound to the unspecified one. The remote is not looked at in that case.
  if (local) {
    if (local->is_v4() != config.is_ipv4()) return false;
    if (config.is_ipv4()) return config.v4()->addr.is_unspecified() || IpAddr(config.v4()->addr) == *local;
    return config.v6()->addr.is_unspecified() || IpAddr(config.v6()->addr) == *local;
  }
  const IpAddr r = remote.address();
  if (config.is_ipv4()) {
    if (!r.is_v4()) return false;
    return in_network(r.to_v4().to_bytes(), config.v4()->addr.to_bytes(), config.v4()->prefix_len);
  }
  if (!r.is_v6()) return false;
  const auto r6 = r.to_v6();
  if (in_network(r6.to_bytes(), config.v6()->addr.to_bytes(), config.v6()->prefix_len)) return true;
  // A link-local remote outside the configured network is still accepted when its scope id equals
  // the sender's; the byte comparison above ignores scopes.
  return is_link_local_v6(r6) && r6.scope_id() == config.v6()->scope_id;
}

std::optional<IpSenderChoice> choose_ip_sender(const transports::IpTransportsSender& ip,
                                               const std::optional<IpAddr>& local, const SocketAddr& remote) {
  // The family is that of remote as given, so an IPv4-mapped remote searches the IPv6 list unless
  // the caller made it canonical first.
  const bool v4 = remote.address().is_v4();
  const auto& list = v4 ? ip.v4 : ip.v6;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (ip_sender_accepts(list[i].config, local, remote)) return IpSenderChoice{v4, i};
  const auto def = v4 ? ip.default_v4_index : ip.default_v6_index;
  if (!def || *def >= list.size()) return std::nullopt;
  const auto& cfg = list[*def].config;
  // The default need not own the source address, only share its family. Its index is not enough
  // either: the config itself has to be marked as default.
  const bool want_v4 = local ? local->is_v4() : v4;
  if (cfg.is_ipv4() != want_v4 || !cfg.is_default()) return std::nullopt;
  return IpSenderChoice{v4, *def};
}

SocketAddr canonical_destination(const SocketAddr& addr) {
  const IpAddr a = addr.address();
  if (a.is_v4()) return addr;
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return SocketAddr(ip::make_address_v4(ip::v4_mapped, v6), addr.port());
  return SocketAddr(ip::address_v6(v6.to_bytes(), 0), addr.port());
}

Poll<util::IoResult<void>> ip_sender_poll_send(const transports::IpSender& s, PollContext& cx,
                                               const SocketAddr& remote, const std::optional<IpAddr>& local,
                                               const DatagramBatch& batch) {
  const util::udp::Transmit t(canonical_destination(remote), batch.contents, batch.segment_size.value_or(0),
                              batch.ecn, local);
  auto r = ip_sender_try_send(s, std::span<const util::udp::Transmit>(&t, 1));
  if (!r) return util::IoResult<void>(std::unexpected(std::move(r.error())));
  // One transmit was offered, so a count of 0 means the socket took nothing. The callback holds
  // its own copy of the waker because it can run after cx is gone.
  if (*r == 0) {
    s.sender->wake_when_writable([w = cx.waker] { w.wake(); });
    return Poll<util::IoResult<void>>::pending();
  }
  return util::IoResult<void>{};
}

util::IoResult<std::size_t> ip_sender_try_send(const transports::IpSender& s,
                                               std::span<const util::udp::Transmit> batch) {
  auto r = s.sender->try_send(batch);
  // Counted by the family the datagram leaves with.
  if (r && s.metrics) {
    // Only the first *r transmits were taken. The rest stay with the caller and must not be
    // counted.
    for (std::size_t i = 0; i < *r; ++i)
      SocketMetrics::inc(batch[i].destination.address().is_v4() ? s.metrics->send_ipv4 : s.metrics->send_ipv6,
                         batch[i].contents.size());
  }
  return r;
}

std::size_t transmit_segment_limit(const transports::IpTransportsSender& ip,
                                   const std::vector<std::size_t>& custom_limits) {
  // Empty until a first limit is seen, so that the fallback of 1 cannot pull down a real minimum.
  // Relays have no part in it.
  std::optional<std::size_t> least;
  auto take = [&](std::size_t n) { least = least ? std::min(*least, n) : n; };
  for (const auto& s : ip.v4) take(s.sender->max_transmit_segments());
  for (const auto& s : ip.v6) take(s.sender->max_transmit_segments());
  for (auto n : custom_limits) take(n);
  return least.value_or(1);
}

TransportsSender::TransportsSender(transports::IpTransportsSender ip, std::vector<std::unique_ptr<RelaySender>> relay,
                                   std::vector<std::shared_ptr<CustomSender>> custom,
                                   std::size_t max_transmit_segments)
    : ip_(std::move(ip)),
      relay_(std::move(relay)),
      custom_(std::move(custom)),
      max_transmit_segments_(max_transmit_segments) {}

std::unique_ptr<TransportsSender> TransportsSender::clone() const {
  std::vector<std::unique_ptr<RelaySender>> relay;
  {
    // Cloning reads relay senders whose reservations a concurrent poll_relay may be changing. The
    // other members do not change after construction and need no lock.
    std::lock_guard lk(*relay_mu_);
    for (const auto& r : relay_) relay.push_back(r->clone());
  }
  return std::make_unique<TransportsSender>(ip_, std::move(relay), custom_, max_transmit_segments_);
}

Poll<util::IoResult<void>> TransportsSender::poll_relay(PollContext& cx, const NetworkPath::Relay& dst,
                                                        const DatagramBatch& batch) {
  std::lock_guard lk(*relay_mu_);
  bool pending = false;
  for (auto& r : relay_) {
    auto res = r->poll_reserve(cx);
    // A full queue does not end the search, since a later relay may have room. A closed one met on
    // the way does end it, even when an earlier relay was pending.
    if (res.is_pending()) {
      pending = true;
      continue;
    }
    const auto closed = [] {
      return util::IoResult<void>(
          std::unexpected(util::IoError(util::IoKind::ConnectionReset, "channel to actor is closed")));
    };
    if (res.value() == RelaySender::Reserve::Closed) return closed();
    // The queued item outlives this call while the batch may only view the caller's buffer, so the
    // bytes are copied.
    RelayDatagrams d{batch.ecn,
                     batch.segment_size ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*batch.segment_size))
                                        : std::nullopt,
                     util::Bytes::copy_from(batch.contents)};
    if (!r->send_reserved(RelayOutgoing{dst.url, dst.endpoint_id, std::move(d)})) return closed();
    return util::IoResult<void>{};
  }
  if (pending) return Poll<util::IoResult<void>>::pending();
  return util::IoResult<void>{};  // no relay transport: the caller drops it
}

Poll<util::IoResult<void>> TransportsSender::poll_send(PollContext& cx, const NetworkPath& path,
                                                       const DatagramBatch& batch) {
  // Only built when collected: this runs per batch.
  diag::Span span = diag::enabled(diag::Level::Info, kSendTarget)
                        ? diag::Span(diag::Level::Info, kSendTarget, "poll_send",
                                     {{"network_path", path.to_text()}, {"len", std::to_string(batch.contents.size())}})
                        : diag::Span();
  auto guard = span.enter();
  if (const auto* p = path.ip()) {
    if (auto c = choose_ip_sender(ip_, p->local, p->remote))
      return ip_sender_poll_send((c->v4 ? ip_.v4 : ip_.v6)[c->index], cx, p->remote, p->local, batch);
  } else if (const auto* p = path.relay()) {
    if (!relay_.empty()) return poll_relay(cx, *p, batch);
  } else if (const auto* p = path.custom()) {
    for (auto& c : custom_) {
      if (!c->accepts_destination(p->remote)) continue;
      auto r = c->poll_send(cx, p->remote, p->local, batch);
      if (r.is_ready()) return r;
    }
  }
  diag::trace_with(kSendTarget, [&] {
    return std::pair{std::string("no valid transport available"), diag::Fields{{"network_path", path.to_text()}}};
  });
  return util::IoResult<void>{};
}

// Both arguments are references used again after each wait, so the caller has to keep them alive
// until the coroutine ends.
rt::awaitable<util::IoResult<void>> TransportsSender::send(const NetworkPath& dst, const DatagramBatch& batch) {
  rt::Notify wake;
  PollContext cx{quic::io::PollWaker(wake)};
  for (;;) {
    // Taken before the poll, so that a wake arriving between the poll and the wait is not lost.
    rt::Notified ticket = wake.notified();
    auto r = poll_send(cx, dst, batch);
    if (r.is_ready()) co_return std::move(r.value());
    co_await ticket.wait();
  }
}

}  // namespace ruvo::socket
