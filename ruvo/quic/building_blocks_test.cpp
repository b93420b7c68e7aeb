// Range sets, stream buffers, RTT estimation, congestion control and pacing.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ruvo/quic/ranges.hpp"
#include "ruvo/quic/recovery.hpp"
#include "ruvo/quic/stream_buffers.hpp"

namespace ruvo::quic {
namespace {

using namespace std::chrono_literals;

TEST(RangeSetTest, InsertMergesAndCountsNewValues) {
  RangeSet s;
  EXPECT_EQ(s.insert(10, 20), 10u);
  EXPECT_EQ(s.insert(30, 40), 10u);
  EXPECT_EQ(s.insert(15, 35), 10u);  // only 20..30 is new
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s.ranges().begin()->first, 10u);
  EXPECT_EQ(s.ranges().begin()->second, 40u);
  EXPECT_EQ(s.insert(40, 41), 1u);   // adjacent ranges join
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.insert(12, 13), 0u);
  EXPECT_EQ(s.insert(5, 5), 0u);
  EXPECT_TRUE(s.contains(10));
  EXPECT_TRUE(s.contains(40));
  EXPECT_FALSE(s.contains(41));
  EXPECT_FALSE(s.contains(9));
  EXPECT_EQ(*s.max(), 40u);
}

TEST(RangeSetTest, RemoveSplitsAndTrims) {
  RangeSet s;
  s.insert(0, 100);
  s.remove(10, 20);
  s.remove(90, 200);
  s.remove(0, 1);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> got(s.ranges().begin(), s.ranges().end());
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 10}, {20, 90}}));
  EXPECT_TRUE(s.contains_all(20, 90));
  EXPECT_FALSE(s.contains_all(5, 25));
  EXPECT_EQ(s.contiguous_end(3), 10u);
  EXPECT_EQ(s.contiguous_end(15), 15u);
  s.insert(200, 201);
  s.keep_highest(2);
  EXPECT_EQ(*s.min(), 20u);
}

TEST(SendBufferTest, LostDataGoesFirstAndAckedDataIsDropped) {
  SendBuffer b;
  b.write(util::Bytes::copy_from(std::string_view("hello ")));
  b.write(util::Bytes::copy_from(std::string_view("world")));
  EXPECT_EQ(b.end(), 11u);
  auto n = b.next(4, UINT64_MAX);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first, 0u);
  EXPECT_EQ(n->second, 4u);
  b.on_sent(0, 4);
  n = b.next(100, 8);  // flow control stops new data at 8
  EXPECT_EQ(n->first, 4u);
  EXPECT_EQ(n->second, 4u);
  b.on_sent(4, 4);
  EXPECT_FALSE(b.next(100, 8));
  b.on_lost(0, 4);
  n = b.next(100, 8);
  EXPECT_EQ(n->first, 0u);  // retransmission ignores the limit: it was allowed before
  EXPECT_EQ(n->second, 4u);
  std::uint8_t out[11];
  b.copy(3, 6, out);  // spans both chunks
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "lo wor");
  // Appending: in order across the chunk edge, then backwards (a resend).
  Buffer app = {'>'};
  b.append_to(2, 4, app);
  b.append_to(6, 3, app);
  b.append_to(0, 2, app);
  b.append_to(9, 2, app);
  EXPECT_EQ(std::string(app.begin(), app.end()), ">llo worheld");
  b.on_acked(4, 4);
  b.on_lost(0, 8);  // the acked part needs no resend
  n = b.next(100, UINT64_MAX);
  EXPECT_EQ(n->first, 0u);
  EXPECT_EQ(n->second, 4u);
  b.on_acked(0, 4);
  EXPECT_EQ(b.unacked_bytes(), 3u);
  b.on_sent(8, 3);
  b.on_acked(8, 3);
  EXPECT_TRUE(b.all_acked());
}

TEST(RecvBufferTest, ReassemblesOverlappingOutOfOrderData) {
  RecvBuffer r;
  auto v = [](std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  EXPECT_EQ(r.insert(6, v("world")), 5u);
  EXPECT_EQ(r.readable(), 0u);
  EXPECT_EQ(r.insert(3, v("lo wo")), 3u);  // overlaps the later segment
  EXPECT_EQ(r.insert(0, v("hel")), 3u);
  EXPECT_EQ(r.insert(0, v("hello")), 0u);  // duplicate
  EXPECT_EQ(r.readable(), 11u);
  std::string got;
  while (r.readable() > 0) got += std::string(r.read(4).as_string_view());
  EXPECT_EQ(got, "hello world");
  EXPECT_EQ(r.read_offset(), 11u);
  EXPECT_EQ(r.insert(2, v("xx")), 0u);  // already read
  EXPECT_EQ(r.buffered(), 0u);
  EXPECT_EQ(r.max_offset(), 11u);
}

// RecvBuffer against a plain model: a byte map of what arrived.  Every
// byte of the stream is a function of its offset, so any misplaced byte
// shows.  Slices handed out are kept to the end: later arrivals and reads
// must not change them.
std::uint8_t stream_byte(std::uint64_t off) { return static_cast<std::uint8_t>((off * 131) ^ (off >> 9)); }

struct RecvModel {
  std::vector<bool> have;  // by offset
  std::uint64_t read = 0, contig = 0, held = 0;
  std::uint64_t insert(std::uint64_t off, std::uint64_t len) {
    if (have.size() < off + len) have.resize(off + len);
    std::uint64_t added = 0;
    for (std::uint64_t o = std::max(off, read); o < off + len; ++o) {
      if (!have[o]) ++added;
      have[o] = true;
    }
    while (contig < have.size() && have[contig]) ++contig;
    held += added;
    return added;
  }
  std::uint64_t readable() const { return contig - read; }
  void consume(std::uint64_t n) {
    read += n;
    held -= n;
  }
};

struct RecvOp {
  enum Kind { Insert, Read } kind;
  std::uint64_t off = 0;  // Insert
  std::uint64_t len = 0;  // Insert: bytes; Read: max
};

void run_recv_ops(const std::vector<RecvOp>& ops, const std::string& name) {
  RecvBuffer r;
  RecvModel m;
  std::vector<std::pair<std::uint64_t, util::Bytes>> slices;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const RecvOp& op = ops[i];
    SCOPED_TRACE(name + " op " + std::to_string(i));
    if (op.kind == RecvOp::Insert) {
      Buffer data(op.len);
      for (std::uint64_t k = 0; k < op.len; ++k) data[k] = stream_byte(op.off + k);
      ASSERT_EQ(r.insert(op.off, data), m.insert(op.off, op.len));
    } else {
      std::uint64_t before = r.read_offset();
      util::Bytes got = r.read(op.len);
      ASSERT_LE(got.size(), op.len);
      ASSERT_LE(got.size(), m.readable());
      // A read stops only at the end of what is ready or of a block.
      if (got.size() < std::min<std::uint64_t>(op.len, m.readable())) {
        ASSERT_GT(got.size(), 0u);
      }
      m.consume(got.size());
      ASSERT_EQ(r.read_offset(), before + got.size());
      slices.emplace_back(before, std::move(got));
    }
    ASSERT_EQ(r.readable(), m.readable());
    ASSERT_EQ(r.read_offset(), m.read);
    ASSERT_EQ(r.buffered(), m.held);
  }
  // Drain, then check every byte handed out.
  while (r.readable() > 0) {
    std::uint64_t at = r.read_offset();
    slices.emplace_back(at, r.read(SIZE_MAX));
    ASSERT_FALSE(slices.back().second.empty());
  }
  std::uint64_t next = 0;
  for (const auto& [off, b] : slices) {
    ASSERT_EQ(off, next) << name;
    for (std::size_t k = 0; k < b.size(); ++k) ASSERT_EQ(b[k], stream_byte(off + k)) << name << " offset " << off + k;
    next += b.size();
  }
  EXPECT_EQ(next, m.read + m.readable()) << name;
}

TEST(RecvBufferTest, MatchesAModelOfArrivedBytes) {
  using O = RecvOp;
  struct Case {
    const char* name;
    std::vector<RecvOp> ops;
  };
  const std::size_t B = RecvBuffer::kMinBlock;
  std::vector<Case> cases = {
      {"in_order_across_blocks", {{O::Insert, 0, 1400}, {O::Insert, 1400, 10000}, {O::Read, 0, 1 << 20},
                                  {O::Insert, 11400, 3 * B}, {O::Read, 0, 100}, {O::Read, 0, 1 << 20}}},
      {"reversed", {{O::Insert, 3000, 1000}, {O::Insert, 2000, 1000}, {O::Insert, 1000, 1000},
                    {O::Read, 0, 10}, {O::Insert, 0, 1000}}},
      {"overlaps_and_duplicates", {{O::Insert, 100, 50}, {O::Insert, 120, 100}, {O::Insert, 0, 10},
                                   {O::Insert, 5, 200}, {O::Insert, 0, 220}, {O::Read, 0, 7},
                                   {O::Insert, 0, 30}, {O::Insert, 230, 5}, {O::Insert, 220, 20}}},
      {"gap_far_ahead", {{O::Insert, 20 * B, 500}, {O::Insert, 0, 100}, {O::Read, 0, 1 << 20},
                         {O::Insert, 100, 20 * B - 100}, {O::Read, 0, B / 2}}},
      {"read_while_block_fills", {{O::Insert, 0, 100}, {O::Read, 0, 1 << 20}, {O::Insert, 100, 100},
                                  {O::Read, 0, 1 << 20}, {O::Insert, 300, 100}, {O::Insert, 200, 50},
                                  {O::Read, 0, 1 << 20}, {O::Insert, 250, 50}}},
      {"straddles_block_edges", {{O::Insert, B - 1, 2}, {O::Insert, 3 * B - 1, 2 * B + 2}, {O::Insert, 0, B - 1},
                                 {O::Insert, B + 1, 2 * B - 2}, {O::Read, 0, 3 * B}}},
  };
  for (const auto& c : cases) run_recv_ops(c.ops, c.name);
  // Seeded random arrivals: pieces of a 1 MiB stream shuffled within a
  // window, some sent twice and some overlapping, reads of random sizes.
  std::mt19937_64 rng(7);
  std::vector<RecvOp> ops;
  const std::uint64_t total = 1 << 20;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  for (std::uint64_t off = 0; off < total;) {
    std::uint64_t len = std::min<std::uint64_t>(1 + rng() % 3000, total - off);
    pieces.emplace_back(off, len);
    if (rng() % 8 == 0) pieces.emplace_back(off - std::min<std::uint64_t>(off, rng() % 500), len + rng() % 700);
    off += len;
  }
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    std::size_t j = i + rng() % std::min<std::size_t>(40, pieces.size() - i);
    std::swap(pieces[i], pieces[j]);
  }
  for (const auto& [off, len] : pieces) {
    ops.push_back({O::Insert, off, len});
    if (rng() % 3 == 0) ops.push_back({O::Read, 0, 1 + rng() % 70000});
  }
  run_recv_ops(ops, "random");
}

// Memory follows the bytes held, never the offsets a peer names; in-order
// reads are still slices of shared blocks.
TEST(RecvBufferTest, MemoryFollowsBytesHeldNotOffsets) {
  const std::uint64_t window = 4u << 20;
  auto bytes_at = [](std::uint64_t off, std::size_t n) {
    Buffer b(n);
    for (std::size_t k = 0; k < n; ++k) b[k] = stream_byte(off + k);
    return b;
  };
  {
    // One byte at the window's edge, then a few scattered over the window.
    RecvBuffer r;
    r.insert(window - 1, bytes_at(window - 1, 1));
    EXPECT_LE(r.allocated(), 64u);
    for (std::uint64_t off = 1000; off < window; off += window / 64) r.insert(off, bytes_at(off, 1));
    EXPECT_LE(r.allocated(), 65u * 64);
    EXPECT_EQ(r.buffered(), 65u);
  }
  {
    // A lost packet, then 200 packets past it: about what they carry.
    RecvBuffer r;
    const std::size_t pkt = 1200;
    for (std::uint64_t i = 1; i <= 200; ++i) r.insert(i * pkt, bytes_at(i * pkt, pkt));
    EXPECT_LE(r.allocated(), 2 * 200 * pkt);
    EXPECT_EQ(r.readable(), 0u);
    r.insert(0, bytes_at(0, pkt));  // the resend
    EXPECT_EQ(r.readable(), 201 * pkt);
    std::uint64_t at = 0;
    while (r.readable() > 0) {
      util::Bytes b = r.read(SIZE_MAX);
      ASSERT_FALSE(b.empty());
      for (std::size_t k = 0; k < b.size(); ++k) ASSERT_EQ(b[k], stream_byte(at + k)) << at + k;
      at += b.size();
    }
    EXPECT_LE(r.allocated(), RecvBuffer::kMaxBlock);
  }
  {
    // A reader that keeps up holds small blocks, and reads within a block
    // are adjacent slices of its memory.
    RecvBuffer r;
    std::uint64_t off = 0, peak = 0;
    for (int i = 0; i < 2000; ++i) {
      r.insert(off, bytes_at(off, 1000));
      off += 1000;
      peak = std::max(peak, r.allocated());
      while (r.readable() > 0) r.read(SIZE_MAX);
    }
    EXPECT_LE(peak, 2 * RecvBuffer::kMinBlock);
    r.insert(off, bytes_at(off, 600));
    util::Bytes a = r.read(200), b = r.read(400);
    ASSERT_EQ(a.size(), 200u);
    ASSERT_EQ(b.size(), 400u);
    EXPECT_EQ(b.data(), a.data() + a.size());
  }
}

TEST(RttEstimatorTest, FirstSampleThenSmoothing) {
  RttEstimator rtt;
  EXPECT_EQ(rtt.smoothed(), 333ms);
  EXPECT_FALSE(rtt.has_sample());
  rtt.update(100ms, 0ms);
  EXPECT_EQ(rtt.smoothed(), 100ms);
  EXPECT_EQ(rtt.rttvar(), 50ms);
  EXPECT_EQ(rtt.min(), 100ms);
  // The ack delay is subtracted only while the sample stays above min_rtt.
  rtt.update(140ms, 20ms);
  EXPECT_EQ(rtt.smoothed(), Duration(100ms * 7 + 120ms) / 8);
  rtt.update(105ms, 20ms);  // 105 - 20 < min: delay ignored
  EXPECT_EQ(rtt.latest(), 105ms);
  EXPECT_EQ(rtt.min(), 100ms);
  EXPECT_EQ(rtt.pto_base(), rtt.smoothed() + rtt.rttvar() * 4);
}

TEST(CongestionTest, SlowStartThenHalvingPerRecoveryPeriod) {
  for (auto algo : {CongestionAlgorithm::NewReno, CongestionAlgorithm::Cubic}) {
    auto cc = make_congestion_controller(algo, 1200);
    RttEstimator rtt;
    rtt.update(50ms, 0ms);
    Instant t0 = Instant{} + 10s;
    std::uint64_t w0 = cc->window();
    EXPECT_EQ(w0, 12000u);
    cc->on_ack(t0, t0, 1200, rtt, false);
    EXPECT_EQ(cc->window(), w0 + 1200);
    cc->on_congestion_event(t0 + 1ms, t0, false);
    std::uint64_t w1 = cc->window();
    EXPECT_LT(w1, w0 + 1200);
    // A second loss from the same flight does not reduce again.
    cc->on_congestion_event(t0 + 2ms, t0, false);
    EXPECT_EQ(cc->window(), w1) << cc->name();
    // Acks of packets sent before recovery began do not grow the window.
    cc->on_ack(t0 + 3ms, t0, 1200, rtt, false);
    EXPECT_EQ(cc->window(), w1);
    // Congestion avoidance grows it again, by less than slow start would.
    Instant t = t0 + 10ms;
    for (int i = 0; i < 100; ++i) {
      t += 1ms;
      cc->on_ack(t, t, 1200, rtt, false);
    }
    EXPECT_GT(cc->window(), w1) << cc->name();
    EXPECT_LT(cc->window(), w1 + 100 * 1200) << cc->name();
    cc->on_persistent_congestion();
    EXPECT_EQ(cc->window(), 2400u);
  }
}

// After datagram size discovery the window counts in the larger datagrams:
// its floor is two of them.
TEST(CongestionTest, TheWindowCountsInThePathsDatagramSize) {
  for (auto algo : {CongestionAlgorithm::NewReno, CongestionAlgorithm::Cubic}) {
    auto cc = make_congestion_controller(algo, 1200);
    cc->set_max_datagram(1452);
    cc->on_persistent_congestion();
    EXPECT_EQ(cc->window(), 2u * 1452) << cc->name();
  }
}

// Whole windows acknowledged one RTT after they left, `rounds` times; the
// window afterwards.
std::uint64_t ack_rounds(CongestionController& cc, RttEstimator& rtt, Instant& t, Duration r, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    Instant sent = t;
    t += r;
    std::uint64_t packets = cc.window() / 1200;
    for (std::uint64_t k = 0; k < packets; ++k) {
      rtt.update(r, 0ms);
      cc.on_ack(t, sent + Duration(k), 1200, rtt, false);
    }
  }
  return cc.window();
}

TEST(CongestionTest, CubicGrowsAtRenosRateOnceBackAtTheWindowBeforeTheLoss) {
  // A short RTT keeps CUBIC in its Reno-friendly region: after a loss met
  // as congestion it grows by about half a segment per RTT up to the window
  // it had before the reduction, then by a whole one, as Reno would.  After
  // a random loss (a tenth of the window) it grows by a whole one at once.
  for (const bool random : {false, true}) {
    auto cc = make_congestion_controller(CongestionAlgorithm::Cubic, 1200);
    RttEstimator rtt;
    const Duration r = 10ms;
    rtt.update(r, 0ms);
    Instant t = Instant{} + 10s;
    while (cc->window() < 40 * 1200) ack_rounds(*cc, rtt, t, r, 1);
    const std::uint64_t before = cc->window();
    cc->on_congestion_event(t, t, random);
    const double back_segments = static_cast<double>(before - cc->window()) / 1200;
    EXPECT_NEAR(back_segments, static_cast<double>(before) / 1200 * (random ? 0.1 : 0.3), 1.0);
    t += 1ms;
    int rounds = 0;
    while (cc->window() < before && rounds < 100) {
      ack_rounds(*cc, rtt, t, r, 1);
      ++rounds;
    }
    if (random) {
      EXPECT_LE(rounds, back_segments * 1.25) << "Reno's rate at once after a random loss";
    } else {
      EXPECT_GT(rounds, back_segments * 1.5) << "slower than Reno below the old window";
    }
    const std::uint64_t at = cc->window();
    const std::uint64_t after = ack_rounds(*cc, rtt, t, r, 10);
    EXPECT_GE(after - at, 9u * 1200) << "Reno's segment per RTT past the old window";
    EXPECT_LE(after - at, 12u * 1200);
  }
}

// Acknowledgements of the flight a loss was found in do not grow the window
// after a loss met as congestion (the recovery period), but do after a
// random one; either way the flight costs one reduction only.
TEST(CongestionTest, AfterARandomLossTheWindowGrowsThroughRecovery) {
  for (auto algo : {CongestionAlgorithm::NewReno, CongestionAlgorithm::Cubic}) {
    for (const bool random : {false, true}) {
      auto cc = make_congestion_controller(algo, 1200);
      RttEstimator rtt;
      const Duration r = 10ms;
      rtt.update(r, 0ms);
      Instant t = Instant{} + 10s;
      ack_rounds(*cc, rtt, t, r, 2);
      const Instant flight = t;
      t += r;
      cc->on_congestion_event(t, flight, random);
      const std::uint64_t reduced = cc->window();
      cc->on_congestion_event(t + 1ms, flight, random);
      EXPECT_EQ(cc->window(), reduced) << cc->name() << " " << random;
      for (std::uint64_t k = 0; k < 2 * reduced / 1200; ++k) cc->on_ack(t + 2ms, flight, 1200, rtt, false);
      if (random) {
        EXPECT_GE(cc->window(), reduced + 1200) << cc->name();
      } else {
        EXPECT_EQ(cc->window(), reduced) << cc->name();
      }
    }
  }
}

TEST(CongestionTest, RisingDelayEndsSlowStartBeforeAnyLoss) {
  for (auto algo : {CongestionAlgorithm::NewReno, CongestionAlgorithm::Cubic}) {
    auto grow = [&](bool rising) {
      auto cc = make_congestion_controller(algo, 1200);
      RttEstimator rtt;
      Instant t = Instant{} + 10s;
      Duration base = 50ms;
      // Rounds of one window each: every packet of round r is acknowledged
      // one RTT after it was sent, the RTT rising 10 ms a round if `rising`.
      for (int round = 0; round < 8; ++round) {
        Duration r = base + (rising ? round * 10ms : 0ms);
        Instant sent = t;
        t += r;
        std::uint64_t packets = cc->window() / 1200;
        for (std::uint64_t i = 0; i < packets; ++i) {
          rtt.update(r, 0ms);
          cc->on_ack(t, sent + Duration(i), 1200, rtt, false);
        }
      }
      return cc->window();
    };
    std::uint64_t flat = grow(false), rising = grow(true);
    EXPECT_GT(flat, 100u * 12000) << "slow start doubles each round";
    EXPECT_LT(rising, flat / 8) << "rising delay must leave slow start";
  }
}

// A loss is taken for random when the flow keeps under 3 datagrams in
// queues (window × queueing delay / RTT); it then costs less of the window.
TEST(CongestionTest, RandomLossesCostLess) {
  struct Case {
    std::uint64_t window;
    Duration min_rtt, rtt, swing;  // samples alternate rtt ± swing
    bool random;
  } cases[] = {
      {10 * 1200, 10ms, 12ms, 0ms, true},    // 1.7 datagrams queued
      {100 * 1200, 10ms, 12ms, 0ms, false},  // 17 queued: our own queue
      {20 * 1200, 10ms, 40ms, 0ms, false},   // a standing queue
      {1000 * 1200, 50ms, 50ms, 0ms, true},  // no queueing at all
      {20 * 1200, 10ms, 14ms, 4ms, true},    // jitter, not a queue
      {20 * 1200, 10ms, 30ms, 4ms, false},   // a queue with jitter on top
  };
  for (const Case& k : cases) {
    RttEstimator rtt;
    rtt.update(k.min_rtt, 0ms);
    for (int i = 0; i < 40; ++i) rtt.update(i % 2 ? k.rtt + k.swing : k.rtt - k.swing, 0ms);
    EXPECT_EQ(loss_looks_random(rtt, k.window, 1200), k.random) << k.window << " " << k.rtt.count();
  }
  RttEstimator none;
  EXPECT_FALSE(loss_looks_random(none, 12000, 1200)) << "no sample, no judgement";
  const Instant t0 = Instant{} + 1s;
  for (auto a : {CongestionAlgorithm::Cubic, CongestionAlgorithm::NewReno}) {
    std::uint64_t after[2];
    for (const bool random : {false, true}) {
      auto cc = make_congestion_controller(a, 1200);
      const std::uint64_t w = cc->window();
      cc->on_congestion_event(t0 + 1ms, t0, random);
      after[random] = cc->window();
      EXPECT_LT(after[random], w);
    }
    EXPECT_GT(after[1], after[0]) << static_cast<int>(a);
  }
}

TEST(PacerTest, HandshakeIsNotPacedAtTheDefaultRtt) {
  Pacer p(1200);
  RttEstimator rtt;
  Instant t = Instant{} + 1s;
  // No sample yet: the whole window may leave now.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(p.next_send_time(t, 1200, 12000, rtt), t);
    p.on_sent(t, 1200, 12000, rtt);
  }
  // With a 100 ms RTT a 120 000-byte window is spread over about 80 ms.
  rtt.update(100ms, 0ms);
  Instant at = t;
  int sent = 0;
  while (at < t + 80ms) {
    Instant when = p.next_send_time(at, 1200, 120000, rtt);
    if (when > at) {
      at = when;
      continue;
    }
    p.on_sent(at, 1200, 120000, rtt);
    ++sent;
  }
  EXPECT_GT(sent, 80);
  EXPECT_LT(sent, 120);
}

// Datagrams that may leave at one instant with a full bucket.
TEST(PacerTest, BurstFollowsTheRateOverATick) {
  struct Case {
    std::uint64_t window;
    Duration rtt;
    int burst;
  } cases[] = {
      {64u << 20, 1ms, 64},      // a fast path: one offloaded send's worth
      {970000, 20ms, 50},        // 60 MB/s: what a 1 ms tick delivers
      {1u << 20, 100ms, 16},     // a slow path keeps bursts of 16
      {24000, 10ms, 5},          // a small window: a quarter of it
      {2400, 10ms, 2},           // never under two datagrams
  };
  for (const Case& k : cases) {
    Pacer p(1200);
    RttEstimator rtt;
    rtt.update(k.rtt, 0ms);
    const Instant t = Instant{} + 1s;
    int sent = 0;
    while (sent < 1000 && p.next_send_time(t, 1200, k.window, rtt) == t) {
      p.on_sent(t, 1200, k.window, rtt);
      ++sent;
    }
    EXPECT_EQ(sent, k.burst) << k.window << " bytes over " << k.rtt.count();
  }
}

}  // namespace
}  // namespace ruvo::quic
