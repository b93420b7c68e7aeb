/*
 * Keeps one running actor per remote and a shared table of their inbox senders. A command goes
 * through get_or_start into an inbox; when an actor ends, its task output brings back the commands
 * it did not handle, and restart_or_cleanup_actor either starts a successor with them or drops the
 * entry. Ended actors are reaped by the tick or, when a send finds a closed inbox, by
 * handle_remote_map_message. Table changes replace the whole table, so they must come from one
 * writer at a time.
 */
#include "ruvo/socket/remote_map/remote_map.hpp"

namespace ruvo::socket::remote_map {

namespace diag = util::diag;
namespace rt = util::rt;

std::pair<std::string_view, std::string_view> error_names(RemoteStateActorStoppedKind) {
  return {"RemoteStateActorStoppedError", "Stopped"};
}

LocalAddrsWatcher watch_local_addrs(const DiscoveredDirectAddrs& direct) {
  return direct.addrs.watch().map([](const std::set<DirectAddr>& set) {
    SocketAddrSet out;
    for (auto& d : set) out.insert(d.addr);
    return LocalAddrs(std::move(out));
  });
}

std::optional<InboxSender> ReadOnlyMap::get(const EndpointId& id) const {
  // The loaded pointer keeps this table alive while the iterator is in use, even if the writer
  // stores a new one meanwhile.
  auto t = t_->table.load();
  auto it = t->find(id);
  if (it == t->end()) return std::nullopt;
  return it->second;
}

RemoteMap::RemoteMap(RemoteMapConfig cfg)
    : cfg_(std::move(cfg)), tasks_(cfg_.deps.executor), table_(std::make_shared<detail::SharedTable>()) {}

// Load, copy and store are not one atomic step: if two writers both copied a table of 3 entries
// and each added one, the later store would lose the other's entry.
void RemoteMap::table_put(const EndpointId& id, InboxSender tx) {
  auto next = std::make_shared<detail::ActorTable>(*table_->table.load());
  next->insert_or_assign(id, std::move(tx));
  table_->table.store(std::move(next));
}

void RemoteMap::table_remove(const EndpointId& id) {
  auto next = std::make_shared<detail::ActorTable>(*table_->table.load());
  next->erase(id);
  table_->table.store(std::move(next));
}

// Does not touch the table; callers must put the returned sender there. The initial commands go
// straight to run, so their number is not bound by kInboxCapacity.
InboxSender RemoteMap::create_remote_state_actor(const EndpointId& id, std::vector<RemoteStateCommand> initial) {
  // The remote has its mapped address before its actor exists.
  (void)mapped_addrs_.endpoint_addrs.get_or_insert(id);
  auto actor = std::make_unique<RemoteStateActor>(id, cfg_.deps);
  auto [tx, rx] = rt::mpsc::channel<RemoteStateCommand>(kInboxCapacity);
  diag::Span span;
  {
    // Entered only while the new span is made, so that cfg_.span becomes its parent, and left
    // again before the spawn.
    auto parent = cfg_.span.enter();
    span = diag::Span(diag::Level::Info, kRemoteStateTarget, "RemoteStateActor", {{"remote", id.fmt_short()}});
  }
  auto body = RemoteStateActor::run(std::move(actor), std::move(rx), std::move(initial), cfg_.shutdown_token.child());
  tasks_.spawn(std::move(body), {.span = span, .token = {}, .own_strand = true});
  // Must follow the spawn: a reaper woken earlier could still find the set empty and go back to
  // waiting.
  actor_created_.notify_waiters();
  return tx;
}

InboxSender RemoteMap::get_or_start(const EndpointId& id) {
  // A closed sender is returned too. Starting a second actor here would go wrong later, as reaping
  // the ended one removes the entry by id and would take the new actor's with it.
  if (auto tx = read_only().get(id)) return *tx;
  auto tx = create_remote_state_actor(id, {});
  table_put(id, tx);
  return tx;
}

rt::awaitable<void> RemoteMap::handle_remote_map_message(EndpointId id, RemoteStateCommand cmd) {
  auto tx = get_or_start(id);
  auto sent = co_await tx.send(std::move(cmd));
  if (sent) co_return;
  // The failed send hands the command back, so it can go to the successor.
  RemoteStateCommand back = std::move(sent.error().value);
  for (;;) {
    auto ended = co_await poll_actor_tasks();
    if (ended.first != id) {
      restart_or_cleanup_actor(ended.first, std::move(ended.second));
      continue;
    }
    // Appended last, so commands that reached the old inbox earlier keep their place. The list is
    // now non-empty, which makes the next call a restart.
    ended.second.push_back(std::move(back));
    restart_or_cleanup_actor(id, std::move(ended.second));
    co_return;
  }
}

rt::awaitable<RemoteMap::Ended> RemoteMap::poll_actor_tasks() {
  for (;;) {
    // Taken before the emptiness check, so that an actor started after the check still wakes this
    // wait.
    auto created = actor_created_.notified();
    if (tasks_.is_empty()) {
      co_await created.wait();
      continue;
    }
    auto joined = co_await tasks_.join_next();
    if (!joined) continue;
    auto& outcome = *joined;
    if (outcome) co_return std::move(*outcome);
    if (outcome.error().is_panic()) {
      diag::error(kRemoteMapTarget, "RemoteStateActor panicked.");
      util::panic(outcome.error().panic_message());
    }
    // Cancelled or aborted: nothing to reap.
  }
}

// Call only for an actor that has ended. On restart, the put overwrites the closed sender under
// the same id.
bool RemoteMap::restart_or_cleanup_actor(const EndpointId& id, std::vector<RemoteStateCommand> commands) {
  if (!commands.empty()) {
    diag::trace(kRemoteMapTarget, "restarting terminated RemoteStateActor: messages received during shutdown",
                {{"remote_id", id.to_hex()}});
    auto tx = create_remote_state_actor(id, std::move(commands));
    table_put(id, std::move(tx));
    return false;
  }
  table_remove(id);
  diag::trace(kRemoteMapTarget, "cleaned up RemoteStateActor", {{"remote_id", id.to_hex()}});
  return true;
}

rt::awaitable<EndpointId> RemoteMap::remote_map_actor_tick() { return rt::wait(tick_arm()); }

// Never waits. With two ended actors, the first holding commands and the second none, one call
// restarts the first and returns the second's id. A panic is stored, not raised, so that
// TickArm::take raises it in the caller.
bool RemoteMap::reap_step(std::optional<EndpointId>& out, std::optional<std::string>& panic) {
  for (;;) {
    auto joined = tasks_.try_join_next();
    if (!joined) return false;
    auto& outcome = joined->second;
    if (!outcome) {
      if (!outcome.error().is_panic()) continue;  // cancelled or aborted: nothing to reap
      diag::error(kRemoteMapTarget, "RemoteStateActor panicked.");
      panic = outcome.error().panic_message();
      return true;
    }
    EndpointId id = outcome->first;
    if (restart_or_cleanup_actor(id, std::move(outcome->second))) {
      out = id;
      return true;
    }
  }
}

void RemoteMap::broadcast_network_change(bool is_major) {
  auto t = table_->table.load();
  // The result is dropped on purpose: a full or closed inbox misses this notice instead of holding
  // up the others.
  for (auto& [id, tx] : *t) (void)tx.try_send(NetworkChange{is_major});
}

}  // namespace ruvo::socket::remote_map
