#include "pontivax-core/receive.hpp"

#include <algorithm>

#include "pontivax-core/export.hpp"
#include "ruvo-blobs/get/local_info.hpp"

namespace pontivax_core {

namespace {
namespace rt = util::rt;
using util::unexpected;
}  // namespace

rt::awaitable<CoreResult<ReceiveOutcome>> receive_collection(ruvo_blobs::api::Store store, CollectionReceive what,
                                                             rt::CancellationToken cancel,
                                                             ReceiveCallback on_event, DownloadAttempt attempt) {
  using Out = CoreResult<ReceiveOutcome>;
  const rt::Clock clock = what.clock;
  const rt::Instant started_at = clock.now();
  rt::Duration delay = kFirstRetryDelay;
  std::uint32_t attempts = 0;
  AttemptSlots slots;
  std::uint64_t complete_bytes = 0;
  auto emit = [&](ReceiveEvent ev) {
    if (on_event) on_event(std::move(ev));
  };

  for (;;) {
    if (cancel.is_cancelled()) co_return Out(unexpected(CoreError::cancelled()));
    auto query = ruvo_blobs::get::local_info(store, what.content);
    auto info = co_await std::move(query);
    if (!info) co_return Out(unexpected(CoreError::blob_store(info.error().display())));
    if (info->is_complete()) {
      // The size query's total counts the children, not the root.
      complete_bytes = info->local_bytes() - std::min(info->local_bytes(), info->bitfield().size);
      break;
    }
    ++attempts;
    emit(ReceiveConnecting{attempts});
    auto run = cancel.run_until_cancelled(attempt(slots));
    auto outcome = co_await std::move(run);
    if (!outcome) co_return Out(unexpected(CoreError::cancelled()));
    if (auto* fatal = std::get_if<AttemptFatal>(&*outcome)) co_return Out(unexpected(std::move(fatal->error)));
    if (std::holds_alternative<AttemptFinished>(*outcome)) break;

    auto& retry = std::get<AttemptRetry>(*outcome);
    if (what.max_attempts && attempts >= *what.max_attempts)
      co_return Out(unexpected(
          CoreError::network(fmt::format("abandon après {} tentatives : {}", attempts, retry.message))));
    auto again = ruvo_blobs::get::local_info(store, what.content);
    auto after = co_await std::move(again);
    if (after && after->local_bytes() > info->local_bytes()) {
      delay = kFirstRetryDelay;
      attempts = 0;
    }
    emit(ReceiveRetrying{std::move(retry.message), delay, attempts});
    auto wait = cancel.run_until_cancelled(clock.sleep_for(delay));
    if (!co_await std::move(wait)) co_return Out(unexpected(CoreError::cancelled()));
    delay = std::min<rt::Duration>(delay * 2, kMaxRetryDelay);
  }

  auto exporting = export_collection(store, what.store_dir, what.dest, what.content.hash, on_event);
  auto exported = co_await std::move(exporting);
  if (!exported) co_return Out(unexpected(std::move(exported.error())));

  ReceiveOutcome out;
  out.paths = std::move(exported->paths);
  out.elapsed = clock.now() - started_at;
  out.conn = slots.conn.kind;
  out.count = exported->count;
  // A call that ran no size query still reports the collection's size: the
  // transfer it resumes had it, and the store holds all of it.
  out.total = slots.total != 0 ? slots.total : complete_bytes;
  if (slots.last_progress) {
    out.avg = slots.last_progress->avg;
    // Samples are 250 ms apart, so a short transfer may have none from its
    // busy part; a peak below the average would be plainly wrong.
    out.max = std::max(slots.last_progress->max, slots.last_progress->avg);
  }
  co_return out;
}

}  // namespace pontivax_core
