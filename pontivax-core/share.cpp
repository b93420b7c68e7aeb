/*
 * Prepares files for sending and reports who connects to fetch them. prepare_share lists the
 * chosen files, opens a store in a folder of its own, starts the event watcher and runs
 * import_share, which imports the files as concurrent jobs and stores a collection over them. One
 * callback receives both the import's progress and the watcher's connection events. After use, the
 * PreparedShare goes to close_share_store, which shuts the store down and deletes its folder.
 */
#include "pontivax-core/share.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "ruvo-blobs/api/collection.hpp"
#include "ruvo-blobs/store/fs/actor/file_store.hpp"

namespace pontivax_core {

namespace {
namespace api = ruvo_blobs::api;
namespace provider = ruvo_blobs::provider;
namespace rt = util::rt;
using util::unexpected;

// The import phase's progress, shared by its jobs.  Events go out under
// the lock so that two never overtake each other.
struct ImportProgress {
  std::atomic<std::uint64_t> done{0};
  std::uint64_t total = 0;
  std::mutex mu;
  rt::Instant last{};
  rt::Clock clock;
  SendCallback on_event;

  // Callers hold `mu`, which guards `last` as well as the callback. The count is capped at the
  // total because sizes are taken again during the import, and a file may have grown since it was
  // listed.
  void emit_locked() {
    last = clock.now();
    if (on_event) on_event(SendImportProgress{std::min(done.load(), total), total});
  }
  void throttled() {
    std::lock_guard lock(mu);
    if (clock.now() - last >= kImportProgressSpacing) emit_locked();
  }
  void now() {
    std::lock_guard lock(mu);
    emit_locked();
  }
  void add(std::uint64_t to, std::uint64_t from) {
    if (to > from) done.fetch_add(to - from);
  }
};

struct JobDone {
  std::string name;
  std::uint64_t size = 0;
  ruvo_blobs::TempTag tag;
};

// Turns one file's progress stream into a single result. Hash offsets are absolute, so
// `last_offset` turns them into increments for the shared count: a file of 100 bytes with offsets
// 40 and 90 adds 40, then 50, and the last 10 at Done.
rt::awaitable<CoreResult<JobDone>> import_one(api::Store store, SendFile file,
                                              std::shared_ptr<ImportProgress> progress) {
  using Out = CoreResult<JobDone>;
  api::ImportPathRequest req{file.path, api::ImportMethod::TryReference, ruvo_blobs::BlobKind::Raw, {}};
  auto stream = store.blobs().add_path(std::move(req)).stream();
  std::uint64_t size = 0;
  std::uint64_t last_offset = 0;
  for (;;) {
    auto next = stream.next();
    auto item = co_await std::move(next);
    if (!item) break;
    using K = api::ImportProgressItem::Kind;
    switch (item->kind) {
      case K::Size:
        size = item->value;
        break;
      case K::CopyOffset:
      case K::CopyFinished:
        break;
      case K::HashOffset:
        progress->add(item->value, last_offset);
        last_offset = item->value;
        progress->throttled();
        break;
      case K::Done:
        progress->add(size, last_offset);
        progress->throttled();
        co_return Out(JobDone{std::move(file.name), size, std::move(*item->tag)});
      case K::Error:
        co_return Out(unexpected(
            CoreError::blob_store(fmt::format("import de {} : {}", file.name, item->error->display()))));
    }
  }
  co_return Out(unexpected(CoreError::blob_store(fmt::format("import interrompu : {}", file.name))));
}

}  // namespace

// The connect notice is what gives watch_provider_events its peers: without it, a close would find
// no entry and go unreported.
provider::EventMask share_event_mask() {
  provider::EventMask m;
  m.connected = provider::ConnectMode::Notify;
  m.get = provider::RequestMode::None;
  m.get_many = provider::RequestMode::None;
  m.push = provider::RequestMode::Disabled;
  m.observe = provider::ObserveMode::Disabled;
  m.throttle = provider::ThrottleMode::None;
  return m;
}

// An explicit 0 becomes 1. Without an option, the hardware thread count is used, or 4 when
// hardware_concurrency() returns 0 because it cannot tell.
std::size_t import_concurrency(std::optional<unsigned> option) {
  if (option) return std::max(*option, 1u);
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

rt::awaitable<CoreResult<ImportedShare>> import_share(api::Store store, std::vector<SendFile> files,
                                                      std::size_t concurrency, SendCallback on_event,
                                                      rt::Clock clock) {
  using Out = CoreResult<ImportedShare>;
  // With 0, no job would ever start and the share would be an empty collection.
  concurrency = std::max<std::size_t>(concurrency, 1);
  auto progress = std::make_shared<ImportProgress>();
  progress->clock = clock;
  progress->on_event = on_event;
  for (const auto& f : files) progress->total += f.size;
  progress->now();

  // The jobs interleave on this task's executor, like futures polled
  // together; at most `concurrency` run at once.
  auto ex = co_await boost::asio::this_coro::executor;
  rt::TaskSet<CoreResult<JobDone>> jobs(ex);
  std::size_t started = 0;
  auto start_next = [&] {
    jobs.spawn(import_one(store, files[started], progress), {.own_strand = false});
    ++started;
  };
  while (started < files.size() && started < concurrency) start_next();
  std::vector<JobDone> done;
  std::optional<CoreError> first_failure;
  // A finished job makes room for one more: with 5 files and a concurrency of 2, the first three
  // joins start files 3 to 5 and the last two only drain. A failure does not stop this; the other
  // files are still imported, and the first error is returned at the end.
  for (;;) {
    auto joining = jobs.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    if (started < files.size()) start_next();
    // There are two layers of failure: the outer one means the job itself did not complete, the
    // inner one is the import's own error.
    CoreResult<JobDone> r = joined->has_value()
                                ? std::move(**joined)
                                : CoreResult<JobDone>(unexpected(CoreError::blob_store(joined->error().display())));
    if (r)
      done.push_back(std::move(*r));
    else if (!first_failure)
      first_failure = std::move(r.error());
  }
  progress->now();
  if (first_failure) co_return Out(unexpected(std::move(*first_failure)));

  // Jobs finish in no fixed order. Sorting by name makes the collection, and with it the root
  // hash, independent of timing.
  std::sort(done.begin(), done.end(), [](const JobDone& a, const JobDone& b) { return a.name < b.name; });
  std::vector<SharedFile> shared;
  std::vector<std::pair<std::string, ruvo_blobs::Hash>> pairs;
  for (const auto& d : done) {
    shared.push_back(SharedFile{d.name, d.size, d.tag.hash()});
    pairs.emplace_back(d.name, d.tag.hash());
  }
  auto storing = api::collection_store(ruvo_blobs::Collection::from_pairs(std::move(pairs)), store);
  auto root = co_await std::move(storing);
  if (!root) co_return Out(unexpected(CoreError::blob_store(api::error_text(root.error()))));
  // The root now keeps every file blob; their own tags go with `done`.
  co_return ImportedShare{std::move(shared), std::move(*root), progress->total};
}

rt::awaitable<CoreResult<PreparedShare>> prepare_share(std::vector<Path> chosen, Path config,
                                                       std::optional<unsigned> concurrency, SendCallback on_event,
                                                       rt::Clock clock) {
  using Out = CoreResult<PreparedShare>;
  if (chosen.empty()) co_return Out(unexpected(CoreError::message("aucun fichier à envoyer")));
  // Listed before the store folder is made, so a failed listing leaves no new folder behind.
  auto files = collect_files(chosen);
  if (!files) co_return Out(unexpected(std::move(files.error())));

  const Path store_dir = new_send_store_dir(config);
  auto making = rt::spawn_blocking([store_dir]() -> std::error_code {
    std::error_code ec;
    std::filesystem::create_directories(store_dir, ec);
    return ec;
  });
  if (auto ec = co_await std::move(making))
    co_return Out(unexpected(CoreError::io(util::IoError::from_errno(ec.value()))));
  auto loading = ruvo_blobs::store::fs::FileStore::load(store_dir);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Out(unexpected(CoreError::blob_store(loaded.error().display())));
  const api::Store store = loaded->store();

  auto [tx, rx] = rt::mpsc::channel<provider::ProviderProto>(kProviderEventCapacity);
  provider::EventSender events(share_event_mask(), std::move(tx));
  auto ex = co_await boost::asio::this_coro::executor;
  // Started ahead of the import and never joined: it ends by itself once its channel yields
  // nothing more. The sending half leaves with the PreparedShare.
  rt::spawn_detached(ex, watch_provider_events(std::move(rx), on_event));

  auto importing = import_share(store, std::move(*files), import_concurrency(concurrency), on_event, clock);
  auto imported = co_await std::move(importing);
  if (!imported) co_return Out(unexpected(std::move(imported.error())));
  co_return PreparedShare{store, store_dir, std::move(imported->files), std::move(imported->root_tag),
                          imported->total, std::move(events)};
}

// The order matters: the store is shut down before its folder is deleted. Removal errors are
// ignored, so the caller is not told of a folder left behind.
rt::awaitable<void> close_share_store(PreparedShare share) {
  auto closing = share.store.shutdown();
  (void)co_await std::move(closing);
  { ruvo_blobs::TempTag release = std::move(share.root_tag); }
  auto removing = rt::spawn_blocking([dir = share.store_dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  co_await std::move(removing);
}

// Gives the first five bytes as ten hex digits, a short label and not a full identity, or "?" when
// there is no endpoint id.
std::string peer_text(const std::optional<provider::EndpointId>& id) {
  if (!id) return "?";
  std::string out;
  for (std::size_t i = 0; i < 5; ++i) out += fmt::format("{:02x}", (*id)[i]);
  return out;
}

rt::awaitable<void> watch_provider_events(rt::mpsc::Receiver<provider::ProviderProto> events,
                                          SendCallback on_event) {
  // A close event is matched by connection id alone, so the peer's text is kept here from connect
  // to close. One peer with two connections has two entries and is reported for both.
  std::map<std::uint64_t, std::string> peers;
  for (;;) {
    auto receiving = events.recv();
    auto ev = co_await std::move(receiving);
    if (!ev) co_return;
    if (auto* c = std::get_if<provider::ClientConnectedNotify>(&*ev)) {
      std::string peer = peer_text(c->info.endpoint_id);
      peers[c->info.connection_id] = peer;
      if (on_event) on_event(SendReceiverConnected{std::move(peer)});
    } else if (auto* closed = std::get_if<provider::ConnectionClosed>(&*ev)) {
      auto it = peers.find(closed->connection_id);
      if (it == peers.end()) continue;
      std::string peer = std::move(it->second);
      peers.erase(it);
      if (on_event) on_event(SendReceiverDisconnected{std::move(peer)});
    }
  }
}

}  // namespace pontivax_core
