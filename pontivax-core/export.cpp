#include "pontivax-core/export.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "pontivax-core/export_plan.hpp"
#include "pontivax-core/names.hpp"
#include "ruvo-blobs/api/collection.hpp"
#include "util/diag.hpp"

namespace pontivax_core {

namespace {

namespace api = ruvo_blobs::api;
namespace rt = util::rt;
using util::unexpected;

constexpr std::string_view kTarget = "pontivax_core::receive";

// The store's own text of a failed request: the I/O error it reported.
std::string store_error_text(const api::RequestError& e) { return e.io_error().display(); }

CoreResult<void> create_parents(const Path& target) {
  if (!target.has_parent_path()) return {};
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return unexpected(CoreError::io(util::IoError::from_errno(ec.value())));
  return {};
}

// The first numbered variant of `target` that is free on disk and not
// taken by another entry of the plan.
Path free_variant(const Path& target, const std::set<Path>& planned) {
  for (std::uint32_t n = 2;; ++n) {
    Path c = names::unique_candidate(target, n);
    if (!names::exists(c) && !planned.contains(c)) return c;
  }
}

// A few exports at once: each one that references the store's file ends
// with a metadata commit, and commits of exports that wait together are
// one commit.
constexpr std::size_t kExportsAtOnce = 32;

// The store puts the blob at `target` (its folder exists).
rt::awaitable<CoreResult<void>> export_one(api::Store store, ruvo_blobs::Hash hash, Path target) {
  api::ExportPathRequest req{hash, api::ExportMethod::TryReference, target};
  auto exporting = store.blobs().export_path(std::move(req)).finish();
  auto done = co_await std::move(exporting);
  if (!done)
    co_return CoreResult<void>(unexpected(
        CoreError::blob_store(fmt::format("export de {} : {}", target.string(), store_error_text(done.error())))));
  co_return CoreResult<void>();
}

}  // namespace

rt::awaitable<CoreResult<ExportResult>> export_collection(api::Store store, Path store_dir, Path dest,
                                                          ruvo_blobs::Hash root, ReceiveCallback on_event) {
  using Out = CoreResult<ExportResult>;
  auto load = api::collection_load(store, root);
  auto loaded = co_await std::move(load);
  if (!loaded) co_return Out(unexpected(CoreError::blob_store(api::error_text(loaded.error()))));
  const ruvo_blobs::Collection collection = std::move(*loaded);
  const std::size_t count = collection.size();

  auto planning = rt::spawn_blocking([store_dir, dest, names = collection.names] {
    return load_or_build_export_plan(store_dir, dest, names);
  });
  auto chosen = co_await std::move(planning);
  if (!chosen) co_return Out(unexpected(std::move(chosen.error())));
  ExportPlan plan = std::move(chosen->plan);
  const bool from_file = chosen->from_file;
  std::set<Path> planned(plan.begin(), plan.end());

  // Each folder is made once, before the first export into it: a trip to
  // the blocking pool per file cost more than the small file's export.
  std::set<Path> folders_made;
  auto make_parents = [&](const Path& target) -> rt::awaitable<CoreResult<void>> {
    if (!target.has_parent_path() || folders_made.contains(target.parent_path())) co_return CoreResult<void>();
    auto mkdir = rt::spawn_blocking([target] { return create_parents(target); });
    auto made = co_await std::move(mkdir);
    if (made) folders_made.insert(target.parent_path());
    co_return made;
  };

  auto ex = co_await boost::asio::this_coro::executor;
  rt::TaskSet<CoreResult<void>> running(ex);
  std::map<rt::TaskId, ruvo_blobs::Hash> in_flight;
  std::optional<CoreError> failed;
  auto hash_running = [&](const ruvo_blobs::Hash& h) {
    return std::any_of(in_flight.begin(), in_flight.end(), [&](const auto& e) { return e.second == h; });
  };
  // Waits for one export to end; its error, or the end of the set.
  auto join_one = [&]() -> rt::awaitable<CoreResult<void>> {
    auto next = running.join_next_with_id();
    auto joined = co_await std::move(next);
    if (!joined) co_return CoreResult<void>();
    in_flight.erase(joined->first);
    if (!joined->second) co_return CoreResult<void>(unexpected(CoreError::blob_store("export interrompu")));
    co_return std::move(*joined->second);
  };

  for (std::size_t i = 0; i < count && !failed; ++i) {
    if (on_event) on_event(ReceiveExporting{i + 1, count});
    const auto& hash = collection.blobs[i];
    if (from_file && names::exists(plan[i])) {
      // Ours only if it is what an earlier run put there: a regular file
      // of the blob's size (an export appears whole or not at all).
      auto observe = store.blobs().observe(api::ObserveRequest{hash}).first();
      auto bits = co_await std::move(observe);
      if (!bits) {
        failed = CoreError::blob_store(bits.error().display());
        break;
      }
      if (already_exported(plan[i], bits->size)) continue;
      // Something else took the name since: this entry goes to the next
      // free variant, recorded before anything is written there.
      Path moved = free_variant(plan[i], planned);
      util::diag::info(kTarget, "export target taken, numbering it",
                       {{"target", plan[i].string()}, {"new_target", moved.string()}});
      planned.insert(moved);
      plan[i] = std::move(moved);
      auto rewrite = rt::spawn_blocking([file = export_plan_path(store_dir), dest, plan] {
        return write_export_plan(file, dest, plan);
      });
      if (auto w = co_await std::move(rewrite); !w) {
        failed = std::move(w.error());
        break;
      }
    }
    // One blob is never exported twice at once: its first export may move
    // the store's own data file that a second would read.
    while (running.len() >= kExportsAtOnce || hash_running(hash)) {
      auto joining = join_one();
      if (auto ended = co_await std::move(joining); !ended && !failed) failed = std::move(ended.error());
    }
    if (failed) break;
    auto making = make_parents(plan[i]);
    if (auto made = co_await std::move(making); !made) {
      failed = std::move(made.error());
      break;
    }
    const rt::AbortHandle h = running.spawn(export_one(store, hash, plan[i]));
    in_flight.emplace(h.id(), hash);
  }
  // Every export started runs to its end, also after a failure.
  while (!running.is_empty()) {
    auto joining = join_one();
    if (auto ended = co_await std::move(joining); !ended && !failed) failed = std::move(ended.error());
  }
  if (failed) co_return Out(unexpected(std::move(*failed)));
  co_return ExportResult{exported_top_level(dest, plan), count};
}

}  // namespace pontivax_core
