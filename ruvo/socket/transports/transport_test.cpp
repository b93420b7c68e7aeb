/*
 * Drives the receive side of a Transport one poll at a time, against scripted relay and custom
 * fakes and real loopback sockets. The fixture binds the IP transports, builds the Socket from
 * them, then moves them and the fakes into the Transport. A test scripts its fakes first, polls,
 * and then reads the result, the metadata, the metrics and the log in which the fakes record the
 * polling order. Time comes from a manual clock, so the time limit on failures passes only when a
 * test advances it.
 */
#include "ruvo/socket/transports/transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "ruvo/socket/test_util.hpp"

namespace ruvo::socket::transports {
namespace {

namespace asio = boost::asio;
namespace rt = util::rt;
using socket::testing::endpoint_id;
using socket::testing::relay;
using socket::testing::sa;

// What a fake transport answers to one poll.
struct Answer {
  // Pending is not ready, while Nothing is ready with a count of 0. The Transport treats the two
  // differently, so tests need both.
  enum class Kind { Pending, Nothing, Error, Data };
  Answer() = default;
  Answer(Kind k, std::size_t l = 0, std::size_t s = 0, TransportsAddr f = TransportsAddr::ip(SocketAddr()),
         std::optional<CustomAddr> loc = std::nullopt)
      : kind(k), len(l), stride(s), from(std::move(f)), local(std::move(loc)) {}
  Kind kind = Kind::Pending;
  std::size_t len = 0;
  std::size_t stride = 0;
  TransportsAddr from = TransportsAddr::ip(SocketAddr());
  std::optional<CustomAddr> local;
};

// Shared by the fakes of a test, so that one list shows the order across different transports.
struct Log {
  std::vector<std::string> polled;
};

// A scripted transport (relay or custom): answers pending when its script
// is empty, and logs every poll.
template <class Base>
class Fake final : public Base {
 public:
  Fake(std::string name, std::shared_ptr<Log> log) : name_(std::move(name)), log_(std::move(log)) {}
  std::string to_text() const override { return name_; }
  // An answer set with always() wins and leaves the script untouched. Otherwise the front of the
  // script is used up, and an empty script gives the default Answer, which is pending.
  RecvPoll poll_recv(qio::PollContext&, std::span<const std::span<std::uint8_t>> bufs,
                     std::span<util::udp::RecvMeta> metas, std::span<RecvInfo> infos) override {
    log_->polled.push_back(name_);
    Answer a = always_ ? *always_ : Answer{};
    if (!always_ && !script_.empty()) {
      a = script_.front();
      script_.pop_front();
    }
    switch (a.kind) {
      case Answer::Kind::Pending: return RecvPoll::pending();
      case Answer::Kind::Nothing: return util::IoResult<std::size_t>(0);
      case Answer::Kind::Error:
        return util::IoResult<std::size_t>(std::unexpected(util::IoError(util::IoKind::NotConnected, "connection closed")));
      case Answer::Kind::Data: break;
    }
    EXPECT_GE(bufs.size(), 1u);
    // Just the metadata is filled in; the buffer's bytes stay as they were. The source goes out
    // through infos, and turning it into an address in metas is left to the Transport.
    metas[0].len = a.len;
    metas[0].stride = a.stride;
    // The fixture reuses its metas, so an old value could linger. After this reset, a dst_ip seen
    // by a test was put there by the Transport.
    metas[0].dst_ip.reset();
    infos[0] = RecvInfo{a.from, a.local};
    return util::IoResult<std::size_t>(1);
  }
  std::size_t max_transmit_segments() const { return 1; }
  void push(Answer a) { script_.push_back(std::move(a)); }
  void always(Answer a) { always_ = std::move(a); }

 private:
  std::string name_;
  std::shared_ptr<Log> log_;
  std::deque<Answer> script_;
  std::optional<Answer> always_;
};

// Forwards to a relay fake so that both kinds share one script and log mechanism. Tests reach the
// script through the public inner_.
class FakeCustom final : public CustomTransport {
 public:
  FakeCustom(std::string name, std::shared_ptr<Log> log) : inner_(std::move(name), std::move(log)) {}
  std::string to_text() const override { return inner_.to_text(); }
  RecvPoll poll_recv(qio::PollContext& cx, std::span<const std::span<std::uint8_t>> bufs,
                     std::span<util::udp::RecvMeta> metas, std::span<RecvInfo> infos) override {
    return inner_.poll_recv(cx, bufs, metas, infos);
  }
  std::size_t max_transmit_segments() const override { return 1; }
  Fake<RelayTransport> inner_;
};

using FakeRelay = Fake<RelayTransport>;

// Members die in reverse order: the transport goes first, then the socket, and the runtime on
// whose executor the sockets were bound goes last.
struct Fixture {
  rt::Runtime runtime{rt::RuntimeOptions{.threads = 1}};
  rt::ManualClock clock;
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::vector<std::uint8_t> storage = std::vector<std::uint8_t>(65536);
  // Views storage, which therefore has to be declared before it and must not be resized.
  std::array<std::span<std::uint8_t>, 1> bufs{std::span(storage)};
  std::array<qio::RecvMeta, 1> metas;
  qio::PollContext cx;

  std::shared_ptr<Socket> sock;
  std::unique_ptr<Transport> transport;

  void make(std::vector<IpConfig> ip_configs, std::vector<std::shared_ptr<RelayTransport>> relays,
            std::vector<std::shared_ptr<CustomTransport>> customs) {
    auto ip = IpTransports::bind(runtime.executor(), ip_configs, std::make_shared<SocketMetrics>());
    ASSERT_TRUE(ip);
    // Reads *ip, so it has to stay ahead of the move into t.
    sock = std::make_shared<Socket>(*ip, SocketRecordOptions{});
    Transports t;
    t.ip = std::move(*ip);
    t.relay = std::move(relays);
    t.custom = std::move(customs);
    transport = std::make_unique<Transport>(sock, std::move(t), clock.clock());
  }
  RecvPoll poll() { return transport->poll_recv(cx, bufs, metas); }
};

// The system picks the port, so several of these can be bound at once and tests read the port back
// from local_addr().
IpConfig lo_v4() { return IpConfig::V4{asio::ip::make_address_v4("127.0.0.1"), 0, 0, true, false}; }

// The order of the checks matters: the result exists only when ready, and the count only when the
// result is not an error.
bool is_nothing(const RecvPoll& r) { return r.is_ready() && r.value() && *r.value() == 0; }

TEST(Transport, PollOrderAlternates) {
  Fixture f;
  auto r1 = std::make_shared<FakeRelay>("r1", f.log);
  auto r2 = std::make_shared<FakeRelay>("r2", f.log);
  auto c1 = std::make_shared<FakeCustom>("c1", f.log);
  auto c2 = std::make_shared<FakeCustom>("c2", f.log);
  f.make({lo_v4(), lo_v4()}, {r1, r2}, {c1, c2});
  // Datagrams waiting on both IP sockets.
  auto peer = util::udp::UdpSocket::bind(f.runtime.executor(), sa("127.0.0.1", 0));
  ASSERT_TRUE(peer);
  const auto& ip = f.transport->transports().ip.v4;
  std::uint8_t d[] = {1, 2, 3};
  // Two passes over two sockets send four datagrams, two to each. Whichever socket call 1 takes
  // from, data is left for call 2.
  for (int i = 0; i < 2; ++i) {
    for (const auto& t : ip) {
      util::udp::Transmit tx(t.local_addr().get(), d);
      ASSERT_EQ(*(*peer)->try_send(std::span(&tx, 1)), 1u);
    }
  }
  // A poll does not wait, so the datagrams get time to arrive; polling too early could find the
  // sockets empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // Call 1 (counter 0, even): custom last to first, relays last to first,
  // then IP, which has data.
  auto a = f.poll();
  // The four fakes have empty scripts and answer pending, so the round goes on until it reaches an
  // IP socket with data.
  ASSERT_TRUE(a.is_ready() && a.value() && *a.value() == 1);
  EXPECT_EQ(f.log->polled, (std::vector<std::string>{"c2", "c1", "r2", "r1"}));
  EXPECT_EQ(f.metas[0].addr, quic::from_asio(sa("::ffff:127.0.0.1", (*peer)->local_addr()->port())));
  // Call 2 (odd): the IP sockets first; the first one with data ends it.
  f.log->polled.clear();
  auto b = f.poll();
  ASSERT_TRUE(b.is_ready() && b.value() && *b.value() == 1);
  // IP sockets do not write to the log, so an empty log shows that no relay or custom transport
  // was polled before the data was found.
  EXPECT_TRUE(f.log->polled.empty());
  EXPECT_EQ(f.transport->transports().poll_recv_counter, 2u);
}

TEST(Transport, OnePollTakesABurstIntoSeveralBuffers) {
  Fixture f;
  f.make({lo_v4()}, {}, {});
  auto peer = util::udp::UdpSocket::bind(f.runtime.executor(), sa("127.0.0.1", 0));
  ASSERT_TRUE(peer);
  const auto to = f.transport->transports().ip.v4[0].local_addr().get();
  std::uint8_t d[] = {1, 2, 3};
  for (int i = 0; i < 3; ++i) {
    // The datagrams are 1, 2 and 3 bytes long, so each entry can be told from the others and the
    // byte counter has to end at 1 + 2 + 3 = 6.
    util::udp::Transmit tx(to, std::span(d, static_cast<std::size_t>(i + 1)));
    ASSERT_EQ(*(*peer)->try_send(std::span(&tx, 1)), 1u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::uint8_t> storage(4 * 2048);
  // Four buffers for three datagrams: the result of 3 shows that the poll returns what is there
  // instead of waiting to fill the last buffer.
  std::array<std::span<std::uint8_t>, 4> bufs;
  for (std::size_t i = 0; i < bufs.size(); ++i) bufs[i] = std::span(storage).subspan(i * 2048, 2048);
  std::array<qio::RecvMeta, 4> metas;
  auto r = f.transport->poll_recv(f.cx, bufs, metas);
  ASSERT_TRUE(r.is_ready() && r.value());
  ASSERT_EQ(*r.value(), 3u);
  // Every entry is rewritten and counted on its own.
  const auto from = quic::from_asio(sa("::ffff:127.0.0.1", (*peer)->local_addr()->port()));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(metas[i].addr, from) << i;
    EXPECT_EQ(metas[i].len, i + 1) << i;
  }
  EXPECT_EQ(f.sock->metrics.socket->recv_datagrams.load(), 3u);
  EXPECT_EQ(f.sock->metrics.socket->recv_data_ipv4.load(), 6u);

  // More buffers than receive records is the caller's fault.
  std::vector<std::span<std::uint8_t>> many(qio::kMaxRecvBuffers + 1, bufs[0]);
  // Sized like many, so that the panic comes from the buffer limit and not from a mismatch of
  // buffers and metas. The buffers may all be the same span because nothing is received into them.
  std::vector<qio::RecvMeta> many_metas(many.size());
  try {
    (void)f.transport->poll_recv(f.cx, many, many_metas);
    ADD_FAILURE() << "no panic";
  } catch (const util::Panic& p) {
    EXPECT_STREQ(p.what(), "too many buffers");
  }
}

TEST(Transport, TotalFailureNeedsEightPollsAndTime) {
  // No transport at all: every poll is a total failure.
  Fixture f;
  f.make({}, {}, {});
  util::diag::ScopedCapture cap;
  // A total failure below the limit is reported as ready with 0 entries, not as an error. After
  // seven of the eight polls one remains, which is the number in the message.
  for (int i = 1; i <= 7; ++i) EXPECT_TRUE(is_nothing(f.poll())) << i;
  EXPECT_TRUE(cap->find("All transports failed to receive (1 remaining)"));
  // The eighth comes too soon after the first: not yet.
  EXPECT_TRUE(is_nothing(f.poll()));
  // The manual clock stood still during the first eight polls, so the count was reached but not
  // the time. After this second the ninth poll meets both conditions.
  f.clock.advance(std::chrono::seconds(1));
  auto r = f.poll();
  ASSERT_TRUE(r.is_ready());
  ASSERT_FALSE(r.value());
  EXPECT_EQ(r.value().error().kind(), util::IoKind::NetworkDown);
  EXPECT_EQ(r.value().error().display(), "All transports failed to receive");
  // Logged once, by the poll that gives up; the eight before it must not log it.
  EXPECT_EQ(cap->count(util::diag::Level::Warn, "ruvo::socket::transports",
                       "All transports failed to receive. QUIC endpoint will be shutdown."),
            1u);
}

TEST(Transport, AnyTransportNotFailingResetsTheCount) {
  Fixture f;
  auto r1 = std::make_shared<FakeRelay>("r1", f.log);
  auto r2 = std::make_shared<FakeRelay>("r2", f.log);
  f.make({}, {r1, r2}, {});
  // r1 fails on each poll, so r2 alone decides whether a round is a total failure. Its seven
  // scripted errors give seven of them, and after that its empty script answers pending.
  r1->always(Answer{Answer::Kind::Error});
  for (int i = 0; i < 7; ++i) r2->push(Answer{Answer::Kind::Error});
  util::diag::ScopedCapture cap;
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(is_nothing(f.poll()));
  EXPECT_EQ(f.transport->transports().consecutive_total_recv_failures, 7u);
  EXPECT_TRUE(cap->find("recv error: "));
  EXPECT_EQ(*cap->find("recv error: ")->field("transport"), "r2");  // even call: last relay first
  // r2 now merely pending: not a total failure, and pending overall.
  EXPECT_TRUE(f.poll().is_pending());
  // r1 still failed in that round, yet a single transport that did not fail is enough to take the
  // count from 7 back to 0.
  EXPECT_EQ(f.transport->transports().consecutive_total_recv_failures, 0u);
  // One transport with nothing now while the other is pending: ready with 0.
  r2->push(Answer{Answer::Kind::Nothing});
  // Replaces r1's lasting error, so no transport fails in the next round.
  r1->always(Answer{Answer::Kind::Pending});
  EXPECT_TRUE(is_nothing(f.poll()));
}

TEST(Transport, ReceivedEntriesAreCountedAndRewritten) {
  Fixture f;
  auto r1 = std::make_shared<FakeRelay>("r1", f.log);
  f.make({}, {r1}, {});
  const auto url = relay("https://r.invalid/");
  const auto from = TransportsAddr::relay(url, endpoint_id(4));
  struct Case {
    std::size_t len, stride;
    std::uint64_t datagrams, gro;
    std::size_t len_after;
    bool warned;
  };
  // Columns follow the fields of Case. 3000 bytes at stride 1200 are 1200 + 1200 + 600, so three
  // datagrams and one coalesced receive; 1200 at 1200 is a single datagram and not coalesced. With
  // stride 0, a length of 0 passes without a warning, while 500 is cut to 0 with one; both still
  // count as one datagram.
  const Case cases[] = {
      {3000, 1200, 3, 1, 3000, false},
      {1200, 1200, 1, 0, 1200, false},
      {0, 0, 1, 0, 0, false},
      {500, 0, 1, 0, 0, true},
  };
  auto& m = *f.sock->metrics.socket;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    util::diag::ScopedCapture cap;
    // The cases share one set of counters, so each case compares differences and not totals.
    const auto before_dg = m.recv_datagrams.load(), before_gro = m.recv_gro_datagrams.load();
    const auto before_bytes = m.recv_data_relay.load();
    r1->push(Answer{Answer::Kind::Data, c.len, c.stride, from});
    auto r = f.poll();
    ASSERT_TRUE(r.is_ready() && r.value() && *r.value() == 1);
    EXPECT_EQ(m.recv_datagrams.load() - before_dg, c.datagrams);
    EXPECT_EQ(m.recv_gro_datagrams.load() - before_gro, c.gro);
    EXPECT_EQ(m.recv_data_relay.load() - before_bytes, c.len_after);
    EXPECT_EQ(f.metas[0].len, c.len_after);
    EXPECT_EQ(cap->find("received datagram with stride=0 but len>0").has_value(), c.warned);
    // The source is the relay path's mapped address, made on first sight.
    auto mapped = f.sock->mapped_addrs.relay_addrs.get_or_insert({url, endpoint_id(4)});
    // The lookup repeats the key that the poll has already inserted, so it returns that entry
    // instead of making a new one.
    EXPECT_EQ(f.metas[0].addr, quic::from_asio(mapped.socket_addr()));
  }
  // Four polls from the same URL and endpoint share one mapped address.
  EXPECT_EQ(f.sock->mapped_addrs.relay_addrs.size(), 1u);

  // A custom source and its local address.
  auto c1 = std::make_shared<FakeCustom>("c1", f.log);
  Fixture g;
  g.make({}, {}, {c1});
  std::uint8_t d[] = {7};
  // Source and local address differ only in their first argument, so the checks below look each
  // one up separately.
  c1->inner_.push(Answer{Answer::Kind::Data, 10, 10, TransportsAddr::custom(CustomAddr(1, d)), CustomAddr(2, d)});
  auto r = g.poll();
  ASSERT_TRUE(r.is_ready() && r.value() && *r.value() == 1);
  EXPECT_EQ(g.metas[0].addr, quic::from_asio(g.sock->mapped_addrs.custom_addrs.get_or_insert(CustomAddr(1, d)).socket_addr()));
  ASSERT_TRUE(g.metas[0].dst_ip);
  EXPECT_EQ(quic::to_asio(*g.metas[0].dst_ip).address(),
            IpAddr(g.sock->mapped_addrs.custom_addrs.get_or_insert(CustomAddr(2, d)).addr()));
  EXPECT_EQ(g.sock->metrics.socket->recv_data_custom.load(), 10u);
}

TEST(Transport, LocalAddress) {
  {
    Fixture f;
    f.make({lo_v4()}, {}, {});
    const auto port = f.transport->transports().ip.v4[0].local_addr().get().port();
    auto a = f.transport->local_addr();
    ASSERT_TRUE(a);
    // Bound as IPv4 but reported in mapped IPv6 form, the same form in which received source
    // addresses appear.
    EXPECT_EQ(*a, quic::from_asio(sa("::ffff:127.0.0.1", port)));
  }
  {
    Fixture f;
    f.make({}, {std::make_shared<FakeRelay>("r1", f.log)}, {});
    auto a = f.transport->local_addr();
    ASSERT_TRUE(a);
    // With a relay and no IP socket, the transport reports this fixed address instead of failing.
    EXPECT_EQ(*a, quic::from_asio(sa("fd15:70a:510b:0:ffff:ffff:ffff:ffff", 12345)));
    EXPECT_EQ(f.transport->max_receive_segments(), 1u);
    EXPECT_FALSE(f.transport->may_fragment());
  }
  {
    Fixture f;
    f.make({}, {}, {});
    auto a = f.transport->local_addr();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().display(), "no valid address available");
  }
}

TEST(Transport, ClosedSocketStaysPending) {
  Fixture f;
  f.make({}, {}, {});
  f.sock->shutdown.closed.store(true);
  // Without transports an open socket would answer ready with 0, as the failure test shows.
  // Pending here, with the poll counter still at 0, means the closed check comes before the round
  // starts.
  EXPECT_TRUE(f.poll().is_pending());
  EXPECT_EQ(f.transport->transports().poll_recv_counter, 0u);
  // One buffer against two metas. The socket is still closed, so the panic also shows that the
  // arguments are checked before the closed state.
  std::array<qio::RecvMeta, 2> two;
  try {
    (void)f.transport->poll_recv(f.cx, f.bufs, two);
    ADD_FAILURE() << "no panic";
  } catch (const util::Panic& p) {
    EXPECT_STREQ(p.what(), "non matching bufs & metas");
  }
}

}  // namespace
}  // namespace ruvo::socket::transports
