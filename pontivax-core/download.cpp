#include "pontivax-core/download.hpp"

#include <algorithm>
#include <numeric>

#include "pontivax-core/config.hpp"
#include "pontivax-core/space.hpp"
#include "ruvo-blobs/get/fetch.hpp"
#include "ruvo-blobs/get/local_info.hpp"
#include "ruvo-blobs/get/request.hpp"

namespace pontivax_core {

namespace {
namespace rt = util::rt;
namespace get = ruvo_blobs::get;

AttemptOutcome retry(std::string message) { return AttemptRetry{std::move(message)}; }
AttemptOutcome fatal(CoreError e) { return AttemptFatal{std::move(e)}; }

// Whether the volume filled up somewhere below `e`.
bool storage_full(const util::Error& e) {
  const std::string_view full = util::error_names(util::IoKind::StorageFull).second;
  for (const util::Error* s = &e; s; s = s->source())
    if (s->variant_name() == full) return true;
  return false;
}

// How a failed fetch or import ends the attempt; `missing` is what the
// store still lacked when it failed.
AttemptOutcome fetch_failure(const DownloadContext& ctx, const get::GetError& err, std::uint64_t missing) {
  if (err.kind() == get::GetErrorKind::BadRequest)
    return fatal(CoreError::network("l'émetteur a refusé la demande (envoi arrêté ?)"));
  if (err.kind() == get::GetErrorKind::LocalFailure) {
    // The volume filled up after the check (something else wrote to it,
    // or the store's own files did not fit): the lack of space, with what
    // is still missing and what is free now.
    if (storage_full(err)) {
      auto now = ctx.disk_space(ctx.dest);
      return fatal(CoreError::insufficient_space(format_size(missing), format_size(now ? now->available : 0)));
    }
    return fatal(CoreError::blob_store(err.display()));
  }
  return retry(err.display());
}

// What the partial store lacks, fetched with throttled progress, to the
// stream's end.  `local` was held at the attempt's start (the meter counts
// from it); `present` is held now, before the fetch.
rt::awaitable<AttemptOutcome> fetch_missing(const DownloadContext& ctx, AttemptSlots& slots,
                                            const SenderConnection& conn, get::GetRequest request,
                                            std::uint64_t local, std::uint64_t present, std::uint64_t total) {
  const rt::Clock& clock = ctx.clock;
  auto emit = [&](ReceiveEvent ev) {
    if (ctx.on_event) ctx.on_event(std::move(ev));
  };
  auto path = [&] { return conn.path ? conn.path() : ConnInfo{}; };
  ProgressMeter meter(clock, *slots.start_bytes, total, local);

  auto fetch = get::fetch_progress_stream(get::boxed_fetch_future(ctx.store, conn.blobs, std::move(request),
                                                                  get::FetchOptions{get::IdleLimit{clock}, clock}));
  rt::Instant last_emitted = clock.now() - std::chrono::seconds(1);
  std::uint64_t fetched = 0;
  auto report = [&](std::uint64_t done) {
    slots.conn = path();
    ProgressRecord rec = meter.update(done, slots.conn);
    slots.last_progress = rec;
    emit(ReceiveProgress{rec});
  };
  for (;;) {
    auto next = fetch.next();
    auto got = co_await std::move(next);
    if (!got) co_return retry("flux interrompu");
    const get::GetProgressItem& item = *got;
    switch (item.kind) {
      case get::GetProgressItem::Kind::Progress: {
        fetched = item.progress;
        const rt::Instant now = clock.now();
        if (now - last_emitted >= kProgressSpacing) {
          last_emitted = now;
          report(present + item.progress);
        }
        break;
      }
      case get::GetProgressItem::Kind::Done:
        report(total);
        co_return AttemptFinished{};
      case get::GetProgressItem::Kind::Error:
        co_return fetch_failure(ctx, *item.error, total > present + fetched ? total - present - fetched : 0);
    }
  }
}

// The kept children the partial store still lacks, imported; the bytes
// they add.
rt::awaitable<util::Result<std::uint64_t, get::GetError>> import_kept(const DownloadContext& ctx,
                                                                     const get::GetRequest& missing,
                                                                     std::vector<get::request::VerifiedBlob> kept) {
  std::uint64_t bytes = 0;
  std::erase_if(kept, [&](const get::request::VerifiedBlob& b) { return missing.ranges.get(b.index + 1).is_empty(); });
  for (const auto& b : kept) bytes += b.size;
  auto importing = get::import_verified(ctx.store, std::move(kept));
  auto imported = co_await std::move(importing);
  if (!imported) co_return util::unexpected(std::move(imported.error()));
  co_return bytes;
}

}  // namespace

rt::awaitable<AttemptOutcome> download(const DownloadContext& ctx, AttemptSlots& slots) {
  const rt::Clock& clock = ctx.clock;
  auto emit = [&](ReceiveEvent ev) {
    if (ctx.on_event) ctx.on_event(std::move(ev));
  };

  auto query = get::local_info(ctx.store, ctx.content);
  auto info = co_await std::move(query);
  if (!info) co_return fatal(CoreError::blob_store(info.error().display()));

  auto dialing = clock.timeout(kConnectTimeLimit, ctx.dialer->connect());
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return retry("délai de connexion dépassé");
  if (!*dialed) co_return retry(fmt::format("connexion impossible : {}", dialed->error()));
  // Released when the attempt ends, whatever its outcome.
  const SenderConnection conn = std::move(**dialed);
  auto path = [&] { return conn.path ? conn.path() : ConnInfo{}; };

  auto sizing = get::request::get_hash_seq_and_sizes(conn.blobs, ctx.content.hash, kMaxHashSeqBytes,
                                                     get::IdleLimit{clock}, kKeptChildBytes);
  auto sized = co_await std::move(sizing);
  if (!sized) co_return retry(fmt::format("liste des fichiers : {}", sized.error().display()));
  const std::uint64_t total = std::accumulate(sized->sizes.begin(), sized->sizes.end(), std::uint64_t{0});
  slots.total = total;
  const std::uint64_t count = sized->sizes.empty() ? 0 : sized->sizes.size() - 1;
  const std::uint64_t local = info->local_bytes();

  auto space = ctx.disk_space(ctx.dest);
  if (!space) co_return fatal(CoreError::io(std::move(space.error())));
  if (auto fits = check_space(total, local, space->available); !fits) co_return fatal(std::move(fits.error()));

  if (!slots.start_bytes) slots.start_bytes = local;
  emit(ReceiveStarted{count, total, local, space->available});
  emit(ReceivePathChanged{path()});

  // The children the size query brought whole go into the store now that
  // the check passed, and the fetch does not ask for them again.
  get::GetRequest missing = info->missing();
  std::uint64_t present = local;
  if (!sized->kept.empty()) {
    auto importing = ctx.cancel.run_until_cancelled(import_kept(ctx, missing, std::move(sized->kept)));
    auto imported = co_await std::move(importing);
    if (!imported) co_return fatal(CoreError::cancelled());
    if (!*imported) co_return fetch_failure(ctx, imported->error(), total > local ? total - local : 0);
    // A kept child held in part before counts whole: at most the total.
    present = std::min(total, present + **imported);
    missing = get::without_children(missing, sized->kept_indices);
  }
  // One race against the cancellation for the whole fetch: a race per
  // progress item started two tasks per item and threw in the loser.
  auto fetching =
      ctx.cancel.run_until_cancelled(fetch_missing(ctx, slots, conn, std::move(missing), local, present, total));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return fatal(CoreError::cancelled());
  co_return std::move(*fetched);
}

SenderConnection watched_sender_connection(get::ConnectionRef blobs, ConnWatcher watcher) {
  auto held = std::make_shared<ConnWatcher>(std::move(watcher));
  return SenderConnection{std::move(blobs), [held] { return held->current(); }, held};
}

DownloadAttempt download_attempt(DownloadContext ctx) {
  return [ctx = std::move(ctx)](AttemptSlots& slots) { return download(ctx, slots); };
}

}  // namespace pontivax_core
