/*
 * Drives a Forwarder over real loopback sockets, with the client, the forwarder and the target all
 * in one thread. Sent datagrams wait in kernel buffers until turn_until() steps the forwarder, and
 * its callback then plays the peers' part between turns. Conditions are polled with a generous
 * time limit, so the tests do not depend on how many turns the kernel needs.
 */
#include "testing/udp_impair/forwarder.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

namespace udp_impair {
namespace {

using namespace std::chrono_literals;

// A non-blocking UDP socket bound to 127.0.0.1 on an ephemeral port.
class Socket {
 public:
  Socket() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    address_ = *parse_address("127.0.0.1:0");
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address_.storage), address_.length), 0);
    // The length is reset to the full storage size so that getsockname() has room to replace port
    // 0 with the one the kernel picked.
    address_.length = sizeof address_.storage;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address_.storage), &address_.length);
  }
  ~Socket() { close(fd_); }
  const Address& address() const { return address_; }
  // ASSERT_EQ needs a function returning void, and on failure it leaves only this helper, not the
  // calling test.
  void send_to(const Address& to, const Bytes& b) {
    ASSERT_EQ(sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to.storage), to.length),
              static_cast<ssize_t>(b.size()));
  }
  // Any receive error, including an empty socket, gives nullopt, which is what ends the draining
  // loops in the tests.
  std::optional<std::pair<Bytes, Address>> receive() {
    Bytes b(65536);
    Address from;
    from.length = sizeof from.storage;
    ssize_t n = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from.storage), &from.length);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return std::pair{b, from};
  }

 private:
  int fd_ = -1;
  Address address_;
};

// Turns the forwarder, and `between` after each turn, until `done` holds or
// five seconds pass: a bound on the wait, not a measure of speed.
bool turn_until(Forwarder& f, const std::function<void()>& between, const std::function<bool()>& done) {
  const Instant give_up = Clock::now() + 5s;
  while (!done()) {
    if (Clock::now() > give_up) return false;
    auto ok = f.step(5ms);
    EXPECT_TRUE(ok) << ok.error();
    between();
  }
  return true;
}

TEST(UdpImpairForwarder, RelaysBothWaysAndAnswersTheLatestClient) {
  Socket echo, client_a, client_b;
  auto f = Forwarder::open(*parse_address("127.0.0.1:0"), echo.address(), Config{});
  ASSERT_TRUE(f) << f.error();
  Forwarder& fw = **f;
  ASSERT_NE(fw.bound().port(), 0);

  std::vector<Address> echo_seen_from;
  auto echo_back = [&] {
    // Replies go to the source address of each datagram, which is the forwarder's own socket. They
    // reach the client no earlier than the next turn.
    while (auto in = echo.receive()) {
      echo_seen_from.push_back(in->second);
      echo.send_to(in->second, in->first);
    }
  };

  constexpr int n = 50;
  // The first byte carries the index, so that the check below can prove the order and not just the
  // number of replies.
  for (int i = 0; i < n; ++i) client_a.send_to(fw.bound(), Bytes{static_cast<std::uint8_t>(i), 0x11});
  std::vector<Bytes> got_a;
  ASSERT_TRUE(turn_until(fw, [&] {
    echo_back();
    while (auto r = client_a.receive()) {
      EXPECT_EQ(r->second, fw.bound());  // replies come from the address the client spoke to
      got_a.push_back(r->first);
    }
  }, [&] { return got_a.size() == n; }));
  for (int i = 0; i < n; ++i) EXPECT_EQ(got_a[static_cast<std::size_t>(i)][0], i);
  // The target sees one address, the forwarder's own socket.
  for (const auto& a : echo_seen_from) EXPECT_EQ(a, echo_seen_from.front());
  // The target must not see the client's address, or its replies would bypass the forwarder.
  EXPECT_FALSE(echo_seen_from.front() == client_a.address());

  // A second client takes over: replies follow it.
  client_b.send_to(fw.bound(), Bytes{0x22});
  std::optional<Bytes> got_b;
  ASSERT_TRUE(turn_until(fw, [&] {
    echo_back();
    if (auto r = client_b.receive()) got_b = r->first;
  }, [&] { return got_b.has_value(); }));
  EXPECT_EQ(*got_b, Bytes{0x22});
  // All of the first client's replies were drained above, so anything here would be the second
  // client's reply sent to the wrong place.
  EXPECT_FALSE(client_a.receive());
  EXPECT_EQ(fw.client(), client_b.address());
  // The first client to speak is not counted as a change, so two clients give 1.
  EXPECT_EQ(fw.stats().client_changes, 1u);
  // 50 datagrams from the first client and one from the second make 51 each way.
  EXPECT_EQ(fw.impairer().stats(Direction::forward).delivered, n + 1u);
  EXPECT_EQ(fw.impairer().stats(Direction::reverse).delivered, n + 1u);
}

TEST(UdpImpairForwarder, LossyForwardReachesNobody) {
  Socket target, client;
  Config cfg;
  cfg.forward.loss = 1;
  auto f = Forwarder::open(*parse_address("127.0.0.1:0"), target.address(), cfg);
  ASSERT_TRUE(f) << f.error();
  Forwarder& fw = **f;
  for (int i = 0; i < 20; ++i) client.send_to(fw.bound(), Bytes{1, 2, 3});
  // The counter rises just before the datagram is offered to the model, but both happen within one
  // step(), so the model's figures are settled when this returns.
  ASSERT_TRUE(turn_until(fw, [] {}, [&] { return fw.stats().received_from_clients == 20; }));
  EXPECT_EQ(fw.impairer().stats(Direction::forward).dropped_loss, 20u);
  // A lost datagram must be gone at once and not sit in the queue.
  EXPECT_EQ(fw.impairer().pending(), 0u);
  EXPECT_FALSE(target.receive());
}

TEST(UdpImpairForwarder, CutReverseSwallowsRepliesUntilRestored) {
  Socket target, client;
  auto f = Forwarder::open(*parse_address("127.0.0.1:0"), target.address(), Config{});
  ASSERT_TRUE(f) << f.error();
  Forwarder& fw = **f;
  // This first datagram does two jobs: it shows the target which address to reply to, and it gives
  // the forwarder a client to send replies to.
  client.send_to(fw.bound(), Bytes{9});
  std::optional<std::pair<Bytes, Address>> in;
  ASSERT_TRUE(turn_until(fw, [&] { in = target.receive(); }, [&] { return in.has_value(); }));
  const Address upstream = in->second;  // the forwarder's socket towards the target

  fw.impairer().set_cut(Direction::reverse, true);
  target.send_to(upstream, Bytes{7});
  // The reply has to be taken in while the cut is on. Restoring any sooner would let it through
  // and break the last check.
  ASSERT_TRUE(turn_until(fw, [] {}, [&] { return fw.stats().received_from_target == 1; }));
  EXPECT_EQ(fw.impairer().stats(Direction::reverse).dropped_blackhole, 1u);

  fw.impairer().set_cut(Direction::reverse, false);
  target.send_to(upstream, Bytes{8});
  std::optional<Bytes> back;
  ASSERT_TRUE(turn_until(fw, [&] {
    if (auto r = client.receive()) back = r->first;
  }, [&] { return back.has_value(); }));
  EXPECT_EQ(*back, Bytes{8});  // the swallowed reply never shows up
}

TEST(UdpImpairForwarder, OpenReportsWhatFailed) {
  // This socket keeps its port for the whole test, so binding the same address again must fail.
  Socket taken;
  auto f = Forwarder::open(taken.address(), *parse_address("127.0.0.1:9"), Config{});
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().find("bind 127.0.0.1:"), std::string::npos) << f.error();
  Config bad;
  // A probability above 1 is refused by the settings check, before any socket is opened.
  bad.forward.loss = 2;
  auto g = Forwarder::open(*parse_address("127.0.0.1:0"), *parse_address("127.0.0.1:9"), bad);
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().find("loss"), std::string::npos) << g.error();
}

}  // namespace
}  // namespace udp_impair
