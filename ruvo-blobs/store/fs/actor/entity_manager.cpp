/*
 * Keeps one actor per hash and moves it through running, stopping and pooled or restarted.
 * EntityManager::send queues a job in the actor's inbox and returns an actor when a new one was
 * needed; the caller has to run it. An idle actor gives up its inbox in a Stopping notice,
 * persists its state, then gives up its context and task set in a Stopped notice. handle_shutdown
 * must get these in that order: it joins the parts again and either pools the actor or returns it
 * to be run for commands that came meanwhile.
 */
#include "ruvo-blobs/store/fs/actor/entity_manager.hpp"

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

namespace ruvo_blobs::store::fs {

namespace rt = util::rt;
namespace diag = util::diag;

std::string_view stop_cause_name(StopCause c) {
  switch (c) {
    case StopCause::Idle:
      return "Idle";
    case StopCause::Soft:
      return "Soft";
    case StopCause::Drop:
      return "Drop";
  }
  // Reached only by a value outside the enum.
  return "Idle";
}

namespace {

// A context needs this before it serves again, since persist takes the state out of the entry.
void reset_entry(EntryContext& ctx) { ctx.entry.replace(VornFileState{StateInitial{}}); }

}  // namespace

void persist(EntryContext context, StopCause cause) {
  const Hash hash = context.hash;
  diag::trace_with(STORE_TARGET,
                   [&] { return fmt::format("persist {} due to {}", hash.debug(), stop_cause_name(cause)); });
  diag::Span span(diag::Level::Info, STORE_TARGET, "persist", {{"hash", hash.fmt_short()}});
  // A guard is enough because persist never suspends.
  diag::Span::Guard entered(span);
  VornFileState state = context.entry.take();
  // Only a partial file has a bitfield to write; any other state is just released.
  if (auto* partial = std::get_if<PartialFileStorage>(&state.v)) {
    const Options& options = *context.store->options;
    const auto path = options.path.bitfield_path(hash);
    diag::trace_with(STORE_TARGET,
                     [&] { return fmt::format("writing bitfield for hash {} to {}", hash.to_hex(), path.string()); });
    auto written = partial->sync_and_write_bitfield(path, options.sync_files);
    // A failed write is logged and goes no further: the callers get no result, and the state is
    // released either way.
    if (!written) {
      diag::error(STORE_TARGET, fmt::format("failed to write bitfield for {} at {}: {}", hash.to_hex(), path.string(),
                                            written.error().debug()));
    }
  }
  // `state` goes here: its files are closed, its memory freed.
}

// ---------------------------------------------------------------- actor

awaitable<void> EntityActor::run(EntityActor self) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    // The join arm takes part only while commands run, so an actor without any waits on its inbox
    // alone.
    auto next = co_await rt::select_random(self.inbox_.recv_arm(),
                                           rt::when(!self.tasks_->is_empty(), self.tasks_->join_next_arm()));
    if (next.index() == 0) {
      auto got = std::get<0>(std::move(next));
      if (!got) {
        // Every sender is gone: write back at once and cancel what runs.
        persist(self.context_, StopCause::Drop);
        co_return;
      }
      auto& cmd = *got;
      if (std::holds_alternative<EntityCommand::Stop>(cmd.v)) {
        // The store ends: let the running commands finish, then write back.
        while (co_await self.tasks_->join_next()) {
        }
        // Comes after the last command has ended, because persist takes away the state those
        // commands work on.
        persist(self.context_, StopCause::Soft);
        co_return;
      }
      auto& run = std::get<EntityCommand::Run>(cmd.v);
      auto future = run.job(DispatchOutcome{Started{self.context_}});
      // Commands run on the actor's own executor, without a strand of their own.
      self.tasks_->spawn_on(ex, std::move(future), rt::SpawnOptions{.own_strand = false});
    }
    // A finished command needs nothing more: it answered on its own channel.
    if (self.tasks_->is_empty() && self.inbox_.is_empty()) {
      // Both conditions matter: a running command still uses the entry, and a queued one is work
      // to do. One that arrives after the check is not lost, as the inbox goes to the manager with
      // what it holds.
      co_await self.stop_idle();
      co_return;
    }
  }
}

awaitable<void> EntityActor::stop_idle() {
  if (!tasks_->is_empty()) util::panic("Tasks must be empty before recycling");
  {
    // From here the actor reads no commands, but the channel stays open, so senders can go on
    // queueing. `inbox_` is moved from and must not be used again.
    ActorNotice n{ActorNotice::Stopping{context_.hash, std::move(inbox_)}};
    auto aw = notice_sender_.send(std::move(n));
    (void)co_await std::move(aw);
  }
  // Between the two notices on purpose: the manager restarts the hash only after Stopped, so a
  // restarted actor cannot run while the old state is still being written.
  persist(context_, StopCause::Idle);
  {
    ActorNotice n{ActorNotice::Stopped{std::move(context_), std::move(tasks_)}};
    auto aw = notice_sender_.send(std::move(n));
    (void)co_await std::move(aw);
  }
}

// ---------------------------------------------------------------- manager

EntityManager::EntityManager(std::shared_ptr<const StoreContext> store_state, rt::Executor executor,
                             std::size_t pool_capacity, std::size_t inbox_capacity, std::size_t notice_capacity,
                             std::size_t task_set_capacity)
    : store_state_(std::move(store_state)),
      executor_(std::move(executor)),
      pool_capacity_(pool_capacity),
      inbox_capacity_(inbox_capacity) {
  // The task set of an actor grows as needed; its initial room is only a
  // hint here.
  (void)task_set_capacity;
  auto [tx, rx] = rt::mpsc::channel<ActorNotice>(notice_capacity);
  notice_sender_.emplace(std::move(tx));
  notice_receiver_.emplace(std::move(rx));
  idle_pool_.reserve(pool_capacity_);
}

// The second part is empty when the hash already has an actor; otherwise it is an actor that the
// caller must run.
std::pair<EntityManager::Inbox, std::optional<EntityActor>> EntityManager::spawn_actor(const Hash& hash) {
  if (auto it = running_.find(hash); it != running_.end()) {
    auto& slot = it->second;
    // A stopping actor's sender is handed out too: the command waits in the inbox until Stopped
    // arrives, and no second actor is made for the hash.
    Inbox sender = std::holds_alternative<Running>(slot) ? std::get<Running>(slot).sender
                                                          : std::get<Stopping>(slot).sender;
    return {std::move(sender), std::nullopt};
  }
  std::optional<EntityActor> actor;
  Inbox sender = [&] {
    if (!idle_pool_.empty()) {
      // Moved out before pop_back destroys the element. A pooled actor keeps its channel and task
      // set; its hash, store and entry are set anew.
      auto [s, a] = std::move(idle_pool_.back());
      idle_pool_.pop_back();
      a.context_.hash = hash;
      a.context_.store = store_state_;
      reset_entry(a.context_);
      actor.emplace(std::move(a));
      return std::move(s);
    }
    auto [tx, rx] = rt::mpsc::channel<EntityCommand>(inbox_capacity_);
    // The actor's strand lives with its command set and goes to the pool
    // with it: a strand made and dropped for every hash took the strand
    // service's lock twice on the main actor's thread.
    actor.emplace(std::move(rx), *notice_sender_, EntryContext{hash, store_state_, VornFileEntry()},
                  std::make_unique<CommandFutures>(util::rt::Executor(boost::asio::make_strand(executor_))));
    return std::move(tx);
  }();
  // Registered before the actor runs, so the next send for this hash finds it.
  running_.emplace(hash, Running{sender});
  return {std::move(sender), std::move(actor)};
}

awaitable<std::optional<EntityActor>> EntityManager::send(Hash hash, Job job) {
  auto [sender, actor] = spawn_actor(hash);
  EntityCommand cmd{EntityCommand::Run{hash, std::move(job)}};
  // Does not wait for room, so one busy hash cannot hold up the caller; a refused command comes
  // back in the error.
  auto tried = sender.try_send(std::move(cmd));
  if (!tried) {
    auto& back = std::get<EntityCommand::Run>(tried.error().value.v);
    if (tried.error().is_full()) {
      diag::warn(ENTITY_MANAGER_TARGET,
                 fmt::format("Entity actor inbox is full, cannot send command to entity actor {}.", hash.debug()));
      // The job answers its requester itself, and that answer is awaited here before send returns.
      auto future = back.job(DispatchOutcome{InboxFull{}});
      co_await std::move(future);
    } else {
      diag::error(ENTITY_MANAGER_TARGET,
                  fmt::format("Entity actor inbox is closed, cannot send command to entity actor {}.", hash.debug()));
      auto future = back.job(DispatchOutcome{InboxClosed{}});
      co_await std::move(future);
    }
  }
  co_return std::move(actor);
}

// Returns an actor only when it has to be run again; in every other case the notice is fully dealt
// with here.
std::optional<EntityActor> EntityManager::handle_shutdown(ActorNotice notice) {
  if (auto* stopping = std::get_if<ActorNotice::Stopping>(&notice.v)) {
    auto it = running_.find(stopping->hash);
    if (it == running_.end()) {
      diag::error(ENTITY_MANAGER_TARGET,
                  fmt::format("Received shutdown command for unknown entity actor {}", stopping->hash.debug()));
      return std::nullopt;
    }
    if (auto* run = std::get_if<Running>(&it->second)) {
      // The sender is taken out first, because assigning Stopping to the slot destroys the Running
      // that `run` points to.
      Inbox sender = std::move(run->sender);
      it->second = Stopping{std::move(sender), std::move(stopping->receiver)};
      return std::nullopt;
    }
    diag::error(ENTITY_MANAGER_TARGET,
                fmt::format("Received shutdown command for entity actor {} that is already shutting down",
                            stopping->hash.debug()));
    // The slot goes, so the next command for this hash gets another actor.
    running_.erase(it);
    return std::nullopt;
  }
  auto& stopped = std::get<ActorNotice::Stopped>(notice.v);
  // A copy, since the context is moved into the actor before the hash is used for the last time.
  const Hash hash = stopped.context.hash;
  auto it = running_.find(hash);
  if (it == running_.end()) {
    diag::error(ENTITY_MANAGER_TARGET,
                fmt::format("Received shutdown complete command for unknown entity actor {}", hash.debug()));
    return std::nullopt;
  }
  if (std::holds_alternative<Running>(it->second)) {
    diag::error(ENTITY_MANAGER_TARGET,
                fmt::format("Received shutdown complete command for entity actor {} that is not shutting down",
                            hash.debug()));
    running_.erase(it);
    return std::nullopt;
  }
  auto slot = std::get<Stopping>(std::move(it->second));
  running_.erase(it);
  EntityActor actor(std::move(slot.receiver), *notice_sender_, std::move(stopped.context), std::move(stopped.tasks));
  // Decides by what came during the stop: a job sent while persist ran sits in this inbox, so the
  // actor goes back to the map and to the caller; with an empty inbox it is recycled.
  if (actor.inbox_.is_empty()) {
    recycle_actor(std::move(slot.sender), std::move(actor));
    return std::nullopt;
  }
  // Commands came while it stopped: the same actor serves them, from a
  // fresh state.
  reset_entry(actor.context_);
  running_.emplace(hash, Running{std::move(slot.sender)});
  return actor;
}

void EntityManager::recycle_actor(Inbox sender, EntityActor actor) {
  // The one left is `sender` itself. Any other holder could later put a command for the old hash
  // into an actor that serves a new one.
  if (actor.inbox_.sender_count() != 1) util::panic("There must be only one sender left");
  if (!actor.inbox_.is_empty()) util::panic("Cannot recycle actor with pending messages");
  if (!actor.tasks_->is_empty()) util::panic("Tasks must be empty before recycling");
  reset_entry(actor.context_);
  // With a full pool both are dropped on return, which closes the channel.
  if (idle_pool_.size() < pool_capacity_) idle_pool_.emplace_back(std::move(sender), std::move(actor));
}

awaitable<void> EntityManager::shutdown_all() {
  // The loop below suspends, so it walks a local map; clear() then gives the moved-from member a
  // definite empty state.
  auto slots = std::move(running_);
  running_.clear();
  for (auto& [hash, slot] : slots) {
    // A stopping actor no longer reads its inbox, whose receiver the slot
    // holds: a Stop would be dropped with it (and could wait for room for
    // ever), so it gets none; it writes back its state and ends anyway.
    if (auto* run = std::get_if<Running>(&slot)) {
      // Waits for room, unlike the try_send for jobs, so a full inbox still gets its Stop.
      EntityCommand stop{EntityCommand::Stop{}};
      auto aw = run->sender.send(std::move(stop));
      (void)co_await std::move(aw);
    }
  }
  // Senders go only after the Stops are queued: an inbox that closed without one would end its
  // actor by the Drop path, cancelling its commands.
  slots.clear();
  idle_pool_.clear();
  notice_sender_.reset();
  // No notice is read after this; stop_idle ignores the results of its sends, so an actor still
  // stopping writes back all the same.
  notice_receiver_.reset();
}

}  // namespace ruvo_blobs::store::fs
