#include "ruvo-blobs/store/fs/meta/handlers.hpp"

#include <fmt/format.h>

namespace ruvo_blobs::store::fs::meta {

using util::unexpected;
namespace diag = util::diag;

std::string update_debug_text(const Hash& hash, const EntryState& state, bool has_tx) {
  return fmt::format("Update {{ hash: {}, state: {}, tx: {} }}", hash.to_hex(), fmt_entry_state(state), has_tx);
}

std::string set_debug_text(const Hash& hash, const EntryState& state) {
  return fmt::format("Set {{ hash: {}, state: {} }}", hash.to_hex(), fmt_entry_state(state));
}

SplitState split_carried(const EntryState& carried) {
  const auto* c = carried.as_complete();
  if (!c) return SplitState{carried, std::nullopt, std::nullopt};
  SplitState out{EntryState::complete(c->data_location, c->outboard_location), std::nullopt, std::nullopt};
  auto& sc = std::get<Complete>(out.stored.state);
  if (auto* d = std::get_if<DataInline>(&sc.data_location)) {
    out.inline_data = std::move(d->data);
    d->data = util::Bytes();
  }
  if (auto* o = std::get_if<OutboardInline>(&sc.outboard_location)) {
    out.inline_outboard = std::move(o->data);
    o->data = util::Bytes();
  }
  return out;
}

namespace {

ActorResult<DbBytes> encode_stored(const EntryState& s) {
  auto bytes = s.to_db_bytes();
  // Only an External path without a UTF-8 form gets here: the state cannot
  // be stored (the import copies such files instead of referencing them).
  if (!bytes) return unexpected(ActorError::other(std::move(bytes.error())));
  return std::move(*bytes);
}

// Fails one request: nothing of it was written.
std::optional<ActorError> refuse(std::string_view command, const Hash& hash, ActorError e) {
  diag::error(TARGET, fmt::format("{} of {} failed: {}", command, hash.to_hex(), e.display()));
  return std::optional<ActorError>(std::move(e));
}

// The files of a blob that just became complete and no longer needs.
void schedule_leftovers(Tables& tables, const Hash& hash, const Complete& result) {
  FilePart parts[4] = {FilePart::Sizes, FilePart::Bitfield};
  std::size_t n = 2;
  if (std::holds_alternative<DataInline>(result.data_location)) parts[n++] = FilePart::Data;
  if (!std::holds_alternative<OutboardOwned>(result.outboard_location)) parts[n++] = FilePart::Outboard;
  tables.delete_after_commit->schedule_delete(hash, std::span<const FilePart>(parts, n));
}

ActorResult<void> write_inline_rows(Tables& tables, const Hash& hash, const SplitState& split) {
  if (split.inline_data) {
    if (auto r = tables.inline_data.put(hash.view(), *split.inline_data); !r) {
      return unexpected(ActorError::storage(std::move(r.error())));
    }
  }
  if (split.inline_outboard) {
    if (auto r = tables.inline_outboard.put(hash.view(), *split.inline_outboard); !r) {
      return unexpected(ActorError::storage(std::move(r.error())));
    }
  }
  return {};
}

}  // namespace

namespace detail {

ActorResult<std::optional<ActorError>> update_entry_impl(const Hash& hash, const EntryState& carried, bool has_tx,
                                                         ProtectedHashes& protected_hashes, Tables& tables) {
  bool tracing = diag::enabled(diag::Level::Trace, TARGET);
  if (tracing) diag::trace(TARGET, update_debug_text(hash, carried, has_tx));
  protected_hashes.insert(hash);
  if (tracing) diag::trace(TARGET, fmt::format("updating hash {} to {}", hash.to_hex(), fmt_entry_state(carried)));

  auto stored = read_entry(tables.blobs, hash);
  if (!stored) {
    // A stored value that does not decode cannot be merged into: this
    // request fails (a Set can still replace it); a read failure is the
    // database's.
    if (stored.error().kind() == ActorErrorKind::Inconsistent) return refuse("update", hash, std::move(stored.error()));
    return unexpected(std::move(stored.error()));
  }
  SplitState split = split_carried(carried);

  EntryState result = split.stored;
  if (*stored) {
    auto merged = entry_state_union(**stored, split.stored);
    if (!merged) return refuse("update", hash, std::move(merged.error()));
    result = std::move(*merged);
  }
  // Encoded before anything is scheduled or written, so a state that cannot
  // be stored leaves no trace.
  auto bytes = encode_stored(result);
  if (!bytes) return refuse("update", hash, std::move(bytes.error()));

  // Whatever was stored before (partial or complete), a complete result
  // needs none of the files it does not name: stale sizes and bitfield
  // files of an earlier partial run go too.  With nothing stored there is
  // no earlier run to clean up after (a partial run records its entry once
  // its files are written, and that record, arriving later, cleans up in
  // turn), and a fresh import would pay four failed removals.
  if (*stored && result.is_complete()) schedule_leftovers(tables, hash, *result.as_complete());
  // The entry was read above: nothing to read back.
  if (auto r = tables.blobs.put(hash.view(), *bytes); !r) return unexpected(ActorError::storage(std::move(r.error())));
  // The inline rows follow the carried state, whatever location the merge kept.
  if (auto r = write_inline_rows(tables, hash, split); !r) return unexpected(std::move(r.error()));
  return std::optional<ActorError>();
}

ActorResult<std::optional<ActorError>> set_entry_impl(const Hash& hash, const EntryState& carried,
                                                      ProtectedHashes& protected_hashes, Tables& tables) {
  if (diag::enabled(diag::Level::Trace, TARGET)) diag::trace(TARGET, set_debug_text(hash, carried));
  protected_hashes.insert(hash);
  SplitState split = split_carried(carried);
  auto bytes = encode_stored(split.stored);
  if (!bytes) return refuse("set", hash, std::move(bytes.error()));

  auto previous = tables.blobs.insert(hash.view(), *bytes);
  if (!previous) return unexpected(ActorError::storage(std::move(previous.error())));
  if (*previous) {
    // A damaged value is what a Set repairs: it tells nothing about files
    // to remove, so nothing is scheduled.
    auto old = entry_state_from_stored(hash, **previous);
    if (!old) {
      diag::warn(TARGET, fmt::format("replaced an entry of {} that did not decode: {}", hash.to_hex(),
                                     old.error().display()));
    } else if (old->is_partial() && split.stored.is_complete()) {
      schedule_leftovers(tables, hash, *split.stored.as_complete());
    }
  }
  if (auto r = write_inline_rows(tables, hash, split); !r) return unexpected(std::move(r.error()));
  return std::optional<ActorError>();
}

}  // namespace detail

}  // namespace ruvo_blobs::store::fs::meta
