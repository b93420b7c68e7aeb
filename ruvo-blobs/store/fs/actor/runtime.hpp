#pragma once
// The store's own runtime: a multi-threaded runtime for its actors and
// tasks, and the pool whose threads hash large imports beside the
// importing task.  Both name their threads from one process-wide counter,
// "ruvo-blob-store-{n}" in diagnostics and "ruvo-blobs-{n}" for the OS
// (which keeps 15 bytes).  Dropping it stops the workers without waiting
// for them, so the main actor may drop it from one of its own threads.

#include <memory>

#include "util/rt.hpp"

namespace ruvo_blobs::store::fs {

class StoreRuntime {
 public:
  // Builds the runtime with one worker per processor, four at most.
  StoreRuntime();
  StoreRuntime(const StoreRuntime&) = delete;
  StoreRuntime& operator=(const StoreRuntime&) = delete;
  // TRACE "shutting down store runtime", then stops in the background.
  ~StoreRuntime();

  util::rt::Executor executor() const { return runtime_.executor(); }
  util::rt::BlockingPool& hash_pool() { return pool_; }
  const util::rt::Runtime& runtime() const { return runtime_; }

 private:
  util::rt::BlockingPool pool_;
  util::rt::Runtime runtime_;
};

// The namer every store's threads share.
const util::rt::ThreadNamer& store_thread_names();

// Runs `task` to its end on a store thread of its own, with a context of its
// own (not joined: the thread leaves when the task ends).  For an actor that
// blocks in system calls (the metadata actor's commits wait for the disk):
// on the runtime it would hold a worker, and whatever the runtime had queued
// behind it would wait too.
void spawn_dedicated(util::rt::awaitable<void> task);

}  // namespace ruvo_blobs::store::fs
