// The endpoint's task runtime: ids, spawns after close, shutdown waits,
// abort does not.
#include "ruvo/endpoint/runtime.hpp"

#include <gtest/gtest.h>

#include "ruvo/endpoint/test_support.hpp"
#include "util/diag.hpp"

namespace ruvo::endpoint {
namespace {

namespace rt = util::rt;
using namespace std::chrono_literals;

TEST(EndpointRuntime, SpawnsUnderTheTrackerAndShutdownWaitsForEveryTask) {
  rt::Runtime runtime(rt::RuntimeOptions{2});
  util::diag::ScopedCapture cap;
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Runtime r(ex, testing::key_of(1).public_key());
    auto polled = std::make_shared<std::atomic<int>>(0);
    auto gate = std::make_shared<rt::Notify>();
    auto blocked = gate->notified();
    // One task finishes at once, one waits on a gate that never opens.
    r.spawn([](auto p) -> rt::awaitable<void> { ++*p; co_return; }(polled));
    r.spawn([](auto p, rt::Notified n) -> rt::awaitable<void> {
      ++*p;
      co_await n.wait();
    }(polled, blocked));
    EXPECT_EQ(r.task_counter(), 2u);
    auto shut = rt::spawn(ex, r.shutdown());
    auto done = co_await rt::Clock().timeout(5s, shut.join());
    EXPECT_TRUE(done);  // the waiting task was cancelled by the token
    EXPECT_TRUE(r.tasks().is_empty());
    EXPECT_TRUE(r.tasks().is_closed());

    // After shutdown a spawn is dropped unpolled and takes no id.
    r.spawn([](auto p) -> rt::awaitable<void> { *p += 100; co_return; }(polled));
    EXPECT_EQ(r.task_counter(), 2u);
    EXPECT_EQ(cap->count(util::diag::Level::Debug, "ruvo::runtime", "runtime closed, dropping spawned task"), 1u);
    co_await rt::Clock().sleep_for(10ms);
    EXPECT_LT(polled->load(), 100);
  }());
}

TEST(EndpointRuntime, AbortStopsWithoutWaitingAndLaterTasksNeverRun) {
  // An executor that runs nothing until asked: the task is spawned while
  // the runtime is open but first polled after the abort.
  boost::asio::io_context ctx;
  Runtime r(ctx.get_executor(), testing::key_of(1).public_key());
  auto ran = std::make_shared<std::atomic<bool>>(false);
  r.spawn([](auto p) -> rt::awaitable<void> { *p = true; co_return; }(ran));
  EXPECT_EQ(r.tasks().len(), 1u);
  r.abort();
  EXPECT_TRUE(r.cancel_token().is_cancelled());
  EXPECT_TRUE(r.tasks().is_closed());
  ctx.run();
  EXPECT_FALSE(ran->load());
  EXPECT_TRUE(r.tasks().is_empty());
  EXPECT_NE(r.debug().find("task_counter: 1"), std::string::npos) << r.debug();
}

}  // namespace
}  // namespace ruvo::endpoint
