// One garbage-collection pass and the task that runs one every interval.

#include <fmt/format.h>

#include "ruvo-blobs/store/gc/gc.hpp"
#include "util/diag.hpp"

namespace ruvo_blobs::store::gc {

namespace diag = util::diag;

namespace {

// Logs one item; gives the error of an Error item.
template <class Phase>
std::optional<util::IoError> log_event(const PhaseEvent<Phase>& ev, std::string_view failed) {
  using Kind = typename PhaseEvent<Phase>::Kind;
  // An Error item has to carry an error, since that case dereferences ev.error unchecked; a
  // Warning may come without one and then prints None. A kind outside the enum logs nothing and
  // counts as no error.
  switch (ev.kind) {
    case Kind::Debug: diag::debug(TARGET, ev.text); return std::nullopt;
    case Kind::Warning:
      diag::warn(TARGET, fmt::format("{}: {}", ev.text, ev.error ? "Some(" + ev.error->debug() + ")" : "None"));
      return std::nullopt;
    case Kind::Error: diag::error(TARGET, fmt::format("{}: {}", failed, ev.error->display())); return *ev.error;
  }
  return std::nullopt;
}

// Pulls a phase to its end; its Error item ends the pass.
template <class Phase>
util::rt::awaitable<util::IoResult<void>> drain(util::rt::Generator<PhaseEvent<Phase>> stream,
                                                std::string_view failed) {
  // An empty item is the end of the stream and means success. Debug and Warning items are logged
  // and the loop goes on; the first Error item returns without pulling the rest.
  for (;;) {
    auto ev = co_await stream.next();
    if (!ev) co_return util::IoResult<void>{};
    if (auto e = log_event(*ev, failed)) co_return util::unexpected(std::move(*e));
  }
}

// Rust-like fixed-point text: the integer, then the fraction's digits with
// trailing zeros dropped.
std::string decimal(std::uint64_t integer, std::uint64_t fraction, std::uint64_t divisor, std::string_view unit) {
  std::string out = std::to_string(integer);
  if (fraction > 0) {
    out += '.';
    // The divisor has to be a tenth of the fraction's unit, so that each quotient is one digit and
    // leading zeros survive: 1'050'000 ns arrives as 1, 50'000 and 100'000, gives the digits 0 and
    // 5, and prints "1.05ms".
    while (fraction > 0) {
      out += static_cast<char>('0' + fraction / divisor);
      fraction %= divisor;
      divisor /= 10;
    }
  }
  out += unit;
  return out;
}

}  // namespace

std::string duration_debug(util::rt::Duration d) {
  // A negative duration is raised to 0 before the cast, which would otherwise wrap it to a huge
  // unsigned value.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
  const std::uint64_t secs = ns / 1'000'000'000;
  const std::uint64_t sub = ns % 1'000'000'000;
  if (secs > 0) return decimal(secs, sub, 100'000'000, "s");
  if (sub >= 1'000'000) return decimal(sub / 1'000'000, sub % 1'000'000, 100'000, "ms");
  if (sub >= 1'000) return decimal(sub / 1'000, sub % 1'000, 100, "µs");
  return decimal(sub, 0, 1, "ns");
}

// Mark fills live, the callback may add to it, and the sweep spares what it holds, so hashes
// already in it on entry are kept too. An error before the sweep returns with the sweep not
// started.
util::rt::awaitable<util::IoResult<void>> gc_run_once(api::Store store, LiveSet& live,
                                                      const ProtectCallback* protect) {
  diag::debug(TARGET, "gc: start", {{"externally_protected", live.size()}});
  {
    auto aw = store.clear_protected();
    auto cleared = co_await std::move(aw);
    if (!cleared) co_return util::unexpected(api::rpc_error_to_io(cleared.error()));
  }
  {
    auto aw = drain(gc_mark(store, live), "error during gc mark");
    auto marked = co_await std::move(aw);
    if (!marked) co_return marked;
  }
  // Both tests are needed: the pointer may be null, and calling an empty std::function throws. An
  // abort returns success, so gc_loop carries on with its next interval.
  if (protect && *protect) {
    auto aw = (*protect)(live);
    const ProtectResult answer = co_await std::move(aw);
    if (answer == ProtectResult::Abort) {
      diag::info(TARGET, "abort gc run: protect callback indicated abort");
      co_return util::IoResult<void>{};
    }
  }
  diag::debug(TARGET, "gc: sweep", {{"total_protected", live.size()}});
  {
    auto aw = drain(gc_sweep(store, live), "error during gc sweep");
    auto swept = co_await std::move(aw);
    if (!swept) co_return swept;
  }
  diag::debug(TARGET, "gc: done");
  co_return util::IoResult<void>{};
}

// Holds only a weak reference while it sleeps, so the task does not keep the store alive. A failed
// pass ends the loop for good, while an aborted one does not.
util::rt::awaitable<void> gc_loop(api::WeakStore weak, GcSettings settings) {
  diag::debug(TARGET, fmt::format("gc enabled with interval {}", duration_debug(settings.interval)));
  LiveSet live;
  for (;;) {
    // The pause runs from the end of the previous pass, so a long pass
    // never shortens it.
    auto pause = settings.clock.sleep_for(settings.interval);
    co_await std::move(pause);
    std::optional<api::Store> store = weak.upgrade();
    if (!store) {
      diag::debug(TARGET, "gc: store dropped, stopping");
      co_return;
    }
    auto aw = gc_run_once(*store, live, settings.protect_callback.get());
    auto passed = co_await std::move(aw);
    // Gives up the strong handle before the next pause; kept, it would hold the store open for a
    // whole interval.
    store.reset();
    if (!passed) {
      diag::error(TARGET, fmt::format("error during gc run: {}", passed.error().display()));
      co_return;
    }
    // clear() keeps the buckets for the next pass.
    live.clear();
  }
}

}  // namespace ruvo_blobs::store::gc
