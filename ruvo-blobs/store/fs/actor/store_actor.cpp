#include "ruvo-blobs/store/fs/actor/store_actor.hpp"

#include <algorithm>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "ruvo-blobs/store/fs/actor/commands.hpp"
#include "ruvo-blobs/store/fs/actor/folder_lock.hpp"
#include "ruvo-blobs/store/fs/actor/routines.hpp"
#include "ruvo-blobs/store/fs/meta/delete_set.hpp"
#include "ruvo-blobs/store/fs/meta/listings.hpp"
#include "util/rt_task_error.hpp"

namespace ruvo_blobs::store::fs {

namespace rt = util::rt;
namespace diag = util::diag;
namespace fsys = std::filesystem;
using util::IoError;
using util::IoResult;

namespace {

IoError with_context(const IoError& e, const std::string& what) {
  IoError out(e.kind(), fmt::format("{}: {}", what, e.display()));
  out.with_source(e);
  return out;
}

IoResult<void> create_dir_all(const fsys::path& dir, std::string_view what) {
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) return util::unexpected(with_context(IoError::from_errno(ec.value()), fmt::format("{} {}", what, dir.string())));
  return {};
}

// Metadata replies as the requester's reply types.
api::ApiResult io_to_api(util::IoResult<void> r) {
  if (r) return {};
  return util::unexpected(api::Error(std::move(r.error())));
}
api::ApiResult ack_to_api(meta::Ack) { return {}; }

// An import's finished entry goes back to the main actor on the internal
// channel.
import::HandOver hand_over_on(api::mpsc::Sender<InternalCommand> internal) {
  return [internal](import::FinishImport cmd) -> awaitable<void> {
    return [](api::mpsc::Sender<InternalCommand> tx, import::FinishImport c) -> awaitable<void> {
      InternalCommand ic{std::move(c)};
      auto aw = tx.send(std::move(ic));
      (void)co_await std::move(aw);  // a closed channel drops the command and its files
    }(internal, std::move(cmd));
  };
}

// Reports a counted task that ended by an exception as the task set's are
// reported (counted tasks have no id: 0).
void report_exception(std::exception_ptr e) {
  rt::JoinKind kind = rt::JoinKind::Panicked;
  std::string message;
  rt::classify_task_exception(e, kind, message);
  report_task_failure(util::unexpected(rt::JoinError(kind, 0, std::move(message))));
}

constexpr std::size_t TURNS_PER_YIELD = 32;
constexpr std::size_t READY_PER_TURN = 16;

}  // namespace

StoreActor::StoreActor(std::shared_ptr<const StoreContext> context, api::mpsc::Receiver<api::Request> commands,
                       api::mpsc::Receiver<InternalCommand> internal_commands, rt::Executor executor,
                       import::ImportOptions import_options, std::shared_ptr<void> folder_lock)
    : entity_manager_(context, executor),
      context_(std::move(context)),
      commands_(std::move(commands)),
      internal_commands_(std::move(internal_commands)),
      tasks_(std::make_unique<rt::TaskSet<void>>(executor)),
      import_context_(std::move(import_options), hand_over_on(context_->internal_sender)),
      counted_(std::make_shared<Counted>()),
      folder_lock_(std::move(folder_lock)) {}

awaitable<IoResult<StoreActor>> StoreActor::init(fsys::path db_path, api::mpsc::Receiver<api::Request> commands,
                                                 api::mpsc::Receiver<InternalCommand> internal_commands,
                                                 api::mpsc::Sender<InternalCommand> internal_sender,
                                                 std::shared_ptr<const Options> options, rt::Executor executor,
                                                 rt::BlockingPool* hash_pool) {
  using Out = IoResult<StoreActor>;
  const auto& paths = options->path;
  diag::trace(STORE_TARGET, fmt::format("creating data directory: {}", paths.data_dir.string()));
  if (auto r = create_dir_all(paths.data_dir, "cannot create data directory"); !r) co_return Out(util::unexpected(r.error()));
  diag::trace(STORE_TARGET, fmt::format("creating temp directory: {}", paths.temp_dir.string()));
  if (auto r = create_dir_all(paths.temp_dir, "cannot create temp directory"); !r) co_return Out(util::unexpected(r.error()));
  if (!db_path.has_parent_path()) util::panic("database path has no parent folder");
  const fsys::path db_dir = db_path.parent_path();
  diag::trace(STORE_TARGET, fmt::format("creating parent directory for db file{}", db_dir.string()));
  if (auto r = create_dir_all(db_dir, "cannot create database directory"); !r) co_return Out(util::unexpected(r.error()));

  // The lock comes before anything that touches the folder's files: the
  // temporary folder of a store that is open elsewhere must stay as it is.
  auto lock = lock_store_folder(db_path);
  if (!lock) co_return Out(util::unexpected(std::move(lock.error())));
  std::shared_ptr<void> folder_lock = std::move(*lock);

  // Room for a whole write batch: a commit takes in one transaction what
  // queued while the one before it was written, and the senders of small
  // imports do not wait for each other's commits to free slots.
  const std::size_t meta_room = std::max<std::size_t>(100, options->batch.max_write_batch);
  auto [meta_tx, meta_rx] = rt::mpsc::channel<meta::MetaCommand>(meta_room);
  auto shared_paths = std::make_shared<const meta::StorePaths>(paths);
  auto [protector, deleter] = meta::DeleteSet::new_(shared_paths);
  meta::OpenHooks hooks;
  hooks.folder_lock = [folder_lock](const fsys::path&) -> IoResult<std::shared_ptr<void>> { return folder_lock; };
  auto opened = meta::open_meta_db(db_path, meta::PeekableInbox(std::move(meta_rx)), deleter, shared_paths,
                                   options->batch, options->sync_files, hooks);
  if (!opened) co_return Out(util::unexpected(to_io_error(opened.error())));

  clean_temp_dir(paths.temp_dir);

  auto context = std::make_shared<const StoreContext>(
      StoreContext{options, meta::MetaClient(std::move(meta_tx)), std::move(internal_sender), std::move(protector)});
  meta::MetaActor meta_actor{std::move(opened->inbox), std::move(opened->state)};
  spawn_dedicated(meta::meta_actor_task(std::move(meta_actor)));

  import::ImportOptions io;
  io.max_data_inline = options->inline_limits.max_data_inline;
  io.max_outboard_inline = options->inline_limits.max_outboard_inline;
  io.temp_dir = paths.temp_dir;
  io.hash_threads = 0;  // one per processor, on the store's own pool
  io.hash_pool = hash_pool;
  co_return Out(StoreActor(std::move(context), std::move(commands), std::move(internal_commands), executor,
                           std::move(io), std::move(folder_lock)));
}

// ---------------------------------------------------------------- loop

awaitable<void> StoreActor::run(StoreActor self) {
  auto aw = self.loop();
  co_await std::move(aw);
  auto done = self.end();
  co_await std::move(done);
}

awaitable<void> StoreActor::loop() {
  bool internal_closed = false;
  std::size_t since_yield = 0;
  for (;;) {
    // The ticket comes before the check: the last counted task may end
    // between the two, and its notice must still wake this loop.
    rt::Notified drained = counted_->drained.notified();
    check_idle();
    auto next = co_await rt::select_random(
        entity_manager_.notices().recv_arm(), rt::when(!internal_closed, internal_commands_.recv_arm()),
        commands_.recv_arm(), rt::when(!tasks_->is_empty(), tasks_->join_next_arm()),
        rt::when(!idle_waiters_.empty(), drained.arm()));
    switch (next.index()) {
      case 0: {
        auto notice = std::get<0>(std::move(next));
        if (notice) take_notice(std::move(*notice));
        break;
      }
      case 1: {
        auto cmd = std::get<1>(std::move(next));
        if (!cmd) {
          internal_closed = true;
          break;
        }
        auto aw = handle_internal(std::move(*cmd));
        co_await std::move(aw);
        break;
      }
      case 2: {
        auto req = std::get<2>(std::move(next));
        if (!req) co_return;  // every Store handle is gone
        auto aw = handle_request(std::move(*req));
        co_await std::move(aw);
        break;
      }
      case 3: {
        auto joined = std::get<3>(std::move(next));
        if (joined) report_task_failure(joined->second);
        break;
      }
      default:
        break;
    }
    // What else is ready is taken in the same turn, a bounded number of
    // each kind: a small import brings a request, a handed-back import, two
    // manager notices and two ended tasks, each handled in a moment, and a
    // turn of the select (a frame made, four arms subscribed and left) cost
    // more than that.  A closed channel is left to the select.
    for (std::size_t round = 0; round < READY_PER_TURN; ++round) {
      bool took = false;
      if (auto notice = entity_manager_.notices().try_recv()) {
        took = true;
        take_notice(std::move(*notice));
      }
      if (!internal_closed) {
        if (auto cmd = internal_commands_.try_recv()) {
          took = true;
          auto aw = handle_internal(std::move(*cmd));
          co_await std::move(aw);
        }
      }
      if (auto req = commands_.try_recv()) {
        took = true;
        auto aw = handle_request(std::move(*req));
        co_await std::move(aw);
      }
      if (auto joined = tasks_->try_join_next()) {
        took = true;
        report_task_failure(joined->second);
      }
      if (!took) break;
      // A task this loop wakes (a sender that waited for room in the
      // internal or notice channel) resumes on this thread only once the
      // loop suspends, which a busy store may not do for thousands of
      // turns: the turn is given back now and then.
      if (++since_yield % TURNS_PER_YIELD == 0) co_await rt::yield_now();
    }
    if (++since_yield % TURNS_PER_YIELD == 0) co_await rt::yield_now();
  }
}

void StoreActor::take_notice(ActorNotice notice) {
  if (auto actor = entity_manager_.handle_shutdown(std::move(notice))) start_actor(std::move(*actor));
}

awaitable<void> StoreActor::handle_request(api::Request request) {
  diag::Span span = request.span;
  auto body = handle_command(std::move(request));
  auto aw = rt::with_span(std::move(span), std::move(body));
  co_await std::move(aw);
}

void StoreActor::check_idle() {
  if (idle_waiters_.empty() || !tasks_->is_empty() || counted_->count.load(std::memory_order_acquire) != 0 ||
      !internal_commands_.is_empty() || entity_manager_.notices_pending()) {
    return;
  }
  auto waiters = std::move(idle_waiters_);
  idle_waiters_.clear();
  for (auto& w : waiters) (void)w.send(api::Empty{});
}

awaitable<void> StoreActor::end() {
  {
    auto aw = entity_manager_.shutdown_all();
    co_await std::move(aw);
  }
  // Tasks still running may hand results back on the internal channel
  // (an import's FinishImport, a batch's ClearScope); nobody serves them
  // any more, so they are taken and dropped, or a full channel would keep
  // those tasks, and the store's end, waiting for ever.
  for (;;) {
    rt::Notified drained = counted_->drained.notified();
    const bool counted = counted_->count.load(std::memory_order_acquire) != 0;
    if (tasks_->is_empty() && !counted) break;
    auto next = co_await rt::select_biased(rt::when(!tasks_->is_empty(), tasks_->join_next_arm()),
                                           internal_commands_.recv_arm(), rt::when(counted, drained.arm()));
    if (next.index() == 0) {
      auto joined = std::get<0>(std::move(next));
      if (joined) report_task_failure(joined->second);
    }
  }
  context_.reset();
  { auto gone = std::move(commands_); }
  { auto gone = std::move(internal_commands_); }
  tasks_.reset();
  temp_tags_ = TempTags();
  idle_waiters_.clear();
  folder_lock_.reset();
  runtime.reset();  // stops the runtime without waiting for its threads
}

void StoreActor::spawn(awaitable<void> task) {
  rt::SpawnOptions options;
  options.span = diag::Span::current();
  tasks_->spawn(std::move(task), std::move(options));
}

// Posts `make` to `ex`, where it makes the task's coroutine and starts it,
// counted.  A task started on the spot would run on this actor's thread
// until it first waits (an import reads and hashes before that), and its
// frames would be made here and freed on other threads; the post is the one
// allocation this actor makes for it, and the task begins on another
// worker, or after this actor's turn.
template <class MakeTask>
void StoreActor::spawn_counted(rt::Executor ex, MakeTask make) {
  counted_->count.fetch_add(1, std::memory_order_relaxed);
  boost::asio::post(ex, [ex, make = std::move(make), counted = counted_]() mutable {
    boost::asio::co_spawn(ex, make(), [counted](std::exception_ptr e) {
      if (e) report_exception(e);
      if (counted->count.fetch_sub(1, std::memory_order_acq_rel) == 1) counted->drained.notify_waiters();
    });
  });
}

template <class MakeTask>
void StoreActor::spawn_import(MakeTask make) {
  // An import is one sequence of steps with nothing running beside it, so
  // it needs no strand of its own (making and dropping one took the strand
  // service's lock twice per small file on this actor's thread).
  spawn_counted(rt::in_span(tasks_->executor(), diag::Span::current()), std::move(make));
}

awaitable<void> StoreActor::send_to_entity(Hash hash, Job job) {
  auto aw = entity_manager_.send(hash, std::move(job));
  auto actor = co_await std::move(aw);
  // A new or pooled actor runs outside any span: its handlers open their own.
  // It starts with its turn given back, even for an inline import's
  // finish_import (no file to move): this loop is the one serial step of
  // every import, and that work, the metadata request and its wake-up
  // cost it more than the hand-off does.
  if (actor) start_actor(std::move(*actor));
}

void StoreActor::start_actor(EntityActor actor) {
  rt::Executor strand = actor.strand();
  spawn_counted(std::move(strand),
                [actor = std::move(actor)]() mutable { return EntityActor::run(std::move(actor)); });
}

awaitable<bool> StoreActor::forward(meta::MetaCommand command) {
  auto aw = context_->meta.send(std::move(command));
  auto sent = co_await std::move(aw);
  co_return sent.has_value();
}

import::ImportContext StoreActor::import_context() const { return import_context_; }

// ---------------------------------------------------------------- dispatch

awaitable<void> StoreActor::handle_command(api::Request request) {
  const bool empty_export = [&] {
    auto* e = std::get_if<api::ExportPathMsg>(&request.kind);
    return e && e->msg.hash == EMPTY_HASH;
  }();
  if (!empty_export) diag::trace_with(STORE_TARGET, [&] { return request.debug(); });
  auto& kind = request.kind;

  if (auto* m = std::get_if<api::ListBlobsMsg>(&kind)) {
    auto snap = co_await context_->meta.snapshot();
    if (snap) {
      spawn(meta::list_blobs(std::move(*snap), std::move(m->tx)));
    } else {
      spawn(list_error_task<Hash>(std::move(snap.error()), std::move(m->tx)));
    }
  } else if (auto* m = std::get_if<api::BatchMsg>(&kind)) {
    auto [scope, counters] = temp_tags_.create_scope();
    spawn(batch_task(std::move(*m), scope, std::move(counters), context_));
  } else if (auto* m = std::get_if<api::DeleteBlobsMsg>(&kind)) {
    auto [tx, rx] = api::oneshot::channel<IoResult<void>>();
    meta::MetaCommand c{meta::WriteCommand{meta::cmd::DeleteBlobs{std::move(m->msg), std::move(tx)}}};
    auto fw = forward(std::move(c));
    if (co_await std::move(fw)) spawn(relay_reply(std::move(rx), std::move(m->tx), io_to_api));
  } else if (auto* m = std::get_if<api::ImportVornMsg>(&kind)) {
    const Hash hash = m->msg.hash;
    auto aw = send_to_entity(hash, import_vorn_job(std::move(*m), diag::Span::current()));
    co_await std::move(aw);
  } else if (auto* m = std::get_if<api::ExportVornMsg>(&kind)) {
    const Hash hash = m->msg.hash;
    auto aw = send_to_entity(hash, export_vorn_job(std::move(*m), diag::Span::current()));
    co_await std::move(aw);
  } else if (auto* m = std::get_if<api::ExportRangesMsg>(&kind)) {
    const Hash hash = m->msg.hash;
    auto aw = send_to_entity(hash, export_ranges_job(std::move(*m), diag::Span::current()));
    co_await std::move(aw);
  } else if (auto* m = std::get_if<api::ObserveMsg>(&kind)) {
    const Hash hash = m->msg.hash;
    auto aw = send_to_entity(hash, observe_job(std::move(*m), diag::Span::current()));
    co_await std::move(aw);
  } else if (auto* m = std::get_if<api::BlobStatusMsg>(&kind)) {
    meta::MetaCommand c{meta::QueryCommand{meta::cmd::BlobStatus{m->msg.hash, std::move(m->tx)}}};
    auto fw = forward(std::move(c));
    (void)co_await std::move(fw);
  } else if (auto* m = std::get_if<api::ImportBytesMsg>(&kind)) {
    spawn_import([msg = std::move(m->msg), tx = std::move(m->tx), ctx = import_context()]() mutable {
      return import::import_bytes(std::move(msg), std::move(tx), std::move(ctx));
    });
  } else if (auto* m = std::get_if<api::ImportByteStreamMsg>(&kind)) {
    spawn_import([msg = std::move(m->msg), updates = std::move(m->updates), tx = std::move(m->tx),
                  ctx = import_context()]() mutable {
      return import::import_byte_stream(std::move(msg), std::move(updates), std::move(tx), std::move(ctx));
    });
  } else if (auto* m = std::get_if<api::ImportPathMsg>(&kind)) {
    spawn_import([msg = std::move(m->msg), tx = std::move(m->tx), ctx = import_context()]() mutable {
      return import::import_path(std::move(msg), std::move(tx), std::move(ctx));
    });
  } else if (auto* m = std::get_if<api::ExportPathMsg>(&kind)) {
    if (empty_export) {
      spawn(export_empty_path(std::move(*m)));
    } else {
      const Hash hash = m->msg.hash;
      auto aw = send_to_entity(hash, export_path_job(std::move(*m), diag::Span::current()));
      co_await std::move(aw);
    }
  } else if (auto* m = std::get_if<api::ListTagsMsg>(&kind)) {
    auto snap = co_await context_->meta.snapshot();
    if (snap) {
      spawn(meta::list_tags(std::move(*snap), std::move(m->msg), std::move(m->tx)));
    } else {
      spawn(list_error_task<api::TagEntry>(std::move(snap.error()), std::move(m->tx)));
    }
  } else if (auto* m = std::get_if<api::SetTagMsg>(&kind)) {
    auto [tx, rx] = api::oneshot::channel<IoResult<void>>();
    meta::MetaCommand c{meta::WriteCommand{meta::cmd::SetTag{std::move(m->msg), std::move(tx)}}};
    auto fw = forward(std::move(c));
    if (co_await std::move(fw)) spawn(relay_reply(std::move(rx), std::move(m->tx), io_to_api));
  } else if (auto* m = std::get_if<api::DeleteTagsMsg>(&kind)) {
    auto [tx, rx] = api::oneshot::channel<std::uint64_t>();
    meta::MetaCommand c{meta::WriteCommand{meta::cmd::DeleteTags{std::move(m->msg), std::move(tx)}}};
    auto to_reply = [](std::uint64_t n) { return util::Result<std::uint64_t, api::Error>(n); };
    auto fw = forward(std::move(c));
    if (co_await std::move(fw)) spawn(relay_reply(std::move(rx), std::move(m->tx), to_reply));
  } else if (auto* m = std::get_if<api::RenameTagMsg>(&kind)) {
    auto [tx, rx] = api::oneshot::channel<IoResult<void>>();
    meta::MetaCommand c{meta::WriteCommand{meta::cmd::RenameTag{std::move(m->msg), std::move(tx)}}};
    auto fw = forward(std::move(c));
    if (co_await std::move(fw)) spawn(relay_reply(std::move(rx), std::move(m->tx), io_to_api));
  } else if (auto* m = std::get_if<api::CreateTagMsg>(&kind)) {
    auto [tx, rx] = api::oneshot::channel<Tag>();
    meta::MetaCommand c{meta::WriteCommand{meta::cmd::CreateTag{std::move(m->msg), std::move(tx)}}};
    auto to_reply = [](Tag t) { return util::Result<Tag, api::Error>(std::move(t)); };
    auto fw = forward(std::move(c));
    if (co_await std::move(fw)) spawn(relay_reply(std::move(rx), std::move(m->tx), to_reply));
  } else if (auto* m = std::get_if<api::ListTempTagsMsg>(&kind)) {
    spawn(list_temp_tags_task(temp_tags_.list(), std::move(m->tx)));
  } else if (auto* m = std::get_if<api::CreateTempTagMsg>(&kind)) {
    // A requester that has gone gives the tag back, which counts it down.
    (void)m->tx.send(temp_tags_.create(m->msg.scope, m->msg.value));
  } else if (auto* m = std::get_if<api::SyncDbMsg>(&kind)) {
    auto [tx, rx] = api::oneshot::channel<meta::Ack>();
    meta::MetaCommand c{meta::ControlCommand{meta::cmd::SyncDb{std::move(tx)}}};
    auto fw = forward(std::move(c));
    if (co_await std::move(fw)) spawn(relay_reply(std::move(rx), std::move(m->tx), ack_to_api));
  } else if (auto* m = std::get_if<api::WaitIdleMsg>(&kind)) {
    idle_waiters_.push_back(std::move(m->tx));
  } else if (auto* m = std::get_if<api::ShutdownMsg>(&kind)) {
    // The metadata actor closes the database, then replies; this actor
    // goes on serving.
    meta::MetaCommand c{meta::ControlCommand{meta::cmd::Shutdown{std::move(m->tx)}}};
    auto fw = forward(std::move(c));
    (void)co_await std::move(fw);
  } else if (auto* m = std::get_if<api::ClearProtectedMsg>(&kind)) {
    auto [tx, rx] = api::oneshot::channel<meta::Ack>();
    meta::MetaCommand c{meta::QueryCommand{meta::cmd::ClearProtected{std::move(tx)}}};
    auto fw = forward(std::move(c));
    if (co_await std::move(fw)) spawn(relay_reply(std::move(rx), std::move(m->tx), ack_to_api));
  }
}

awaitable<void> StoreActor::handle_internal(InternalCommand command) {
  if (auto* fin = std::get_if<FinishImport>(&command.v)) {
    diag::Span span = fin->span;
    auto body = [](StoreActor* self, FinishImport cmd) -> awaitable<void> {
      diag::trace_with(STORE_TARGET, [&] { return fmt::format("FinishImport({})", cmd.entry.debug()); });
      const HashAndFormat value{cmd.entry.hash, cmd.entry.format};
      if (value.hash == EMPTY_HASH) {
        // The empty blob is in every store: nothing to store, nothing to
        // protect.
        auto done = api::ImportProgressItem::done(TempTag(value));
        auto aw = cmd.tx.send(std::move(done));
        (void)co_await std::move(aw);
        co_return;
      }
      TempTag tag = self->temp_tags_.create(cmd.entry.scope, value);
      diag::Span current = diag::Span::current();
      auto job = finish_import_job(std::move(cmd), std::move(tag), std::move(current));
      auto aw = self->send_to_entity(value.hash, std::move(job));
      co_await std::move(aw);
    }(this, std::move(*fin));
    auto aw = rt::with_span(std::move(span), std::move(body));
    co_await std::move(aw);
  } else if (auto* dump = std::get_if<DumpCommand>(&command.v)) {
    diag::trace(STORE_TARGET, "Dump");
    auto [tx, rx] = api::oneshot::channel<meta::Ack>();
    meta::MetaCommand c{meta::QueryCommand{meta::cmd::Dump{std::move(tx)}}};
    auto to_reply = [](meta::Ack) { return util::IoResult<void>(); };
    auto fw = forward(std::move(c));
    if (co_await std::move(fw)) spawn(relay_reply(std::move(rx), std::move(dump->tx), to_reply));
  } else if (auto* clear = std::get_if<ClearScope>(&command.v)) {
    diag::trace(STORE_TARGET, fmt::format("ClearScope {{ scope: {} }}", clear->scope.id));
    temp_tags_.end_scope(clear->scope);
  }
}

}  // namespace ruvo_blobs::store::fs
