/*
 * Runs the socket wrapper over real loopback sockets, so what is checked is what the kernel
 * delivers. Each test makes its own runtime and binds to port 0; where a port is needed it is read
 * back through local_addr, which keeps tests from colliding. Sends and receives run in coroutines
 * driven by block_on or spawn, and Receiver supplies the buffers and cuts received entries back
 * into datagrams. Inside coroutines the checks are EXPECT with an explicit break, because a fatal
 * ASSERT expands to a plain return, which a coroutine may not contain.
 */
#include "util/udp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <numeric>
#include <vector>

#include "util/diag.hpp"

namespace util::udp {
namespace {

namespace asio = boost::asio;

// Port 0 lets the system pick a free port.
SocketAddr lo4(std::uint16_t port = 0) { return {asio::ip::address_v4::loopback(), port}; }

// Four 64 KiB buffers cut from one allocation, each large enough for any UDP datagram. The spans
// point into this object's own storage, so a copy would still refer to the original's bytes.
struct Receiver {
  std::vector<std::uint8_t> storage = std::vector<std::uint8_t>(4 * 65536);
  std::array<std::span<std::uint8_t>, 4> bufs;
  std::array<RecvMeta, 4> metas;
  Receiver() {
    for (std::size_t i = 0; i < bufs.size(); ++i) bufs[i] = {storage.data() + i * 65536, 65536};
  }
  // Every datagram of the entries, split at their strides.
  std::vector<std::vector<std::uint8_t>> split(std::size_t n) const {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < n; ++i) {
      // An entry of 5300 bytes with stride 1000 gives five datagrams of 1000 and one of 300. A
      // dropped datagram has len 0 and gives none; any other entry needs a nonzero stride or the
      // loop would not advance.
      for (std::size_t off = 0; off < metas[i].len; off += metas[i].stride) {
        auto len = std::min(metas[i].stride, metas[i].len - off);
        out.emplace_back(bufs[i].data() + off, bufs[i].data() + off + len);
      }
    }
    return out;
  }
};

// Byte i is seed + 7 * i modulo 256. Segments cut at 1000 bytes therefore start with different
// values (seed 1 gives 1, 89, 177, ...), so a swapped or shifted segment shows up in a comparison.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

// Receives until `want` datagrams came.
rt::awaitable<std::vector<std::vector<std::uint8_t>>> recv_datagrams(UdpSocket& s, std::size_t want) {
  Receiver r;
  std::vector<std::vector<std::uint8_t>> got;
  // One receive may bring several datagrams, so the result can hold more than `want`. The buffers
  // are reused each round, which works because split copies the bytes out.
  while (got.size() < want) {
    auto n = co_await s.recv(r.bufs, r.metas);
    EXPECT_TRUE(n) << n.error().display();
    // Returning what came so far lets the caller's comparison fail instead of waiting for ever.
    if (!n) break;
    for (auto& d : r.split(*n)) got.push_back(std::move(d));
  }
  co_return got;
}

// The receiver must see the same datagram boundaries whether or not either end uses offload.
TEST(Udp, SegmentedRunsArriveAsTheirDatagrams) {
  struct Case {
    bool tx_offload, rx_offload;
  };
  for (Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << "tx " << c.tx_offload << " rx " << c.rx_offload);
    rt::Runtime runtime(rt::RuntimeOptions{.threads = 2});
    auto tx = UdpSocket::bind(runtime.executor(), lo4(), {.offload = c.tx_offload});
    auto rx = UdpSocket::bind(runtime.executor(), lo4(), {.offload = c.rx_offload});
    ASSERT_TRUE(tx && rx);
    auto to = *(*rx)->local_addr();
    // With a segment size of 1000 the run is five full datagrams and a last one of 300 bytes; the
    // lone one follows as a separate transmit.
    auto run = pattern(5 * 1000 + 300, 1), lone = pattern(77, 2);
    std::vector<std::vector<std::uint8_t>> want;
    for (std::size_t off = 0; off < run.size(); off += 1000)
      want.emplace_back(run.begin() + off, run.begin() + std::min(run.size(), off + 1000));
    want.push_back(lone);
    // The coroutine reaches its captures through the closure, a temporary that lives until the end
    // of this full expression. block_on finishes within it, so the references stay valid.
    auto got = runtime.block_on([&]() -> rt::awaitable<std::vector<std::vector<std::uint8_t>>> {
      std::array<Transmit, 2> batch{Transmit{to, run, 1000, Ecn::Ect0}, Transmit{to, lone, 0, Ecn::NotEct}};
      auto sent = co_await (*tx)->send(batch);
      EXPECT_TRUE(sent);
      co_return co_await recv_datagrams(**rx, want.size());
    }());
    // Vectors compare in order, so the lone datagram must also arrive after the whole run.
    EXPECT_EQ(got, want);
  }
}

TEST(Udp, DualStackSocketReachesIpv4PeersAsMappedAddresses) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  auto v6 = UdpSocket::bind(runtime.executor(), {asio::ip::address_v6::any(), 0});
  if (!v6) GTEST_SKIP() << "no IPv6 here";
  auto v4 = UdpSocket::bind(runtime.executor(), lo4());
  ASSERT_TRUE(v4);
  const auto v6_port = (*v6)->local_addr()->port();
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto d = pattern(10, 3);
    // The destination is a plain IPv4 address although the sending socket is IPv6; the socket has
    // to accept that form itself.
    std::array<Transmit, 1> to_v4{Transmit{*(*v4)->local_addr(), d}};
    EXPECT_TRUE(co_await (*v6)->send(to_v4));
    Receiver r;
    auto n = co_await (*v4)->recv(r.bufs, r.metas);
    EXPECT_TRUE(n && *n == 1);
    EXPECT_EQ(r.metas[0].addr.port(), v6_port);
    // And back: the IPv6 socket reports the IPv4 sender as ::ffff:127.0.0.1.
    std::array<Transmit, 1> to_v6{Transmit{lo4(v6_port), d}};
    EXPECT_TRUE(co_await (*v4)->send(to_v6));
    n = co_await (*v6)->recv(r.bufs, r.metas);
    EXPECT_TRUE(n && *n == 1);
    EXPECT_EQ(r.metas[0].addr.address(), asio::ip::make_address("::ffff:127.0.0.1"));
  }());
}

// A receiver that began waiting before the rebind must get a datagram sent after it, at the same
// address.
TEST(Udp, RebindKeepsThePortAndWakesAWaitingReceiver) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 2});
  auto rx = UdpSocket::bind(runtime.executor(), lo4());
  auto tx = UdpSocket::bind(runtime.executor(), lo4());
  ASSERT_TRUE(rx && tx);
  const auto before = *(*rx)->local_addr();
  // The task holds the socket by reference, so `rx` has to stay alive until the join below.
  auto receiving = runtime.spawn(recv_datagrams(**rx, 1));
  // Let the receiver start waiting on the first system socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE((*rx)->rebind());
  // The socket was first bound with port 0, so an equal address shows that rebind took the port in
  // use and not the one first asked for.
  EXPECT_EQ(*(*rx)->local_addr(), before);
  auto d = pattern(33, 4);
  auto got = runtime.block_on([&]() -> rt::awaitable<std::vector<std::vector<std::uint8_t>>> {
    std::array<Transmit, 1> b{Transmit{before, d}};
    EXPECT_TRUE(co_await (*tx)->send(b));
    auto j = co_await receiving.join();
    EXPECT_TRUE(j);
    // A failed task yields an empty list, which the size check below reports.
    co_return j ? *j : std::vector<std::vector<std::uint8_t>>{};
  }());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], d);
}

TEST(Udp, CloseWakesTheReceiverWithAnError) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 2});
  auto rx = UdpSocket::bind(runtime.executor(), lo4());
  ASSERT_TRUE(rx);
  // The lambda captures nothing and takes the socket as a parameter, because the closure is gone
  // once this statement ends while the task runs on. The parameter lives in the coroutine itself.
  auto receiving = runtime.spawn([](std::shared_ptr<UdpSocket> s) -> rt::awaitable<IoResult<std::size_t>> {
    Receiver r;
    co_return co_await s->recv(r.bufs, r.metas);
  }(*rx));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*rx)->close();
  // Two results are nested here: the outer one says whether the task could be joined, the inner
  // one is what recv returned.
  auto r = runtime.block_on(receiving.join());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), IoKind::NotConnected);
  // Closing is final: neither a rebind nor a send may bring the socket back.
  EXPECT_FALSE((*rx)->rebind());
  std::array<Transmit, 1> b{Transmit{lo4(9), ByteView()}};
  EXPECT_FALSE((*rx)->try_send(b));
}

TEST(Udp, ADatagramTooBigForItsBufferLeavesAnEmptyEntry) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  // Without coalescing each datagram takes a buffer of its own, which the entry by entry checks
  // below rely on.
  auto rx = UdpSocket::bind(runtime.executor(), lo4(), {.offload = false});
  auto tx = UdpSocket::bind(runtime.executor(), lo4());
  ASSERT_TRUE(rx && tx);
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto big = pattern(500, 5), small = pattern(50, 6);
    std::array<Transmit, 2> b{Transmit{*(*rx)->local_addr(), big}, Transmit{*(*rx)->local_addr(), small}};
    EXPECT_TRUE(co_await (*tx)->send(b));
    // Buffers of 100 bytes: the datagram of 500 cannot fit, the one of 50 can.
    std::vector<std::uint8_t> s1(100), s2(100);
    std::array<std::span<std::uint8_t>, 2> bufs{std::span(s1), std::span(s2)};
    std::array<RecvMeta, 2> metas;
    std::size_t seen = 0;
    while (seen < 2) {
      // Both entries may come in one receive or in two. Moving both spans on by `seen` keeps the
      // first datagram in slot 0 and the second in slot 1.
      auto n = co_await (*rx)->recv(std::span(bufs).subspan(seen), std::span(metas).subspan(seen));
      EXPECT_TRUE(n);
      if (!n) break;
      seen += *n;
    }
    // The dropped datagram still counts as an entry; if it did not, the loop above would wait for
    // a second one that never comes.
    EXPECT_EQ(metas[0].len, 0u);
    EXPECT_EQ(metas[1].len, 50u);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), s2.begin()));
  }());
}

TEST(Udp, RefusedBufferSizeIsLoggedAtDebugLevel) {
  // The system caps the buffers far below this: the bind still works.
  diag::ScopedCapture cap;
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  // Asks for 1 GiB. The capture has to exist before this call, since the message is logged during
  // the bind.
  auto s = UdpSocket::bind(runtime.executor(), lo4(), {.buffer_bytes = std::size_t{1} << 30});
  ASSERT_TRUE(s);
  auto ev = cap->find("recv buffer size");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->level, diag::Level::Debug);
  EXPECT_EQ(ev->target, "util::udp");
}

}  // namespace
}  // namespace util::udp

namespace util::udp {
namespace {

// Both sockets are bound to the wildcard address, so the receiver must learn each datagram's
// destination separately and the sender may choose a source per transmit.
TEST(Udp, DestinationAndSourceAddresses) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  auto rx = UdpSocket::bind(runtime.executor(), {asio::ip::address_v4::any(), 0});
  auto tx = UdpSocket::bind(runtime.executor(), {asio::ip::address_v4::any(), 0});
  ASSERT_TRUE(rx && tx);
  const auto port = (*rx)->local_addr()->port();
  const auto tx_port = (*tx)->local_addr()->port();
  struct Case {
    const char* to;
    std::optional<const char*> from;  // the source asked for
    const char* seen_from;
  };
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, "127.0.0.1"},
      {"127.0.0.3", std::nullopt, "127.0.0.1"},  // the kernel picks the interface's first address
      {"127.0.0.1", "127.0.0.2", "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    runtime.block_on([&]() -> rt::awaitable<void> {
      auto d = pattern(20, 7);
      std::optional<IpAddr> src;
      if (c.from) src = asio::ip::make_address(*c.from);
      std::array<Transmit, 1> b{Transmit{SocketAddr(asio::ip::make_address(c.to), port), d, 0, Ecn::NotEct, src}};
      EXPECT_TRUE(co_await (*tx)->send(b));
      Receiver r;
      auto n = co_await (*rx)->recv(r.bufs, r.metas);
      EXPECT_TRUE(n && *n == 1);
      // The whole endpoint is compared: asking for another source changes the address but must
      // leave the port alone.
      EXPECT_EQ(r.metas[0].addr, SocketAddr(asio::ip::make_address(c.seen_from), tx_port));
      EXPECT_EQ(r.metas[0].dst_ip, asio::ip::make_address(c.to));
    }());
  }
  // A run sent one datagram at a time (no offload) keeps its source too.
  auto split = UdpSocket::bind(runtime.executor(), {asio::ip::address_v4::any(), 0}, {.offload = false});
  ASSERT_TRUE(split);
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto d = pattern(20, 8);
    // 20 bytes in segments of 10 make two datagrams, both of which must carry the chosen source.
    std::array<Transmit, 1> b{
        Transmit{SocketAddr(asio::ip::make_address("127.0.0.1"), port), d, 10, Ecn::NotEct,
                 asio::ip::make_address("127.0.0.2")}};
    EXPECT_TRUE(co_await (*split)->send(b));
    std::size_t datagrams = 0;
    // The receiver may coalesce the two into one entry or report two, so datagrams are counted,
    // not entries; the stride is 10 either way.
    while (datagrams < 2) {
      Receiver r;
      auto n = co_await (*rx)->recv(r.bufs, r.metas);
      EXPECT_TRUE(n);
      if (!n) break;
      for (std::size_t i = 0; i < *n; ++i) {
        EXPECT_EQ(r.metas[i].stride, 10u);
        EXPECT_EQ(r.metas[i].addr.address(), asio::ip::make_address("127.0.0.2"));
      }
      datagrams += r.split(*n).size();
    }
  }());
}

// Bound to one address, a socket reports it as every datagram's
// destination without asking the system, and a source equal to it is
// simply where the datagram leaves from.
TEST(Udp, OneAddressSocketsReportTheirAddress) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  const auto two = asio::ip::make_address("127.0.0.2"), three = asio::ip::make_address("127.0.0.3");
  auto tx = UdpSocket::bind(runtime.executor(), {three, 0});
  ASSERT_TRUE(tx);
  const auto tx_port = (*tx)->local_addr()->port();
  for (const bool pktinfo : {true, false}) {
    SCOPED_TRACE(pktinfo);
    auto rx = UdpSocket::bind(runtime.executor(), {two, 0}, {.pktinfo = pktinfo});
    ASSERT_TRUE(rx);
    // With pktinfo off no destination is reported, even though the socket has only one address it
    // could be.
    const std::optional<IpAddr> want = pktinfo ? std::optional<IpAddr>(two) : std::nullopt;
    // Naming no source and naming the sender's own bound address must look the same to the
    // receiver.
    for (const std::optional<IpAddr>& src : {std::optional<IpAddr>(), std::optional<IpAddr>(three)}) {
      runtime.block_on([&]() -> rt::awaitable<void> {
        auto d = pattern(20, 9);
        std::array<Transmit, 1> b{Transmit{*(*rx)->local_addr(), d, 0, Ecn::NotEct, src}};
        EXPECT_TRUE(co_await (*tx)->send(b));
        Receiver r;
        auto n = co_await (*rx)->recv(r.bufs, r.metas);
        EXPECT_TRUE(n && *n == 1);
        EXPECT_EQ(r.metas[0].addr, SocketAddr(three, tx_port));
        EXPECT_EQ(r.metas[0].dst_ip, want);
      }());
    }
  }
}

TEST(Udp, PollStyleWakeWhenReadable) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  auto rx = UdpSocket::bind(runtime.executor(), lo4());
  auto tx = UdpSocket::bind(runtime.executor(), lo4());
  ASSERT_TRUE(rx && tx);
  // Carries the wake from whichever thread calls it to this one. A second set_value would throw,
  // so the callback must run only once.
  std::promise<void> woken;
  Receiver r;
  ASSERT_EQ(*(*rx)->try_recv(r.bufs, r.metas), 0u);  // pending
  (*rx)->wake_when_readable([&] { woken.set_value(); });
  auto f = woken.get_future();
  // Nothing has been sent yet, so the wake must not have fired.
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  auto d = pattern(5, 1);
  std::array<Transmit, 1> b{Transmit{*(*rx)->local_addr(), d}};
  ASSERT_EQ(*(*tx)->try_send(b), 1u);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The wake only announces the datagram; it is still there for try_recv to take.
  EXPECT_EQ(*(*rx)->try_recv(r.bufs, r.metas), 1u);
}

}  // namespace
}  // namespace util::udp
