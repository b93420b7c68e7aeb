// Tasks, task sets, trackers, the blocking pool, threads, spans, the
// runtime and generators of the runtime kit.

#include "util/rt.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <map>

#include <boost/asio/post.hpp>

namespace rt = util::rt;
using namespace std::chrono_literals;
using rt::awaitable;
using rt::Executor;

// A condition variable that loses signals, as glibc's can: while a thread
// has t_lose_signals set, the signals it gives are counted and dropped.  The
// kit's code linked into this executable calls this definition; every other
// caller gets the real one.
namespace {
// Per thread, so a test that drops its own signals does not touch those the runtime's workers give
// each other at the same moment.
thread_local bool t_lose_signals = false;
// Shows whether a call tried to signal at all; the lost wake-up test sets it to 0 before each
// attempt. Atomic, because the flag is per thread and more than one thread could have it set.
std::atomic<int> g_lost_signals{0};
}  // namespace

// A dropped signal returns 0, the success value, so the caller goes on as if a waiter had been
// woken.
extern "C" int pthread_cond_signal(pthread_cond_t* cond) noexcept {
  using Signal = int (*)(pthread_cond_t*);
  // RTLD_NEXT searches the objects after this one, so it finds the library's function and not this
  // definition, which would call itself for ever. The static local makes the lookup happen once,
  // even when several threads arrive together.
  static const Signal real = reinterpret_cast<Signal>(dlsym(RTLD_NEXT, "pthread_cond_signal"));
  if (t_lose_signals) {
    g_lost_signals.fetch_add(1);
    return 0;
  }
  return real(cond);
}

namespace {

// Waits for ever, holding `alive` so the test sees when the task's frame goes.
awaitable<int> park_forever(rt::oneshot::Sender<int> alive) {
  // No copy of this token leaves the frame, so nobody can cancel it. The wait ends only when the
  // task itself is cancelled or its frame destroyed, and then the Sender goes too and the test's
  // receiver sees the channel closed.
  rt::CancellationToken never;
  co_await never.cancelled();
  (void)alive;
  co_return 0;
}

// Copies the names out, so the result stays usable after the spans are left. The spans are those
// current on the calling thread, which is why the hop test calls this from both workers.
std::vector<std::string> span_names() {
  std::vector<std::string> names;
  for (auto& s : util::diag::current_spans()) names.push_back(s->name);
  return names;
}

TEST(RtTaskSet, ReportsFinishedPanickedAbortedAndCancelled) {
  rt::Runtime runtime({.threads = 3});
  runtime.block_on([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::TaskSet<int> set(ex);
    rt::CancellationToken token;
    auto [alive_tx, alive_rx] = rt::oneshot::channel<int>();
    auto [alive2_tx, alive2_rx] = rt::oneshot::channel<int>();

    // Results arrive in the order the tasks end, not in the order they were spawned, so each id is
    // mapped to a label at spawn and looked up again at the join.
    std::map<rt::TaskId, std::string> names;
    // The lambda captures nothing on purpose of lifetime: captures live in the closure object, not
    // in the coroutine frame, and this closure is a temporary that dies at the end of the
    // statement while the task may still run.
    names[set.spawn([]() -> awaitable<int> { co_return 7; }()).id()] = "finished";
    names[set.spawn([]() -> awaitable<int> {
                 util::panic("boom");
                 // Never reached, but the co_return makes the lambda a coroutine. Without it the
                 // panic would be thrown in the caller, before spawn got a task.
                 co_return 0;
               }())
              .id()] = "panic";
    names[set.spawn([]() -> awaitable<int> {
                 // Suspends first, so this exception comes out of a resumed task, while the panic
                 // above is thrown in its task's first step.
                 co_await rt::yield_now();
                 throw std::runtime_error("thrown");
               }())
              .id()] = "exception";
    // This handle is kept because the test aborts through it. Handles of the other tasks are
    // dropped at once, and those tasks still report their own endings, so dropping what a set's
    // spawn returns does not abort.
    auto aborted = set.spawn(park_forever(std::move(alive_tx)));
    names[aborted.id()] = "aborted";
    names[set.spawn(park_forever(std::move(alive2_tx)), {.token = token}).id()] = "cancelled";
    // Counts tasks not yet joined: on three threads some of the five may already have ended, and
    // they still count.
    EXPECT_EQ(set.len(), 5u);

    co_await rt::yield_now();
    // Two parked tasks are stopped in two ways, and the report keeps them apart: through the
    // handle gives Aborted, through the token passed at spawn gives Cancelled.
    aborted.abort();
    token.cancel();

    std::map<std::string, std::string> outcome;
    // The set answers with an empty result once no task is left to join, which ends the loop.
    while (auto r = co_await set.join_next_with_id()) {
      const std::string& name = names[r->first];
      if (r->second) {
        outcome[name] = "value " + std::to_string(*r->second);
        continue;
      }
      const rt::JoinError& e = r->second.error();
      EXPECT_EQ(e.id(), r->first);
      outcome[name] = std::string(e.variant_name()) + ": " + e.display();
    }
    EXPECT_EQ(set.len(), 0u);
    // Finds the id for a label, since the messages contain ids that are known only at run time. A
    // label that is missing gives id 0.
    auto id_of = [&](const std::string& n) {
      for (auto& [id, name] : names)
        if (name == n) return id;
      return rt::TaskId{0};
    };
    EXPECT_EQ(outcome["finished"], "value 7");
    EXPECT_EQ(outcome["panic"],
              fmt::format("Panicked: task {} panicked with message \"boom\"", id_of("panic")));
    EXPECT_EQ(outcome["exception"],
              fmt::format("Panicked: task {} panicked with message \"thrown\"", id_of("exception")));
    EXPECT_EQ(outcome["aborted"], fmt::format("Aborted: task {} was aborted", id_of("aborted")));
    EXPECT_EQ(outcome["cancelled"], fmt::format("Cancelled: task {} was cancelled", id_of("cancelled")));
    // The ended tasks' frames are gone.
    EXPECT_FALSE(co_await alive_rx.recv());
    EXPECT_FALSE(co_await alive2_rx.recv());
  }());
}

TEST(RtTaskSet, DestroyingTheSetAbortsItsTasks) {
  rt::Runtime runtime({.threads = 2});
  runtime.block_on([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Declared outside the inner scope so the receivers outlive the set and can observe what its
    // destructor does to the tasks.
    std::vector<rt::oneshot::Receiver<int>> alive;
    {
      rt::TaskSet<int> set(ex);
      for (int i = 0; i < 3; ++i) {
        auto [tx, rx] = rt::oneshot::channel<int>();
        alive.push_back(std::move(rx));
        set.spawn(park_forever(std::move(tx)));
      }
      co_await rt::yield_now();
    }
    // An empty receive means the sender died with its task's frame. A task that survived the set
    // would show up as a hang here, not as a failed expectation.
    for (auto& rx : alive) EXPECT_FALSE(co_await rx.recv());
  }());
}

TEST(RtTaskSet, TasksOnTheCallersStrandInterleaveOnlyWhereTheyWait) {
  rt::Runtime runtime({.threads = 4});
  runtime.block_on([]() -> awaitable<void> {
    auto strand = co_await boost::asio::this_coro::executor;
    // The set gets the executor of the running coroutine, and own_strand = false below keeps its
    // tasks on it. The runtime has four threads, so without the shared strand two tasks could run
    // at once.
    rt::TaskSet<int> set(strand);
    auto active = std::make_shared<std::atomic<int>>(0);
    auto max_active = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 4; ++i)
      set.spawn(
          [](std::shared_ptr<std::atomic<int>> active, std::shared_ptr<std::atomic<int>> max_active)
              -> awaitable<int> {
            // Nothing suspends between the increment and the decrement, so a count above 1 would
            // mean two bodies running on two threads at the same time, not merely taking turns.
            for (int k = 0; k < 20; ++k) {
              int now = ++*active;
              int prev = max_active->load();
              // Raises the maximum to now. A failed exchange reloads prev, so the loop also ends
              // when another task has stored as much: with prev 0 and now 1 it stores 1, and with
              // prev 1 and now 1 it does not start.
              while (now > prev && !max_active->compare_exchange_weak(prev, now)) {
              }
              --*active;
              co_await rt::yield_now();
            }
            co_return 0;
          }(active, max_active),
          {.own_strand = false});
    while (co_await set.join_next()) {
    }
    // Exactly 1: a larger number means the tasks overlapped, and 0 would mean that none of them
    // ran.
    EXPECT_EQ(max_active->load(), 1);
  }());
}

TEST(RtJoinHandle, DroppingTheHandleAbortsTheTask) {
  rt::Runtime runtime({.threads = 2});
  runtime.block_on([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = rt::oneshot::channel<int>();
    {
      // The handle lives only in this scope; its destructor is what aborts the parked task, and
      // the receive below then finds the sender gone.
      auto h = rt::spawn(ex, park_forever(std::move(tx)));
      co_await rt::yield_now();
    }
    EXPECT_FALSE(co_await rx.recv());

    auto h = rt::spawn(ex, []() -> awaitable<std::string> { co_return "done"; }());
    EXPECT_EQ(*co_await h.join(), "done");

    // Dropping handles of tasks that are just ending (the abort races the
    // end of the task and the release of its state).
    for (int i = 0; i < 300; ++i) {
      auto [etx, erx] = rt::oneshot::channel<int>();
      auto ending = rt::spawn(ex, [](rt::oneshot::Sender<int> tx) -> awaitable<void> {
        (void)tx.send(1);
        co_return;
      }(std::move(etx)));
      // The value wakes this coroutine while the task may still be finishing. The handle is
      // destroyed at the end of this iteration, so over 300 rounds the abort can land before,
      // during or after the task's last step.
      EXPECT_EQ(*co_await erx.recv(), 1);
    }

    // A detached task runs on after its handle is gone.
    auto [dtx, drx] = rt::oneshot::channel<int>();
    auto d = rt::spawn(ex, [](rt::oneshot::Sender<int> tx) -> awaitable<void> {
      co_await rt::yield_now();
      (void)tx.send(1);
    }(std::move(dtx)));
    // Without this call, destroying the handle would abort the task, as the first part of the test
    // shows.
    d.detach();
    EXPECT_EQ(*co_await drx.recv(), 1);
  }());
}

TEST(RtTaskTracker, WaitsForEveryTrackedTaskOnceClosed) {
  rt::Runtime runtime({.threads = 2});
  runtime.block_on([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::TaskTracker tracker;
    rt::Notify go;
    // Taken before the tasks start and copied into each of them, so a task that has not begun to
    // wait when the notification comes is still released by it.
    auto ticket = go.notified();
    for (int i = 0; i < 3; ++i)
      tracker.spawn(ex, [](rt::Notified n) -> awaitable<void> { co_await n.wait(); }(ticket));
    EXPECT_EQ(tracker.len(), 3u);
    tracker.close();
    // An arm that is ready from the start. The biased select polls the tracker first, so index 1
    // proves, without sleeping, that the closed tracker still waits for its three tasks.
    rt::CancellationToken ready;
    ready.cancel();
    EXPECT_EQ((co_await rt::select_biased(tracker.wait_arm(), ready.cancelled_arm())).index(), 1u);
    go.notify_waiters();
    co_await tracker.wait();
    EXPECT_TRUE(tracker.is_empty());
  }());
}

TEST(RtBlocking, SpawnBlockingRunsOnTheBlockingPool) {
  rt::Runtime runtime({.threads = 2});
  runtime.block_on([]() -> awaitable<void> {
    auto caller = std::this_thread::get_id();
    auto [id, name] = co_await rt::spawn_blocking([] {
      return std::pair(std::this_thread::get_id(), rt::current_thread_name());
    });
    EXPECT_NE(id, caller);
    EXPECT_EQ(name.rfind("rt-blocking-", 0), 0u) << name;
    // The panic is thrown on a pool thread and must reach the awaiting coroutine with its type
    // intact.
    EXPECT_THROW(co_await rt::spawn_blocking([] { util::panic("in pool"); }), util::Panic);

    // A pool of one thread runs its jobs one after the other.
    rt::BlockingPool pool({.max_threads = 1});
    auto a = pool.spawn([] { return rt::current_thread_name(); });
    auto b = pool.spawn([] { return rt::current_thread_name(); });
    EXPECT_EQ(co_await std::move(a), co_await std::move(b));
    EXPECT_EQ(pool.thread_count(), 1u);
  }());
}

// A job goes to the worker that is idle; an idle worker leaves after the
// keep-alive; stopping wakes the idle ones at once.
TEST(RtBlocking, IdleWorkersTakeJobsLeaveAfterKeepAliveAndStopAtOnce) {
  // Polls for at most about 10 s (1000 times 10 ms) and returns the last count seen, so an
  // expectation that fails prints the real number.
  const auto wait_for_threads = [](const rt::BlockingPool& pool, std::size_t n) {
    for (int i = 0; i < 1000 && pool.thread_count() != n; ++i) std::this_thread::sleep_for(10ms);
    return pool.thread_count();
  };
  {
    rt::BlockingPool pool({.max_threads = 4, .keep_alive = 50ms});
    for (int i = 0; i < 20; ++i) {
      std::promise<void> ran;
      // The job refers to a promise on this stack; waiting for the future just below keeps the
      // promise in place until the job has set it.
      pool.execute([&] { ran.set_value(); });
      ran.get_future().wait();
      // The worker needs to be waiting again before the next job, or
      // the pool rightly starts another.
      for (int j = 0; j < 100 && pool.idle_count() == 0; ++j) std::this_thread::sleep_for(1ms);
    }
    // Twenty jobs and one thread: each job after the first was given to the idle worker.
    EXPECT_EQ(pool.thread_count(), 1u);
    EXPECT_EQ(wait_for_threads(pool, 0), 0u);
    // And a job after that starts a worker again.
    std::promise<void> ran;
    pool.execute([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  }
  // With a keep-alive of an hour, no worker can leave because its idle time ran out, so a quick
  // end below can come only from the shutdown.
  rt::BlockingPool pool({.max_threads = 4, .keep_alive = std::chrono::hours(1)});
  // The first latch opens only when four jobs are running at the same time, which takes four
  // workers. The second holds them until then, so no worker can finish early and take a second
  // job.
  std::latch started(4), release(1);
  for (int i = 0; i < 4; ++i) pool.execute([&] {
    started.count_down();
    release.wait();
  });
  started.wait();
  release.count_down();
  wait_for_threads(pool, 4);
  for (int j = 0; j < 1000 && pool.idle_count() < 4; ++j) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.idle_count(), 4u);
  // Read after the workers have gone idle, so the measured time covers the shutdown and not the
  // jobs.
  const auto t0 = std::chrono::steady_clock::now();
  pool.shutdown();  // returns once every worker left, not after an hour
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(RtThreads, WorkersCarryFullNamesAndTruncatedOsNames) {
  rt::Runtime runtime({.threads = 2, .name = rt::numbered_names("ruvo-blob-store", "ruvo-blobs")});
  auto [full, os] = runtime.block_on([]() -> awaitable<std::pair<std::string, std::string>> {
    co_return std::pair(rt::current_thread_name(), rt::os_thread_name());
  }());
  EXPECT_TRUE(full == "ruvo-blob-store-0" || full == "ruvo-blob-store-1") << full;
  // The last character of the full name is the worker's index and must also end the OS name:
  // "ruvo-blob-store-1" goes with "ruvo-blobs-1".
  EXPECT_EQ(os, "ruvo-blobs-" + full.substr(full.size() - 1));

  // Written by the new thread and read here without a lock, which is sound because join() returns
  // only after that thread has ended.
  std::string seen_full, seen_os;
  rt::spawn_thread({"a-rather-long-thread-name", ""}, [&] {
    seen_full = rt::current_thread_name();
    seen_os = rt::os_thread_name();
  }).join();
  EXPECT_EQ(seen_full, "a-rather-long-thread-name");
  // No OS name was given, so the full one is cut to 15 characters, the most Linux keeps besides
  // the terminating null.
  EXPECT_EQ(seen_os, "a-rather-long-t");
}

// The coroutine parks on one worker; a job then holds that worker while a
// plain thread wakes the coroutine, so it resumes on the other worker.
struct HoldThread {
  Executor ex;
  // The worker on which the coroutine was running when it parked; the job must end up there to
  // block it.
  std::thread::id target;
  // Opens once the target worker is occupied. The latches are shared pointers because each repost
  // copies this object, and the copies must meet at the same latch.
  std::shared_ptr<std::latch> holding;
  std::shared_ptr<std::latch> resumed;
  std::shared_ptr<std::vector<std::string>> spans_on_target;
  void operator()() const {
    if (std::this_thread::get_id() != target) {
      // Landed on the wrong worker, so a copy goes back into the queue until the target picks one
      // up.
      boost::asio::post(ex, *this);
      return;
    }
    *spans_on_target = span_names();
    // Comes after the spans are stored: opening this latch lets the coroutine resume and read
    // them, so the other order would be a data race.
    holding->count_down();
    resumed->wait();
  }
};

TEST(RtSpan, ReenteredOnResumeAfterAHopToAnotherThread) {
  rt::Runtime runtime({.threads = 2});
  // Spans exist only while a collector wants them.
  util::diag::ScopedCapture capture;
  util::diag::Span span(util::diag::Level::Info, "util::rt", "hop");
  runtime.block_on([](Executor pool, util::diag::Span span) -> awaitable<void> {
    EXPECT_TRUE(span_names().empty());
    auto r = co_await rt::with_span(span, [](Executor pool) -> awaitable<std::pair<bool, bool>> {
      EXPECT_EQ(span_names(), std::vector<std::string>{"hop"});
      auto first = std::this_thread::get_id();
      auto [tx, rx] = rt::oneshot::channel<int>();
      auto holding = std::make_shared<std::latch>(1);
      auto resumed = std::make_shared<std::latch>(1);
      auto on_target = std::make_shared<std::vector<std::string>>();
      // Posted to the pool's executor and not to the coroutine's own: the job blocks its thread
      // until the coroutine has resumed, so it must not hold up the executor the coroutine resumes
      // on.
      boost::asio::post(pool, HoldThread{pool, first, holding, resumed, on_target});
      // A thread outside the runtime sends the value, and only after one of the two workers is
      // held. That leaves the other worker as the only one that can resume the coroutine.
      std::thread([holding, tx = std::move(tx)]() mutable {
        holding->wait();
        (void)tx.send(1);
      }).detach();
      EXPECT_EQ(*co_await rx.recv(), 1);
      bool hopped = std::this_thread::get_id() != first;
      EXPECT_EQ(span_names(), std::vector<std::string>{"hop"});
      // The parked coroutine left nothing behind on its first thread.
      EXPECT_TRUE(on_target->empty());
      // Frees the held worker; without this it would stay blocked and the runtime could not end
      // its threads.
      resumed->count_down();
      co_await rt::yield_now();
      EXPECT_EQ(span_names(), std::vector<std::string>{"hop"});
      co_return std::pair(hopped, true);
    }(pool));
    EXPECT_TRUE(r.first);
    EXPECT_TRUE(span_names().empty());
  }(runtime.executor(), span));

  // Events inside a spawned task carry the span given at spawn, not the
  // spawner's.
  capture->clear();
  auto emit_later = [](const char* msg) -> awaitable<void> {
    co_await rt::yield_now();
    util::diag::info("util::rt", msg);
  };
  runtime.block_on([](Executor ex, auto emit_later) -> awaitable<void> {
    auto h = rt::spawn(ex, emit_later("inside"),
                       {.span = util::diag::Span(util::diag::Level::Info, "util::rt", "task-span")});
    EXPECT_TRUE(co_await h.join());
    co_await rt::with_span(util::diag::Span(util::diag::Level::Info, "util::rt", "spawner"),
                           [](Executor ex, auto emit_later) -> awaitable<void> {
                             // Spawned while "spawner" is entered but without a span option, so
                             // the child's event must list no spans: a spawn does not inherit the
                             // current one.
                             auto child = rt::spawn(co_await boost::asio::this_coro::executor,
                                                    emit_later("child"));
                             EXPECT_TRUE(co_await child.join());
                             (void)ex;
                           }(ex, emit_later));
  }(runtime.executor(), emit_later));
  auto e = capture->find("inside");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->spans, std::vector<std::string>{"task-span"});
  auto child = capture->find("child");
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->spans.empty());
}

TEST(RtRuntime, BlockOnRethrowsAndShutdownDropsParkedTasks) {
  auto alive = std::make_shared<int>(0);
  {
    rt::Runtime runtime({.threads = 2});
    EXPECT_THROW(runtime.block_on([]() -> awaitable<void> {
                   co_await rt::yield_now();
                   throw std::logic_error("out");
                 }()),
                 std::logic_error);
    // The frame holds a second reference to the counter, which makes its destruction visible in
    // use_count().
    auto h = runtime.spawn([](std::shared_ptr<int> keep) -> awaitable<int> {
      rt::CancellationToken never;
      co_await never.cancelled();
      co_return *keep;
    }(alive));
    // Detached, so the end of the handle does not abort the task and only the runtime's destructor
    // is left to drop it.
    h.detach();
    EXPECT_EQ(runtime.thread_count(), 2u);
  }
  EXPECT_EQ(alive.use_count(), 1);  // the parked task's frame was dropped
}

TEST(RtRuntime, BackgroundShutdownFromOneOfItsOwnThreads) {
  auto runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{.threads = 2});
  std::promise<bool> done;
  // The raw pointer to the promise stays valid because the test thread does not leave before the
  // future is ready.
  runtime->spawn([](std::shared_ptr<rt::Runtime> rt, std::promise<bool>* done) -> awaitable<void> {
    bool in_worker = rt->in_worker_thread();
    // Must come before the reset, which may release the last reference and so destroy the runtime
    // on one of its own workers, a thread that cannot join itself.
    rt->shutdown_background();
    rt.reset();
    done->set_value(in_worker);
    co_return;
  }(runtime, &done)).detach();
  runtime.reset();
  EXPECT_TRUE(done.get_future().get());
}

// A handler posted from outside the runtime whose wake-up of the sleeping
// workers is lost still runs.  A post that finds a worker awake gives no
// signal to lose (that worker takes it): it is tried again until one does.
TEST(RtRuntime, RunsAPostedHandlerWhoseWakeUpWasLost) {
  rt::Runtime runtime({.threads = 2});
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // Shared with the handler, because the test can wake and move on while the handler is still
    // inside set_value().
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    g_lost_signals = 0;
    // Set only around the post, so what gets dropped is the wake-up that this post gives.
    t_lose_signals = true;
    boost::asio::post(runtime.executor(), [ran] { ran->set_value(); });
    t_lose_signals = false;
    const bool lost = g_lost_signals > 0;
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << (lost ? "its wake-up was lost" : "no wake-up was lost");
    // One lost wake-up followed by a handler that ran is the whole proof; other attempts say
    // nothing about it.
    if (lost) return;
    std::this_thread::sleep_for(1ms);  // for the workers to fall asleep again
  }
  FAIL() << "no post found the workers asleep";
}

// ---------------------------------------------------------------- generators

rt::Generator<int> count_to(int n, bool fail) {
  for (int i = 0; i < n; ++i) {
    co_await rt::yield_now();
    co_yield i;
  }
  // Thrown after the last value, so it surfaces in the next() after it: count_to(1, true) gives 0,
  // then throws, then reports its end.
  if (fail) throw std::runtime_error("generator failed");
}

rt::Generator<int> wait_then_yield(rt::oneshot::Receiver<int> rx) {
  auto v = co_await rx.recv();
  // A closed channel yields -1, so the generator produces one value either way.
  co_yield v ? *v : -1;
}

TEST(RtGenerator, YieldsInOrderThenEndsOrRethrows) {
  rt::Runtime runtime({.threads = 2});
  runtime.block_on([]() -> awaitable<void> {
    auto g = count_to(4, false);
    std::vector<int> got;
    while (auto v = co_await g.next()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(co_await g.next());

    auto bad = count_to(1, true);
    EXPECT_EQ(co_await bad.next(), std::optional(0));
    EXPECT_THROW(co_await bad.next(), std::runtime_error);
    // The exception is delivered once; after it the generator counts as ended.
    EXPECT_FALSE(co_await bad.next());

    {
      auto unfinished = count_to(10, false);
      EXPECT_EQ(co_await unfinished.next(), std::optional(0));
    }  // dropped while suspended at a yield
  }());
}

TEST(RtGenerator, DroppedWhileWaitingCancelsItsInnerWait) {
  rt::ManualClock mc;
  rt::Runtime runtime({.threads = 2});
  runtime.block_on([](rt::ManualClock mc) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = rt::oneshot::channel<int>();
    {
      auto g = wait_then_yield(std::move(rx));
      rt::Clock clock = mc;
      // The generator is taken by reference and must outlive the task. It does, because the handle
      // is joined before the scope ends.
      auto h = rt::spawn(ex, [](rt::Generator<int>& g, rt::Clock c) -> awaitable<bool> {
        auto r = co_await c.timeout(5s, g.next());
        co_return r.has_value();
      }(g, clock));
      // The deadline must be registered before the clock moves. Advanced too early, the timeout
      // would count its 5 s from the new time and never fire.
      co_await mc.wait_sleepers(1);
      mc.advance(5s);
      EXPECT_EQ(*co_await h.join(), false);
    }
    // The generator's frame (holding the receiver) is gone.
    co_await tx.closed();
  }(mc));
}

}  // namespace
