/*
 * Checks that the counters of a scope follow the lives of its tags. Tags are created, moved and
 * destroyed, and the map is then read through with_map, while a diagnostics capture shows which
 * drops were reported. Some tests call temp_counter_inc and temp_counter_dec directly to reach
 * states that balanced tags do not, such as a drop without a count.
 */
#include "ruvo-blobs/format/temp_tag.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "util/diag.hpp"

namespace ruvo_blobs {
namespace {

using util::diag::Level;

const Hash H1 = Hash::of(std::string_view("one"));
const Hash H2 = Hash::of(std::string_view("two"));

std::size_t warnings(const util::diag::CaptureSink& sink) {
  return sink.count(Level::Warn, TEMP_TAG_TARGET, "Decrementing non-existent temp tag");
}

// Copies the counters out while with_map holds the lock, because the pointer from get refers into
// the map. Nothing means the hash has no entry, which differs from two zero counts.
std::optional<TempCounters> counters(const TempTagScopeState& s, const Hash& h) {
  return s.with_map([&](const TempCounterMap& m) -> std::optional<TempCounters> {
    if (const auto* c = m.get(h)) return *c;
    return std::nullopt;
  });
}

std::vector<HashAndFormat> listed(const TempTagScopeState& s) {
  auto v = s.with_map([](const TempCounterMap& m) { return m.list(); });
  // list follows the hash map's order, which is unspecified, so it is sorted before comparing.
  std::sort(v.begin(), v.end());
  return v;
}

TEST(TempTag, RawAndHashSeqOfOneHashShareAnEntry) {
  auto scope = std::make_shared<TempTagScopeState>();
  util::diag::ScopedCapture cap;
  // Wrapped in optional so that each tag can be dropped at a chosen point with reset.
  auto raw = std::make_optional(TempTag::create(scope, HashAndFormat::raw(H1)));
  auto seq = std::make_optional(TempTag::create(scope, HashAndFormat::hash_seq(H1)));
  EXPECT_EQ(counters(*scope, H1), (TempCounters{1, 1}));
  EXPECT_EQ(listed(*scope), (std::vector<HashAndFormat>{HashAndFormat::raw(H1), HashAndFormat::hash_seq(H1)}));
  raw.reset();
  EXPECT_EQ(counters(*scope, H1), (TempCounters{0, 1}));
  EXPECT_EQ(listed(*scope), std::vector<HashAndFormat>{HashAndFormat::hash_seq(H1)});
  seq.reset();
  // The entry itself must be gone, not left with two zeros.
  EXPECT_EQ(counters(*scope, H1), std::nullopt);
  EXPECT_EQ(warnings(*cap), 0u);
  EXPECT_EQ(cap->count(Level::Trace, TEMP_TAG_TARGET, "Creating temp tag (" + H1.to_hex() + ", Raw)"), 1u);
  EXPECT_EQ(cap->count(Level::Trace, TEMP_TAG_TARGET, "Dropping temp tag (" + H1.to_hex() + ", HashSeq)"), 1u);
}

TEST(TempTag, CountsPerValueAndPerScope) {
  auto a = std::make_shared<TempTagScopeState>();
  auto b = std::make_shared<TempTagScopeState>();
  auto v = HashAndFormat::raw(H1);
  std::vector<TempTag> tags;
  for (int i = 0; i < 3; ++i) tags.push_back(TempTag::create(a, v));
  // The same value in a second scope has its own count, which dropping the tags of the first must
  // not touch.
  TempTag other = TempTag::create(b, v);
  EXPECT_EQ(counters(*a, H1), (TempCounters{3, 0}));
  EXPECT_EQ(counters(*b, H1), (TempCounters{1, 0}));
  tags.pop_back();
  tags.pop_back();
  EXPECT_EQ(counters(*a, H1), (TempCounters{1, 0}));
  tags.clear();
  EXPECT_EQ(counters(*a, H1), std::nullopt);
  EXPECT_EQ(counters(*b, H1), (TempCounters{1, 0}));
  // A moved tag gives its count back once.
  TempTag moved = std::move(other);
  { TempTag gone = std::move(moved); }
  // The count passed from other through moved to gone, and only gone still had a link when it was
  // destroyed.
  EXPECT_EQ(counters(*b, H1), std::nullopt);
}

TEST(TempTag, DropsThatFindNothingToCount) {
  util::diag::ScopedCapture cap;
  {
    // The scope went first: no count changes and nothing is reported.
    auto scope = std::make_shared<TempTagScopeState>();
    TempTag tag = TempTag::create(scope, HashAndFormat::raw(H1));
    // This destroys the state, since the tag holds only a weak reference. The tag is destroyed at
    // the end of the block and finds no scope to lock.
    scope.reset();
  }
  { TempTag unlinked(HashAndFormat::raw(H1)); }
  EXPECT_EQ(warnings(*cap), 0u);

  auto scope = std::make_shared<TempTagScopeState>();
  temp_counter_dec(*scope, HashAndFormat::raw(H1));  // empty map
  EXPECT_EQ(warnings(*cap), 1u);
  temp_counter_inc(*scope, HashAndFormat::raw(H2));
  // The map is not empty now, but H1 has no entry, so this warns as well.
  temp_counter_dec(*scope, HashAndFormat::raw(H1));  // another hash
  EXPECT_EQ(warnings(*cap), 2u);
  // A count already at 0 while the other kind is live: silently ignored.
  temp_counter_inc(*scope, HashAndFormat::hash_seq(H1));
  // H1 has an entry through its hash sequence count, so dec finds it, leaves raw at 0 and reports
  // success.
  temp_counter_dec(*scope, HashAndFormat::raw(H1));
  EXPECT_EQ(warnings(*cap), 2u);
  EXPECT_EQ(counters(*scope, H1), (TempCounters{0, 1}));
  EXPECT_EQ(counters(*scope, H2), (TempCounters{1, 0}));
}

TEST(TempTag, DropsFromOtherThreads) {
  auto scope = std::make_shared<TempTagScopeState>();
  std::vector<TempTag> tags;
  // Odd and even turns alternate the hashes, giving 200 tags each. Every batch of 100 taken below
  // then holds 50 of each, so the threads contend for the same two entries.
  for (int i = 0; i < 400; ++i) tags.push_back(TempTag::create(scope, HashAndFormat::raw(i % 2 ? H1 : H2)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    std::vector<TempTag> mine;
    for (int i = 0; i < 100; ++i) {
      mine.push_back(std::move(tags.back()));
      tags.pop_back();
    }
    // Tags cannot be copied, so the batch is moved into the lambda, which must be mutable to clear
    // it.
    threads.emplace_back([m = std::move(mine)]() mutable { m.clear(); });
  }
  // All threads must finish before the map is read, or some counts could still be outstanding.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(scope->with_map([](const TempCounterMap& m) { return m.empty(); }));
}

TEST(TempTag, DebugTexts) {
  auto scope = std::make_shared<TempTagScopeState>();
  EXPECT_EQ(scope->debug(), "TempTagScope(Mutex { data: TempCounterMap({}) })");
  // Counted without a tag, so nothing takes the count back before the text is compared.
  temp_counter_inc(*scope, HashAndFormat::hash_seq(H1));
  EXPECT_EQ(scope->debug(), "TempTagScope(Mutex { data: TempCounterMap({" + H1.to_hex() +
                                ": TempCounters { raw: 0, hash_seq: 1 }}) })");
}

}  // namespace
}  // namespace ruvo_blobs
