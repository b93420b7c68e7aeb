// The send and receive tasks.
#include <utility>

#include "app/core/context.hpp"
#include "app/core/handlers.hpp"

namespace app_core {

namespace core = pontivax_core;
namespace rt = util::rt;

// Refuses new work once the context is closed. On false the task, taken by value, is destroyed
// without reaching the tracker, so the caller has to act on the result.
bool Context::spawn(rt::awaitable<void> task) {
  if (closed.load()) return false;
  tracker.spawn(executor, std::move(task));
  return true;
}

// Goes straight to the tracker, because spawn() would drop the session after closing.
void Context::spawn_shutdown_share(core::ShareSession session) {
  // Runs even once closed: a share is never left serving.
  auto stopping = core::shutdown_share(std::move(session));
  tracker.spawn(executor, std::move(stopping));
}

util::os::KeepAwake Context::keep_awake() const { return desktop->keep_awake(); }

rt::awaitable<void> run_send(std::shared_ptr<Context> ctx, std::uint64_t id, std::vector<std::filesystem::path> paths) {
  auto reg = ctx->transfers;
  // The lambda holds the context weakly, so the sink does not keep it alive; once it is gone, the
  // sink gets an empty KeepAwake.
  std::weak_ptr<Context> weak = ctx;
  auto sink = send_event_sink(reg, id, [weak]() -> util::os::KeepAwake {
    auto c = weak.lock();
    return c ? c->keep_awake() : util::os::KeepAwake{};
  });

  core::SendOptions opts;
  opts.relay = ctx->relay;
  opts.bind_addr = ctx->bind_addr;
  opts.env = ctx->engine_env;
  auto sharing = core::share_files(std::move(paths), std::move(opts), std::move(sink));
  auto result = co_await std::move(sharing);
  if (!result) {
    fail_transfer(*reg, id, result.error());
    co_return;
  }

  // Everything the record shows is made before the lock.
  core::ShareSession session = std::move(*result);
  std::string ticket = ruvo_tickets::share_ticket_to_text(session.ticket);
  // The name and the count are both read from rows, so they must be taken before rows is moved
  // into the record.
  std::vector<FileView> rows = send_files_to_views(session.share.files);
  std::string name = send_display_name(rows);
  std::string hash = session.ticket.hash.to_hex();
  std::uint64_t count = rows.size();
  std::uint64_t total = session.share.total;

  std::optional<core::ShareSession> orphan;
  bool found = reg->with(id, [&](Transfer& t) {
    // A receiver can already be listed when the import result is stored, so the state follows the
    // list: empty gives "sharing", otherwise "active".
    t.view.state = t.view.receivers.empty() ? state::kSharing : state::kActive;
    t.view.name = std::move(name);
    t.view.count = count;
    t.view.files = std::move(rows);
    t.view.total = total;
    t.view.done = 0;
    t.view.ticket = std::move(ticket);
    t.view.hash = std::move(hash);
    // The session is moved only inside this callback. With no record the callback does not run,
    // and the session is still whole for the shutdown below.
    t.share.emplace(std::move(session));
  });
  if (!found) {
    // Removed while the import ran: the share ends now.
    auto stopping = core::shutdown_share(std::move(session));
    co_await std::move(stopping);
  }
  reg->emit_transfers(Emit::Forced);
}

rt::awaitable<void> run_receive(std::shared_ptr<Context> ctx, std::uint64_t id) {
  auto reg = ctx->transfers;
  rt::CancellationToken token;
  std::optional<ruvo_tickets::ShareTicket> ticket;
  std::optional<std::filesystem::path> dest;
  // One locked step checks that the record exists, publishes the token and copies the inputs, so a
  // removal cannot fall between them. The record keeps its own ticket and folder, which leaves
  // them there for a later receive.
  bool found = reg->with(id, [&](Transfer& t) {
    t.cancel_token = token;
    t.view.state = state::kWaiting;
    t.view.error.reset();
    t.view.note.reset();
    ticket = t.share_ticket;
    dest = t.dest_path;
    // Without a ticket or a folder no receive starts, so the record must not hold a token that
    // cancels nothing.
    if (!ticket || !dest) t.cancel_token.reset();
  });
  if (!found || !ticket || !dest) {
    // The early exit must clear the live entry too, or the registry would go on reporting this
    // receive as running.
    reg->end_receive(id);
    co_return;
  }
  reg->emit_transfers(Emit::Forced);

  core::ReceiveOptions opts;
  opts.relay = ctx->relay;
  opts.dest = std::move(*dest);
  opts.bind_addr = ctx->bind_addr;
  opts.env = ctx->engine_env;
  auto sink = receive_event_sink(reg, id);
  auto receiving = core::receive_ticket(std::move(*ticket), std::move(opts), token, std::move(sink));
  auto result = co_await std::move(receiving);
  // The partial store is closed: another receive of it may start, and a
  // resume right after the end below is not refused.
  reg->end_receive(id);
  finish_receive(*reg, id, result);
}

}  // namespace app_core
