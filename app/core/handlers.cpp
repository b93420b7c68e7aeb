/*
 * Turns engine notifications into changes of one transfer's record. A sink is a callback that
 * visits an event variant and passes its fields to the handler for that event; the handler looks
 * the record up by id and edits it inside the registry's update. A share moves between "sharing"
 * and "active" as receivers come and go. A receive goes from "waiting" to "active" and
 * "exporting", falls back to "waiting" on a retry, and ends as done, paused or error.
 */
#include "app/core/handlers.hpp"

#include <algorithm>

namespace app_core {

namespace core = pontivax_core;

std::string receivers_text(std::size_t n) { return std::to_string(n) + " récepteur(s)"; }

// None leaves the switch and gives no text, so a record whose path is lost has its earlier text
// cleared.
std::optional<std::string> conn_text(core::ConnKind kind) {
  switch (kind) {
    case core::ConnKind::Direct: return "direct";
    case core::ConnKind::Relay: return "relay";
    case core::ConnKind::None: break;
  }
  return std::nullopt;
}

// An absent duration stays absent, distinct from zero. A negative one becomes 0, because casting
// it to unsigned would give a huge number. 2,999,999 ns gives 2.
std::optional<std::uint64_t> millis(std::optional<std::chrono::nanoseconds> d) {
  if (!d) return std::nullopt;
  if (d->count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*d).count());
}

namespace {

// Same rules as millis, in seconds: 4.9 s gives 4.
std::optional<std::uint64_t> whole_seconds(std::optional<std::chrono::nanoseconds> d) {
  if (!d) return std::nullopt;
  if (d->count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*d).count());
}

}  // namespace

// ---- send ----

void on_import_progress(Transfers& reg, std::uint64_t id, std::uint64_t done, std::uint64_t total) {
  // The state is left alone, so a share being prepared stays "preparing" while its counts move.
  reg.update(
      id,
      [&](Transfer& t) {
        t.view.done = done;
        t.view.total = total;
      },
      Emit::Throttled);
}

void on_receiver_connected(Transfers& reg, std::uint64_t id, const std::string& peer,
                           const KeepAwakeStarter& keep_awake) {
  // The guard is made outside the lock: starting it may take a moment.
  bool need_guard = false;
  // When the record is gone the lambda does not run, need_guard stays false and no guard is
  // started.
  reg.with(id, [&](Transfer& t) { need_guard = !t.keep_awake; });
  std::optional<util::os::KeepAwake> guard;
  if (need_guard && keep_awake) guard = keep_awake();
  reg.update(
      id,
      [&](Transfer& t) {
        // Appended without a duplicate check: a peer connected twice counts as two receivers, and
        // each disconnect takes one entry off.
        t.view.receivers.push_back(peer);
        t.view.peer = receivers_text(t.view.receivers.size());
        t.view.state = state::kActive;
        // Tested again because the lock was released while the guard started, and another
        // connection may have stored one meanwhile; the spare then ends with this function.
        // Without a starter, a default KeepAwake fills the slot.
        if (!t.keep_awake) t.keep_awake = guard ? std::move(guard) : util::os::KeepAwake{};
      },
      Emit::Forced);
}

void on_receiver_disconnected(Transfers& reg, std::uint64_t id, const std::string& peer) {
  std::optional<util::os::KeepAwake> released;
  reg.update(
      id,
      [&](Transfer& t) {
        auto& list = t.view.receivers;
        // Takes off the first match only. From {"abc", "abc"}, one disconnect leaves one receiver
        // and the share active; the second empties the list and goes on to the code below. An
        // unlisted peer removes nothing.
        if (auto it = std::find(list.begin(), list.end(), peer); it != list.end()) list.erase(it);
        if (!list.empty()) {
          t.view.peer = receivers_text(list.size());
          return;
        }
        t.view.state = state::kSharing;
        t.view.peer = kWaitingForReceiver;
        released = std::move(t.keep_awake);
        // Moving out of an optional leaves it engaged, so without this reset the next connection
        // would find a guard in place and start none.
        t.keep_awake.reset();
      },
      Emit::Forced);
  // `released` ends the keep-awake here, outside the lock.
}

void fail_transfer(Transfers& reg, std::uint64_t id, const core::CoreError& err) {
  reg.update(
      id,
      [&](Transfer& t) {
        t.view.state = state::kError;
        t.view.error = err.display();
      },
      Emit::Forced);
}

// The callback owns a reference to the registry and its own starter, so it can outlive the caller.
// It holds the id and not the record, which may be removed between events.
core::SendCallback send_event_sink(std::shared_ptr<Transfers> reg, std::uint64_t id, KeepAwakeStarter keep_awake) {
  return [reg = std::move(reg), id, keep_awake = std::move(keep_awake)](core::SendEvent ev) {
    struct Visit {
      Transfers& reg;
      std::uint64_t id;
      const KeepAwakeStarter& keep_awake;
      void operator()(const core::SendImportProgress& p) const { on_import_progress(reg, id, p.done, p.total); }
      void operator()(const core::SendReceiverConnected& c) const { on_receiver_connected(reg, id, c.peer, keep_awake); }
      void operator()(const core::SendReceiverDisconnected& c) const { on_receiver_disconnected(reg, id, c.peer); }
    };
    // Visit needs an overload for each event type in the variant; a new type without one fails to
    // compile here.
    std::visit(Visit{*reg, id, keep_awake}, ev);
  };
}

// ---- receive ----

void on_receive_connecting(Transfers& reg, std::uint64_t id) {
  reg.update(
      id,
      [](Transfer& t) {
        t.view.state = state::kWaiting;
        // Drops the message left by a retry; the other handlers here leave the note as it is.
        t.view.note.reset();
      },
      Emit::Forced);
}

void on_receive_path(Transfers& reg, std::uint64_t id, core::ConnKind kind) {
  reg.update(id, [&](Transfer& t) { t.view.conn = conn_text(kind); }, Emit::Forced);
}

void on_receive_started(Transfers& reg, std::uint64_t id, std::uint64_t count, std::uint64_t total,
                        std::uint64_t done) {
  reg.update(
      id,
      [&](Transfer& t) {
        t.view.count = count;
        t.view.total = total;
        // May start above zero when part of the data is already there, as with 200 of 1000.
        t.view.done = done;
        t.view.state = state::kActive;
        t.view.peer = kSenderPeer;
      },
      Emit::Forced);
}

void on_receive_progress(Transfers& reg, std::uint64_t id, const core::ProgressRecord& p) {
  reg.update(
      id,
      [&](Transfer& t) {
        t.view.done = p.done;
        t.view.total = p.total;
        t.view.rate = p.rate;
        t.view.avgRate = p.avg;
        t.view.maxRate = p.max;
        t.view.etaSecs = whole_seconds(p.eta);
        t.view.conn = conn_text(p.conn.kind);
        t.view.rttMs = millis(p.conn.rtt);
        // Progress arriving after the export has begun must not pull the state back to "active".
        // From other states, such as "waiting" after a retry, it does set "active".
        if (t.view.state != state::kExporting) t.view.state = state::kActive;
      },
      Emit::Throttled);
}

// The rate and remaining time no longer hold once the connection is lost, but done and total stay,
// so the progress reached remains visible.
void on_receive_retrying(Transfers& reg, std::uint64_t id, const std::string& message) {
  reg.update(
      id,
      [&](Transfer& t) {
        t.view.state = state::kWaiting;
        t.view.rate = 0;
        t.view.etaSecs.reset();
        t.view.note = message;
      },
      Emit::Forced);
}

void on_receive_exporting(Transfers& reg, std::uint64_t id) {
  reg.update(
      id,
      [](Transfer& t) {
        t.view.state = state::kExporting;
        t.view.rate = 0;
        t.view.etaSecs.reset();
      },
      Emit::Forced);
}

void finish_receive(Transfers& reg, std::uint64_t id, const core::CoreResult<core::ReceiveOutcome>& result) {
  reg.update(
      id,
      [&](Transfer& t) {
        // This cleanup comes before the early return so that it applies to success, failure and
        // cancellation alike.
        t.cancel_token.reset();
        t.view.rate = 0;
        t.view.etaSecs.reset();
        if (!result) {
          // Cancelling counts as a pause, not an error: no error text is set, and done and total
          // keep the point reached.
          if (result.error().kind() == core::CoreErrorKind::Cancelled) {
            t.view.state = state::kPaused;
          } else {
            t.view.state = state::kError;
            t.view.error = result.error().display();
          }
          return;
        }
        const auto& out = *result;
        t.view.state = state::kDone;
        // Set from the total, so a success shows as complete even if the last progress event was
        // behind.
        t.view.done = out.total;
        t.view.total = out.total;
        t.view.avgRate = out.avg;
        t.view.maxRate = out.max;
        t.view.conn = conn_text(out.conn);
        t.view.elapsedMs = millis(std::chrono::duration_cast<std::chrono::nanoseconds>(out.elapsed));
        t.view.count = out.count;
        std::string name;
        std::vector<FileView> files;
        for (const auto& p : out.paths) {
          // Testing files as well as name keeps the separator when the first item's text is empty.
          // "/d/a.txt" and "/d/dir" give "a.txt, dir".
          if (!name.empty() || !files.empty()) name += ", ";
          auto item = file_name_text(p);
          name += item;
          // Comes after the append to name, since the move empties item. The row has no size and
          // is marked done.
          files.push_back(FileView{std::move(item), std::nullopt, true});
        }
        t.view.name = std::move(name);
        t.view.files = std::move(files);
        if (out.paths.empty()) {
          // Clears a path set earlier, which would otherwise survive a receive that exported
          // nothing.
          t.view.openPath.reset();
        } else {
          t.view.openPath = path_text(out.paths.front());
        }
      },
      Emit::Forced);
}

core::ReceiveCallback receive_event_sink(std::shared_ptr<Transfers> reg, std::uint64_t id) {
  return [reg = std::move(reg), id](core::ReceiveEvent ev) {
    struct Visit {
      Transfers& reg;
      std::uint64_t id;
      void operator()(const core::ReceiveConnecting&) const { on_receive_connecting(reg, id); }
      // Passes the kind alone; the round-trip time is written by the progress handler.
      void operator()(const core::ReceivePathChanged& p) const { on_receive_path(reg, id, p.conn.kind); }
      void operator()(const core::ReceiveStarted& s) const { on_receive_started(reg, id, s.count, s.total, s.done); }
      void operator()(const core::ReceiveProgress& p) const { on_receive_progress(reg, id, p.record); }
      void operator()(const core::ReceiveRetrying& r) const { on_receive_retrying(reg, id, r.message); }
      void operator()(const core::ReceiveExporting&) const { on_receive_exporting(reg, id); }
    };
    std::visit(Visit{*reg, id}, ev);
  };
}

}  // namespace app_core
