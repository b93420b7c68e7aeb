/*
 * Carries datagrams between two non-blocking UDP sockets, passing each one through the Impairer on
 * the way. Forwarder::open() checks the settings, prepares both sockets and hands them to the
 * object, whose destructor closes them. Each step() sends what is due, sleeps until traffic or the
 * next deadline, reads both sockets into the Impairer and sends again. The reading side records
 * the latest client address and the sending side uses it for replies. None of this state is
 * locked, so one thread must do the stepping.
 */
#include "testing/udp_impair/forwarder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace udp_impair {

std::uint16_t Address::port() const {
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
  return 0;
}

bool Address::loopback() const {
  if (storage.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(storage).sin_addr.s_addr) >> 24) == 127;
  if (storage.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a);
  }
  return false;
}

std::string Address::text() const {
  char host[INET6_ADDRSTRLEN] = "?";
  if (storage.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(port());
  }
  if (storage.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port());
  }
  return "?";
}

// The comparison is bytewise, so the port, padding and an IPv6 scope id count as well as the host.
// It relies on storage starting out zeroed, so that bytes nobody fills in still match.
bool operator==(const Address& a, const Address& b) {
  return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

std::optional<Address> parse_address(std::string_view text) {
  std::string host;
  std::string_view port_text;
  bool v6 = false;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    // The bound on close + 1 must come before the read of text[close + 1]. For "[::1]:9" close is
    // 4, so the host is the 3 characters from 1 and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // An unbracketed "::1" splits here into host ":" and port "1", and inet_pton then refuses the
    // host.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  // Five digits give at most 99999, so the sum below cannot overflow before the range check.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  Address a;
  if (v6) {
    auto& s = reinterpret_cast<sockaddr_in6&>(a.storage);
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton accepts numeric addresses only, so a host name fails here without any lookup.
    if (inet_pton(AF_INET6, host.c_str(), &s.sin6_addr) != 1) return std::nullopt;
    a.length = sizeof s;
  } else {
    auto& s = reinterpret_cast<sockaddr_in&>(a.storage);
    s.sin_family = AF_INET;
    s.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &s.sin_addr) != 1) return std::nullopt;
    a.length = sizeof s;
  }
  return a;
}

namespace {

std::string sys_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Large kernel buffers, so that bursts are shaped by the model and not by
// the kernel's own drops.
void widen_buffers(int fd) {
  int size = 4 << 20;
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    int force = opt == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    // The FORCE options may exceed the system limit but need a privilege; without it the plain
    // option asks for as much as the limit allows. Failure of both is ignored, leaving the default
    // size.
    if (setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) != 0) setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
  }
}

std::expected<int, std::string> udp_socket(int family) {
  // take_in() reads until the socket reports it is empty, so a blocking socket would hang there.
  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(sys_error("socket"));
  widen_buffers(fd);
  return fd;
}

// Limits one take_in() call, so a flood on one socket cannot hold up the other direction or the
// datagrams already due.
constexpr int kMaxDatagramsPerTurn = 512;

}  // namespace

std::expected<std::unique_ptr<Forwarder>, std::string> Forwarder::open(const Address& listen, const Address& target,
                                                                        Config config) {
  // Settings are checked before any socket exists, so there is nothing to close on this path.
  if (auto why = invalid_reason(config)) return std::unexpected(std::string("bad impairment settings: ") + *why);
  auto lfd = udp_socket(listen.storage.ss_family);
  if (!lfd) return std::unexpected(lfd.error());
  if (bind(*lfd, reinterpret_cast<const sockaddr*>(&listen.storage), listen.length) != 0) {
    // The message is built before close(), which may overwrite errno. The later failure paths keep
    // the same order and close every descriptor opened so far.
    auto e = sys_error(("bind " + listen.text()).c_str());
    close(*lfd);
    return std::unexpected(e);
  }
  Address bound;
  // getsockname() reads this as the room available and writes back the real size. The call is
  // needed because port 0 lets the kernel choose.
  bound.length = sizeof bound.storage;
  if (getsockname(*lfd, reinterpret_cast<sockaddr*>(&bound.storage), &bound.length) != 0) {
    auto e = sys_error("getsockname");
    close(*lfd);
    return std::unexpected(e);
  }
  auto ufd = udp_socket(target.storage.ss_family);
  if (!ufd) {
    close(*lfd);
    return std::unexpected(ufd.error());
  }
  // Connected, so the kernel hands us only the target's datagrams.
  if (connect(*ufd, reinterpret_cast<const sockaddr*>(&target.storage), target.length) != 0) {
    auto e = sys_error(("connect " + target.text()).c_str());
    close(*lfd);
    close(*ufd);
    return std::unexpected(e);
  }
  return std::unique_ptr<Forwarder>(new Forwarder(*lfd, *ufd, bound, target, std::move(config)));
}

// Takes ownership of both descriptors. The 65536-byte buffer is larger than an ordinary UDP
// payload can be, so recvfrom() does not cut datagrams short.
Forwarder::Forwarder(int listen_fd, int upstream_fd, Address bound, Address target, Config config)
    : listen_fd_(listen_fd),
      upstream_fd_(upstream_fd),
      bound_(bound),
      target_(target),
      impairer_(std::move(config), Clock::now()),
      buffer_(65536) {}

Forwarder::~Forwarder() {
  close(listen_fd_);
  close(upstream_fd_);
}

// Reads until the socket is empty or the limit is reached. Whatever is left stays in the kernel,
// and the next ppoll() reports it again at once.
std::expected<void, std::string> Forwarder::take_in(int fd, Direction dir) {
  for (int i = 0; i < kMaxDatagramsPerTurn; ++i) {
    Address from;
    from.length = sizeof from.storage;
    ssize_t n = recvfrom(fd, buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&from.storage),
                         &from.length);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      if (errno == EINTR) continue;
      // An ICMP error from an earlier send surfaces here; it is not ours.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return std::unexpected(sys_error("recvfrom"));
    }
    if (dir == Direction::forward) {
      ++stats_.received_from_clients;
      // The first client is not a change: senders A, B, A count as 2. The address is recorded even
      // if the model then drops the datagram.
      if (client_ && !(*client_ == from)) ++stats_.client_changes;
      client_ = from;
    } else {
      ++stats_.received_from_target;
    }
    // Only the n bytes received are copied, as the buffer is reused on the next pass. An empty
    // datagram is offered too.
    impairer_.offer(dir, Clock::now(), Bytes(buffer_.begin(), buffer_.begin() + n));
  }
  return {};
}

void Forwarder::send_due() {
  // The clock is read afresh on each pass, so datagrams that fall due while others are being sent
  // go out as well.
  while (auto d = impairer_.poll(Clock::now())) {
    ssize_t n;
    if (d->direction == Direction::forward) {
      n = send(upstream_fd_, d->data.data(), d->data.size(), 0);
    } else {
      // The client is looked up when the reply is sent, not when it arrived, so a delayed reply
      // follows a client that has since moved.
      if (!client_) {
        ++stats_.no_client;
        continue;
      }
      n = sendto(listen_fd_, d->data.data(), d->data.size(), 0, reinterpret_cast<const sockaddr*>(&client_->storage),
                 client_->length);
    }
    if (n < 0) ++stats_.send_failed;
  }
}

std::expected<void, std::string> Forwarder::step(Duration max_wait) {
  send_due();
  Duration wait = max_wait;
  // An overdue deadline gives a negative difference, which becomes a zero wait. With max_wait at
  // 50 ms and a datagram due in 3 ms, the wait is 3 ms.
  if (auto next = impairer_.next_deadline()) wait = std::clamp<Duration>(*next - Clock::now(), Duration::zero(), wait);
  if (wait < Duration::zero()) wait = Duration::zero();
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {upstream_fd_, POLLIN, 0}};
  // A timespec can hold waits shorter than a millisecond, which poll() cannot. The remainder goes
  // into the nanosecond field unscaled, so Duration must tick in nanoseconds.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
  timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((wait - secs).count())};
  int r = ppoll(fds, 2, &ts, nullptr);
  if (r < 0) {
    // A signal ends the turn without error, so the caller can look at its flags straight away.
    if (errno == EINTR) return {};
    return std::unexpected(sys_error("ppoll"));
  }
  if (r > 0) {
    // POLLERR counts as readable because recvfrom() is what collects the pending socket error;
    // left in place, it would make every later ppoll() return immediately.
    if (fds[0].revents & (POLLIN | POLLERR)) {
      if (auto ok = take_in(listen_fd_, Direction::forward); !ok) return ok;
    }
    if (fds[1].revents & (POLLIN | POLLERR)) {
      if (auto ok = take_in(upstream_fd_, Direction::reverse); !ok) return ok;
    }
  }
  // Lets datagrams that arrived in this turn and carry no delay leave without waiting for the next
  // one.
  send_due();
  return {};
}

// Reaching the deadline is a normal end, not an error. Setting the flag does not wake ppoll(),
// hence the short waits.
std::expected<void, std::string> Forwarder::run(const std::atomic<bool>& stop, std::optional<Instant> deadline) {
  while (!stop.load()) {
    Duration wait = std::chrono::milliseconds(50);
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Duration::zero()) return {};
      wait = std::min<Duration>(wait, left);
    }
    if (auto ok = step(wait); !ok) return ok;
  }
  return {};
}

}  // namespace udp_impair
