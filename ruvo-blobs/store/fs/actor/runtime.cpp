#include "ruvo-blobs/store/fs/actor/runtime.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "ruvo-blobs/store/fs/vorn_file.hpp"

namespace ruvo_blobs::store::fs {

namespace rt = util::rt;

const rt::ThreadNamer& store_thread_names() {
  static const rt::ThreadNamer names = rt::numbered_names("ruvo-blob-store", "ruvo-blobs");
  return names;
}

namespace {
std::size_t processors() { return std::max(1u, std::thread::hardware_concurrency()); }
// The actors and tasks are short steps handed between threads; every
// idle worker is woken for each hand-off, and past four workers those
// wake-ups cost more than the extra threads do (hashing has its own pool).
constexpr std::size_t MAX_WORKERS = 4;
}  // namespace

void spawn_dedicated(rt::awaitable<void> task) {
  auto held = std::make_shared<rt::awaitable<void>>(std::move(task));
  rt::spawn_thread(store_thread_names()(), [held] {
    try {
      rt::block_on(std::move(*held));
    } catch (const std::exception& e) {
      util::diag::error(STORE_TARGET, fmt::format("dedicated store task ended by an exception: {}", e.what()));
    }
  }).detach();
}

StoreRuntime::StoreRuntime()
    : pool_(rt::BlockingOptions{.max_threads = processors(), .name = store_thread_names()}),
      runtime_(rt::RuntimeOptions{.threads = std::min(processors(), MAX_WORKERS), .name = store_thread_names()}) {}

StoreRuntime::~StoreRuntime() {
  util::diag::trace(STORE_TARGET, "shutting down store runtime");
  // No import runs any more (the main actor drained its tasks): the pool's
  // idle threads leave at once.
  pool_.shutdown();
  runtime_.shutdown_background();
}

}  // namespace ruvo_blobs::store::fs
