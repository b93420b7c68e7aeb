/*
 * Checks how a batch finds its way out: the selection of the IP sender, canonical addresses,
 * datagram counts, relay queue outcomes and the segment limit, and finally a real send over
 * loopback. The selection tests use senders without sockets, because choosing reads only configs
 * and default indices. The relay tests set the state of a fake queue and send through a clone,
 * then inspect the queue. Only the last test needs a runtime.
 */
#include "ruvo/socket/transports_sender.hpp"

#include <gtest/gtest.h>

#include "ruvo/socket/test_util.hpp"
#include "util/diag.hpp"

namespace ruvo::socket {
namespace {

namespace asio = boost::asio;
namespace diag = util::diag;
namespace rt = util::rt;
using testing::sa;
using transports::IpConfig;
using transports::IpSender;
using transports::IpTransports;
using transports::IpTransportsSender;

IpConfig v4(const char* ip, std::uint8_t prefix, bool is_default = false) {
  return IpConfig::V4{asio::ip::make_address_v4(ip), prefix, 0, true, is_default};
}
IpConfig v6(const char* ip, std::uint8_t prefix, std::uint32_t scope = 0, bool is_default = false) {
  return IpConfig::V6{asio::ip::make_address_v6(ip), prefix, scope, 0, true, is_default};
}
// The socket and metrics pointers are null, so these senders are good for choose_ip_sender alone;
// sending through them or asking for their segment limit would dereference null.
IpTransportsSender senders(std::vector<IpConfig> v4s, std::optional<std::size_t> def4,
                           std::vector<IpConfig> v6s = {}, std::optional<std::size_t> def6 = {}) {
  IpTransportsSender s{IpTransports{}};
  for (auto& c : v4s) s.v4.push_back(IpSender{c, nullptr, nullptr});
  for (auto& c : v6s) s.v6.push_back(IpSender{c, nullptr, nullptr});
  s.default_v4_index = def4;
  s.default_v6_index = def6;
  return s;
}
std::optional<IpAddr> ip(const char* a) { return asio::ip::make_address(a); }
SocketAddr scoped(const char* a, std::uint16_t port, std::uint32_t scope) {
  auto v = asio::ip::make_address_v6(a);
  // The scope id decides whether a link-local remote matches a sender, so it is set explicitly
  // here.
  v.scope_id(scope);
  return SocketAddr(v, port);
}

TEST(TransportsSender, ChoosesTheIpSenderByNetworkLocalAddressAndDefault) {
  struct Case {
    const char* name;
    IpTransportsSender ip;
    std::optional<IpAddr> local;
    SocketAddr remote;
    std::optional<IpSenderChoice> want;
  };
  const auto lan_then_any = senders({v4("192.168.1.10", 24), v4("0.0.0.0", 0)}, {});
  const auto lan_default = senders({v4("192.168.1.10", 24, true)}, 0);
  // Has the same default index as lan_default, but the config is not marked as default. The pair
  // shows that the index by itself does not make a sender the fallback.
  const auto lan_plain = senders({v4("192.168.1.10", 24)}, 0);
  const auto scoped6 = senders({}, {}, {v6("2001:db8::1", 64, 7)}, {});
  const Case cases[] = {
      {"first in order whose network holds it", lan_then_any, {}, sa("192.168.1.20", 1), IpSenderChoice{true, 0}},
      {"outside the /24: the /0 one", lan_then_any, {}, sa("10.1.1.1", 1), IpSenderChoice{true, 1}},
      {"foreign source: the default sends", lan_default, ip("10.0.0.5"), sa("10.0.0.9", 1), IpSenderChoice{true, 0}},
      {"foreign source, not marked default: none", lan_plain, ip("10.0.0.5"), sa("10.0.0.9", 1), std::nullopt},
      {"own source address accepted", lan_plain, ip("192.168.1.10"), sa("8.8.8.8", 1), IpSenderChoice{true, 0}},
      {"link-local with the sender's scope", scoped6, {}, scoped("fe80::2", 1, 7), IpSenderChoice{false, 0}},
      {"link-local with another scope", scoped6, {}, scoped("fe80::2", 1, 8), std::nullopt},
      {"inside the IPv6 network", scoped6, {}, sa("2001:db8::9", 1), IpSenderChoice{false, 0}},
      {"no IPv4 sender for an IPv4 remote", scoped6, {}, sa("10.0.0.1", 1), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = choose_ip_sender(c.ip, c.local, c.remote);
    // Stops the test on a mismatch, so that c.want can be dereferenced below whenever got holds a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_TRUE(got->v4 == c.want->v4 && got->index == c.want->index) << c.name;
    }
  }
}

TEST(TransportsSender, CanonicalDestinations) {
  EXPECT_EQ(canonical_destination(sa("::ffff:10.0.0.7", 5000)), sa("10.0.0.7", 5000));
  const auto d = canonical_destination(scoped("fe80::2", 9, 7));
  EXPECT_EQ(d.address().to_v6().scope_id(), 0u);
  // sa gives an address without a scope, so equality covers the bytes, the port and the cleared
  // scope together.
  EXPECT_EQ(d, sa("fe80::2", 9));
  EXPECT_EQ(canonical_destination(sa("1.2.3.4", 5)), sa("1.2.3.4", 5));
}

TEST(TransportsSender, BatchDatagramCount) {
  std::vector<std::uint8_t> data(2500);
  EXPECT_EQ(DatagramBatch::owned(Ecn::NotEct, data, std::nullopt).datagram_count(), 1u);
  // 2500 is two full segments and a started one of 500 bytes, hence 3. The next line divides
  // evenly, 2 x 1250, and must not add a fourth half-empty count.
  EXPECT_EQ(DatagramBatch::owned(Ecn::NotEct, data, 1000).datagram_count(), 3u);
  EXPECT_EQ(DatagramBatch::owned(Ecn::NotEct, data, 1250).datagram_count(), 2u);
}

// A relay queue: its state is set by the test.
struct FakeRelayQueue {
  // ClosesOnSend grants the reservation and then refuses the item, as when a queue closes between
  // the two calls.
  enum class State { Room, Full, Closed, ClosesOnSend } state = State::Room;
  std::vector<RelayOutgoing> items;
};
class FakeRelaySender final : public RelaySender {
 public:
  explicit FakeRelaySender(std::shared_ptr<FakeRelayQueue> q) : q_(std::move(q)) {}
  Poll<Reserve> poll_reserve(PollContext&) override {
    using S = FakeRelayQueue::State;
    if (q_->state == S::Full) return Poll<Reserve>::pending();
    return q_->state == S::Closed ? Reserve::Closed : Reserve::Ready;
  }
  bool send_reserved(RelayOutgoing item) override {
    if (q_->state == FakeRelayQueue::State::ClosesOnSend) return false;
    q_->items.push_back(std::move(item));
    return true;
  }
  // The clone points at the same queue, so the test sees items sent by either sender.
  std::unique_ptr<RelaySender> clone() const override { return std::make_unique<FakeRelaySender>(q_); }

 private:
  std::shared_ptr<FakeRelayQueue> q_;
};

TEST(TransportsSender, RelayOutcomes) {
  using S = FakeRelayQueue::State;
  const NetworkPath path = NetworkPath::Relay{testing::relay("https://r.example.invalid/"), testing::endpoint_id(1)};
  std::vector<std::uint8_t> data(3000, 7);
  struct Case {
    const char* name;
    // The order is the order in which relays are tried. In the Sent cases the queue with room has
    // to come last, because the check reads qs.back().
    std::vector<S> queues;  // one relay sender each
    enum { Sent, Pending, Closed, Dropped } want;
  };
  const Case cases[] = {
      {"room: sent", {S::Room}, Case::Sent},
      {"full: pending", {S::Full}, Case::Pending},
      {"full, then another with room: sent on that one", {S::Full, S::Room}, Case::Sent},
      {"closed", {S::Closed}, Case::Closed},
      {"closed after the reservation", {S::ClosesOnSend}, Case::Closed},
      {"no relay transport: dropped as sent", {}, Case::Dropped},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that the count of trace messages is not mixed with earlier
    // cases.
    diag::ScopedCapture cap;
    std::vector<std::shared_ptr<FakeRelayQueue>> qs;
    std::vector<std::unique_ptr<RelaySender>> relay;
    for (auto st : c.queues) {
      qs.push_back(std::make_shared<FakeRelayQueue>(FakeRelayQueue{st, {}}));
      relay.push_back(std::make_unique<FakeRelaySender>(qs.back()));
    }
    TransportsSender s(IpTransportsSender{IpTransports{}}, std::move(relay), {}, 1);
    // Through a clone: it has relay senders of its own over the same queues.
    auto clone = s.clone();
    PollContext cx;
    // Views data without an owner. The pointer comparison below relies on that to show that the
    // queued item holds a copy.
    auto batch = DatagramBatch{Ecn::Ect0, data, 1200, {}};
    auto r = clone->poll_send(cx, path, batch);
    std::size_t items = 0;
    for (auto& q : qs) items += q->items.size();
    switch (c.want) {
      case Case::Sent: {
        ASSERT_TRUE(r.is_ready() && r.value()) << c.name;
        // 3000 bytes at 1200 would be three datagrams, but the batch goes into the queue as a
        // single item that carries its segment size.
        ASSERT_EQ(items, 1u) << c.name;
        const auto& it = qs.back()->items.at(0);
        EXPECT_EQ(it.datagrams.segment_size, std::optional<std::uint16_t>(1200)) << c.name;
        EXPECT_EQ(it.datagrams.ecn, Ecn::Ect0) << c.name;
        EXPECT_EQ(it.datagrams.contents.size(), 3000u) << c.name;
        EXPECT_NE(it.datagrams.contents.view().data(), data.data()) << c.name << ": a copy";
        EXPECT_EQ(it.endpoint_id, testing::endpoint_id(1)) << c.name;
        break;
      }
      case Case::Pending: EXPECT_TRUE(r.is_pending()) << c.name; break;
      case Case::Closed:
        ASSERT_TRUE(r.is_ready() && !r.value()) << c.name;
        EXPECT_EQ(r.value().error().kind(), util::IoKind::ConnectionReset) << c.name;
        EXPECT_EQ(r.value().error().display(), "channel to actor is closed") << c.name;
        break;
      case Case::Dropped:
        ASSERT_TRUE(r.is_ready() && r.value()) << c.name;
        // A dropped batch returns the same success as a sent one, so the trace message is what
        // tells them apart.
        EXPECT_EQ(cap->count(diag::Level::Trace, kSendTarget, "no valid transport available"), 1u) << c.name;
        break;
    }
  }
}

TEST(TransportsSender, SegmentLimitIsTheSmallest) {
  const auto none = senders({}, {});
  EXPECT_EQ(transmit_segment_limit(none, {}), 1u);
  // The smallest wins whatever the order: 64 is taken first, then 16 replaces it.
  EXPECT_EQ(transmit_segment_limit(none, {64, 16}), 16u);
}

TEST(TransportsSender, SendsOverLoopbackAndCountsBytes) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  auto metrics = std::make_shared<SocketMetrics>();
  std::vector<IpConfig> cs{v4("127.0.0.1", 8)};
  auto bound = IpTransports::bind(runtime.executor(), cs, metrics, {.offload = false});
  ASSERT_TRUE(bound);
  auto peer = util::udp::UdpSocket::bind(runtime.executor(), sa("127.0.0.1", 0), {.offload = false});
  ASSERT_TRUE(peer);
  const auto to = *(*peer)->local_addr();
  TransportsSender s(IpTransportsSender(*bound), {}, {}, transmit_segment_limit(IpTransportsSender(*bound), {}));
  // With offload off, the socket's limit is a single segment.
  EXPECT_EQ(s.max_transmit_segments(), 1u);
  std::vector<std::uint8_t> data(100, 1);
  // Given IPv4-mapped: it leaves as IPv4 through the IPv4 sender.
  const SocketAddr mapped(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
  // Made canonical first, because a mapped remote would search the empty IPv6 list and the batch
  // would be dropped as success. The path and batch are temporaries that live until block_on
  // returns, which the coroutine's references need.
  auto r = runtime.block_on(s.send(NetworkPath::Ip{canonical_destination(mapped), {}}, DatagramBatch{Ecn::NotEct, data, {}, {}}));
  ASSERT_TRUE(r);
  std::vector<std::uint8_t> buf(2000);
  std::span<std::uint8_t> bufs[] = {buf};
  util::udp::RecvMeta meta[1];
  // Success from send does not prove delivery, since a dropped batch also succeeds; receiving the
  // 100 bytes does.
  auto n = runtime.block_on((*peer)->recv(bufs, meta));
  ASSERT_TRUE(n);
  EXPECT_EQ(meta[0].len, 100u);
  EXPECT_EQ(metrics->send_ipv4.load(), 100u);
  // The counters go by the family the datagram left with, so all 100 bytes belong to IPv4 and none
  // to IPv6.
  EXPECT_EQ(metrics->send_ipv6.load(), 0u);
}

}  // namespace
}  // namespace ruvo::socket
