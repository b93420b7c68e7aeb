/*
 * Carries one receive from creating its folders to removing the partial store, in a single
 * coroutine. Filesystem work goes through spawn_blocking, away from the coroutine's own thread.
 * The store is opened in an inner block and shut down there, while the loop's result waits in an
 * optional outside it, because that result decides afterwards whether the store's folder is
 * deleted.
 */
#include "pontivax-core/receive_into.hpp"

#include <system_error>

#include "pontivax-core/export_plan.hpp"
#include "ruvo-blobs/store/fs/actor/file_store.hpp"

namespace pontivax_core {

namespace {
namespace rt = util::rt;
using util::unexpected;

CoreResult<void> make_dirs(const Path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec) return unexpected(CoreError::io(util::IoError::from_errno(ec.value())));
  return {};
}
}  // namespace

rt::awaitable<CoreResult<ReceiveOutcome>> receive_into(ReceiveInto what, rt::CancellationToken cancel,
                                                       ReceiveCallback on_event) {
  using Out = CoreResult<ReceiveOutcome>;
  const Path store_dir = partial_store_dir(what.dest, what.content.hash);
  auto folders = rt::spawn_blocking([dest = what.dest, store_dir]() -> CoreResult<void> {
    if (auto r = make_dirs(dest); !r) return r;
    return make_dirs(store_dir);
  });
  if (auto made = co_await std::move(folders); !made) co_return Out(unexpected(std::move(made.error())));

  // Declared outside the block so that the store's handles and the keep-awake guard are gone
  // before the cleanup below runs.
  std::optional<CoreResult<ReceiveOutcome>> result;
  {
    auto loading = ruvo_blobs::store::fs::FileStore::load(store_dir);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(unexpected(CoreError::blob_store(loaded.error().display())));
    const ruvo_blobs::api::Store store = loaded->store();
    // Held for the whole receive, released on every way out.
    const util::os::KeepAwake awake = util::os::KeepAwake::start(what.keep_awake);

    DownloadContext ctx{store, what.content, what.dest, on_event, cancel, what.dialer, what.clock, what.disk_space};
    CollectionReceive loop{store_dir, what.dest, what.content, what.max_attempts, what.clock};
    auto receiving = receive_collection(store, std::move(loop), cancel, on_event, download_attempt(std::move(ctx)));
    result.emplace(co_await std::move(receiving));

    // Reached after a failed loop as well as a successful one. The shutdown's own result is
    // dropped, so it cannot replace the receive's.
    auto closing = store.shutdown();
    (void)co_await std::move(closing);
  }
  if (*result) {
    // Removal errors are not looked at: files that have arrived count as a success even if the
    // partial store cannot be deleted.
    auto cleaning = rt::spawn_blocking([partial = what.dest / kPartialFolder, store_dir] {
      std::error_code ec;
      std::filesystem::remove_all(store_dir, ec);
      // Fails harmlessly while other receives into this folder keep theirs.
      std::filesystem::remove(partial, ec);
    });
    co_await std::move(cleaning);
  }
  co_return std::move(*result);
}

}  // namespace pontivax_core
