/*
 * Writes through the actor handle and checks what the reading handle sees, with a fake connection
 * supplying path ids and round-trip times. Between them the tests pin down which calls wake a
 * reader, how the list keeps its order, the two ways of closing and the rules for reading a path's
 * round-trip time.
 */
#include "ruvo/socket/remote_map/path_watcher.hpp"

#include <gtest/gtest.h>

#include "ruvo/socket/remote_map/fake_conn_test.hpp"

namespace ruvo::socket::remote_map {
namespace {

using namespace std::chrono_literals;
using testing::FakeConn;
using testing::v4;

// The two references point into the pair, so the pair must be declared before them.
struct WatcherTest : ::testing::Test {
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>(1, ConnSide::Client);
  std::pair<PathWatcherActorHandle, PathWatcherConnHandle> w = path_watcher_new();
  PathWatcherActorHandle& actor = w.first;
  PathWatcherConnHandle& reader = w.second;

  // Adds the path to the fake connection first, since that hands out the id the watcher records.
  PathId add(const NetworkPath& np, Duration rtt = 10ms) {
    auto id = conn->add_path(np, rtt);
    actor.watch_path_stats(conn->downgrade(), id, np);
    return id;
  }
  PathSnapshot snap() { return reader.snapshot(conn); }
};

NetworkPath ip(int n) { return ip_path(v4(fmt::format("192.0.2.{}", n).c_str(), 1000)); }

TEST_F(WatcherTest, RegisteringTheSameIdAgainReplacesInPlace) {
  auto a = add(ip(1));
  add(ip(2));
  actor.watch_path_stats(conn->downgrade(), a, ip(3));
  auto s = snap();
  ASSERT_EQ(s.path_list.size(), 2u);
  EXPECT_EQ(s.path_list[0].path_id, a);
  EXPECT_EQ(s.path_list[0].remote, TransportAddress(v4("192.0.2.3", 1000)));
}

TEST_F(WatcherTest, WakeUpsOnlyForChanges) {
  auto a = add(ip(1));
  auto b = add(ip(2));
  struct Step {
    const char* name;
    std::function<void()> op;
    bool wakes;
    std::optional<PathId> selected;
  };
  // The steps share one watcher and build on each other: selecting b works only after the
  // selection was cleared, and the last step relies on b being selected.
  const std::vector<Step> steps = {
      {"select a", [&] { actor.watch_path_selected(ip(1)); }, true, a},
      {"select a again", [&] { actor.watch_path_selected(ip(1)); }, false, a},
      {"select an unknown path clears", [&] { actor.watch_path_selected(ip(9)); }, true, std::nullopt},
      {"unknown again: nothing", [&] { actor.watch_path_selected(ip(9)); }, false, std::nullopt},
      {"select b", [&] { actor.watch_path_selected(ip(2)); }, true, b},
      {"abandon a missing path", [&] { actor.watch_path_event(77); }, false, b},
      {"abandon the selected one", [&] { actor.watch_path_event(b); }, true, std::nullopt},
  };
  for (auto& st : steps) {
    SCOPED_TRACE(st.name);
    // Taken before the operation, as a reader must do, so that a change in between is not missed.
    auto ticket = reader.notified();
    st.op();
    EXPECT_EQ(ticket.is_notified(), st.wakes);
    EXPECT_EQ(snap().selected, st.selected);
  }
  EXPECT_EQ(snap().path_list.size(), 1u);
}

// Two records with equal addresses but separate ids; the search runs from the front and stops at
// the first.
TEST_F(WatcherTest, SelectionPicksTheFirstOfEqualRecords) {
  auto first = add(ip(1));
  add(ip(1));
  actor.watch_path_selected(ip(1));
  EXPECT_EQ(snap().selected, first);
}

TEST_F(WatcherTest, CloseWarnsForPathsWithoutFinalStatsAndKeepsTheList) {
  util::diag::ScopedCapture cap;
  auto a = add(ip(1));
  auto b = add(ip(2));
  auto c = add(ip(3));
  // Final statistics are given for a and c only, so exactly one warning, for b, is due.
  actor.watch_connection_closed(ConnCloseInfo{{}, {{a, PathStats{}}, {c, PathStats{}}}});
  auto events = cap->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, util::diag::Level::Warn);
  EXPECT_EQ(events[0].message, fmt::format("Connection close event is missing path stats for path {}", b));
  auto s = snap();
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(s.path_list.size(), 3u);
}

// The moved-to handle dies at the end of the inner scope and closes the watcher; the moved-from
// one holds no state, so its own destructor does nothing.
TEST_F(WatcherTest, ReleasingTheActorHandleClosesIt) {
  add(ip(1));
  { auto gone = std::move(w.first); }
  EXPECT_TRUE(snap().closed);
}

// The list holds four records inline; the fifth forces it onto the heap.
TEST_F(WatcherTest, FifthPathSpillsWithOrderKept) {
  std::vector<PathId> ids;
  for (int i = 1; i <= 5; ++i) ids.push_back(add(ip(i)));
  auto s = snap();
  ASSERT_EQ(s.path_list.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(s.path_list[i].path_id, ids[i]);
}

TEST_F(WatcherTest, RttOfAPathGoneIsAbsent) {
  auto a = add(ip(1), 42ms);
  auto s = snap();
  EXPECT_EQ(path_data_upgrade(s.path_list[0], s), 42ms);
  conn->paths.erase(a);  // the path is gone, the connection lives
  EXPECT_EQ(path_data_upgrade(s.path_list[0], s), std::nullopt);
}

// The record belongs to connection 1 while the snapshot carries connection 2, and the id
// comparison panics.
TEST_F(WatcherTest, UpgradeThroughAnotherConnectionIsAProgrammingError) {
  add(ip(1));
  auto other = std::make_shared<FakeConn>(2, ConnSide::Client);
  auto s = reader.snapshot(other);
  EXPECT_THROW((void)path_data_upgrade(s.path_list[0], s), util::Panic);
}

}  // namespace
}  // namespace ruvo::socket::remote_map
