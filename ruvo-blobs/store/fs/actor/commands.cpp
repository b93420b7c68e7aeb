#include "ruvo-blobs/store/fs/actor/commands.hpp"

#include "ruvo-blobs/store/fs/actor/handlers.hpp"

namespace ruvo_blobs::store::fs {

namespace rt = util::rt;
namespace diag = util::diag;

util::IoError entity_dead_error() { return util::IoError(util::IoKind::Other, "entity is dead"); }

util::IoError refusal_error(const DispatchOutcome& outcome) {
  if (std::holds_alternative<InboxFull>(outcome)) return util::IoError(util::IoKind::ResourceBusy);
  return entity_dead_error();
}

namespace {

// The body inside its handler span.
awaitable<void> in_handler_span(std::string_view name, const Hash& hash, awaitable<void> body) {
  diag::Span span(diag::Level::Info, STORE_TARGET, std::string(name), {{"hash", hash.fmt_short()}});
  auto aw = rt::with_span(std::move(span), std::move(body));
  co_await std::move(aw);
}

template <class T>
awaitable<void> send_item(const api::mpsc::Sender<T>& tx, T item) {
  auto aw = tx.send(std::move(item));
  (void)co_await std::move(aw);  // the requester may have gone
}

awaitable<void> run_observe(api::ObserveMsg msg, DispatchOutcome outcome) {
  if (auto* s = std::get_if<Started>(&outcome)) {
    const Hash hash = msg.msg.hash;
    auto aw = in_handler_span("observe", hash, observe(std::move(s->ctx), std::move(msg)));
    co_await std::move(aw);
  }
  // Refused: the command goes, and with it the requester's stream.
}

awaitable<void> run_import_vorn(api::ImportVornMsg msg, DispatchOutcome outcome) {
  if (auto* s = std::get_if<Started>(&outcome)) {
    const Hash hash = msg.msg.hash;
    auto aw = in_handler_span("import_vorn", hash, import_vorn(std::move(s->ctx), std::move(msg)));
    co_await std::move(aw);
    co_return;
  }
  api::ApiResult reply = util::unexpected(api::Error(refusal_error(outcome)));
  (void)msg.tx.send(std::move(reply));
}

awaitable<void> run_export_vorn(api::ExportVornMsg msg, DispatchOutcome outcome) {
  if (auto* s = std::get_if<Started>(&outcome)) {
    const Hash hash = msg.msg.hash;
    auto aw = in_handler_span("export_vorn", hash, export_vorn(std::move(s->ctx), std::move(msg)));
    co_await std::move(aw);
    co_return;
  }
  api::VornItem item{vorn_tree::ErrorItem{vorn_tree::VornEncodeError::io(refusal_error(outcome))}};
  auto aw = send_item(msg.tx, std::move(item));
  co_await std::move(aw);
}

awaitable<void> run_export_ranges(api::ExportRangesMsg msg, DispatchOutcome outcome) {
  if (auto* s = std::get_if<Started>(&outcome)) {
    const Hash hash = msg.msg.hash;
    auto aw = in_handler_span("export_ranges", hash, export_ranges(std::move(s->ctx), std::move(msg)));
    co_await std::move(aw);
    co_return;
  }
  auto item = api::ByteRangesItem::fail(api::Error(refusal_error(outcome)));
  auto aw = send_item(msg.tx, std::move(item));
  co_await std::move(aw);
}

awaitable<void> run_export_path(api::ExportPathMsg msg, DispatchOutcome outcome) {
  if (auto* s = std::get_if<Started>(&outcome)) {
    const Hash hash = msg.msg.hash;
    auto aw = in_handler_span("export_path", hash, export_path(std::move(s->ctx), std::move(msg)));
    co_await std::move(aw);
    co_return;
  }
  auto item = api::ExportPathItem::fail(api::Error(refusal_error(outcome)));
  auto aw = send_item(msg.tx, std::move(item));
  co_await std::move(aw);
}

awaitable<void> run_finish_import(FinishImport cmd, TempTag tag, DispatchOutcome outcome) {
  if (auto* s = std::get_if<Started>(&outcome)) {
    const Hash hash = cmd.entry.hash;
    auto aw = in_handler_span("finish_import", hash, finish_import(std::move(s->ctx), std::move(cmd), std::move(tag)));
    co_await std::move(aw);
    co_return;
  }
  auto item = api::ImportProgressItem::fail(refusal_error(outcome));
  auto aw = send_item(cmd.tx, std::move(item));
  co_await std::move(aw);
  // The command goes with this frame: its temporary files are removed and
  // the tag no longer counts.
}

// A job that runs `run` with the command inside the dispatch span.
template <class Cmd, class Run>
Job make_job(Cmd cmd, diag::Span span, Run run) {
  return [cmd = std::move(cmd), span = std::move(span), run](DispatchOutcome outcome) mutable -> awaitable<void> {
    return rt::with_span(std::move(span), run(std::move(cmd), std::move(outcome)));
  };
}

}  // namespace

Job observe_job(api::ObserveMsg msg, diag::Span span) { return make_job(std::move(msg), std::move(span), run_observe); }
Job import_vorn_job(api::ImportVornMsg msg, diag::Span span) {
  return make_job(std::move(msg), std::move(span), run_import_vorn);
}
Job export_vorn_job(api::ExportVornMsg msg, diag::Span span) {
  return make_job(std::move(msg), std::move(span), run_export_vorn);
}
Job export_ranges_job(api::ExportRangesMsg msg, diag::Span span) {
  return make_job(std::move(msg), std::move(span), run_export_ranges);
}
Job export_path_job(api::ExportPathMsg msg, diag::Span span) {
  return make_job(std::move(msg), std::move(span), run_export_path);
}

namespace {
struct FinishCommand {
  FinishImport cmd;
  TempTag tag;
};
awaitable<void> run_finish(FinishCommand c, DispatchOutcome outcome) {
  return run_finish_import(std::move(c.cmd), std::move(c.tag), std::move(outcome));
}
}  // namespace

Job finish_import_job(FinishImport cmd, TempTag tag, diag::Span span) {
  return make_job(FinishCommand{std::move(cmd), std::move(tag)}, std::move(span), run_finish);
}

}  // namespace ruvo_blobs::store::fs
