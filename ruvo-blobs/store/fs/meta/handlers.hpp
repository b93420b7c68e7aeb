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
// no success is ever reported for a change that did not last.  On a handler
// error the channel is dropped with the command.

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

namespace detail {
ActorResult<void> update_entry_impl(const Hash& hash, const EntryState& carried, bool has_tx,
                                    ProtectedHashes& protected_hashes, Tables& tables);
ActorResult<void> set_entry_impl(const Hash& hash, const EntryState& carried, ProtectedHashes& protected_hashes,
                                 Tables& tables);
}  // namespace detail

// Returns the reply channel (if any) to answer with success once the batch
// has committed.
template <class Tx>
ActorResult<std::optional<Tx>> update_entry(Update<Tx> cmd, ProtectedHashes& protected_hashes, Tables& tables) {
  auto r = detail::update_entry_impl(cmd.hash, cmd.state, cmd.tx.has_value(), protected_hashes, tables);
  if (!r) return util::unexpected(std::move(r.error()));
  return std::move(cmd.tx);
}

template <class Tx>
ActorResult<Tx> set_entry(Set<Tx> cmd, ProtectedHashes& protected_hashes, Tables& tables) {
  auto r = detail::set_entry_impl(cmd.hash, cmd.state, protected_hashes, tables);
  if (!r) return util::unexpected(std::move(r.error()));
  return std::move(cmd.tx);
}

}  // namespace ruvo_blobs::store::fs::meta
