/*
 * Runs an endpoint's background tasks under one shared tracker and cancellation token. Spawning
 * looks at the tracker's closed flag first, so closing it in shutdown or abort is what turns later
 * tasks away.
 */
#include "ruvo/endpoint/runtime.hpp"

#include <fmt/format.h>

namespace ruvo::endpoint {

namespace rt = util::rt;
namespace diag = util::diag;

inline constexpr std::string_view kTarget = "ruvo::runtime";

Runtime::Runtime(rt::Executor ex, ruvo_base::EndpointId id) : ex_(std::move(ex)), id_(id) {}

void Runtime::spawn(rt::awaitable<void> fut) {
  if (tasks_.is_closed()) {
    diag::debug(kTarget, "runtime closed, dropping spawned task", {{"me", id_.fmt_short()}});
    return;
  }
  // Taken after the closed check, so a dropped task uses no number; the first task gets 0.
  const std::uint64_t task_id = task_counter_.fetch_add(1);
  rt::SpawnOptions opts;
  opts.token = cancel_;
  opts.span = diag::Span(diag::Level::Trace, kTarget, "runtime",
                         {{"me", id_.fmt_short()}, {"task_id", std::to_string(task_id)}});
  tasks_.spawn(ex_, std::move(fut), std::move(opts));
}

rt::awaitable<void> Runtime::shutdown() {
  cancel_.cancel();
  tasks_.close();
  // Needs the cancel above: a task parked forever would keep this waiting.
  co_await tasks_.wait();
}

void Runtime::abort() {
  cancel_.cancel();
  tasks_.close();
}

std::string Runtime::debug() const {
  return fmt::format("Runtime {{ id: {}, tasks: TaskTracker {{ closed: {}, len: {} }}, cancel: "
                     "CancellationToken {{ is_cancelled: {} }}, task_counter: {} }}",
                     id_.fmt_short(), tasks_.is_closed(), tasks_.len(), cancel_.is_cancelled(),
                     task_counter_.load());
}

}  // namespace ruvo::endpoint
