/*
 * Tests the sender's routing, its grouping of transmits and its behaviour once the socket is
 * closed. Fixture builds a sender with no transports, so those tests judge a send by its result,
 * the captured events and the actor's inbox. The grouping test binds real loopback sockets instead
 * and checks how many transmits each call takes and which socket they arrive from.
 */
#include "ruvo/socket/sender.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <thread>
#include <vector>

#include "ruvo/socket/remote_map/quic_conn_adapter.hpp"
#include "ruvo/socket/test_util.hpp"
#include "util/diag.hpp"

namespace ruvo::socket {
namespace {

namespace diag = util::diag;
namespace rt = util::rt;
using remote_map::RemoteStateCommand;
using remote_map::SendDatagram;

// A socket record without transports, a remote-actor table the test fills,
// and a QUIC-facing sender over no transports.
struct Fixture {
  // Members initialise in declaration order, and sock and sender are built from ip, so it has to
  // come first.
  transports::IpTransports ip;
  std::shared_ptr<Socket> sock = std::make_shared<Socket>(ip, SocketRecordOptions{});
  std::shared_ptr<remote_map::detail::SharedTable> table = std::make_shared<remote_map::detail::SharedTable>();
  Sender sender{sock, remote_map::ReadOnlyMap(table),
                std::make_unique<TransportsSender>(transports::IpTransportsSender{ip},
                                                   std::vector<std::unique_ptr<RelaySender>>{},
                                                   std::vector<std::shared_ptr<CustomSender>>{}, 1)};
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(1200, 9);

  // Copies the current table, adds the actor and stores the copy, so the sender, which shares the
  // outer table object, finds the actor on its next lookup. rx is a structured binding and is not
  // moved implicitly on return, hence the std::move.
  rt::mpsc::Receiver<RemoteStateCommand> add_actor(const EndpointId& id) {
    auto [tx, rx] = rt::mpsc::channel<RemoteStateCommand>(remote_map::kInboxCapacity);
    auto t = std::make_shared<remote_map::detail::ActorTable>(*table->table.load());
    t->insert_or_assign(id, tx);
    table->table.store(std::move(t));
    return std::move(rx);
  }
  quic::io::Poll<util::IoResult<void>> send_to(const SocketAddr& dst) {
    quic::io::PollContext cx;
    quic::io::PollTransmit t{remote_map::to_quic_addr(dst), quic::Ecn::Ect0, data, 0, std::nullopt};
    return sender.poll_send(cx, t);
  }
};

bool ok(const quic::io::Poll<util::IoResult<void>>& r) { return r.is_ready() && r.value().has_value(); }

TEST(Sender, RoutesByDestinationKindAndAlwaysReportsSent) {
  Fixture f;
  // get_or_insert records the address in the socket's table, while generate makes one that no
  // table holds, so its lookup fails.
  const auto known_ep = f.sock->mapped_addrs.endpoint_addrs.get_or_insert(testing::endpoint_id(1)).socket_addr();
  const auto unknown_ep = EndpointIdMappedAddr::generate().socket_addr();
  const auto known_relay =
      f.sock->mapped_addrs.relay_addrs
          .get_or_insert(transports::RelayPathKey{testing::relay("https://r.example.invalid/"), testing::endpoint_id(2)})
          .socket_addr();
  struct Case {
    const char* name;
    SocketAddr dst;
    diag::Level level;
    const char* message;
  };
  const Case cases[] = {
      {"unknown endpoint", unknown_ep, diag::Level::Error, "unknown NodeIdMappedAddr, dropped transmit"},
      {"unknown relay path", RelayMappedAddr::generate().socket_addr(), diag::Level::Error,
       "unknown RelayMappedAddr, dropped transmit"},
      {"unknown custom address", CustomMappedAddr::generate().socket_addr(), diag::Level::Error,
       "unknown CustomMappedAddr, dropped transmit"},
      {"endpoint without an actor", known_ep, diag::Level::Debug, "RemoteStateActor inbox dropped message"},
      {"known relay path, no relay transport", known_relay, diag::Level::Trace, "no valid transport available"},
      {"plain IP, no IP transport", testing::sa("10.0.0.7", 5000), diag::Level::Trace, "no valid transport available"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps events of earlier cases out of the count of 1.
    diag::ScopedCapture cap;
    EXPECT_TRUE(ok(f.send_to(c.dst))) << c.name;
    EXPECT_EQ(cap->count(c.level, kSendTarget,
                         c.message),
              1u)
        << c.name;
  }
}

// Nothing reads the inbox during the 17 sends, so one drop means that 16 commands were queued. The
// dropped send still returns success.
TEST(Sender, EndpointBatchesGoToTheActorInboxUntilItIsFull) {
  Fixture f;
  const auto id = testing::endpoint_id(1);
  const auto dst = f.sock->mapped_addrs.endpoint_addrs.get_or_insert(id).socket_addr();
  auto inbox = f.add_actor(id);
  diag::ScopedCapture cap;
  for (int i = 0; i < 17; ++i) EXPECT_TRUE(ok(f.send_to(dst)));
  EXPECT_EQ(inbox.len(), remote_map::kInboxCapacity);
  EXPECT_EQ(cap->count(diag::Level::Debug, kSendTarget, "RemoteStateActor inbox dropped message"), 1u);
  // The command holds a copy of the contents, the ECN mark and a sender.
  f.data.assign(f.data.size(), 0);
  auto cmd = inbox.try_recv();
  ASSERT_TRUE(cmd);
  auto& sd = std::get<SendDatagram>(*cmd);
  EXPECT_EQ(sd.batch.contents.size(), 1200u);
  // The fixture's buffer was overwritten with 0 after the sends, so a command that merely pointed
  // at it would show 0 here instead of 9.
  EXPECT_EQ(sd.batch.contents[0], 9);
  EXPECT_EQ(sd.batch.ecn, Ecn::Ect0);
  EXPECT_TRUE(sd.sender);
}

// Collects every event but the send span's level, which asks for one send
// per transmit.
class NoSendSpans final : public diag::CaptureSink {
 public:
  // Turning Info off opens the grouped path in poll_send_batch; with Info on, each call would take
  // a single transmit.
  bool enabled(diag::Level level, std::string_view) const override { return level != diag::Level::Info; }
};

TEST(Sender, TransmitsInARowForOneSocketGoOutTogether) {
  rt::Runtime runtime{rt::RuntimeOptions{.threads = 1}};
  // A serves 127.0.0.1 only; B the rest of 127/8.
  const std::vector<transports::IpConfig> configs = {
      transports::IpConfig::V4{boost::asio::ip::make_address_v4("127.0.0.1"), 32, 0, true, false},
      transports::IpConfig::V4{boost::asio::ip::make_address_v4("127.0.0.2"), 8, 0, true, false}};
  auto metrics = std::make_shared<SocketMetrics>();
  auto ip = transports::IpTransports::bind(runtime.executor(), configs, metrics);
  ASSERT_TRUE(ip);
  auto sock = std::make_shared<Socket>(*ip, SocketRecordOptions{});
  Sender sender{sock, remote_map::ReadOnlyMap(std::make_shared<remote_map::detail::SharedTable>()),
                std::make_unique<TransportsSender>(transports::IpTransportsSender{*ip},
                                                   std::vector<std::unique_ptr<RelaySender>>{},
                                                   std::vector<std::shared_ptr<CustomSender>>{}, 1)};
  auto near = util::udp::UdpSocket::bind(runtime.executor(), testing::sa("127.0.0.1", 0));
  auto far = util::udp::UdpSocket::bind(runtime.executor(), testing::sa("127.0.0.3", 0));
  ASSERT_TRUE(near && far);
  const std::vector<std::uint8_t> data(100, 5);
  auto to = [&](const SocketAddr& a) {
    return quic::io::PollTransmit{remote_map::to_quic_addr(a), quic::Ecn::NotEct, data, 0, std::nullopt};
  };
  const quic::io::PollTransmit batch[] = {to(*(*near)->local_addr()), to(*(*near)->local_addr()),
                                          to(*(*far)->local_addr()),
                                          to(EndpointIdMappedAddr::generate().socket_addr()),
                                          to(*(*near)->local_addr())};
  auto sink = std::make_shared<NoSendSpans>();
  // Saves the current sink when constructed, so it must be declared before set_sink. The
  // destructor restores it even when a failed ASSERT leaves the test early.
  struct Installed {
    std::shared_ptr<diag::Sink> previous = diag::current_sink();
    ~Installed() { diag::set_sink(previous); }
  } installed;
  diag::set_sink(sink);
  // The run ends where another socket sends, and at a mapped destination,
  // which goes alone.
  std::vector<std::size_t> taken;
  quic::io::PollContext cx;
  // Advances by the count returned, as a caller of poll_send_batch must; the loop relies on that
  // count being above 0 for a batch that is not empty.
  for (std::span<const quic::io::PollTransmit> left(batch); !left.empty();) {
    auto r = sender.poll_send_batch(cx, left);
    ASSERT_TRUE(r.is_ready() && r.value());
    taken.push_back(*r.value());
    left = left.subspan(*r.value());
  }
  // The first call takes both near transmits and stops at far, which B sends. The second takes far
  // and stops at the mapped address. The third finds that address in front and passes it to
  // poll_send, and the fourth takes the last near transmit.
  EXPECT_EQ(taken, (std::vector<std::size_t>{2, 1, 1, 1}));
  EXPECT_EQ(sink->count(diag::Level::Trace, kSendTarget, "sent transmit"), 4u);
  EXPECT_EQ(sink->count(diag::Level::Error, kSendTarget, "unknown NodeIdMappedAddr, dropped transmit"), 1u);
  // Four transmits of 100 bytes reached a socket, so 400 bytes are counted; the unknown endpoint
  // adds none.
  EXPECT_EQ(metrics->send_ipv4.load(), 4 * data.size());

  // Each arrived from the socket that serves its destination.
  const auto arrivals = [&](util::udp::UdpSocket& s) {
    std::vector<SocketAddr> from;
    std::vector<std::uint8_t> storage(2048);
    const std::span<std::uint8_t> bufs[] = {storage};
    util::udp::RecvMeta metas[1];
    // Stops at three datagrams or after 200 tries. The far socket gets one, so its call uses up
    // the tries, which also gives an unexpected second datagram time to show up.
    for (int tries = 0; tries < 200 && from.size() < 3; ++tries) {
      auto n = s.try_recv(bufs, metas);
      if (n && *n == 1) from.push_back(metas[0].addr);
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return from;
  };
  // The bound sockets are taken to be in the order of configs, so a is A's address and b is B's.
  const auto a = ip->v4[0].local_addr().get(), b = ip->v4[1].local_addr().get();
  EXPECT_EQ(arrivals(**near), (std::vector<SocketAddr>{a, a, a}));
  EXPECT_EQ(arrivals(**far), (std::vector<SocketAddr>{b}));

  // A closed socket takes nothing.
  sock->shutdown.closed = true;
  auto r = sender.poll_send_batch(cx, batch);
  ASSERT_TRUE(r.is_ready());
  ASSERT_FALSE(r.value());
  EXPECT_EQ(r.value().error().display(), "connection closed");
}

// Both destinations would be dropped with a success result on an open socket. The closed flag is
// tested before any routing, so here they give the same error.
TEST(Sender, ClosedSocketIsTheOnlyError) {
  Fixture f;
  f.sock->shutdown.closed = true;
  const SocketAddr dsts[] = {testing::sa("10.0.0.7", 1), EndpointIdMappedAddr::generate().socket_addr()};
  for (const auto& d : dsts) {
    auto r = f.send_to(d);
    ASSERT_TRUE(r.is_ready());
    ASSERT_FALSE(r.value());
    EXPECT_EQ(r.value().error().kind(), util::IoKind::NotConnected);
    EXPECT_EQ(r.value().error().display(), "connection closed");
  }
}

}  // namespace
}  // namespace ruvo::socket
