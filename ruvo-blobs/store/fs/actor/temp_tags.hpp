#pragma once
// The main actor's table of temporary-tag scopes and the batch task.  Each
// scope's counters sit behind their own lock, shared by the tags made in
// the scope (weakly) and by the scope's batch task; the table itself is
// touched only by the main actor.  Ending a scope drops the table's hold:
// its tags protect nothing from then on.

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ruvo-blobs/format/temp_tag.hpp"
#include "ruvo-blobs/store/fs/context.hpp"
#include "util/rt.hpp"

namespace ruvo_blobs::store::fs {

using util::rt::awaitable;
using ScopeCounters = std::shared_ptr<TempTagScopeState>;

class TempTags {
 public:
  // A new batch scope: ids 1, 2, 3, … for the life of the store.
  std::pair<api::TempTagScope, ScopeCounters> create_scope();
  // A tag of `value` counted in `scope` (made when missing: scope 0, or a
  // batch that has ended).
  TempTag create(api::TempTagScope scope, const HashAndFormat& value);
  // An id that is not in the table changes nothing.
  void end_scope(api::TempTagScope scope);
  // Every value with a live count in any scope.
  std::vector<HashAndFormat> list() const;

 private:
  std::uint64_t next_scope_ = 0;
  std::unordered_map<std::uint64_t, ScopeCounters> scopes_;
};

// Serves one Batch request: sends the scope id, counts Release messages
// down until the requester's stream ends, then asks the main actor to end
// the scope (ClearScope), whatever happened.
awaitable<void> batch_task(api::BatchMsg msg, api::TempTagScope scope, ScopeCounters counters,
                           std::shared_ptr<const StoreContext> ctx);

}  // namespace ruvo_blobs::store::fs
