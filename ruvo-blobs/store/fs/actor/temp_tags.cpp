/*
 * Keeps the counters behind temporary tags, one set per scope, and serves batches. Opening a batch
 * puts new counters into the table and hands the same ones to batch_task, which counts releases
 * down without going through the table. When the requester closes its stream, the task sends
 * ClearScope to the main actor, which owns the table.
 */
#include "ruvo-blobs/store/fs/actor/temp_tags.hpp"

#include <fmt/format.h>

namespace ruvo_blobs::store::fs {

std::pair<api::TempTagScope, ScopeCounters> TempTags::create_scope() {
  const std::uint64_t id = ++next_scope_;
  auto& counters = scopes_[id];
  if (!counters) counters = std::make_shared<TempTagScopeState>();
  return {api::TempTagScope{id}, counters};
}

TempTag TempTags::create(api::TempTagScope scope, const HashAndFormat& value) {
  auto& counters = scopes_[scope.id];
  if (!counters) counters = std::make_shared<TempTagScopeState>();
  return TempTag::create(counters, value);
}

void TempTags::end_scope(api::TempTagScope scope) { scopes_.erase(scope.id); }

// The scopes' lists are simply joined, so a value that is live in two scopes appears twice.
std::vector<HashAndFormat> TempTags::list() const {
  std::vector<HashAndFormat> out;
  for (const auto& [id, counters] : scopes_) {
    auto live = counters->with_map([](const TempCounterMap& m) { return m.list(); });
    out.insert(out.end(), live.begin(), live.end());
  }
  return out;
}

awaitable<void> batch_task(api::BatchMsg msg, api::TempTagScope scope, ScopeCounters counters,
                           std::shared_ptr<const StoreContext> ctx) {
  util::diag::trace(STORE_TARGET, fmt::format("created scope {}", scope.id));
  std::optional<util::IoError> failure;
  if (auto sent = msg.tx.send(scope); !sent) {
    failure = api::receiver_closed();
  } else {
    for (;;) {
      auto next = co_await msg.updates.recv();
      if (!next) break;  // the requester closed its batch
      if (next->kind == api::BatchMessage::Kind::Release) temp_counter_dec(*counters, next->value);
    }
  }
  // A failure is only logged: the scope already exists and must still be cleared below.
  if (failure) util::diag::error(STORE_TARGET, fmt::format("batch failed: {}", failure->display()));
  InternalCommand clear{ClearScope{scope}};
  auto aw = ctx->internal_sender.send(std::move(clear));
  (void)co_await std::move(aw);  // an actor that has gone takes the scope with it
}

}  // namespace ruvo_blobs::store::fs
