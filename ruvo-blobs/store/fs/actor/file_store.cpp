#include "ruvo-blobs/store/fs/actor/file_store.hpp"

#include "ruvo-blobs/store/fs/actor/store_actor.hpp"
#include "ruvo-blobs/store/gc/gc.hpp"

namespace ruvo_blobs::store::fs {

namespace rt = util::rt;

namespace {
// Room for the requests of many clients at once (imports of a folder keep
// a thousand in flight): a full inbox makes the main actor, the one serial
// step of every request, wake a waiting sender on another thread for every
// request it takes.  A request is small.
constexpr std::size_t STORE_REQUEST_CAPACITY = 1024;
}  // namespace

rt::awaitable<util::IoResult<FileStore>> FileStore::load(std::filesystem::path root) {
  auto aw = load_with(Options::new_(root));
  co_return co_await std::move(aw);
}

rt::awaitable<util::IoResult<FileStore>> FileStore::load_with(Options opts) {
  using Out = util::IoResult<FileStore>;
  // The database sits in the root, beside "data" and "temp".
  const std::filesystem::path db_path = opts.path.data_dir.parent_path() / meta::DB_FILE_NAME;
  auto runtime = std::make_unique<StoreRuntime>();
  auto [client_tx, client_rx] = api::mpsc::channel<api::Request>(STORE_REQUEST_CAPACITY);
  auto [internal_tx, internal_rx] = api::mpsc::channel<InternalCommand>(api::REQUEST_CAPACITY);
  auto options = std::make_shared<const Options>(std::move(opts));
  auto init = rt::spawn(runtime->executor(),
                        StoreActor::init(db_path, std::move(client_rx), std::move(internal_rx), internal_tx, options,
                                         runtime->executor(), &runtime->hash_pool()));
  auto joined = co_await init.join();
  if (!joined) {
    // `runtime` goes with this frame: stopped without waiting.
    co_return Out(util::unexpected(util::IoError(util::IoKind::Other, joined.error().display())));
  }
  if (!*joined) co_return Out(util::unexpected(std::move(joined->error())));
  StoreActor actor = std::move(**joined);
  const auto executor = runtime->executor();
  actor.runtime = std::move(runtime);
  rt::spawn_detached(executor, StoreActor::run(std::move(actor)));
  api::Store store(std::move(client_tx));
  // Garbage collection holds only a weak handle: it never keeps the store
  // open, and ends once the store is gone.
  if (options->gc) rt::spawn_detached(executor, gc::gc_loop(store.downgrade(), *options->gc));
  co_return Out(FileStore(std::move(store), std::move(internal_tx)));
}

rt::awaitable<util::IoResult<void>> FileStore::dump_of(api::mpsc::Sender<InternalCommand> internal) {
  auto [tx, rx] = api::oneshot::channel<util::IoResult<void>>();
  InternalCommand cmd{DumpCommand{std::move(tx), api::current_span()}};
  auto aw = internal.send(std::move(cmd));
  if (!co_await std::move(aw)) co_return util::unexpected(util::IoError(util::IoKind::Other, "store is gone"));
  auto r = co_await rx.recv();
  if (!r) co_return util::unexpected(util::IoError(util::IoKind::Other, "store is gone"));
  co_return std::move(*r);
}

}  // namespace ruvo_blobs::store::fs
