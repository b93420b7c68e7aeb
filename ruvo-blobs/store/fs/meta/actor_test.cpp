/*
 * Drives the actor against a real database in a temporary directory. Some tests queue their
 * commands before the actor starts, which fixes how they fall into batches; others run a client
 * coroutine beside it through with_actor. The fixture counts commits by way of on_commit, and
 * manual clocks keep time limits from ending a batch by chance. A test's own client keeps the
 * inbox open, so each run has to end with a Shutdown command.
 */
#include "ruvo-blobs/store/fs/meta/actor.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "ruvo-blobs/store/fs/meta/delete_set.hpp"
#include "ruvo-blobs/store/fs/meta/test_support.hpp"
#include "util/diag.hpp"

namespace ruvo_blobs::store::fs::meta {
namespace {

using testing::TempDir;
using rt::awaitable;

// Member order matters: the paths are built from `dir` and the delete set from the paths. The
// actor's commit hook points back here, so the fixture must outlive the actor.
struct Fixture {
  TempDir dir;
  std::shared_ptr<StorePaths> paths = std::make_shared<StorePaths>(StorePaths{dir / "data", dir / "temp"});
  std::pair<FileProtector, std::shared_ptr<FileDeleter>> ds = DeleteSet::new_(paths);
  std::atomic<int> commits{0};
  Fixture() { std::filesystem::create_directories(paths->data_dir); }

  // The actor over a fresh "blobs.db" and the client of its inbox.
  std::pair<MetaActor, MetaClient> start(BatchLimits limits = {}, std::size_t capacity = 100) {
    auto [tx, rx] = rt::mpsc::channel<MetaCommand>(capacity);
    auto state = open_meta_database(dir / "blobs.db", ds.second, paths, limits, false, OpenHooks{});
    EXPECT_TRUE(state);
    MetaActor a{PeekableInbox(std::move(rx)), std::move(*state)};
    a.on_commit = [this] { ++commits; };
    return {std::move(a), MetaClient(std::move(tx))};
  }
  void touch(const Hash& h, FilePart p) { std::ofstream(paths->part_path(h, p)) << "x"; }
  bool exists(const Hash& h, FilePart p) const { return std::filesystem::exists(paths->part_path(h, p)); }
};

// Hashes the raw bytes of the number, giving a repeatable key for each index.
Hash nth(std::uint64_t i) { return Hash::of(std::string_view(reinterpret_cast<const char*>(&i), sizeof i)); }

template <class T>
T run(awaitable<T> aw) {
  return rt::block_on(std::move(aw));
}

TEST(MetaActor, ThousandAndOneUpdatesGiveTwoCommits) {
  Fixture fx;
  // A clock that never moves: only the count and the control command end
  // the batches.
  rt::ManualClock clock;
  // The capacity must exceed the 1002 commands sent: nothing drains the inbox yet, so a send into
  // a full one would block the test for ever.
  auto [actor, client] = fx.start({}, 2000);
  actor.clock = clock.clock();
  for (std::uint64_t i = 0; i < 1001; ++i) {
    MetaCommand c{WriteCommand{cmd::Update{nth(i), EntryState::partial(std::nullopt), std::nullopt}}};
    ASSERT_TRUE(run(client.send(std::move(c))));
  }
  {
    auto [tx, rx] = rt::oneshot::channel<Ack>();
    MetaCommand c{ControlCommand{cmd::Shutdown{std::move(tx)}}};
    ASSERT_TRUE(run(client.send(std::move(c))));
    // Returns only once the actor has ended, which is why the reply can be read below without
    // waiting.
    run(meta_actor_task(std::move(actor)));
    EXPECT_TRUE(rx.try_recv());
  }
  // Two commits mean a default count limit from 501 to 1000. With 1000, for example, the first
  // batch takes 1000 updates and the second takes one, which the Shutdown then ends.
  EXPECT_EQ(fx.commits.load(), 2);
}

awaitable<void> get_behind_update(MetaClient client, const Hash h, std::optional<EntryState>* seen, bool* updated) {
  auto [tx, rx] = rt::oneshot::channel<Ack>();
  MetaCommand up{WriteCommand{cmd::Update{h, EntryState::partial(4096), std::move(tx)}}};
  (void)co_await client.send(std::move(up));
  // Sent without waiting for the update's reply, so the get can land in the same write batch and
  // read the change before its commit.
  auto got = co_await client.get(h);
  if (got) *seen = std::move(*got);
  auto ack = co_await rx.recv();
  *updated = ack.has_value();
  // The reply has arrived by now, so a new read transaction must show the committed entry. Its
  // reading replaces the one from get.
  auto snap = co_await client.snapshot();
  if (snap) *seen = read_entry(snap->tables.blobs, h).value();
  auto [stx, srx] = rt::oneshot::channel<Ack>();
  MetaCommand sd{ControlCommand{cmd::Shutdown{std::move(stx)}}};
  (void)co_await client.send(std::move(sd));
  (void)co_await srx.recv();
}

// The body does not start until it is awaited, after the actor has been spawned. It must shut the
// actor down itself, or the join would never return.
awaitable<void> with_actor(MetaActor actor, awaitable<void> body) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto handle = rt::spawn(ex, meta_actor_task(std::move(actor)));
  co_await std::move(body);
  (void)co_await handle.join();
}

TEST(MetaActor, GetBehindAnUpdateSeesItAndRepliesFollowTheCommit) {
  Fixture fx;
  BatchLimits limits;
  // This test runs on the actor's default clock, so a short limit bounds any wait for further
  // commands.
  limits.max_write_duration = std::chrono::milliseconds(20);
  auto [actor, client] = fx.start(limits);
  const Hash h = nth(7);
  std::optional<EntryState> seen;
  bool updated = false;
  auto body = get_behind_update(client, h, &seen, &updated);
  run(with_actor(std::move(actor), std::move(body)));
  EXPECT_TRUE(updated);
  EXPECT_EQ(seen, EntryState::partial(4096));
}

awaitable<void> delete_flow(Fixture* fx, MetaClient client, Hash h, bool* before, bool* after) {
  (void)co_await client.set(h, EntryState::partial(std::nullopt));
  auto [tx, rx] = rt::oneshot::channel<util::IoResult<void>>();
  MetaCommand del{WriteCommand{cmd::DeleteBlobs{api::BlobDeleteRequest{{h}, true}, std::move(tx)}}};
  (void)co_await client.send(std::move(del));
  // Queued behind the delete in the same batch: the file is still there.
  *before = fx->exists(h, FilePart::Data);
  // The actor removes the files after the commit and before it sends replies, so the file must be
  // gone once this resumes.
  auto r = co_await rx.recv();
  *after = r.has_value() && !fx->exists(h, FilePart::Data);
  auto [stx, srx] = rt::oneshot::channel<Ack>();
  MetaCommand sd{ControlCommand{cmd::Shutdown{std::move(stx)}}};
  (void)co_await client.send(std::move(sd));
  (void)co_await srx.recv();
}

TEST(MetaActor, DeletedFilesGoOnlyAfterTheCommit) {
  Fixture fx;
  BatchLimits limits;
  limits.max_write_duration = std::chrono::milliseconds(20);
  auto [actor, client] = fx.start(limits);
  const Hash h = nth(9);
  // The database entry alone creates no file, so one is put in place for the delete to remove.
  fx.touch(h, FilePart::Data);
  bool before = false, after = false;
  auto body = delete_flow(&fx, client, h, &before, &after);
  run(with_actor(std::move(actor), std::move(body)));
  EXPECT_TRUE(before);
  EXPECT_TRUE(after);
}

awaitable<void> shutdown_actor(MetaClient client) {
  auto [tx, rx] = rt::oneshot::channel<Ack>();
  MetaCommand sd{ControlCommand{cmd::Shutdown{std::move(tx)}}};
  (void)co_await client.send(std::move(sd));
  (void)co_await rx.recv();
}

// The clock never moves on its own: should the actor wait for the batch's
// time limit, the watchdog sees its sleep, moves time on and notes it.
awaitable<void> lone_update(rt::ManualClock clock, MetaClient client, bool* replied, bool* waited_for_limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The clock and the flag are passed as parameters, not captured: the closure is a temporary that
  // is gone while the coroutine is still suspended, but parameters are kept in the coroutine's
  // frame.
  auto watchdog = rt::spawn(ex, [](rt::ManualClock c, bool* waited) -> awaitable<void> {
    // A sleeper appears only if the actor arms its batch timer, which it does not do while a
    // requester is waiting for the commit.
    co_await c.wait_sleepers(1);
    *waited = true;
    c.advance(std::chrono::seconds(1));
  }(clock, waited_for_limit));
  *replied = (co_await client.update(nth(3), EntryState::partial(100))).has_value();
  // In the expected case no sleeper ever came, so the watchdog is still waiting and has to be
  // stopped.
  watchdog.abort();
  co_await shutdown_actor(client);
}

TEST(MetaActor, LoneUpdateWithReplyCommitsWithoutWaitingForTheTimeLimit) {
  Fixture fx;
  rt::ManualClock clock;
  auto [actor, client] = fx.start();
  actor.clock = clock.clock();
  bool replied = false, waited = false;
  auto body = lone_update(clock, client, &replied, &waited);
  run(with_actor(std::move(actor), std::move(body)));
  EXPECT_TRUE(replied);
  EXPECT_FALSE(waited);
  EXPECT_EQ(fx.commits.load(), 1);
}

TEST(MetaActor, QueuedUpdatesWithRepliesShareOneCommit) {
  Fixture fx;
  rt::ManualClock clock;
  // The capacity of 200 leaves room for all 100 updates, which are queued before the actor runs.
  auto [actor, client] = fx.start({}, 200);
  actor.clock = clock.clock();
  std::vector<rt::oneshot::Receiver<Ack>> replies;
  for (std::uint64_t i = 0; i < 100; ++i) {
    auto [tx, rx] = rt::oneshot::channel<Ack>();
    replies.push_back(std::move(rx));
    MetaCommand c{WriteCommand{cmd::Update{nth(i), EntryState::partial(i), std::move(tx)}}};
    ASSERT_TRUE(run(client.send(std::move(c))));
  }
  auto body = [](std::vector<rt::oneshot::Receiver<Ack>>* rs, MetaClient c, int* acked) -> awaitable<void> {
    for (auto& r : *rs) *acked += (co_await r.recv()).has_value() ? 1 : 0;
    co_await shutdown_actor(c);
  };
  int acked = 0;
  run(with_actor(std::move(actor), body(&replies, client, &acked)));
  EXPECT_EQ(acked, 100);
  // After the first update the actor takes only what is already queued. It finds the other 99
  // there and commits once the inbox is empty.
  EXPECT_EQ(fx.commits.load(), 1);
}

// Two write batches queued back to back (a control command between them):
// the first batch's requester runs before the second batch commits, not
// only once the actor next waits for its inbox.
TEST(MetaActor, RequesterResumesBeforeTheNextBatchCommits) {
  Fixture fx;
  auto [actor, client] = fx.start();
  auto [tx1, rx1] = rt::oneshot::channel<Ack>();
  auto [tx2, rx2] = rt::oneshot::channel<Ack>();
  auto [sync_tx, sync_rx] = rt::oneshot::channel<Ack>();
  MetaCommand first{WriteCommand{cmd::Update{nth(1), EntryState::partial(1), std::move(tx1)}}};
  // A write batch refuses a control command, so this one splits the two updates into separate
  // commits. Without it they would share a batch.
  MetaCommand between{ControlCommand{cmd::SyncDb{std::move(sync_tx)}}};
  MetaCommand second{WriteCommand{cmd::Update{nth(2), EntryState::partial(2), std::move(tx2)}}};
  ASSERT_TRUE(run(client.send(std::move(first))));
  ASSERT_TRUE(run(client.send(std::move(between))));
  ASSERT_TRUE(run(client.send(std::move(second))));
  auto body = [](Fixture* f, rt::oneshot::Receiver<Ack>* r1, rt::oneshot::Receiver<Ack>* r2, MetaClient c,
                 int* commits_seen) -> awaitable<void> {
    // The count is read the moment the first requester resumes. It is 1 only if the actor gives up
    // its turn after the first commit and before the second.
    if ((co_await r1->recv()).has_value()) *commits_seen = f->commits.load();
    (void)co_await r2->recv();
    co_await shutdown_actor(c);
  };
  // Starts at -1 so that a missing reply cannot be mistaken for a count of commits.
  int commits_seen = -1;
  run(with_actor(std::move(actor), body(&fx, &rx1, &rx2, client, &commits_seen)));
  EXPECT_EQ(commits_seen, 1);
  EXPECT_EQ(fx.commits.load(), 2);
}

TEST(MetaActor, ShutdownBehindWritesAndClientErrorsAfterwards) {
  Fixture fx;
  auto [actor, client] = fx.start();
  // Asks for no reply, so the batch would wait for more commands; the Shutdown queued behind it
  // ends it at once.
  MetaCommand c{WriteCommand{cmd::Update{nth(1), EntryState::partial(10), std::nullopt}}};
  ASSERT_TRUE(run(client.send(std::move(c))));
  auto [tx, rx] = rt::oneshot::channel<Ack>();
  MetaCommand sd{ControlCommand{cmd::Shutdown{std::move(tx)}}};
  ASSERT_TRUE(run(client.send(std::move(sd))));
  util::diag::ScopedCapture cap;
  run(meta_actor_task(std::move(actor)));
  EXPECT_TRUE(rx.try_recv());
  EXPECT_EQ(fx.commits.load(), 1);
  EXPECT_EQ(cap->count(util::diag::Level::Debug, TARGET, "database closed"), 1u);

  // The actor and its inbox are gone, so these calls fail at the send and never reach the wait for
  // a reply.
  EXPECT_EQ(run(client.get(nth(1))).error().display(), "send get");
  EXPECT_EQ(run(client.update(nth(1), EntryState::partial(10))).error().display(), "send update");
  EXPECT_EQ(run(client.snapshot()).error().display(), "send snapshot");
  MetaCommand again{ControlCommand{cmd::SyncDb{rt::oneshot::channel<Ack>().first}}};
  EXPECT_EQ(run(client.send(std::move(again))).error().display(), "actor down");
  EXPECT_FALSE(client.try_update_nowait(nth(1), EntryState::partial(10)));

  // The committed update is in the database.
  auto db = kv::Database::open(fx.dir / "blobs.db").value();
  auto rtx = db.begin_read().value();
  auto tables = open_read_tables(rtx).value();
  EXPECT_EQ(read_entry(tables.blobs, nth(1)).value(), EntryState::partial(10));
}

}  // namespace
}  // namespace ruvo_blobs::store::fs::meta
