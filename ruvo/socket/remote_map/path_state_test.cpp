/*
 * Drives the address book through its public calls under a manual clock, so instants are exact and
 * ordered. The tests cover what pruning keeps, the bound on reported addresses, the merging of
 * sources under one key, the answering of queued resolves and the status changes on close. States
 * that would take many calls to reach are planted with insert_for_test, which neither prunes nor
 * answers replies.
 */
#include "ruvo/socket/remote_map/path_state.hpp"

#include <gtest/gtest.h>

#include "ruvo/socket/remote_map/fake_conn_test.hpp"

namespace ruvo::socket::remote_map {
namespace {

using namespace std::chrono_literals;
using testing::endpoint;
using testing::relay_url;
using testing::v4;

TransportsAddr ip(int i) {
  return TransportsAddr::ip(v4(fmt::format("10.0.{}.{}", i / 200, i % 200 + 1).c_str(), 4000));
}

// Member order matters: the book is built last, from the clock and metrics above it.
struct Book {
  util::rt::ManualClock clock;
  std::shared_ptr<SocketMetrics> metrics = std::make_shared<SocketMetrics>();
  AddressBook book{metrics, clock.clock()};
};

std::size_t count(const AddressBook& b, PathStatus::Kind k) {
  std::size_t n = 0;
  for (auto& [_, st] : b.paths())
    if (st.status.kind == k) ++n;
  return n;
}

TEST(AddressBook, PruneTable) {
  using K = PathStatus::Kind;
  // The first five numbers are how many entries of each sort to plant; `left` is the expected book
  // size, relays included, and `inactive_left` the inactive ones among them.
  struct Case {
    const char* name;
    int unusable, inactive, open, unknown, relays;
    std::size_t left;
    int inactive_left;
  };
  // In the third case 5 + 20 + 15 makes 40 entries; pruning drops the 5 unusable and 10 of the 20
  // inactive, leaving 25. In the second case the relay lifts the total to 30, but only 29 are
  // non-relay, so the second threshold check stops the pruning.
  const std::vector<Case> cases = {
      {"29 entries are never pruned", 29, 0, 0, 0, 0, 29, 0},
      {"30 entries with one relay are not pruned", 29, 0, 0, 0, 1, 30, 0},
      {"40 -> 25: unusable gone, 10 oldest inactive gone", 5, 20, 15, 0, 0, 25, 10},
      {"31 unusable only lose one", 31, 0, 0, 0, 0, 30, 0},
      {"20 unusable and 10 inactive: emptied", 20, 10, 0, 0, 0, 0, 0},
      {"open and unknown are kept", 0, 0, 20, 15, 0, 35, 0},
      {"at most 10 inactive per pruning", 0, 35, 0, 0, 0, 25, 25},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Book b;
    int n = 0;
    // The counter runs on across all statuses, so no entry overwrites another and the planted
    // numbers add up.
    auto add = [&](PathStatus st) { b.book.insert_for_test(ip(n++), st); };
    for (int i = 0; i < c.unusable; ++i) add({K::Unusable, {}});
    // Inactive entries get distinct instants; the first are the oldest.
    std::vector<Instant> inactive_at;
    for (int i = 0; i < c.inactive; ++i) {
      b.clock.advance(1s);
      inactive_at.push_back(b.clock.now());
      add({K::Inactive, b.clock.now()});
    }
    for (int i = 0; i < c.open; ++i) add({K::Open, {}});
    for (int i = 0; i < c.unknown; ++i) add({K::Unknown, {}});
    for (int i = 0; i < c.relays; ++i)
      b.book.insert_for_test(TransportsAddr::relay(relay_url("https://r.example.invalid/"), endpoint(i + 1)),
                             {K::Unusable, {}});
    // Planting does not prune, so the whole state exists before this single pass.
    b.book.prune_paths();
    EXPECT_EQ(b.book.paths().size(), c.left);
    EXPECT_EQ(count(b.book, K::Inactive), static_cast<std::size_t>(c.inactive_left));
    // The inactive ones that stay are the newest.
    if (c.inactive_left > 0 && c.inactive_left < c.inactive) {
      // Instants were recorded oldest first: with 20 inactive and 10 kept, index 10 is the oldest
      // survivor.
      Instant oldest_kept = inactive_at[c.inactive - c.inactive_left];
      for (auto& [_, st] : b.book.paths())
        if (st.status.kind == K::Inactive) {
          EXPECT_GE(st.status.since, oldest_kept);
        }
    }
  }
}

TEST(AddressBook, ReportedAddressesNeverGrowTheBookPastItsBound) {
  Book b;
  std::set<TransportAddress> many;
  // 500 IP and 50 relay addresses far exceed the bound, so the book fills up and the rest are
  // refused.
  for (int i = 0; i < 500; ++i) many.insert(TransportAddress(*ip(i).ip_addr()));
  for (int i = 0; i < 50; ++i)
    many.insert(TransportAddress(relay_url(fmt::format("https://r{}.example.invalid/", i).c_str())));
  b.book.add_addressing_info(many, endpoint(1), Source::address_lookup("dns"));
  // The pruning at the end of the call removes nothing here, because reported entries stay
  // Unknown.
  EXPECT_EQ(b.book.paths().size(), kMaxReportedEntries);
  // A second report of known addresses refreshes them and adds nothing.
  b.book.add_addressing_info(many, endpoint(1), Source::application());
  EXPECT_EQ(b.book.paths().size(), kMaxReportedEntries);
  // A path that really opened is still recorded.
  b.book.mark_path_opened(TransportsAddr::ip(v4("198.51.100.1", 1)), Source::quic_path());
  // Opening a path bypasses the bound, hence one more than the maximum; the new entry is Open and
  // the others Unknown, so pruning leaves them all.
  EXPECT_EQ(b.book.paths().size(), kMaxReportedEntries + 1);
}

TEST(AddressBook, SourcesAndCanonicalKeys) {
  Book b;
  auto a = v4("192.0.2.1", 7);
  // The IPv4-mapped form of the same address and port, which must land on the same key.
  auto mapped = SocketAddr(boost::asio::ip::make_address("::ffff:192.0.2.1"), 7);
  b.book.add_addressing_info({TransportAddress(a)}, endpoint(1), Source::application());
  Instant first = b.clock.now();
  b.clock.advance(1s);
  b.book.add_addressing_info({TransportAddress(mapped)}, endpoint(1), Source::application());
  b.book.add_addressing_info({TransportAddress(a)}, endpoint(1), Source::address_lookup("dns"));
  ASSERT_EQ(b.book.paths().size(), 1u);
  auto& st = b.book.paths().begin()->second;
  // Three reports but two sources: the application reported twice and holds one slot, the lookup
  // holds the other.
  EXPECT_EQ(st.sources.size(), 2u);
  // The second application report came a second later and replaced the first instant.
  EXPECT_GT(st.sources.at(Source::application()), first);
  EXPECT_EQ(st.status.kind, PathStatus::Kind::Unknown);
}

TEST(AddressBook, ResolveRepliesWaitForAnAddressOrTheLookupsEnd) {
  using Reply = util::rt::oneshot::Receiver<ResolveOutcome>;
  auto ask = [](AddressBook& book) {
    auto [tx, rx] = util::rt::oneshot::channel<ResolveOutcome>();
    book.queue_resolve_request(std::move(tx));
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(rx);
  };
  {
    Book b;
    Reply r = ask(b.book);
    EXPECT_EQ(b.book.pending_resolve_len(), 1u);
    b.book.add_addressing_info({TransportAddress(v4("192.0.2.1", 1))}, endpoint(1), Source::application());
    auto got = r.try_recv();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->has_value());
    // With an address known the next one is answered at once.
    Reply r2 = ask(b.book);
    EXPECT_TRUE(r2.try_recv());
  }
  {
    Book b;
    Reply r = ask(b.book);
    b.book.resolve_pending_requests(std::nullopt);  // lookup ended empty
    auto got = r.try_recv();
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error(), (AddressLookupResolveError{AddressLookupResolveError::Kind::NoResults, {}}));
  }
  {
    Book b;
    Reply r = ask(b.book);
    // An opened path also ends the wait, without any address having been reported.
    b.book.mark_path_opened(TransportsAddr::ip(v4("192.0.2.9", 9)), Source::quic_path());
    auto got = r.try_recv();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->has_value());
  }
}

TEST(AddressBook, MarkPathClosedTransitions) {
  using K = PathStatus::Kind;
  Book b;
  auto open = TransportsAddr::ip(v4("192.0.2.1", 1));
  auto unknown = TransportsAddr::ip(v4("192.0.2.2", 1));
  b.book.mark_path_opened(open, Source::quic_path());
  b.book.insert_for_test(unknown, {K::Unknown, {}});
  b.book.mark_path_closed(TransportsAddr::ip(v4("192.0.2.3", 1)));  // unknown address: nothing
  b.clock.advance(2s);
  b.book.mark_path_closed(open);
  b.book.mark_path_closed(unknown);
  EXPECT_EQ(b.book.paths().at(open).status, (PathStatus{K::Inactive, b.clock.now()}));
  EXPECT_EQ(b.book.paths().at(unknown).status.kind, K::Unusable);
  // The planted entry bypassed the counters, so only the opened path was counted.
  EXPECT_EQ(b.metrics->transport_ip_paths_added.load(), 1u);
  EXPECT_EQ(b.metrics->transport_ip_paths_removed.load(), 1u);
  b.clock.advance(1s);
  b.book.mark_path_closed(open);  // inactive again: a newer instant, no counter
  EXPECT_EQ(b.book.paths().at(open).status.since, b.clock.now());
  EXPECT_EQ(b.metrics->transport_ip_paths_removed.load(), 1u);
  // Closing the address the book did not know created no entry for it.
  EXPECT_EQ(b.book.paths().size(), 2u);
}

}  // namespace
}  // namespace ruvo::socket::remote_map
