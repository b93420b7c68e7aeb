/*
 * Tests lookups, staggered retries and error mapping against a scripted resolver, with no real
 * waiting. A Fixture puts a FakeResolver behind a DnsResolver, both on one manual clock; drive
 * runs a lookup and moves that clock 1 ms at a time, so start and end times can be checked
 * exactly. The fakes write their lookups into a shared Log that outlives a resolver reset, and
 * tests read it to see which attempts started and when. The tests of query ids, jitter bounds,
 * error texts and builder settings do without the fixture.
 */
#include "ruvo-dns/resolver.hpp"

// Scripts name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <map>

#include "ruvo-base/relay_url.hpp"
#include "ruvo-dns/staggered.hpp"
#include "util/rt.hpp"

namespace ruvo_dns {
namespace {

using namespace std::chrono_literals;
namespace rt = util::rt;

// Unwraps without a check, so only valid address text may be given.
IpAddr ip(const char* t) { return *IpAddr::parse(t); }

std::vector<std::string> texts(const std::vector<IpAddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.text());
  return out;
}

// A scripted resolver on the manual clock.  Each call of a kind takes the
// next step of its script (the last one repeats): answer after `after`, or
// never.
struct Step {
  rt::Duration after{0};
  bool never = false;
  // Wins over `addrs` and `txt`, but only after the wait, so a step can also fail late.
  std::optional<DnsLookupKind> fail;
  std::vector<IpAddr> addrs;
  std::vector<TxtRecordData> txt;
};

// The three lists advance independently. An empty one is for a kind the case does not ask for:
// `next` would throw from at(0).
struct Script {
  std::vector<Step> v4, v6, txt;
};

// Names in `calls` have the form "generation:kind:host", such as "1:v4:h.test". Times count from
// the construction of the fake that logged them, so they start again at zero after a reset.
struct Log {
  std::vector<std::pair<std::string, rt::Duration>> calls;  // name and start time
  std::vector<std::string> txt_names;
};

class FakeResolver final : public Resolver {
 public:
  // `start_` reads `clock_`, so `clock_` must stay declared before it: members are set in
  // declaration order. `gens` needs at least one script, because reset subtracts 1 from its size.
  FakeResolver(rt::Clock clock, std::vector<Script> gens, std::shared_ptr<Log> log, std::size_t gen = 0)
      : clock_(std::move(clock)), start_(clock_.now()), gens_(std::move(gens)), log_(std::move(log)), gen_(gen) {}
  std::string debug() const override { return "FakeResolver"; }
  // Not a coroutine itself: the step is taken and logged when the function is called, before the
  // result is awaited.
  rt::awaitable<LookupResult<std::vector<IpAddr>>> lookup_ipv4(std::string host) override {
    return run_ip(next(gens_[gen_].v4, n4_, "v4:" + host));
  }
  rt::awaitable<LookupResult<std::vector<IpAddr>>> lookup_ipv6(std::string host) override {
    return run_ip(next(gens_[gen_].v6, n6_, "v6:" + host));
  }
  rt::awaitable<LookupResult<std::vector<TxtRecordData>>> lookup_txt(std::string name) override {
    log_->txt_names.push_back(name);
    return run_txt(next(gens_[gen_].txt, nt_, "txt:" + name));
  }
  void clear_cache() override {}
  // The next generation has fresh step counters but the same log. Past the last script it stays on
  // the last, so with a single script a reset plays that one again from its first step.
  std::shared_ptr<Resolver> reset() override {
    return std::make_shared<FakeResolver>(clock_, gens_, log_, std::min(gen_ + 1, gens_.size() - 1));
  }

 private:
  Step next(const std::vector<Step>& s, std::size_t& n, std::string what) {
    log_->calls.emplace_back(std::to_string(gen_) + ":" + what, clock_.now() - start_);
    // With two steps, successive calls get steps 0, 1, 1 and so on.
    return s.at(std::min(n++, s.size() - 1));
  }
  rt::awaitable<void> wait(const Step& s) {
    // 1000 hours of manual time lie far beyond the 60 s after which drive gives up by default.
    if (s.never) co_await clock_.sleep_for(std::chrono::hours(1000));
    co_await clock_.sleep_for(s.after);
  }
  // The step comes by value so that the coroutine frame owns it; a reference would point at the
  // temporary from `next`, which is gone once lookup_ipv4 returns.
  rt::awaitable<LookupResult<std::vector<IpAddr>>> run_ip(Step s) {
    co_await wait(s);
    if (s.fail) co_return util::unexpected(DnsLookupError(*s.fail));
    co_return s.addrs;
  }
  rt::awaitable<LookupResult<std::vector<TxtRecordData>>> run_txt(Step s) {
    co_await wait(s);
    if (s.fail) co_return util::unexpected(DnsLookupError(*s.fail));
    co_return s.txt;
  }
  rt::Clock clock_;
  rt::Instant start_;
  std::vector<Script> gens_;
  std::shared_ptr<Log> log_;
  std::size_t gen_;
  std::size_t n4_ = 0, n6_ = 0, nt_ = 0;
};

struct Fixture {
  // `mc` and `log` must stay declared before `resolver`, whose initialiser uses both.
  rt::ManualClock mc;
  std::shared_ptr<Log> log = std::make_shared<Log>();
  DnsResolver resolver;
  explicit Fixture(std::vector<Script> gens)
      : resolver(std::make_shared<FakeResolver>(mc.clock(), std::move(gens), log), mc.clock()) {}
};

// Runs `aw` to its end, advancing the manual clock 1 ms at a time while it
// waits; `between` runs at every step (before advancing) with the time so far.
template <class T, class F>
std::pair<T, rt::Duration> drive(rt::ManualClock& mc, rt::awaitable<T> aw, F between,
                                 rt::Duration limit = std::chrono::seconds(60)) {
  // The lambda captures by reference, which holds because block_on returns the finished result
  // within this same expression, while the lambda and the arguments still exist.
  return rt::block_on([&]() -> rt::awaitable<std::pair<T, rt::Duration>> {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::SpawnOptions o;
    o.own_strand = false;
    auto h = rt::spawn(ex, std::move(aw), o);
    auto start = mc.now();
    for (;;) {
      // Lets tasks that are ready at this instant run before the result is looked at, so that an
      // end at 250 ms is not counted as 251.
      for (int i = 0; i < 6; ++i) co_await rt::yield_now();
      // The second arm is a timer for the present instant, which makes this a poll. Waiting on the
      // task alone could hang, since only this loop moves the clock.
      auto v = co_await rt::select_biased(h.join_arm(), mc.clock().at(mc.now()));
      if (v.index() == 0) {
        auto r = std::get<0>(std::move(v));
        if (!r) util::panic("driven task failed");
        co_return std::pair<T, rt::Duration>(std::move(*r), mc.now() - start);
      }
      // Turns a task that never ends into a failure instead of an endless loop; the limit is
      // manual time, not real time.
      if (mc.now() - start > limit) util::panic("driven task did not end");
      between(mc.now() - start);
      for (int i = 0; i < 6; ++i) co_await rt::yield_now();  // what `between` woke runs at this instant
      mc.advance(1ms);
    }
  }());
}
template <class T>
std::pair<T, rt::Duration> drive(rt::ManualClock& mc, rt::awaitable<T> aw) {
  return drive(mc, std::move(aw), [](rt::Duration) {});
}

TEST(DnsLookupError, TextsAndClientMapping) {
  struct Case {
    DnsLookupKind kind;
    const char* text;
  };
  const Case cases[] = {
      {DnsLookupKind::Timeout, "Request timed out"},
      {DnsLookupKind::NoResponse, "No response"},
      {DnsLookupKind::MissingHost, "Missing host"},
      {DnsLookupKind::Resolve, "Failed to resolve"},
      {DnsLookupKind::InvalidResponse, "Invalid DNS response: not a query for _ruvo.z32encodedpubkey"},
      {DnsLookupKind::NxDomain, "Domain name does not exist (NXDOMAIN)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DnsLookupError(c.kind).display(), c.text);
  auto both = DnsLookupError::resolve_both(DnsLookupError(DnsLookupKind::Timeout), DnsLookupError(DnsLookupKind::NxDomain));
  EXPECT_EQ(both.display(), "Resolve failed, IPv4: Request timed out, IPv6: Domain name does not exist (NXDOMAIN)");
  EXPECT_EQ(both.ipv6()->kind(), DnsLookupKind::NxDomain);

  // Three client errors have no counterpart among the lookup kinds and fold into Resolve.
  const std::pair<ClientErrorKind, DnsLookupKind> mapping[] = {
      {ClientErrorKind::Timeout, DnsLookupKind::Timeout},
      {ClientErrorKind::NoConnections, DnsLookupKind::NoResponse},
      {ClientErrorKind::NxDomain, DnsLookupKind::NxDomain},
      {ClientErrorKind::InvalidResponse, DnsLookupKind::InvalidResponse},
      {ClientErrorKind::ServerError, DnsLookupKind::Resolve},
      {ClientErrorKind::NoNameservers, DnsLookupKind::Resolve},
      {ClientErrorKind::NoTlsConfig, DnsLookupKind::Resolve},
  };
  for (auto [from, to] : mapping) {
    auto e = DnsLookupError::from_client(ClientError::make(from));
    EXPECT_EQ(e.kind(), to);
    // Only the folded ones keep the client error as their source, where the kind alone no longer
    // tells them apart.
    EXPECT_EQ(e.source() != nullptr, to == DnsLookupKind::Resolve);
  }
  TxtLookupError t(TxtLookupKind::LookupFailed, DnsLookupError(DnsLookupKind::Timeout));
  // The text names only the outer failure; the cause has to be read from source().
  EXPECT_EQ(t.display(), "Failed to resolve TXT record");
  EXPECT_EQ(t.source()->display(), "Request timed out");
  EXPECT_EQ(TxtLookupError(TxtLookupKind::ParseError, util::Error("P", "E")).display(), "Malformed txt from lookup");
}

TEST(DnsResolver, LookupTimesOutOnTheClock) {
  Fixture f({Script{{Step{.never = true}}, {}, {}}});
  auto [r, took] = drive(f.mc, f.resolver.lookup_ipv4("slow.test", 3s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Request timed out");
  EXPECT_EQ(took, 3s);
}

TEST(DnsResolver, LinkChangeRestartsWithTheFullTimeoutOnTheNewResolver) {
  Step gen1{.never = true};
  // Asked again at 1 s, this answers at 1 + 2.5 = 3.5 s, which is in time only if the 3 s are
  // counted from the restart.
  Step gen2{.after = 2500ms, .addrs = {ip("192.0.2.2")}};
  Fixture f({Script{{gen1}, {}, {}}, Script{{gen2}, {}, {}}});
  bool changed = false;
  auto [r, took] = drive(f.mc, f.resolver.lookup_ipv4("h.test", 3s), [&](rt::Duration t) {
    // The equality is met because drive calls this at each whole millisecond.
    if (t == 1s && !changed) {
      f.resolver.on_link_change();
      changed = true;
    }
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(texts(*r), std::vector<std::string>{"192.0.2.2"});
  EXPECT_EQ(took, 3500ms);  // past the first deadline: the time-out started again
  // One start on each generation: the link change made the resolver call reset, and the "1:"
  // prefix below marks the second script.
  ASSERT_EQ(f.log->calls.size(), 2u);
  EXPECT_EQ(f.log->calls[1].first, "1:v4:h.test");
}

TEST(Staggered, AddJitterBounds) {
  EXPECT_EQ(add_jitter(0, 12345), 0ms);
  EXPECT_EQ(add_jitter(1, 7), 1ms);  // empty band: no division by zero
  EXPECT_EQ(add_jitter(2, 7), 2ms);
  // For 200 ms the band starts at 160 and is 80 wide: a random value of 79 gives 160 + 79 = 239,
  // and 80 wraps round to 160.
  EXPECT_EQ(add_jitter(200, 0), 160ms);
  EXPECT_EQ(add_jitter(200, 79), 239ms);
  EXPECT_EQ(add_jitter(200, 80), 160ms);
  for (std::uint64_t d : DNS_STAGGERING_MS) {
    for (int i = 0; i < 2000; ++i) {
      auto j = add_jitter(d, thread_random_u64());
      // Both sides are scaled by 10 to test 80 and 120 percent in integers: for 200 ms, 10 times
      // the result lies from 1600 up to but not including 2400.
      EXPECT_GE(j.count() * 10, static_cast<long long>(d * 8)) << d;
      EXPECT_LT(j.count() * 10, static_cast<long long>(d * 12)) << d;
    }
  }
  // Saturates instead of wrapping.
  EXPECT_GT(add_jitter(UINT64_MAX, UINT64_MAX).count(), 0);
}

// Makes every jitter the top of its band (2399 is one below a multiple of
// every band width): attempts at 0, 239, 359, 719, 1199, 2399, 3599 ms.
std::uint64_t top_of_band() { return 2399; }

TEST(Staggered, FirstSuccessWinsAndLaterAttemptsNeverStart) {
  // The second attempt starts at 239 ms, just before the first answers at 250. The third would
  // start at 359, so exactly two calls are logged.
  Fixture f({Script{{Step{.after = 250ms, .addrs = {ip("192.0.2.1")}}, Step{.never = true}}, {}, {}}});
  auto [r, took] = drive(f.mc, lookup_ipv4_staggered(f.resolver, "h.test", DNS_TIMEOUT, DNS_STAGGERING_MS, top_of_band));
  ASSERT_TRUE(r);
  EXPECT_EQ(texts(*r), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(took, 250ms);
  ASSERT_EQ(f.log->calls.size(), 2u);
  EXPECT_EQ(f.log->calls[1].second, 239ms);
}

TEST(Staggered, AllAttemptsFailing) {
  struct Case {
    const char* name;
    Step step;
    rt::Duration want_took;
    const char* each;
  };
  // A failure does not pull the next attempt forward: even when each fails at once, the last one
  // starts at 3599 ms. When none answers, that last attempt adds its own 3 s time-out, 6599 ms in
  // all.
  const Case cases[] = {
      {"never answers", Step{.never = true}, 3599ms + 3s, "Request timed out"},
      {"fails at once", Step{.fail = DnsLookupKind::NxDomain}, 3599ms, "Domain name does not exist (NXDOMAIN)"},
  };
  for (const auto& c : cases) {
    Fixture f({Script{{c.step}, {}, {}}});
    auto [r, took] =
        drive(f.mc, lookup_ipv4_staggered(f.resolver, "h.test", DNS_TIMEOUT, DNS_STAGGERING_MS, top_of_band));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(took, c.want_took) << c.name;
    // One attempt at 0 ms and six delayed ones, each leaving its error in the list.
    ASSERT_EQ(r.error().errors().size(), 7u) << c.name;
    std::string want = "no calls succeeded: [";
    // The seven texts follow each other inside the brackets with no separator.
    for (int i = 0; i < 7; ++i) want += c.each;
    EXPECT_EQ(r.error().display(), want + "]") << c.name;
  }
}

TEST(Staggered, BothFamilies) {
  Step v4{.addrs = {ip("192.0.2.1"), ip("192.0.2.2")}};
  Step v6{.addrs = {ip("2001:db8::1")}};
  Step nx{.fail = DnsLookupKind::NxDomain};
  Step to{.never = true};
  struct Case {
    const char* name;
    Step a, aaaa;
    std::vector<std::string> want;
  };
  // Addresses from one family are enough for success, and IPv4 addresses come before IPv6 ones.
  const Case ok[] = {
      {"both", v4, v6, {"192.0.2.1", "192.0.2.2", "2001:db8::1"}},
      {"IPv4 only", v4, nx, {"192.0.2.1", "192.0.2.2"}},
      {"IPv6 only", nx, v6, {"2001:db8::1"}},
  };
  for (const auto& c : ok) {
    Fixture f({Script{{c.a}, {c.aaaa}, {}}});
    auto [r, took] = drive(f.mc, lookup_ipv4_ipv6_staggered(f.resolver, "h.test", DNS_TIMEOUT, DNS_STAGGERING_MS));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(texts(*r), c.want) << c.name;
  }
  // IPv4 fails at once while IPv6 runs into its time-out, so an attempt has to wait for both and
  // hold both errors, not just the first to arrive.
  Fixture f({Script{{nx}, {to}, {}}});
  auto [r, took] =
      drive(f.mc, lookup_ipv4_ipv6_staggered(f.resolver, "h.test", DNS_TIMEOUT, DNS_STAGGERING_MS, top_of_band));
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().errors().size(), 7u);
  EXPECT_EQ(r.error().errors()[0].display(),
            "Resolve failed, IPv4: Domain name does not exist (NXDOMAIN), IPv6: Request timed out");
}

TEST(Staggered, EndpointRecords) {
  std::array<std::uint8_t, 32> seed{};
  // A fixed seed gives the same key, and so the same query name, on each run.
  seed.fill(3);
  EndpointId id = SecretKey::from_seed(seed).public_key();
  const std::string z32 = ruvo_base::public_key_to_z32(id);

  Step good{.txt = {TxtRecordData{{"relay=https://r.example/"}}, TxtRecordData{{"user-data=hi"}}}};
  Fixture f({Script{{}, {}, {good}}});
  auto [r, took] = drive(f.mc, lookup_endpoint_staggered(f.resolver, id, "dns.example.", DNS_TIMEOUT, DNS_STAGGERING_MS));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->endpoint_id, id);
  ASSERT_EQ(r->data.relay_urls().size(), 1u);
  ASSERT_FALSE(f.log->txt_names.empty());
  // The origin was given with its trailing dot, and the query name keeps it.
  EXPECT_EQ(f.log->txt_names[0], "_ruvo." + z32 + ".dns.example.");

  // One record that does not parse spoils the whole answer, though the relay record beside it is
  // good. A malformed answer counts as a failed attempt, hence seven errors.
  Step bad{.txt = {TxtRecordData{{"relay=https://r.example/"}}, TxtRecordData{{"v=spf1"}}}};
  Fixture g({Script{{}, {}, {bad}}});
  auto [e, t2] = drive(g.mc, lookup_endpoint_staggered(g.resolver, id, "dns.example", DNS_TIMEOUT, DNS_STAGGERING_MS));
  ASSERT_FALSE(e);
  ASSERT_EQ(e.error().errors().size(), 7u);
  EXPECT_EQ(e.error().errors()[0].display(), "Malformed txt from lookup");
  EXPECT_EQ(e.error().errors()[0].kind(), TxtLookupKind::ParseError);

  // Here the lookup itself fails, so the text differs from the malformed case and the resolver's
  // error is found through source().
  Fixture h({Script{{}, {}, {Step{.fail = DnsLookupKind::NxDomain}}}});
  auto [n, t3] = drive(h.mc, lookup_endpoint_staggered(h.resolver, id, "dns.example", DNS_TIMEOUT, DNS_STAGGERING_MS));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().errors()[0].display(), "Failed to resolve TXT record");
  EXPECT_EQ(n.error().errors()[0].source()->display(), "Domain name does not exist (NXDOMAIN)");
}

// Drains the generator and records errors as items too, so that a test sees whatever follows one.
// Both arguments come by value because the coroutine frame has to own them while it is suspended.
rt::awaitable<std::vector<std::pair<std::string, rt::Duration>>> collect(rt::Clock clock,
                                                                        rt::Generator<RelayHostItem> gen) {
  std::vector<std::pair<std::string, rt::Duration>> out;
  auto start = clock.now();
  // The outer level is empty at the end of the stream; the inner one holds an address or an error.
  while (auto item = co_await gen.next())
    out.emplace_back(*item ? (*item)->text() : "error: " + item->error().display(), clock.now() - start);
  co_return out;
}

TEST(ResolveRelayHost, OutcomesTable) {
  Step two{.addrs = {ip("192.0.2.1"), ip("192.0.2.2")}};
  Step v6{.addrs = {ip("2001:db8::1"), ip("2001:db8::2")}};
  Step nx{.fail = DnsLookupKind::NxDomain};
  Step fails6{.fail = DnsLookupKind::Resolve};
  Step never{.never = true};
  Step empty{};
  using Items = std::vector<std::pair<std::string, rt::Duration>>;
  struct Case {
    const char* name;
    const char* url;
    Step a, aaaa;
    Items want;
    std::size_t calls;
  };
  // Literal addresses and URLs without a host make no lookup; the others ask each family once. An
  // error item appears only where neither family gives an address: at 3 s if one of them has to
  // time out first, and as "No response" if an answer came back empty.
  const Case cases[] = {
      {"IPv4 literal", "https://192.0.2.9:443/", two, v6, {{"192.0.2.9", 0ms}}, 0},
      {"IPv6 literal", "https://[2001:db8::9]/", two, v6, {{"2001:db8::9", 0ms}}, 0},
      {"no host", "data:text/plain,x", two, v6, {{"error: Missing host", 0ms}}, 0},
      {"empty host", "https:///path", two, v6, {{"error: Missing host", 0ms}}, 0},
      {"IPv6 fails, IPv4 gives two", "https://relay.test/", two, fails6, {{"192.0.2.1", 0ms}, {"192.0.2.2", 0ms}}, 2},
      {"IPv6 at once, IPv4 times out", "https://u:p@relay.test:8443/x", never, v6,
       {{"2001:db8::1", 0ms}, {"2001:db8::2", 0ms}}, 2},
      {"both fail", "https://relay.test", nx, never,
       {{"error: Resolve failed, IPv4: Domain name does not exist (NXDOMAIN), IPv6: Request timed out", 3s}}, 2},
      {"both empty", "https://relay.test", empty, empty, {{"error: No response", 0ms}}, 2},
      {"one empty, one failed", "https://relay.test", empty, nx, {{"error: No response", 0ms}}, 2},
  };
  for (const auto& c : cases) {
    Fixture f({Script{{c.a}, {c.aaaa}, {}}});
    auto [items, took] = drive(f.mc, collect(f.mc.clock(), resolve_relay_host(f.resolver, c.url, 3s)));
    EXPECT_EQ(items, c.want) << c.name;
    EXPECT_EQ(f.log->calls.size(), c.calls) << c.name;
  }
  // The stream ends when the IPv4 lookup times out, without an error.
  Fixture f({Script{{never}, {v6}, {}}});
  auto [items, took] = drive(f.mc, collect(f.mc.clock(), resolve_relay_host(f.resolver, "https://relay.test/", 3s)));
  EXPECT_EQ(items.size(), 2u);
  // The addresses arrive at 0 ms, as in the table, but the stream stays open until the IPv4 lookup
  // has ended.
  EXPECT_EQ(took, 3s);
}

// Ids guard against forged answers: a forked child must not draw the ids
// (or the jitter) its parent draws next.
TEST(QueryIds, AForkedChildDrawsItsOwn) {
  (void)query_id();
  (void)thread_random_u64();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Slots 0 to 3 hold query ids and 4 to 7 random numbers, so the two sources can be compared
  // separately.
  auto draw = [] {
    std::array<std::uint64_t, 8> v{};
    for (int i = 0; i < 4; ++i) v[static_cast<std::size_t>(i)] = query_id();
    for (int i = 4; i < 8; ++i) v[static_cast<std::size_t>(i)] = thread_random_u64();
    return v;
  };
  // The two draws above come first so that generator state set up on first use already exists and
  // is copied into the child. Without them each process could seed itself afresh and the copied
  // state would go untested.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child leaves through _exit, so it runs neither the remaining tests nor the exit handlers
    // copied from the parent.
    auto v = draw();
    ssize_t w = ::write(fds[1], v.data(), sizeof v);
    ::_exit(w == static_cast<ssize_t>(sizeof v) ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<std::uint64_t, 8> child{};
  // The parent has closed its own write end, so a child that dies before writing gives end of file
  // here instead of a read that never returns.
  ssize_t got = ::read(fds[0], child.data(), sizeof child);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof child));
  auto parent = draw();
  // Compared as a group of four, because DNS ids have 16 bits and a single pair can agree by
  // chance.
  EXPECT_NE(std::vector(parent.begin(), parent.begin() + 4), std::vector(child.begin(), child.begin() + 4));
  EXPECT_NE(std::vector(parent.begin() + 4, parent.end()), std::vector(child.begin() + 4, child.end()));
}

TEST(ResolveRelayHost, ReadsTheHostAsTheUrlParserDoes) {
  Step two{.addrs = {ip("192.0.2.1")}};
  // Percent-escapes and case are normalised; text that is not a URL has no
  // host (a hand-made split would look up "evil.test" here).
  struct Case {
    const char* url;
    std::vector<std::string> looked_up;
  };
  // %65 is "e", so the first host reads relay.test once lower-cased. The other two must look up
  // nothing at all, not even relay.test.
  const Case cases[] = {
      {"https://R%65lay.TEST:8443/", {"v4:relay.test", "v6:relay.test"}},
      {"https://relay.test\\@evil.test/", {}},
      {"https://u@relay.test@evil.test/", {}},
  };
  for (const auto& c : cases) {
    Fixture f({Script{{two}, {two}, {}}});
    (void)drive(f.mc, collect(f.mc.clock(), resolve_relay_host(f.resolver, c.url, 3s)));
    std::vector<std::string> names;
    // Drops the generation prefix "0:".
    for (const auto& [name, at] : f.log->calls) names.push_back(name.substr(2));
    // Sorted because the order in which the two families are asked is not part of this test.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.looked_up) << c.url;
  }
  auto parsed = ruvo_base::RelayUrl::parse("https://[2001:db8::7]:7842/");
  ASSERT_TRUE(parsed);
  // The brackets belong to the URL syntax and are gone from the host, which can then be parsed as
  // an address.
  EXPECT_EQ(relay_host(parsed->url()), "2001:db8::7");
}

TEST(DnsResolverBuilder, FallbackSettings) {
  auto ns = [](const char* a) { return Nameserver{*ServerAddr::parse(a), Protocol::Udp, std::nullopt}; };
  struct Case {
    const char* name;
    std::optional<FallbackMode> mode;
    std::vector<Nameserver> given;
    std::size_t want;
  };
  // The first two cases both end with no fallback server, but by different ways: without a mode
  // the given list is ignored, and with a mode an empty list is taken as it stands.
  const Case cases[] = {
      {"absent with a list: unused", std::nullopt, {ns("127.0.0.1:5301")}, 0},
      {"present and empty: no public servers", FallbackMode::Deferred, {}, 0},
      {"present with a list: only the list", FallbackMode::Eager, {ns("127.0.0.1:5301"), ns("127.0.0.1:5302")}, 2},
  };
  for (const auto& c : cases) {
    DnsResolverBuilder b;
    b.use_system_config = false;
    b.fallback = c.mode;
    b.fallback_nameservers = c.given;
    auto s = client_settings(b);
    EXPECT_EQ(s.fallback_nameservers.size(), c.want) << c.name;
    EXPECT_FALSE(s.use_system_config);
  }
  DnsResolverBuilder d;
  EXPECT_TRUE(d.use_system_config);
  EXPECT_EQ(d.fallback, FallbackMode::Deferred);
  // The TLS config must show up in the builder and also in the client settings made from it.
  auto with_tls = set_tls_client_config(d, TlsClientConfig{});
  EXPECT_TRUE(with_tls.tls_client_config.has_value());
  EXPECT_TRUE(client_settings(with_tls).tls.has_value());
}

}  // namespace
}  // namespace ruvo_dns
