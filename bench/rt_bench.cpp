// The runtime kit's per-call costs: a timeout around an operation that
// completes before its deadline (the common case of a per-read deadline),
// next to awaiting the same operation bare.  Prints METRIC lines in
// nanoseconds per call, on a one-worker runtime (a task on its strand) and
// on the calling thread's private context.
#include <cstdio>

#include "bench/anchor.hpp"
#include "util/rt.hpp"

namespace {

namespace rt = util::rt;
using namespace std::chrono_literals;

constexpr int CALLS = 200000;
constexpr int ROUNDS = 3;

rt::awaitable<int> ready(int i) { co_return i; }

rt::awaitable<long> bare_loop(int n) {
  long sum = 0;
  for (int i = 0; i < n; ++i) {
    auto aw = ready(i);
    sum += co_await std::move(aw);
  }
  co_return sum;
}

rt::awaitable<long> timeout_loop(rt::Clock clock, int n) {
  long sum = 0;
  for (int i = 0; i < n; ++i) {
    auto aw = clock.timeout(30s, ready(i));
    auto r = co_await std::move(aw);
    if (r) sum += *r;
  }
  co_return sum;
}

rt::awaitable<long> timeout_recv_loop(rt::Clock clock, int n) {
  auto [tx, rx] = rt::mpsc::channel<int>(1);
  long sum = 0;
  for (int i = 0; i < n; ++i) {
    (void)tx.try_send(i);
    // A receive that finds its item waiting.
    auto aw = clock.timeout(30s, rx.recv());
    auto r = co_await std::move(aw);
    if (r && *r) sum += **r;
  }
  co_return sum;
}

template <class Run>
double best_ns_per_call(Run run) {
  double best = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    long sum = 0;
    double s = bench::seconds([&] { sum = run(); });
    if (sum != static_cast<long>(CALLS) * (CALLS - 1) / 2) std::fprintf(stderr, "wrong sum %ld\n", sum);
    best = std::min(best, s * 1e9 / CALLS);
  }
  return best;
}

}  // namespace

int main() {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  rt::Clock real;
  rt::ManualClock manual;

  double bare = best_ns_per_call([&] { return runtime.block_on(bare_loop(CALLS)); });
  double timed = best_ns_per_call([&] { return runtime.block_on(timeout_loop(real, CALLS)); });
  double timed_recv = best_ns_per_call([&] { return runtime.block_on(timeout_recv_loop(real, CALLS)); });
  double timed_manual = best_ns_per_call([&] { return runtime.block_on(timeout_loop(manual, CALLS)); });
  double timed_local = best_ns_per_call([&] { return rt::block_on(timeout_loop(real, CALLS)); });

  bench::metric("rt_await_bare_ns_per_call", bare, "ns");
  bench::metric("rt_timeout_ns_per_call", timed, "ns");
  bench::metric("rt_timeout_recv_ns_per_call", timed_recv, "ns");
  bench::metric("rt_timeout_manual_clock_ns_per_call", timed_manual, "ns");
  bench::metric("rt_timeout_local_ns_per_call", timed_local, "ns");
  return 0;
}
