/*
 * Carries a blob's entry between memory and the metadata database. For a load, the caller told to
 * Load fetches the stored entry, builds a state from it and installs that with replace; callers
 * told to Wait sit on tickets until the state has left Loading. For a write, the entry applies the
 * batch first, and a change it reports is sent to the client afterwards.
 */
#include "ruvo-blobs/store/fs/vorn_file_load.hpp"

#include <fmt/format.h>

#include "util/diag.hpp"

namespace ruvo_blobs::store::fs {

namespace diag = util::diag;

util::rt::awaitable<void> load_vorn_file_state(StorageContext ctx, VornFileEntry entry, meta::MetaClient client) {
  switch (entry.begin_load()) {
    case VornFileEntry::LoadStep::Loaded: co_return;
    case VornFileEntry::LoadStep::Wait:
      for (;;) {
        // The ticket is taken before the state is read, so a change that lands between the check
        // and the wait still wakes this caller.
        auto ticket = entry.changed();
        if (entry.state_name() != "Loading") co_return;
        co_await ticket.wait();
      }
    case VornFileEntry::LoadStep::Load: break;
  }
  auto got = co_await client.get(ctx.hash);
  if (!got) {
    diag::error(STORE_TARGET, fmt::format("failed to get {} from db, poisoning: {}", ctx.hash.to_hex(),
                                          got.error().display()));
    entry.replace(VornFileState{StatePoisoned{}});
    co_return;
  }
  auto loaded = state_from_entry(*got, ctx);
  std::optional<util::IoError> error;
  if (!loaded) {
    error = std::move(loaded.error());
  } else if (loaded->replace_entry) {
    // The corrected entry goes to the database before the state is installed; if that fails, the
    // entry is poisoned rather than left disagreeing with its record.
    auto set = co_await client.set(ctx.hash, std::move(*loaded->replace_entry));
    if (!set) error = std::move(set.error());
  }
  if (error) {
    diag::error(STORE_TARGET,
                fmt::format("failed to open {}, poisoning: {}", ctx.hash.to_hex(), error->display()));
    entry.replace(VornFileState{StatePoisoned{}});
    co_return;
  }
  entry.replace(std::move(loaded->state));
}

util::rt::awaitable<util::IoResult<void>> write_batch(StorageContext ctx, VornFileEntry entry,
                                                      std::vector<VornContentItem> items, Bitfield batch,
                                                      meta::MetaClient client,
                                                      std::optional<meta::CommitWait>* created) {
  const std::string_view before = entry.state_name();
  const bool was_new = before == "NonExisting" || before == "PartialMem";
  std::optional<EntryState> change;
  auto r = entry.write_batch(ctx, items, batch, [&change](const Hash&, EntryState e) {
    change = std::move(e);
    return true;
  });
  if (!r) co_return r;
  if (!change) co_return util::IoResult<void>();
  // A small blob that goes from NonExisting straight to Complete fails this test and takes
  // update_nowait below.
  if (was_new && entry.state_name() == "Partial") {
    auto sent = co_await client.update_deferred(ctx.hash, std::move(*change));
    if (!sent) co_return util::unexpected(std::move(sent.error()));
    if (!created) co_return co_await sent->wait();
    created->emplace(std::move(*sent));
    co_return util::IoResult<void>();
  }
  auto sent = co_await client.update_nowait(ctx.hash, std::move(*change));
  if (!sent) co_return util::unexpected(util::IoError(util::IoKind::Other, "send update"));
  co_return util::IoResult<void>();
}

}  // namespace ruvo_blobs::store::fs
