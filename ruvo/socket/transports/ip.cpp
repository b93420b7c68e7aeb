/*
 * Turns the transport configuration list into bound UDP sockets, receives from them and rebinds
 * them later. `select_ip_configs` picks the entries, `IpTransports::bind` opens them in list order
 * and sorts each family once all are open, and `IpTransportsSender` copies that order, so an index
 * means the same on both sides. Senders and rebind handles share the socket objects with the
 * transports. Received sources pass through `to_canonical_addr` before they reach a receive
 * record.
 */
#include "ruvo/socket/transports/ip.hpp"

#include <algorithm>
#include <numeric>

#include "util/diag.hpp"

namespace ruvo::socket::transports {

namespace {
namespace asio = boost::asio;
constexpr const char* kTarget = "ruvo::socket::transports::ip";

std::string addr_text(const SocketAddr& a) { return ruvo_base::socket_addr_to_text(a); }

// Stable order by prefix length, longest first; the position of the first
// default after sorting.
void order(std::vector<IpTransport>& list, std::optional<std::size_t>& default_index) {
  // Sorts positions instead of transports, then rebuilds the list from copies; a copy shares its
  // socket and its arm state with the original.
  std::vector<std::size_t> idx(list.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    return list[a].config().prefix_len() > list[b].config().prefix_len();
  });
  std::vector<IpTransport> sorted;
  sorted.reserve(list.size());
  for (std::size_t i : idx) sorted.push_back(list[i]);
  list.clear();
  for (auto& t : sorted) list.push_back(t);
  // The index is looked up after sorting because sorting moves entries: prefixes 0 (default), 24,
  // 16 become 24, 16, 0, and the default index is 2.
  default_index.reset();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].config().is_default()) {
      default_index = i;
      break;
    }
  }
}

void close_all(IpTransports& t) {
  for (auto& x : t.v4) x.socket()->close();
  for (auto& x : t.v6) x.socket()->close();
}
}  // namespace

SocketAddr IpConfig::bind_addr() const {
  if (auto* c = v4()) return SocketAddr(c->addr, c->port);
  const V6& c = *v6();
  // The scope id comes from the configuration field; one set inside `c.addr` is dropped by going
  // through its bytes.
  return SocketAddr(asio::ip::address_v6(c.addr.to_bytes(), c.scope_id), c.port);
}

std::vector<TransportConfig> TransportConfig::default_list() {
  return {
      TransportConfig{Ip{IpConfig::V4{asio::ip::address_v4::any(), 0, 0, true, false}, false}},
      TransportConfig{Ip{IpConfig::V6{asio::ip::address_v6::any(), 0, 0, 0, false, false}, false}},
  };
}

std::vector<IpConfig> select_ip_configs(std::span<const TransportConfig> list) {
  // A first pass finds the user-defined defaults, since one may stand behind the built-in entry it
  // displaces.
  bool user_default_v4 = false, user_default_v6 = false;
  for (const auto& e : list) {
    auto* ip = std::get_if<TransportConfig::Ip>(&e.entry);
    if (!ip || !ip->user_defined || !ip->config.is_default()) continue;
    (ip->config.is_ipv4() ? user_default_v4 : user_default_v6) = true;
  }
  std::vector<IpConfig> out;
  for (const auto& e : list) {
    auto* ip = std::get_if<TransportConfig::Ip>(&e.entry);
    if (!ip) continue;
    const bool family_has_user_default = ip->config.is_ipv4() ? user_default_v4 : user_default_v6;
    if (ip->user_defined || !family_has_user_default) out.push_back(ip->config);
  }
  return out;
}

TransportsAddr to_canonical_addr(const SocketAddr& addr) {
  const auto ip = addr.address();
  if (ip.is_v4()) return TransportsAddr::ip(addr);
  const auto b = ip.to_v6().to_bytes();
  if (is_ipv4_mapped(b)) {
    return TransportsAddr::ip(SocketAddr(asio::ip::address_v4({b[12], b[13], b[14], b[15]}), addr.port()));
  }
  // A new endpoint from the bytes alone: flow info and scope id are 0.
  return TransportsAddr::ip(SocketAddr(asio::ip::address_v6(b), addr.port()));
}

util::IoResult<std::size_t> IpTransport::poll_recv(std::span<const std::span<std::uint8_t>> bufs,
                                                   std::span<util::udp::RecvMeta> metas, std::span<RecvInfo> infos) {
  // A length mismatch is a caller error and panics, because the loop below uses one index for both
  // metadata and receive records.
  if (bufs.size() != metas.size()) util::panic("non matching bufs & metas");
  if (bufs.size() != infos.size()) util::panic("non matching bufs & recv_infos");
  auto n = socket_->try_recv(bufs, metas);
  if (!n) return n;
  // Only the first `*n` entries are touched; later records keep their old content.
  for (std::size_t i = 0; i < *n; ++i) {
    auto& m = metas[i];
    if (m.addr.address().is_v4()) {
      const auto b4 = m.addr.address().to_v4().to_bytes();
      asio::ip::address_v6::bytes_type b6{};
      b6[10] = 0xff;
      b6[11] = 0xff;
      std::copy(b4.begin(), b4.end(), b6.begin() + 12);
      m.addr = SocketAddr(asio::ip::address_v6(b6), m.addr.port());
    }
    infos[i].remote = to_canonical_addr(m.addr);
    infos[i].local.reset();
  }
  return n;
}

util::IoResult<void> IpTransport::rebind(const IpRebindHandle& handle) {
  // Read before the rebind, for the trace message only. If a later step fails, the stored address
  // stays as it was.
  const SocketAddr old = handle.local_addr.get();
  if (auto r = handle.socket->rebind(); !r) return r;
  auto now = handle.socket->local_addr();
  if (!now) return std::unexpected(now.error());
  handle.local_addr.set(*now);
  util::diag::trace_with(kTarget, [&] { return "rebound from " + addr_text(old) + " to " + addr_text(*now); });
  return {};
}

void IpTransport::arm_readable(std::function<void()> wake) const {
  {
    std::lock_guard lk(arm_->mu);
    // Stored even when a wait is already armed: if A and then B are passed before the socket
    // fires, only B is called.
    arm_->wake = std::move(wake);
    if (arm_->armed) return;
    arm_->armed = true;
  }
  // Unlocked: a closed socket calls back at once.
  socket_->wake_when_readable([arm = arm_] {
    // The callback owns a reference to the arm state, so it stays valid even if the transport is
    // gone by then.
    std::function<void()> w;
    {
      std::lock_guard lk(arm->mu);
      // Cleared before the waker runs, and the waker runs after the lock is released, so it may
      // call `arm_readable` again without deadlock and start a new wait.
      arm->armed = false;
      w = arm->wake;
    }
    if (w) w();
  });
}

std::string IpTransport::to_text() const { return config_.is_ipv4() ? "IpTransport(v4)" : "IpTransport(v6)"; }

util::IoResult<IpTransports> IpTransports::bind(util::rt::Executor ex, std::span<const IpConfig> configs,
                                                std::shared_ptr<SocketMetrics> metrics,
                                                const util::udp::Options& opts) {
  IpTransports out;
  for (const IpConfig& config : configs) {
    const SocketAddr addr = config.bind_addr();
    util::diag::debug(kTarget, "binding", {{"addr", addr_text(addr)}});
    util::IoError err;
    auto sock = util::udp::UdpSocket::bind(ex, addr, opts);
    if (sock) {
      // A socket whose local address can't be read is closed and handled like a failed bind.
      auto local = (*sock)->local_addr();
      if (local) {
        util::diag::debug(kTarget, "successfully bound", {{"addr", addr_text(addr)}, {"local_addr", addr_text(*local)}});
        auto& list = config.is_ipv4() ? out.v4 : out.v6;
        // Only sockets already bound count. A default that was skipped after a failure leaves room
        // for a later one, while a second bound default fails the whole bind even if it is not
        // required.
        const bool has_default = std::any_of(list.begin(), list.end(),
                                             [](const IpTransport& t) { return t.config().is_default(); });
        if (config.is_default() && has_default) {
          (*sock)->close();
          close_all(out);
          return std::unexpected(util::IoError(util::IoKind::Other, config.is_ipv4()
                                                                        ? "can only have a single IPv4 default transport"
                                                                        : "can only have a single IPv6 default transport"));
        }
        list.emplace_back(config, std::move(*sock), *local, metrics);
        continue;
      }
      (*sock)->close();
      err = local.error();
    } else {
      err = sock.error();
      util::diag::debug(kTarget, "failed to bind: " + err.display(), {{"addr", addr_text(addr)}});
    }
    // Reached only on failure, as success continues the loop above.
    if (config.is_required()) {
      close_all(out);
      return std::unexpected(std::move(err));
    }
    util::diag::info(kTarget, "ignoring non required bind failure: " + err.display());
  }
  // Sorting waits until here because the default indexes must refer to the final order.
  order(out.v4, out.default_v4_index);
  order(out.v6, out.default_v6_index);
  return out;
}

std::vector<IpRebindHandle> IpTransports::rebind_handles() const {
  std::vector<IpRebindHandle> out;
  for (auto& t : v4) out.push_back(t.rebind_handle());
  for (auto& t : v6) out.push_back(t.rebind_handle());
  return out;
}

std::vector<SocketAddr> IpTransports::bind_addrs() const {
  std::vector<SocketAddr> out;
  for (auto& t : v4) out.push_back(t.config().bind_addr());
  for (auto& t : v6) out.push_back(t.config().bind_addr());
  return out;
}

// The indexes can be copied as they are, because the loops keep the order of the transports.
IpTransportsSender::IpTransportsSender(const IpTransports& t)
    : default_v4_index(t.default_v4_index), default_v6_index(t.default_v6_index) {
  for (auto& x : t.v4) v4.push_back(IpSender{x.config(), x.socket(), x.metrics()});
  for (auto& x : t.v6) v6.push_back(IpSender{x.config(), x.socket(), x.metrics()});
}

util::IoResult<void> rebind_transports(const RebindHandles& handles) {
  util::IoResult<void> last;
  for (const auto& h : handles.ip) {
    if (auto r = IpTransport::rebind(h); !r) {
      util::diag::warn(kTarget, "failed to rebind " + r.error().display());
      last = std::move(r);
    }
  }
  // Relay transports are notified even when an IP socket failed to rebind.
  for (const auto& notify : handles.relay_rebind) notify();
  return last;
}

}  // namespace ruvo::socket::transports
