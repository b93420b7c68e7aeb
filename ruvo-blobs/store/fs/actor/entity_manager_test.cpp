// The entity manager and its actors, driven by hand: the test plays the
// main actor (it sends, starts the actors it is given and handles their
// notices) and the metadata actor (it answers every lookup with "no entry").
#include "ruvo-blobs/store/fs/actor/entity_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "ruvo-blobs/store/fs/meta/delete_set.hpp"
#include "ruvo-blobs/store/fs/meta/test_support.hpp"
#include "ruvo-blobs/store/fs/vorn_file_load.hpp"

namespace ruvo_blobs::store::fs {
namespace {

namespace rt = util::rt;
namespace diag = util::diag;
using meta::testing::TempDir;

const Hash H = Hash::of(std::string_view("one blob"));
const Hash H2 = Hash::of(std::string_view("another blob"));

struct Harness {
  TempDir dir;
  std::shared_ptr<const StoreContext> ctx;
  std::optional<rt::mpsc::Receiver<meta::MetaCommand>> meta_rx;
  std::optional<rt::mpsc::Receiver<InternalCommand>> internal_rx;
  std::shared_ptr<std::atomic<int>> gets = std::make_shared<std::atomic<int>>(0);

  Harness() {
    auto options = std::make_shared<Options>(Options::new_(dir.path()));
    std::filesystem::create_directories(options->path.data_dir);
    auto [mtx, mrx] = rt::mpsc::channel<meta::MetaCommand>(100);
    auto [itx, irx] = rt::mpsc::channel<InternalCommand>(100);
    auto ds = meta::DeleteSet::new_(std::make_shared<meta::StorePaths>(options->path));
    ctx = std::make_shared<const StoreContext>(
        StoreContext{options, meta::MetaClient(std::move(mtx)), std::move(itx), std::move(ds.first)});
    meta_rx.emplace(std::move(mrx));
    internal_rx.emplace(std::move(irx));
  }
};

// Answers every Get with "no entry" and counts them.
rt::awaitable<void> fake_meta(rt::mpsc::Receiver<meta::MetaCommand> rx, std::shared_ptr<std::atomic<int>> gets) {
  for (;;) {
    auto cmd = co_await rx.recv();
    if (!cmd) co_return;
    if (auto* q = std::get_if<meta::QueryCommand>(&*cmd)) {
      if (auto* g = std::get_if<meta::cmd::Get>(q)) {
        ++*gets;
        (void)g->tx.send(std::nullopt);
      }
    }
  }
}

struct Record {
  std::mutex mu;
  std::vector<std::string> seen;  // "started <state before> <state after load>", "full", "closed"
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return seen;
  }
  void add(std::string s) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
  }
};

rt::awaitable<void> loading_body(std::shared_ptr<Record> rec, std::shared_ptr<rt::Notify> gate, DispatchOutcome o) {
  if (auto* s = std::get_if<Started>(&o)) {
    const std::string before(s->ctx.entry.state_name());
    if (gate) {
      auto n = gate->notified();
      rec->add("waiting");
      co_await n.wait();
    }
    auto load = load_vorn_file_state(s->ctx.storage(), s->ctx.entry, s->ctx.store->meta);
    co_await std::move(load);
    rec->add(fmt::format("started {} {}", before, s->ctx.entry.state_name()));
  } else if (std::holds_alternative<InboxFull>(o)) {
    rec->add("full");
  } else {
    rec->add("closed");
  }
}

Job loading_job(std::shared_ptr<Record> rec, std::shared_ptr<rt::Notify> gate = {}) {
  return [rec, gate](DispatchOutcome o) { return loading_body(rec, gate, std::move(o)); };
}

// Handles the next `n` notices; starts the actors they give back.
rt::awaitable<void> handle_notices(EntityManager& m, int n, std::vector<rt::JoinHandle<void>>& started) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < n; ++i) {
    auto notice = co_await m.notices().recv();
    if (!notice) co_return;
    if (auto actor = m.handle_shutdown(std::move(*notice))) {
      started.push_back(rt::spawn(ex, EntityActor::run(std::move(*actor))));
    }
  }
}

TEST(EntityManager, CommandsOfOneHashShareTheActorAndLoadOnce) {
  Harness h;
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 2});
  auto rec = std::make_shared<Record>();
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto meta = rt::spawn(ex, fake_meta(std::move(*h.meta_rx), h.gets));
    EntityManager manager(h.ctx, runtime.executor());
    auto a1 = co_await manager.send(H, loading_job(rec));
    auto a2 = co_await manager.send(H, loading_job(rec));
    EXPECT_TRUE(a1.has_value());
    EXPECT_FALSE(a2.has_value());
    std::vector<rt::JoinHandle<void>> started;
    started.push_back(rt::spawn(ex, EntityActor::run(std::move(*a1))));
    // Idle once both ran: Stopping, then Stopped; the actor goes to the pool.
    co_await handle_notices(manager, 2, started);
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(manager.idle_count(), 1u);
    EXPECT_EQ(manager.slot_count(), 0u);
    // The next hash takes the pooled actor, its entry reset.
    auto a3 = co_await manager.send(H2, loading_job(rec));
    EXPECT_TRUE(a3.has_value());
    EXPECT_EQ(manager.idle_count(), 0u);
    if (a3) {
      EXPECT_EQ(a3->context().hash, H2);
      EXPECT_EQ(a3->context().entry.state_name(), "Initial");
      started.push_back(rt::spawn(ex, EntityActor::run(std::move(*a3))));
      co_await handle_notices(manager, 2, started);
    }
    co_await manager.shutdown_all();
    for (auto& s : started) (void)co_await s.join();
    meta.abort();
  }());
  EXPECT_EQ(rec->take(), (std::vector<std::string>{"started Initial NonExisting", "started Loading NonExisting",
                                                   "started Initial NonExisting"}));
  EXPECT_EQ(h.gets->load(), 2);  // once per hash
}

TEST(EntityManager, TheThirtyThirdCommandQueuedForOneHashIsBusy) {
  Harness h;
  diag::ScopedCapture capture;
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 2});
  auto rec = std::make_shared<Record>();
  runtime.block_on([&]() -> rt::awaitable<void> {
    EntityManager manager(h.ctx, runtime.executor());
    std::optional<EntityActor> first;
    for (int i = 0; i < 33; ++i) {
      auto a = co_await manager.send(H, loading_job(rec));
      EXPECT_EQ(a.has_value(), i == 0);
      if (i == 0) first = std::move(a);
    }
    EXPECT_TRUE(first.has_value());
    // Another hash is not affected.
    auto other = co_await manager.send(H2, loading_job(rec));
    EXPECT_TRUE(other.has_value());
    // Actors never started: their queued commands go unrun with them.
  }());
  EXPECT_EQ(rec->take(), std::vector<std::string>{"full"});
  EXPECT_EQ(capture->count(diag::Level::Warn, ENTITY_MANAGER_TARGET,
                           fmt::format("Entity actor inbox is full, cannot send command to entity actor {}.", H.debug())),
            1u);
}

TEST(EntityManager, ACommandArrivingWhileTheActorStopsRestartsItFromAFreshState) {
  Harness h;
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 2});
  auto rec = std::make_shared<Record>();
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto meta = rt::spawn(ex, fake_meta(std::move(*h.meta_rx), h.gets));
    EntityManager manager(h.ctx, runtime.executor());
    auto a1 = co_await manager.send(H, loading_job(rec));
    EXPECT_TRUE(a1.has_value());
    if (!a1) co_return;
    const VornFileEntry entry = a1->context().entry;
    std::vector<rt::JoinHandle<void>> started;
    started.push_back(rt::spawn(ex, EntityActor::run(std::move(*a1))));
    co_await handle_notices(manager, 1, started);  // Stopping: the manager holds the inbox
    auto a2 = co_await manager.send(H, loading_job(rec));
    EXPECT_FALSE(a2.has_value());  // it waits in the held inbox
    co_await handle_notices(manager, 1, started);  // Stopped: the same actor runs again
    EXPECT_EQ(started.size(), 2u);
    co_await handle_notices(manager, 2, started);
    EXPECT_EQ(manager.idle_count(), 1u);
    co_await manager.shutdown_all();
    for (auto& s : started) (void)co_await s.join();
    meta.abort();
    (void)entry;
  }());
  // The second command found the entry reset, and loaded it again.
  EXPECT_EQ(rec->take(), (std::vector<std::string>{"started Initial NonExisting", "started Initial NonExisting"}));
  EXPECT_EQ(h.gets->load(), 2);
}

TEST(EntityManager, ShutdownWaitsForTheRunningCommands) {
  Harness h;
  diag::ScopedCapture capture;
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 2});
  auto rec = std::make_shared<Record>();
  auto gate = std::make_shared<rt::Notify>();
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto meta = rt::spawn(ex, fake_meta(std::move(*h.meta_rx), h.gets));
    EntityManager manager(h.ctx, runtime.executor());
    auto a1 = co_await manager.send(H, loading_job(rec, gate));
    EXPECT_TRUE(a1.has_value());
    if (!a1) co_return;
    auto actor = rt::spawn(ex, EntityActor::run(std::move(*a1)));
    while (rec->take().empty()) co_await rt::yield_now();  // the command waits at its gate
    co_await manager.shutdown_all();
    for (int i = 0; i < 50; ++i) co_await rt::yield_now();
    EXPECT_FALSE(actor.is_finished());
    gate->notify_waiters();
    EXPECT_TRUE(co_await actor.join());
    meta.abort();
  }());
  EXPECT_EQ(rec->take(), (std::vector<std::string>{"waiting", "started Initial NonExisting"}));
  EXPECT_EQ(capture->count(diag::Level::Trace, STORE_TARGET, fmt::format("persist {} due to Soft", H.debug())), 1u);
}

// An actor that went idle no longer reads its inbox, which the manager
// holds: a full one must not keep the store's end waiting for room.
TEST(EntityManager, ShutdownDoesNotWaitOnTheInboxOfAStoppingActor) {
  Harness h;
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 2});
  auto rec = std::make_shared<Record>();
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto meta = rt::spawn(ex, fake_meta(std::move(*h.meta_rx), h.gets));
    EntityManager manager(h.ctx, runtime.executor());
    auto a1 = co_await manager.send(H, loading_job(rec));
    if (!a1) co_return;
    std::vector<rt::JoinHandle<void>> started;
    started.push_back(rt::spawn(ex, EntityActor::run(std::move(*a1))));
    co_await handle_notices(manager, 1, started);  // Stopping
    for (int i = 0; i < 32; ++i) (void)co_await manager.send(H, loading_job(rec));
    auto clock = rt::Clock();
    auto done = co_await clock.timeout(std::chrono::seconds(10), manager.shutdown_all());
    EXPECT_TRUE(done);
    for (auto& s : started) (void)co_await s.join();
    meta.abort();
  }());
  // The commands queued behind the stop never ran.
  EXPECT_EQ(rec->take(), std::vector<std::string>{"started Initial NonExisting"});
}

}  // namespace
}  // namespace ruvo_blobs::store::fs
