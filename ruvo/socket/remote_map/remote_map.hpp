#pragma once
// The registry of remote actors: one actor per remote endpoint, started the
// first time the remote is named, restarted when commands reached it while
// it ended, forgotten when it ended idle.  Owned and changed by the socket
// actor only; other tasks read the table through a ReadOnlyMap.

#include <atomic>
#include <functional>
#include <memory>
#include <unordered_map>

#include "ruvo/socket/direct_addrs.hpp"
#include "ruvo/socket/mapped_addrs.hpp"
#include "ruvo/socket/remote_map/remote_state.hpp"

namespace ruvo::socket::remote_map {

inline constexpr std::string_view kRemoteMapTarget = "ruvo::socket::remote_map";

using InboxSender = util::rt::mpsc::Sender<RemoteStateCommand>;

// A socket request that got no answer from the remote's actor.
enum class RemoteStateActorStoppedKind { Stopped };
std::pair<std::string_view, std::string_view> error_names(RemoteStateActorStoppedKind k);
class RemoteStateActorStoppedError : public util::TypedError<RemoteStateActorStoppedKind> {
 public:
  explicit RemoteStateActorStoppedError(std::source_location loc = std::source_location::current())
      : TypedError(RemoteStateActorStoppedKind::Stopped, "endpoint state actor stopped", loc) {}
};

namespace detail {
using ActorTable = std::unordered_map<EndpointId, InboxSender>;
// Copy on write: readers load the current table without ever blocking the
// writer, and a sender they hold stays valid after a replace or remove.
struct SharedTable {
  std::atomic<std::shared_ptr<const ActorTable>> table{std::make_shared<const ActorTable>()};
};
}  // namespace detail

class ReadOnlyMap {
 public:
  explicit ReadOnlyMap(std::shared_ptr<detail::SharedTable> t) : t_(std::move(t)) {}
  // Never starts an actor.
  std::optional<InboxSender> get(const EndpointId& id) const;
  std::size_t len() const { return t_->table.load()->size(); }

 private:
  std::shared_ptr<detail::SharedTable> t_;
};

// What the actors watch of the socket's direct addresses: their socket
// addresses (a change of type alone wakes nobody).
LocalAddrsWatcher watch_local_addrs(const DiscoveredDirectAddrs& direct);

struct RemoteMapConfig {
  RemoteStateDeps deps;
  util::rt::CancellationToken shutdown_token;
  util::diag::Span span;
};

class RemoteMap {
 public:
  using Ended = RemoteStateActor::RunOutput;
  class TickArm;

  explicit RemoteMap(RemoteMapConfig cfg);

  InboxSender create_remote_state_actor(const EndpointId& id, std::vector<RemoteStateCommand> initial);
  // The entry's sender, starting an actor when there is none (an entry whose
  // actor ended is returned as it is).
  InboxSender get_or_start(const EndpointId& id);
  // Completes once the command is in an actor's inbox or in a restarted
  // actor's initial commands.
  util::rt::awaitable<void> handle_remote_map_message(EndpointId id, RemoteStateCommand cmd);
  // Completes with the id of an actor whose entry was removed; restarts
  // along the way do not complete it.  The arm form is for the socket
  // actor's select loop.
  util::rt::awaitable<EndpointId> remote_map_actor_tick();
  TickArm tick_arm();
  // The next ended actor's output (waits while none ended, also while there
  // are no actors at all).  A panicked actor's panic goes on in the caller.
  util::rt::awaitable<Ended> poll_actor_tasks();
  // True when the entry was removed, false when the actor was restarted.
  bool restart_or_cleanup_actor(const EndpointId& id, std::vector<RemoteStateCommand> commands);
  void broadcast_network_change(bool is_major);

  ReadOnlyMap read_only() const { return ReadOnlyMap(table_); }
  // The socket's address maps, made with the remote map; copies share them.
  const MappedAddrs& mapped_addrs() const { return mapped_addrs_; }
  std::size_t running_tasks() const { return tasks_.len(); }

 private:
  // Reaps ended actors until one is removed (true, `out` set) or none is
  // left to reap (false).  A panicked actor gives true with `panic` set.
  bool reap_step(std::optional<EndpointId>& out, std::optional<std::string>& panic);
  void table_put(const EndpointId& id, InboxSender tx);
  void table_remove(const EndpointId& id);

  RemoteMapConfig cfg_;
  MappedAddrs mapped_addrs_;
  util::rt::TaskSet<Ended> tasks_;
  util::rt::Notify actor_created_;
  std::shared_ptr<detail::SharedTable> table_;
};

class RemoteMap::TickArm final : public util::rt::detail::ArmBase {
 public:
  using output = EndpointId;
  explicit TickArm(RemoteMap& m)
      : m_(&m), join_(m.tasks_.join_next_arm()), created_(m.actor_created_.notified().arm()) {}
  TickArm(TickArm&& o) noexcept
      : m_(o.m_), join_(std::move(o.join_)), created_(std::move(o.created_)), out_(o.out_), panic_(o.panic_) {}
  bool poll() override { return m_->reap_step(out_, panic_); }
  // Woken when an actor ends, and when one starts (the set may have been
  // empty).
  void subscribe(util::rt::detail::Waker& w) override {
    join_.subscribe(w);
    created_.subscribe(w);
  }
  void unsubscribe() override {
    join_.unsubscribe();
    created_.unsubscribe();
  }
  // The panic of an actor goes on in the caller.
  output take() {
    if (panic_) util::panic(*panic_);
    return *out_;
  }

 private:
  RemoteMap* m_;
  util::rt::TaskSet<Ended>::JoinNextArm join_;
  util::rt::Notified::WaitArm created_;
  std::optional<EndpointId> out_;
  std::optional<std::string> panic_;
};

inline RemoteMap::TickArm RemoteMap::tick_arm() { return TickArm(*this); }

}  // namespace ruvo::socket::remote_map
