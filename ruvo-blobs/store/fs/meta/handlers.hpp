#pragma once
// The handlers of the two commands that record a blob's state, run inside
// the write transaction of the actor's current batch: Update merges the
// reported state into the stored one, Set replaces it.  Both protect the
// hash from deletion, split inline bytes off into their own tables, and
// schedule the files a blob that became complete no longer needs.
//
// A handler does not answer the requester.  It hands the reply channel back
// to the actor, which answers only once the commit that holds the change has
// succeeded; a batch that fails to commit drops the channel unanswered, so
// no success is ever reported for a change that did not last.
//
// A problem of one entry fails that request only: a state that cannot be
// stored (an External path without a UTF-8 form), a stored entry that does
// not decode or whose size contradicts the new state.  The handler then
// writes nothing of the request, drops its channel (the requester sees the
// failure), emits an error event and reports the refusal; the batch and
// the actor go on.  A failure of the database itself is the handler's error
// and ends the actor.

#include <optional>
#include <string>
#include <utility>

#include "ruvo-blobs/format/hash.hpp"
#include "ruvo-blobs/store/fs/meta/db.hpp"
#include "ruvo-blobs/store/fs/meta/entry_state.hpp"
#include "ruvo-blobs/store/fs/meta/error.hpp"
#include "ruvo-blobs/store/fs/meta/tables.hpp"
#include "util/diag.hpp"

namespace ruvo_blobs::store::fs::meta {

// `Tx` is the reply channel's sending half; the handlers only move it.
template <class Tx>
struct Update {
  Hash hash;
  EntryState state;  // carried form
  std::optional<Tx> tx;
  util::diag::Span span{};
};

template <class Tx>
struct Set {
  Hash hash;
  EntryState state;  // carried form
  Tx tx;
  util::diag::Span span{};
};

// "Update { hash: <hex>, state: <text form>, tx: true }".
std::string update_debug_text(const Hash& hash, const EntryState& state, bool has_tx);
// "Set { hash: <hex>, state: <text form> }".
std::string set_debug_text(const Hash& hash, const EntryState& state);

// A carried state split into its stored form and its inline payloads.
struct SplitState {
  EntryState stored;
  std::optional<util::Bytes> inline_data;
  std::optional<util::Bytes> inline_outboard;
};
SplitState split_carried(const EntryState& carried);

// What a handler leaves the actor with: the reply channel to answer with
// success after the commit, or the refusal of the request (then no channel).
template <class Tx>
struct WriteOutcome {
  std::optional<Tx> reply;
  std::optional<ActorError> refused;
};

namespace detail {
// The refusal of the request, if any; an error only for database failures.
ActorResult<std::optional<ActorError>> update_entry_impl(const Hash& hash, const EntryState& carried, bool has_tx,
                                                         ProtectedHashes& protected_hashes, Tables& tables);
ActorResult<std::optional<ActorError>> set_entry_impl(const Hash& hash, const EntryState& carried,
                                                      ProtectedHashes& protected_hashes, Tables& tables);

template <class Tx>
WriteOutcome<Tx> outcome(std::optional<Tx> tx, std::optional<ActorError> refused) {
  if (refused) return WriteOutcome<Tx>{std::nullopt, std::move(refused)};
  return WriteOutcome<Tx>{std::move(tx), std::nullopt};
}
}  // namespace detail

template <class Tx>
ActorResult<WriteOutcome<Tx>> update_entry(Update<Tx> cmd, ProtectedHashes& protected_hashes, Tables& tables) {
  auto r = detail::update_entry_impl(cmd.hash, cmd.state, cmd.tx.has_value(), protected_hashes, tables);
  if (!r) return util::unexpected(std::move(r.error()));
  return detail::outcome(std::move(cmd.tx), std::move(*r));
}

template <class Tx>
ActorResult<WriteOutcome<Tx>> set_entry(Set<Tx> cmd, ProtectedHashes& protected_hashes, Tables& tables) {
  auto r = detail::set_entry_impl(cmd.hash, cmd.state, protected_hashes, tables);
  if (!r) return util::unexpected(std::move(r.error()));
  return detail::outcome(std::optional<Tx>(std::move(cmd.tx)), std::move(*r));
}

}  // namespace ruvo_blobs::store::fs::meta
