#pragma once
// The endpoint's task runtime: every background task the endpoint starts
// runs under one tracker and one cancellation token, so that close can stop
// them all and wait until they are gone, and an abort can stop them without
// waiting.

#include <atomic>
#include <string>

#include "ruvo-base/key.hpp"
#include "util/rt.hpp"

namespace ruvo::endpoint {

class Runtime {
 public:
  Runtime(util::rt::Executor ex, ruvo_base::EndpointId id);

  // Runs `fut` as a detached task under the tracker and the token; after
  // shutdown or abort it is dropped unpolled.
  void spawn(util::rt::awaitable<void> fut);
  // Fires the token, closes the tracker and waits until no task is left.
  util::rt::awaitable<void> shutdown();
  // Fires the token and closes the tracker; waits for nothing.
  void abort();

  // "Runtime { id: …, tasks: …, cancel: …, task_counter: … }"
  std::string debug() const;
  const util::rt::TaskTracker& tasks() const { return tasks_; }
  const util::rt::CancellationToken& cancel_token() const { return cancel_; }
  std::uint64_t task_counter() const { return task_counter_.load(); }

 private:
  util::rt::Executor ex_;
  util::rt::TaskTracker tasks_;
  util::rt::CancellationToken cancel_;
  ruvo_base::EndpointId id_;
  std::atomic<std::uint64_t> task_counter_{0};
};

}  // namespace ruvo::endpoint
