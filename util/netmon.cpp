/*
 * Keeps a current picture of the interfaces, addresses and default route of the machine, using
 * Linux rtnetlink sockets. One socket is subscribed to kernel announcements and serves only as a
 * wake-up signal; their contents are thrown away. After each burst the whole state is read again
 * over a second socket by three dumps: links, addresses, then routes. The watcher coroutine and
 * network_changed share that second socket under a mutex, and both publish what they read through
 * the watchable state. is_major_change then separates changes that matter for connectivity from
 * minor ones.
 */
#include "util/netmon.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "util/diag.hpp"

namespace util::netmon {

namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "util::netmon";
// Events come in bursts (a link going up adds routes and addresses): one
// re-read after the burst settles.
constexpr auto kSettle = std::chrono::milliseconds(20);

// Sole owner of a descriptor, with -1 meaning none. Move assignment swaps, so the old descriptor
// is closed when the moved-from object dies.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

IoResult<Fd> open_netlink(std::uint32_t groups, bool nonblocking) {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), NETLINK_ROUTE));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // The error is built from errno before the destructor of fd runs, so close can't overwrite the
    // reason.
    return std::unexpected(IoError::from_errno(errno));
  }
  // Only the request socket blocks. When an answer stays away for two seconds, recv fails with
  // EAGAIN and the dump returns a WouldBlock error.
  if (!nonblocking) {
    timeval tv{2, 0};  // the kernel answers dumps at once; never hang on it
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

// Sends one dump request and hands every answer message to `on_msg`.
template <class Req, class F>
IoResult<void> dump(int fd, std::uint16_t type, const Req& body, std::uint32_t seq, F&& on_msg) {
  struct {
    nlmsghdr h;
    Req body;
  } req{};
  // Header plus body without trailing padding: for an rtmsg that is 16 + 12 = 28 bytes.
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(Req));
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = seq;
  req.body = body;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  // Messages handed to on_msg point into this buffer and are overwritten by the next recv, so
  // callbacks must copy what they keep. Being thread-local, it keeps 64 KiB off the stack.
  alignas(nlmsghdr) static thread_local std::array<std::uint8_t, 1 << 16> buf;
  // A dump may span many datagrams, each holding several messages. Only the DONE message with our
  // sequence number ends it successfully.
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    auto len = static_cast<std::size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      // After a dump that timed out, its answers can still be queued on the socket. Fresh numbers
      // from next_seq keep them out of the next result.
      if (h->nlmsg_seq != seq) continue;  // a late answer to an earlier request
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0) continue;
        // The kernel sends the errno negated.
        return std::unexpected(IoError::from_errno(-e->error));
      }
      on_msg(h);
    }
  }
}

// RTA_NEXT reduces len as it steps, and RTA_OK ends the walk once the rest can't hold a whole
// attribute.
template <class F>
void each_attr(const rtattr* a, std::size_t len, F&& f) {
  for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) f(a);
}

// Anything but AF_INET is read as 16 bytes of IPv6, so callers must filter the family first. The
// bytes are already in network order, as the address classes expect.
IpAddr addr_from(int family, const void* data) {
  if (family == AF_INET) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), data, 4);
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), data, 16);
  return asio::ip::address_v6(b);
}

bool is_link_local(const IpAddr& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() & 0xffff0000u) == 0xa9fe0000u;  // 169.254/16
  return a.to_v6().is_link_local();
}

bool deprecated(const InterfaceAddr& a) { return a.flags && a.flags->deprecated; }

std::atomic<std::uint32_t> next_seq{1};

// Links must come first, because addresses and routes carry only an interface index, which names
// turns into a name. A failure in any of the dumps discards the whole state, so callers never see
// a partial one.
IoResult<State> read_state_on(int fd) {
  State s;
  std::map<std::uint32_t, std::string> names;
  // Links.
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  auto r = dump(fd, RTM_GETLINK, link, next_seq++, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    const auto* m = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    Interface i;
    i.index = static_cast<std::uint32_t>(m->ifi_index);
    i.is_up = (m->ifi_flags & IFF_UP) != 0;
    i.is_loopback = (m->ifi_flags & IFF_LOOPBACK) != 0;
    each_attr(IFLA_RTA(m), IFLA_PAYLOAD(h), [&](const rtattr* a) {
      if (a->rta_type == IFLA_IFNAME) i.name = static_cast<const char*>(RTA_DATA(a));
    });
    if (i.name.empty()) return;
    names[i.index] = i.name;
    // std::move is only a cast here; the key is looked up before the assignment empties i.
    s.interfaces[i.name] = std::move(i);
  });
  if (!r) return std::unexpected(r.error());
  // Addresses.
  ifaddrmsg addr{};
  addr.ifa_family = AF_UNSPEC;
  r = dump(fd, RTM_GETADDR, addr, next_seq++, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    const auto* m = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (m->ifa_family != AF_INET && m->ifa_family != AF_INET6) return;
    auto name = names.find(m->ifa_index);
    // An interface that appeared after the link dump is unknown here and its address is skipped.
    // Its own announcement leads the watcher to another read.
    if (name == names.end()) return;
    std::optional<IpAddr> address, local;
    // The header has room for only eight flag bits. IFA_FLAGS, when present, replaces them with
    // the full 32-bit set.
    std::uint32_t flags = m->ifa_flags;
    each_attr(IFA_RTA(m), IFA_PAYLOAD(h), [&](const rtattr* a) {
      if (a->rta_type == IFA_ADDRESS) address = addr_from(m->ifa_family, RTA_DATA(a));
      if (a->rta_type == IFA_LOCAL) local = addr_from(m->ifa_family, RTA_DATA(a));
      if (a->rta_type == IFA_FLAGS) std::memcpy(&flags, RTA_DATA(a), sizeof flags);
    });
    // IPv4 point-to-point links put the peer in IFA_ADDRESS.
    std::optional<IpAddr> own = m->ifa_family == AF_INET && local ? local : address;
    if (!own) return;
    InterfaceAddr ia{*own, m->ifa_prefixlen, std::nullopt};
    if (m->ifa_family == AF_INET6) {
      ia.flags = Ipv6AddrFlags{(flags & IFA_F_DEPRECATED) != 0, (flags & IFA_F_TEMPORARY) != 0,
                               (flags & IFA_F_TENTATIVE) != 0, (flags & IFA_F_DADFAILED) != 0,
                               (flags & IFA_F_PERMANENT) != 0};
    }
    s.interfaces[name->second].addrs.push_back(ia);
  });
  if (!r) return std::unexpected(r.error());
  // Default routes of the main table.
  std::optional<std::string> v4_default, v6_default;
  rtmsg route{};
  route.rtm_family = AF_UNSPEC;
  r = dump(fd, RTM_GETROUTE, route, next_seq++, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    const auto* m = static_cast<const rtmsg*>(NLMSG_DATA(h));
    // A destination prefix of length 0 matches every address, which makes this a default route.
    // Unreachable and blackhole routes are left out by the type test.
    if (m->rtm_dst_len != 0 || m->rtm_type != RTN_UNICAST) return;
    // The table number in the header has eight bits too, so RTA_TABLE takes precedence when it is
    // sent.
    std::uint32_t table = m->rtm_table, oif = 0;
    each_attr(RTM_RTA(m), RTM_PAYLOAD(h), [&](const rtattr* a) {
      if (a->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(a), sizeof table);
      if (a->rta_type == RTA_OIF) std::memcpy(&oif, RTA_DATA(a), sizeof oif);
    });
    if (table != RT_TABLE_MAIN) return;
    auto name = names.find(oif);
    if (name == names.end()) return;
    auto& slot = m->rtm_family == AF_INET ? v4_default : v6_default;
    // The first default route of each family in dump order is kept; metrics are not compared.
    if (!slot) slot = name->second;
  });
  if (!r) return std::unexpected(r.error());
  // IPv4 wins: with an IPv4 default on eth0 and an IPv6 one on wlan0 the result is eth0.
  s.default_route_interface = v4_default ? v4_default : v6_default;

  for (auto& [_, i] : s.interfaces) {
    // Sorting makes the list independent of the order in which the kernel reports addresses, so a
    // mere reordering doesn't look like a change.
    std::sort(i.addrs.begin(), i.addrs.end(), [](const InterfaceAddr& a, const InterfaceAddr& b) {
      return a.addr < b.addr;
    });
    if (!i.is_up || i.is_loopback) continue;
    for (const auto& a : i.addrs) {
      // Link-local addresses alone don't give connectivity, so an interface with nothing else
      // leaves both flags false. A deprecated IPv6 address stays in the list but doesn't set
      // have_v6.
      if (is_link_local(a.addr)) continue;
      if (a.addr.is_v4()) s.have_v4 = true;
      else if (!deprecated(a)) s.have_v6 = true;
    }
  }
  return s;
}

// The addresses of an up interface that count for the major test.
std::set<IpAddr> interesting(const Interface& i) {
  // Deprecated addresses are kept here, unlike in have_v6, so an address that merely becomes
  // deprecated is major only if it was the last one to keep have_v6 true.
  std::set<IpAddr> out;
  if (!i.is_up || i.is_loopback) return out;
  for (const auto& a : i.addrs) {
    if (!is_link_local(a.addr)) out.insert(a.addr);
  }
  return out;
}

}  // namespace

std::vector<IpAddr> State::local_addresses() const {
  std::vector<IpAddr> out;
  for (const auto& [_, i] : interfaces) {
    if (!i.is_up || i.is_loopback) continue;
    // Link-local and deprecated addresses are included; callers that don't want them must filter.
    for (const auto& a : i.addrs) out.push_back(a.addr);
  }
  return out;
}

std::vector<IpAddr> State::loopback_addresses() const {
  std::vector<IpAddr> out;
  for (const auto& [_, i] : interfaces) {
    if (!i.is_up || !i.is_loopback) continue;
    for (const auto& a : i.addrs) out.push_back(a.addr);
  }
  return out;
}

// Gives nullopt both for an address no interface has and for an IPv4 address, whose entry carries
// no flags.
std::optional<Ipv6AddrFlags> State::ipv6_flags(const IpAddr& addr) const {
  for (const auto& [_, i] : interfaces) {
    for (const auto& a : i.addrs) {
      if (a.addr == addr) return a.flags;
    }
  }
  return std::nullopt;
}

// One line for logs. A down interface without addresses shows as "eth0(down:)", and a loopback has
// ",lo" after its status.
std::string State::to_text() const {
  std::string out = fmt::format("have_v4={} have_v6={} default_route_interface={} interfaces=[", have_v4, have_v6,
                                default_route_interface.value_or("none"));
  bool first = true;
  for (const auto& [name, i] : interfaces) {
    out += fmt::format("{}{}({}{}:", first ? "" : ", ", name, i.is_up ? "up" : "down", i.is_loopback ? ",lo" : "");
    first = false;
    for (const auto& a : i.addrs) {
      out += fmt::format(" {}/{}{}", a.addr.to_string(), a.prefix_len, deprecated(a) ? "(deprecated)" : "");
    }
    out += ")";
  }
  return out + "]";
}

bool is_major_change(const State& old, const State& now) {
  if (old.have_v4 != now.have_v4 || old.have_v6 != now.have_v6) return true;
  if (old.default_route_interface != now.default_route_interface) return true;
  // The union of both name sets, so interfaces that appeared or vanished are compared as well. A
  // missing one stands for an interface without addresses: a new link that has only link-local
  // addresses is not a major change.
  std::set<std::string> names;
  for (const auto& [n, _] : old.interfaces) names.insert(n);
  for (const auto& [n, _] : now.interfaces) names.insert(n);
  static const Interface kNone;
  for (const auto& n : names) {
    auto a = old.interfaces.find(n), b = now.interfaces.find(n);
    const Interface& x = a == old.interfaces.end() ? kNone : a->second;
    const Interface& y = b == now.interfaces.end() ? kNone : b->second;
    if (interesting(x) != interesting(y)) return true;
  }
  return false;
}

IoResult<State> read_state() {
  auto fd = open_netlink(0, false);
  if (!fd) return std::unexpected(fd.error());
  return read_state_on(fd->get());
}

struct Monitor::Impl {
  // Without it, two readers on one socket could each receive the answers meant for the other and
  // skip them as foreign.
  std::mutex mu;  // one dump at a time on `request`
  Fd request;

  IoResult<State> read() {
    std::lock_guard lk(mu);
    return read_state_on(request.get());
  }
};

namespace {
// Waits for kernel announcements and publishes every different state.
rt::awaitable<void> watch_kernel(std::shared_ptr<Monitor::Impl> impl, asio::posix::stream_descriptor events,
                                 rt::Watchable<State> state, rt::Clock clock) {
  alignas(nlmsghdr) std::array<std::uint8_t, 1 << 16> buf;
  // Empties the queue without looking at the messages. Any failing recv ends the loop, be it an
  // empty queue or an overflow.
  auto drain = [&] {
    while (::recv(events.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
    }
  };
  for (;;) {
    boost::system::error_code ec;
    co_await events.async_wait(asio::posix::descriptor_base::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // A failed wait ends the watching for good, while a failed read below is only logged and the
      // next announcement tries again.
      diag::warn(kTarget, "netlink wait failed: " + ec.message());
      co_return;
    }
    drain();
    co_await clock.sleep_for(kSettle);
    // Must come before the read: an announcement that arrives during or after the read then stays
    // queued and wakes the next wait. Draining afterwards could throw away news of a change the
    // read had missed.
    drain();  // an overflow (ENOBUFS) lands here too: the re-read covers it
    auto s = impl->read();
    if (!s) {
      diag::warn(kTarget, "failed to read the network state: " + s.error().display());
      continue;
    }
    if (state.set(std::move(*s))) diag::debug(kTarget, "network state changed");
  }
}
}  // namespace

IoResult<std::shared_ptr<Monitor>> Monitor::create(rt::Executor ex, rt::Clock clock) {
  // Subscribed before the first read, so a change that happens during setup is already queued when
  // the watcher starts.
  auto events = open_netlink(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                                 RTMGRP_IPV6_ROUTE,
                             true);
  if (!events) return std::unexpected(events.error());
  auto request = open_netlink(0, false);
  if (!request) return std::unexpected(request.error());
  auto impl = std::make_shared<Impl>();
  impl->request = std::move(*request);
  auto first = impl->read();
  if (!first) return std::unexpected(first.error());
  // Being offline is a valid state and doesn't fail creation; only socket and read errors do.
  if (!first->default_route_interface) diag::warn(kTarget, "no default route found");
  std::shared_ptr<Monitor> m(new Monitor(impl, *first));
  // release hands the descriptor to the stream, which closes it from now on.
  asio::posix::stream_descriptor desc(ex, events->release());
  // The watcher gets the pieces it needs but no pointer to the Monitor, so the task doesn't keep
  // the Monitor alive and the destructor can run and abort it.
  m->task_ = rt::spawn(ex, watch_kernel(impl, std::move(desc), m->state_, std::move(clock)));
  return m;
}

Monitor::Monitor(std::shared_ptr<Impl> impl, State first) : impl_(std::move(impl)), state_(std::move(first)) {}

Monitor::~Monitor() { stop(); }

// Forces a re-read at once on the calling thread, without the settle delay. On failure the last
// published state stays in place.
void Monitor::network_changed() {
  auto s = impl_->read();
  if (!s) {
    diag::warn(kTarget, "failed to read the network state: " + s.error().display());
    return;
  }
  state_.set(std::move(*s));
}

void Monitor::stop() {
  // The test covers a Monitor destroyed before its watcher was started.
  if (task_) task_.abort();
}

}  // namespace util::netmon
