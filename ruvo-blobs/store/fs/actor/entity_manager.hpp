#pragma once
// The entity manager and the entity actors: one actor per hash in use runs
// every per-hash command of that hash as a future of its own task, so the
// commands of one hash interleave only where they wait.  An actor with no
// running command and an empty inbox writes back what must outlive it (the
// bitfield of a blob partly stored in files), hands itself back to the
// manager and waits in a pool of idle actors for its next hash.  The
// manager lives in the main actor's task and needs no lock.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ruvo-blobs/store/fs/context.hpp"
#include "util/rt.hpp"

namespace ruvo_blobs::store::fs {

using util::rt::awaitable;

inline constexpr std::string_view ENTITY_MANAGER_TARGET = "ruvo_blobs::store::fs::util::entity_manager::main_actor";

// The settings the main actor builds its manager with.
inline constexpr std::size_t ENTITY_POOL_CAPACITY = 1024;
inline constexpr std::size_t ENTITY_INBOX_CAPACITY = 32;
// As many as the idle pool: every actor that stops sends two notices, and
// one that waits for room costs a wake-up of its own.
inline constexpr std::size_t ENTITY_NOTICE_CAPACITY = 1024;
inline constexpr std::size_t ENTITY_TASK_SET_CAPACITY = 2;

// What a per-hash command's job is called with.
struct Started {
  EntryContext ctx;
};
struct InboxFull {};
struct InboxClosed {};
using DispatchOutcome = std::variant<Started, InboxFull, InboxClosed>;

// One per-hash command: called once with the outcome of its dispatch; the
// future it returns reports on the command's own reply channel.
using Job = std::move_only_function<awaitable<void>(DispatchOutcome)>;

struct EntityCommand {
  struct Run {
    Hash hash;
    Job job;
  };
  struct Stop {};
  std::variant<Run, Stop> v;
};

enum class StopCause : std::uint8_t { Idle = 0, Soft = 1, Drop = 2 };
// "Idle", "Soft", "Drop".
std::string_view stop_cause_name(StopCause c);

using CommandFutures = util::rt::TaskSet<void>;

struct ActorNotice {
  // The actor is idle and hands back the receiving end of its inbox.
  struct Stopping {
    Hash hash;
    util::rt::mpsc::Receiver<EntityCommand> receiver;
  };
  // The actor has written back its state and hands back its parts.
  struct Stopped {
    EntryContext context;
    std::unique_ptr<CommandFutures> tasks;
  };
  std::variant<Stopping, Stopped> v;
};

class EntityActor {
 public:
  EntityActor(util::rt::mpsc::Receiver<EntityCommand> inbox, util::rt::mpsc::Sender<ActorNotice> notice_sender,
              EntryContext context, std::unique_ptr<CommandFutures> tasks)
      : inbox_(std::move(inbox)),
        notice_sender_(std::move(notice_sender)),
        context_(std::move(context)),
        tasks_(std::move(tasks)) {}
  EntityActor(EntityActor&&) noexcept = default;
  EntityActor& operator=(EntityActor&&) noexcept = default;

  // The actor's loop; ends when the actor stops.
  static awaitable<void> run(EntityActor self);

  const EntryContext& context() const { return context_; }
  // The actor's own strand: its loop and its command futures run there.
  // Start the loop on it without another strand.
  const util::rt::Executor& strand() const { return tasks_->executor(); }

 private:
  friend class EntityManager;
  awaitable<void> stop_idle();
  util::rt::mpsc::Receiver<EntityCommand> inbox_;
  util::rt::mpsc::Sender<ActorNotice> notice_sender_;
  EntryContext context_;
  std::unique_ptr<CommandFutures> tasks_;
};

// Writes back the state of `context`'s hash when its actor stops: the
// bitfield file of a blob partly stored in files; anything else is only
// released.  The entry is left Poisoned until it is reset.
void persist(EntryContext context, StopCause cause);

class EntityManager {
 public:
  // `executor`: what each actor's strand is made over (made once per actor,
  // kept while it is pooled).
  EntityManager(std::shared_ptr<const StoreContext> store_state, util::rt::Executor executor,
                std::size_t pool_capacity = ENTITY_POOL_CAPACITY, std::size_t inbox_capacity = ENTITY_INBOX_CAPACITY,
                std::size_t notice_capacity = ENTITY_NOTICE_CAPACITY,
                std::size_t task_set_capacity = ENTITY_TASK_SET_CAPACITY);

  // Routes one command to the actor of `hash`; gives a new or pooled actor
  // that the caller must start.  A full inbox runs the job with InboxFull,
  // a closed one with InboxClosed, and waits for that future.
  awaitable<std::optional<EntityActor>> send(Hash hash, Job job);
  // One notice of an actor; may give an actor to start again.
  std::optional<EntityActor> handle_shutdown(ActorNotice notice);
  // Tells every live actor to stop and releases the rest of the manager.
  awaitable<void> shutdown_all();

  util::rt::mpsc::Receiver<ActorNotice>& notices() { return *notice_receiver_; }
  bool notices_pending() const { return notice_receiver_ && !notice_receiver_->is_empty(); }
  std::size_t idle_count() const { return idle_pool_.size(); }
  std::size_t slot_count() const { return running_.size(); }

 private:
  using Inbox = util::rt::mpsc::Sender<EntityCommand>;
  struct Running {
    Inbox sender;
  };
  struct Stopping {
    Inbox sender;
    util::rt::mpsc::Receiver<EntityCommand> receiver;
  };
  using EntitySlot = std::variant<Running, Stopping>;

  std::pair<Inbox, std::optional<EntityActor>> spawn_actor(const Hash& hash);
  void recycle_actor(Inbox sender, EntityActor actor);

  std::unordered_map<Hash, EntitySlot> running_;
  std::vector<std::pair<Inbox, EntityActor>> idle_pool_;
  std::optional<util::rt::mpsc::Sender<ActorNotice>> notice_sender_;
  std::optional<util::rt::mpsc::Receiver<ActorNotice>> notice_receiver_;
  std::shared_ptr<const StoreContext> store_state_;
  util::rt::Executor executor_;
  std::size_t pool_capacity_;
  std::size_t inbox_capacity_;
};

}  // namespace ruvo_blobs::store::fs
