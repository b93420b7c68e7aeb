/*
 * Turns each per-hash request into a job that the entity manager can call later with the outcome
 * of dispatching it. make_job stores the command, its handler and the dispatch span; when called,
 * run_command either starts the handler with the entry context from Started or passes the command
 * to the refuse overload for its type. Both paths consume the command, so a job is called once.
 */
#include "ruvo-blobs/store/fs/actor/commands.hpp"

#include "ruvo-blobs/store/fs/actor/handlers.hpp"

namespace ruvo_blobs::store::fs {

namespace rt = util::rt;
namespace diag = util::diag;

util::IoError entity_dead_error() { return util::IoError(util::IoKind::Other, "entity is dead"); }

util::IoError refusal_error(const DispatchOutcome& outcome) {
  // Everything but InboxFull maps to "entity is dead"; run_command has dealt with Started before
  // it asks.
  if (std::holds_alternative<InboxFull>(outcome)) return util::IoError(util::IoKind::ResourceBusy);
  return entity_dead_error();
}

namespace {

// The body inside its handler span.
awaitable<void> in_handler_span(std::string_view name, Hash hash, awaitable<void> body) {
  // `body` has not started yet when it comes in, so all of its work runs under this span.
  diag::Span span(diag::Level::Info, STORE_TARGET, std::string(name), {{"hash", hash.fmt_short()}});
  auto aw = rt::with_span(std::move(span), std::move(body));
  co_await std::move(aw);
}

template <class T>
awaitable<void> send_item(api::mpsc::Sender<T> tx, T item) {
  // `tx` belongs to this frame, so the stream closes once the item is sent.
  auto aw = tx.send(std::move(item));
  (void)co_await std::move(aw);  // the requester may have gone
}

// A finished import with the tag its Done will carry.
struct FinishCommand {
  FinishImport cmd;
  TempTag tag;
};

// A finished import keeps its hash in the entry; the template below serves the messages, which
// keep it in `msg`.
const Hash& hash_of(const FinishCommand& c) { return c.cmd.entry.hash; }
template <class Msg>
const Hash& hash_of(const Msg& m) {
  return m.msg.hash;
}

// Unpacks the pair, because make_job takes handlers of a context and one command.
awaitable<void> finish_body(EntryContext ctx, FinishCommand c) {
  return finish_import(std::move(ctx), std::move(c.cmd), std::move(c.tag));
}

// The refusals: one error on the command's own channel (none for an
// observation); the command goes with the frame, and with it an import's
// temporary files and its tag's count.
awaitable<void> refuse(api::ObserveMsg, util::IoError) { co_return; }
awaitable<void> refuse(api::ImportVornMsg m, util::IoError e) {
  api::ApiResult reply = util::unexpected(api::Error(std::move(e)));
  (void)m.tx.send(std::move(reply));
  co_return;
}
awaitable<void> refuse(api::ExportVornMsg m, util::IoError e) {
  return send_item(std::move(m.tx), api::VornItem{vorn_tree::ErrorItem{vorn_tree::VornEncodeError::io(std::move(e))}});
}
awaitable<void> refuse(api::ExportRangesMsg m, util::IoError e) {
  return send_item(std::move(m.tx), api::ByteRangesItem::fail(api::Error(std::move(e))));
}
awaitable<void> refuse(api::ExportPathMsg m, util::IoError e) {
  return send_item(std::move(m.tx), api::ExportPathItem::fail(api::Error(std::move(e))));
}
// Not a coroutine: what is left of `c`, the tag and the import's entry, is destroyed before the
// returned send starts.
awaitable<void> refuse(FinishCommand c, util::IoError e) {
  return send_item(std::move(c.cmd.tx), api::ImportProgressItem::fail(std::move(e)));
}

template <class Cmd>
awaitable<void> run_command(std::string_view name, awaitable<void> (*handler)(EntryContext, Cmd), Cmd cmd,
                            DispatchOutcome outcome) {
  if (auto* s = std::get_if<Started>(&outcome)) {
    // Copied first, because hash_of refers into `cmd`, which the next line moves away.
    const Hash hash = hash_of(cmd);
    auto aw = in_handler_span(name, hash, handler(std::move(s->ctx), std::move(cmd)));
    co_await std::move(aw);
    co_return;
  }
  auto aw = refuse(std::move(cmd), refusal_error(outcome));
  co_await std::move(aw);
}

// A job that runs the command inside the dispatch span.
template <class Cmd>
Job make_job(std::string_view name, awaitable<void> (*handler)(EntryContext, Cmd), Cmd cmd, diag::Span span) {
  // The captures move into run_command's own parameters, so the future stays valid after the job
  // is destroyed; the actor spawns it and then drops the command that held the job. `name` is a
  // view and needs a string that outlives the job, such as the literals below.
  return [name, handler, cmd = std::move(cmd), span = std::move(span)](DispatchOutcome outcome) mutable {
    return rt::with_span(std::move(span), run_command<Cmd>(name, handler, std::move(cmd), std::move(outcome)));
  };
}

}  // namespace

Job observe_job(api::ObserveMsg msg, diag::Span span) {
  return make_job<api::ObserveMsg>("observe", observe, std::move(msg), std::move(span));
}
Job import_vorn_job(api::ImportVornMsg msg, diag::Span span) {
  return make_job<api::ImportVornMsg>("import_vorn", import_vorn, std::move(msg), std::move(span));
}
Job export_vorn_job(api::ExportVornMsg msg, diag::Span span) {
  return make_job<api::ExportVornMsg>("export_vorn", export_vorn, std::move(msg), std::move(span));
}
Job export_ranges_job(api::ExportRangesMsg msg, diag::Span span) {
  return make_job<api::ExportRangesMsg>("export_ranges", export_ranges, std::move(msg), std::move(span));
}
Job export_path_job(api::ExportPathMsg msg, diag::Span span) {
  return make_job<api::ExportPathMsg>("export_path", export_path, std::move(msg), std::move(span));
}
Job finish_import_job(FinishImport cmd, TempTag tag, diag::Span span) {
  return make_job<FinishCommand>("finish_import", finish_body, FinishCommand{std::move(cmd), std::move(tag)},
                                 std::move(span));
}

}  // namespace ruvo_blobs::store::fs
