/*
 * Drives the model on a virtual clock that starts at a fixed instant, so no test waits or depends
 * on real time. Tests of the path build a configuration, offer datagrams that carry their index in
 * the first four bytes, drain what comes out and check order, due times and counters. A shared
 * helper offers at a fixed spacing and then jumps from one deadline to the next until the model is
 * empty. The remaining tests check that bad settings are refused and that the random generator
 * stays in range and repeats for equal seeds.
 */
#include "testing/udp_impair/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

namespace udp_impair {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 1000s;

// Datagrams carry their index so deliveries can be traced back.
Bytes numbered(std::uint32_t i, std::size_t size = 8) {
  // At least 4 bytes, so the index fits. It is copied in native byte order and read back the same
  // way; the filler after it is free to change.
  Bytes b(std::max<std::size_t>(size, 4), 0xab);
  std::memcpy(b.data(), &i, 4);
  return b;
}
std::uint32_t number_of(const Bytes& b) {
  std::uint32_t i;
  std::memcpy(&i, b.data(), 4);
  return i;
}

// Offers n datagrams one every `gap` in `dir`, then drains everything.
std::vector<Delivery> run(Impairer& m, std::uint32_t n, Duration gap, Direction dir = Direction::forward,
                          std::size_t size = 8) {
  std::vector<Delivery> out;
  Instant now = t0;
  for (std::uint32_t i = 0; i < n; ++i, now += gap) {
    // Draining before the offer lets a held datagram whose deadline has come leave first, so the
    // new one is not counted as having passed it.
    for (auto& d : m.drain(now)) out.push_back(std::move(d));
    m.offer(dir, now, numbered(i, size));
  }
  while (auto next = m.next_deadline())
    for (auto& d : m.drain(*next)) out.push_back(std::move(d));
  return out;
}

TEST(UdpImpairModel, RatesOverManyDatagramsMatchTheSettings) {
  struct Case {
    const char* name;
    double loss, dup, reorder;
  };
  const Case cases[] = {
      {"loss only", 0.05, 0, 0},
      {"duplicates only", 0, 0.01, 0},
      {"reorder only", 0, 0, 0.05},
      {"all at once", 0.05, 0.01, 0.05},
      {"heavy", 0.3, 0.2, 0.25},
  };
  constexpr std::uint32_t n = 100'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.seed = 42;
    cfg.forward.loss = c.loss;
    cfg.forward.duplicate = c.dup;
    cfg.forward.reorder = c.reorder;
    cfg.forward.delay = 5ms;
    cfg.forward.jitter = 2ms;
    Impairer m(cfg, t0);
    auto out = run(m, n, 100us);
    const DirectionStats& s = m.stats(Direction::forward);
    // Five standard deviations of a binomial count: a fault, not chance,
    // when exceeded (and with a fixed seed the counts never change).
    auto near = [&](std::uint64_t count, double p, std::uint64_t trials) {
      const double mean = p * static_cast<double>(trials);
      // The added 1 leaves some slack at p = 0, where the deviation is 0. For p = 0.05 and 100000
      // trials the mean is 5000 and the tolerance about 346.
      const double tol = 5 * std::sqrt(static_cast<double>(trials) * p * (1 - p)) + 1;
      EXPECT_NEAR(static_cast<double>(count), mean, tol) << "p=" << p;
    };
    EXPECT_EQ(s.offered, n);
    near(s.dropped_loss, c.loss, n);
    // A lost datagram returns from offer before it can be copied or held, so the other two rates
    // apply to the survivors only.
    const std::uint64_t kept = n - s.dropped_loss;
    near(s.duplicated, c.dup, kept);
    near(s.reordered, c.reorder, kept);
    EXPECT_EQ(s.delivered, kept + s.duplicated);
    EXPECT_EQ(out.size(), s.delivered);
    EXPECT_EQ(m.pending(), 0u);
  }
}

TEST(UdpImpairModel, SameSeedSameOutcomeAndDirectionsAreIndependent) {
  Config cfg;
  cfg.seed = 7;
  DirectionConfig dc;
  dc.loss = 0.1;
  dc.duplicate = 0.05;
  dc.reorder = 0.1;
  dc.delay = 3ms;
  dc.jitter = 1ms;
  cfg.both(dc);

  auto trace = [](const std::vector<Delivery>& out) {
    std::vector<std::pair<Instant, std::uint32_t>> t;
    for (const auto& d : out) t.emplace_back(d.at, number_of(d.data));
    return t;
  };
  Impairer a(cfg, t0), b(cfg, t0);
  const auto ta = trace(run(a, 5000, 200us));
  EXPECT_EQ(ta, trace(run(b, 5000, 200us)));

  // Interleaving traffic the other way must not disturb this direction.
  Impairer c(cfg, t0);
  std::vector<Delivery> out;
  Instant now = t0;
  for (std::uint32_t i = 0; i < 5000; ++i, now += 200us) {
    for (auto& d : c.drain(now))
      if (d.direction == Direction::forward) out.push_back(std::move(d));
    // Reverse traffic goes in on both sides of each forward offer, so a random stream or due time
    // shared between directions would show up in the forward trace.
    c.offer(Direction::reverse, now, numbered(i));
    c.offer(Direction::forward, now, numbered(i));
    c.offer(Direction::reverse, now, numbered(i));
  }
  while (auto next = c.next_deadline())
    for (auto& d : c.drain(*next))
      if (d.direction == Direction::forward) out.push_back(std::move(d));
  EXPECT_EQ(ta, trace(out));

  Config other = cfg;
  other.seed = 8;
  Impairer e(other, t0);
  EXPECT_NE(ta, trace(run(e, 5000, 200us)));
}

TEST(UdpImpairModel, WithoutReorderingOrderIsKeptDespiteJitterAndDuplicates) {
  Config cfg;
  cfg.forward.loss = 0.05;
  cfg.forward.duplicate = 0.05;
  cfg.forward.delay = 5ms;
  // Jitter far larger than the gap between datagrams.
  cfg.forward.jitter = 4ms;
  Impairer m(cfg, t0);
  auto out = run(m, 20'000, 50us);
  ASSERT_FALSE(out.empty());
  for (std::size_t i = 1; i < out.size(); ++i) {
    // Equal numbers are allowed because a copy carries the index of its original, and gaps come
    // from loss.
    ASSERT_LE(number_of(out[i - 1].data), number_of(out[i].data)) << "at delivery " << i;
    ASSERT_LE(out[i - 1].at, out[i].at);
  }
}

TEST(UdpImpairModel, DelaysHoldOnTheVirtualClock) {
  Config cfg;
  cfg.forward.delay = 5ms;
  cfg.forward.jitter = 2ms;
  cfg.reverse.delay = 40ms;  // the other direction has its own
  Impairer m(cfg, t0);

  std::map<std::uint32_t, Instant> sent;
  Instant now = t0;
  // The 3 ms spacing exceeds the largest jitter of 2 ms, so no datagram has to wait for the one
  // before it and the extra time measured below is the jitter alone.
  for (std::uint32_t i = 0; i < 1000; ++i, now += 3ms) {
    m.offer(Direction::forward, now, numbered(i));
    sent[i] = now;
  }
  // Going back to t0 is allowed here: times must not go backwards within one direction, and this
  // is the first reverse datagram.
  m.offer(Direction::reverse, t0, numbered(9999));

  // Nothing leaves before its time: a poll just short of the earliest
  // deadline gives nothing.
  ASSERT_TRUE(m.next_deadline());
  EXPECT_GE(*m.next_deadline(), t0 + 5ms);
  EXPECT_FALSE(m.poll(*m.next_deadline() - 1ns));

  Duration min_extra = 1h, max_extra = 0ns;
  while (auto next = m.next_deadline()) {
    auto d = m.poll(*next);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->at, *next);
    if (d->direction == Direction::reverse) {
      EXPECT_EQ(d->at, t0 + 40ms);
      continue;
    }
    const Duration extra = d->at - sent.at(number_of(d->data)) - 5ms;
    min_extra = std::min(min_extra, extra);
    max_extra = std::max(max_extra, extra);
  }
  EXPECT_GE(min_extra, 0ns);
  EXPECT_LE(max_extra, 2ms);
  // The jitter is really drawn, not constant.
  EXPECT_GT(max_extra - min_extra, 1ms);
}

TEST(UdpImpairModel, HeldDatagramsAreOvertakenByExactlyTheDepth) {
  Config cfg;
  cfg.seed = 3;
  cfg.forward.reorder = 0.1;
  cfg.forward.reorder_depth = 3;
  cfg.forward.reorder_delay = 1s;  // long: only the depth lets them go
  cfg.forward.delay = 1ms;
  Impairer m(cfg, t0);
  constexpr std::uint32_t n = 5000, tail = 50;
  // Held datagrams do not count as passers-by of each other. If 10 and 11 are held and 12, 13 and
  // 14 go in order, both are released by 14 and leave right after it, 10 first, so each is
  // overtaken by exactly three.
  auto out = run(m, n, 1ms);
  ASSERT_EQ(out.size(), n);

  // For each datagram, how many offered after it were delivered before it.
  std::vector<std::uint32_t> overtaken(n, 0);
  std::vector<bool> seen(n, false);
  for (const auto& d : out) {
    const std::uint32_t i = number_of(d.data);
    seen[i] = true;
    for (std::uint32_t j = 0; j < i; ++j)
      if (!seen[j]) ++overtaken[j];
  }
  std::uint64_t held = 0;
  // Near the end fewer than three in-order datagrams may follow a held one, which then leaves on
  // its 1 s deadline with a smaller count, so the tail is left out.
  for (std::uint32_t i = 0; i < n - tail; ++i) {
    ASSERT_TRUE(overtaken[i] == 0 || overtaken[i] == 3) << "datagram " << i << " overtaken by " << overtaken[i];
    held += overtaken[i] == 3;
  }
  const std::uint64_t reordered = m.stats(Direction::forward).reordered;
  EXPECT_LE(held, reordered);
  EXPECT_GE(held + tail, reordered);
  EXPECT_GT(held, 300u);
}

TEST(UdpImpairModel, HeldDatagramLeavesOnItsDeadlineWhenThatComesBeforeTheDepth) {
  struct Case {
    const char* name;
    Duration gap;             // between offers
    std::uint64_t rate;       // bytes per second, 0: unlimited
  };
  // In both, the third later datagram is due 3 ms after a held one's normal
  // time, and its extra delay is 2 ms.  In the burst all are still inside
  // the model when the passers-by are counted.
  const Case cases[] = {
      {"spaced", 1ms, 0},
      {"burst behind a rate limit", 0ms, 1'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.seed = 11;
    cfg.forward.reorder = 0.2;
    cfg.forward.reorder_depth = 3;
    cfg.forward.reorder_delay = 2ms;
    cfg.forward.delay = 1ms;
    cfg.forward.rate_bytes_per_second = c.rate;
    // The whole burst is 3 MB, so a queue this large keeps the tail drop out of the test.
    cfg.forward.queue_bytes = 1ull << 30;
    Impairer m(cfg, t0);
    constexpr std::uint32_t n = 3000;
    auto out = run(m, n, c.gap, Direction::forward, 1000);
    ASSERT_EQ(out.size(), n);
    std::uint64_t late = 0;
    for (const auto& d : out) {
      const std::uint32_t i = number_of(d.data);
      // In the burst each 1000-byte datagram takes 1 ms on the link, so number i is off it after i
      // + 1 ms. Number 0 is normally due at 2 ms and, if held, at 4 ms, while its third follower
      // is due at 5 ms at the earliest.
      const Instant normal = t0 + c.gap * i + 1ms + (c.rate ? 1ms * (i + 1) : 0ms);
      const Duration extra = d.at - normal;
      ASSERT_TRUE(extra == 0ms || extra == 2ms) << "datagram " << i << " " << extra.count() << " ns late";
      late += extra == 2ms;
    }
    EXPECT_EQ(late, m.stats(Direction::forward).reordered);
    EXPECT_GT(late, 300u);
  }
}

TEST(UdpImpairModel, HeldDatagramLeavesAfterTheExtraDelayWhenTrafficStops) {
  Config cfg;
  cfg.forward.reorder = 1;  // every datagram is held
  cfg.forward.reorder_depth = 0;
  cfg.forward.reorder_delay = 30ms;
  cfg.forward.delay = 5ms;
  Impairer m(cfg, t0);
  m.offer(Direction::forward, t0, numbered(1));
  // 5 ms of delay plus 30 ms of reorder delay; with depth 0 nothing but the deadline can release
  // it.
  EXPECT_FALSE(m.poll(t0 + 35ms - 1ns));
  auto d = m.poll(t0 + 35ms);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->at, t0 + 35ms);
  EXPECT_EQ(m.stats(Direction::forward).reordered, 1u);

  // With a depth but no follower, the delay still bounds the hold.
  cfg.forward.reorder_depth = 5;
  Impairer k(cfg, t0);
  k.offer(Direction::forward, t0, numbered(1));
  ASSERT_TRUE(k.next_deadline());
  EXPECT_EQ(*k.next_deadline(), t0 + 35ms);
}

TEST(UdpImpairModel, RateLimitSpacesDatagramsAndTailDrops) {
  Config cfg;
  cfg.forward.rate_bytes_per_second = 100'000;  // 1000 bytes take 10 ms
  cfg.forward.queue_bytes = 5000;
  cfg.forward.delay = 2ms;
  Impairer m(cfg, t0);
  // A burst of 10 at once: the first starts on an idle link, four more fit
  // in the queue behind it, the rest find it full.
  for (std::uint32_t i = 0; i < 10; ++i) m.offer(Direction::forward, t0, numbered(i, 1000));
  // The fifth sees 4000 bytes waiting and fills the queue to exactly 5000. The sixth would make
  // 6000, and as a dropped datagram uses no link time, the others find the same backlog.
  EXPECT_EQ(m.stats(Direction::forward).dropped_queue, 5u);
  auto out = m.drain(t0 + 1s);
  ASSERT_EQ(out.size(), 5u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(number_of(out[i].data), i);
    // A datagram leaves the link with its last byte, after 10 ms for each one up to and including
    // itself, and then takes the 2 ms delay.
    EXPECT_EQ(out[i].at, t0 + 2ms + 10ms * (i + 1));
  }
  // Once the link has drained, a datagram goes straight through again.
  m.offer(Direction::forward, t0 + 1s, numbered(99, 1000));
  auto d = m.poll(t0 + 1s + 12ms);
  ASSERT_TRUE(d);
  EXPECT_EQ(number_of(d->data), 99u);
}

TEST(UdpImpairModel, BlackholesCutOneDirection) {
  auto bh = [](std::optional<std::uint64_t> after, std::optional<Duration> for_duration,
               std::optional<Duration> window_from, Duration window_for) {
    Blackhole b;
    b.after_datagrams = after;
    b.for_duration = for_duration;
    b.window_from = window_from;
    b.window_for = window_for;
    return b;
  };
  struct Case {
    const char* name;
    Blackhole b;
    // Datagram i is offered at t0 + i * 10 ms; which ones get through.
    std::vector<std::uint32_t> pass;
  };
  // In the 25 ms case, offers at 40, 50 and 60 ms fall before the end at 65 ms and the one at 70
  // ms gets through. The window drops those at 20, 30 and 40 ms but not the one at 50 ms, since
  // its end is exclusive.
  const Case cases[] = {
      {"none", bh({}, {}, {}, 0ms), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"after 4 for good", bh(4, {}, {}, 0ms), {0, 1, 2, 3}},
      {"after 0", bh(0, {}, {}, 0ms), {}},
      // The cut starts at datagram 4 (t0 + 40 ms) and lasts 25 ms.
      {"after 4 for 25 ms", bh(4, 25ms, {}, 0ms), {0, 1, 2, 3, 7, 8, 9}},
      {"window 20..50 ms", bh({}, {}, 20ms, 30ms), {0, 1, 5, 6, 7, 8, 9}},
      {"empty window", bh({}, {}, 20ms, 0ms), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.forward.blackhole = c.b;
    Impairer m(cfg, t0);
    std::vector<std::uint32_t> got_fwd;
    std::size_t got_rev = 0;
    for (std::uint32_t i = 0; i < 10; ++i) {
      const Instant now = t0 + 10ms * i;
      m.offer(Direction::forward, now, numbered(i));
      m.offer(Direction::reverse, now, numbered(i));
      // The default delay is zero, so whatever gets through is due at the instant it was offered.
      for (auto& d : m.drain(now)) {
        if (d.direction == Direction::forward) got_fwd.push_back(number_of(d.data));
        else ++got_rev;
      }
    }
    EXPECT_EQ(got_fwd, c.pass);
    EXPECT_EQ(got_rev, 10u);
    EXPECT_EQ(m.stats(Direction::forward).dropped_blackhole, 10 - c.pass.size());
  }
}

TEST(UdpImpairModel, ManualCutAndRestore) {
  Impairer m(Config{}, t0);
  m.set_cut(Direction::reverse, true);
  EXPECT_TRUE(m.blackholed(Direction::reverse, t0));
  EXPECT_FALSE(m.blackholed(Direction::forward, t0));
  m.offer(Direction::reverse, t0, numbered(1));
  m.offer(Direction::forward, t0, numbered(2));
  auto out = m.drain(t0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].direction, Direction::forward);
  m.set_cut(Direction::reverse, false);
  // Datagram 1 was dropped when offered, not kept, so lifting the cut does not bring it back.
  m.offer(Direction::reverse, t0 + 1ms, numbered(3));
  out = m.drain(t0 + 1ms);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(number_of(out[0].data), 3u);
}

TEST(UdpImpairModel, HookRewritesDropsAndInjects) {
  Config cfg;
  cfg.reverse.loss = 1;  // injected datagrams are not subject to it
  Impairer m(cfg, t0);
  int seen = 0;
  m.set_hook([&](Direction dir, Instant now, Bytes& b) {
    ++seen;
    if (dir == Direction::forward) {
      // The last of the 8 bytes is filler, so the index in the first four survives.
      b.back() = 0x01;  // rewrite in place
      return Impairer::Verdict::pass;
    }
    // Replace the reply with a forged one, 1 ms later.
    m.inject(Direction::reverse, now + 1ms, Bytes{0x4f, 0x00});
    return Impairer::Verdict::drop;
  });
  m.offer(Direction::forward, t0, numbered(5));
  m.offer(Direction::reverse, t0, numbered(6));
  auto out = m.drain(t0 + 1s);
  // An injected datagram goes straight to the queue without passing through the hook, so it is not
  // counted here.
  EXPECT_EQ(seen, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].direction, Direction::forward);
  EXPECT_EQ(number_of(out[0].data), 5u);
  EXPECT_EQ(out[0].data.back(), 0x01);
  EXPECT_EQ(out[1].direction, Direction::reverse);
  EXPECT_EQ(out[1].data, (Bytes{0x4f, 0x00}));
  EXPECT_EQ(out[1].at, t0 + 1ms);
  EXPECT_EQ(m.stats(Direction::reverse).dropped_hook, 1u);
  EXPECT_EQ(m.stats(Direction::reverse).injected, 1u);
  // The hook decides before loss is applied, so the original reply is counted as a hook drop even
  // with loss at 1.
  EXPECT_EQ(m.stats(Direction::reverse).dropped_loss, 0u);
}

TEST(UdpImpairModel, InvalidSettingsAreRefused) {
  struct Case {
    const char* name;
    void (*set)(DirectionConfig&);
  };
  const Case cases[] = {
      {"loss above one", [](DirectionConfig& c) { c.loss = 1.5; }},
      {"negative duplicate", [](DirectionConfig& c) { c.duplicate = -0.1; }},
      {"NaN reorder", [](DirectionConfig& c) { c.reorder = std::nan(""); }},
      {"negative delay", [](DirectionConfig& c) { c.delay = -1ms; }},
      {"negative jitter", [](DirectionConfig& c) { c.jitter = -1ms; }},
      {"reorder with no way out",
       [](DirectionConfig& c) {
         c.reorder = 0.1;
         c.reorder_depth = 0;
         c.reorder_delay = 0ms;
       }},
      {"negative blackhole window", [](DirectionConfig& c) { c.blackhole.window_for = -1ms; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    // Forward keeps its valid defaults, so these cases also show that the check goes on to the
    // second direction.
    c.set(cfg.reverse);
    EXPECT_TRUE(invalid_reason(cfg));
    EXPECT_THROW(Impairer(cfg, t0), std::invalid_argument);
  }
  EXPECT_FALSE(invalid_reason(Config{}));
}

TEST(UdpImpairPrng, DrawsStayInRange) {
  Prng p(1);
  for (int i = 0; i < 10'000; ++i) {
    const double u = p.uniform();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    // Seven possible results do not divide 2^64 evenly, so this goes through the redraw limit.
    ASSERT_LE(p.below_or_equal(6), 6u);
  }
  EXPECT_EQ(p.below_or_equal(0), 0u);
  Prng a(5), b(5);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next(), b.next());
}

}  // namespace
}  // namespace udp_impair
