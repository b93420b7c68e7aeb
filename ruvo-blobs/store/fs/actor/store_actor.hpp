#pragma once
// The store's main actor: owns the routing state (the entity manager, the
// temporary-tag table, the task set, the waiters for idleness) and sends
// every request where it belongs: metadata work to the metadata actor,
// per-hash work to the hash's entity actor, imports, listings and batches
// to tasks of its own.  It does no file or database work itself.

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include "ruvo-blobs/api/proto.hpp"
#include "ruvo-blobs/store/fs/actor/entity_manager.hpp"
#include "ruvo-blobs/store/fs/actor/runtime.hpp"
#include "ruvo-blobs/store/fs/actor/temp_tags.hpp"
#include "ruvo-blobs/store/fs/context.hpp"
#include "ruvo-blobs/store/fs/import/import.hpp"

namespace ruvo_blobs::store::fs {

class StoreActor {
 public:
  // Creates the folders, locks the store folder, opens the database
  // (recovering when needed), empties the temporary folder and starts the
  // metadata actor.  Runs on the store's runtime: `executor` is that
  // runtime's, `hash_pool` its hashing pool.
  static awaitable<util::IoResult<StoreActor>> init(std::filesystem::path db_path,
                                                    api::mpsc::Receiver<api::Request> commands,
                                                    api::mpsc::Receiver<InternalCommand> internal_commands,
                                                    api::mpsc::Sender<InternalCommand> internal_sender,
                                                    std::shared_ptr<const Options> options, util::rt::Executor executor,
                                                    util::rt::BlockingPool* hash_pool);
  // The loop; ends once every Store handle is gone, after the entity actors
  // have written back their state and every task has ended.  The runtime
  // goes last.
  static awaitable<void> run(StoreActor self);

  StoreActor(StoreActor&&) noexcept = default;

  // The store's own runtime; set by FileStore::load after init.
  std::unique_ptr<StoreRuntime> runtime;

 private:
  StoreActor(std::shared_ptr<const StoreContext> context, api::mpsc::Receiver<api::Request> commands,
             api::mpsc::Receiver<InternalCommand> internal_commands, util::rt::Executor executor,
             import::ImportOptions import_options, std::shared_ptr<void> folder_lock);

  awaitable<void> loop();
  awaitable<void> handle_command(api::Request request);
  awaitable<void> handle_internal(InternalCommand command);
  // Starts `task` in the task set inside the span current now.
  void spawn(awaitable<void> task);
  // Starts the task `make()` gives, counted (below), on `ex`.
  template <class MakeTask>
  void spawn_counted(util::rt::Executor ex, MakeTask make);
  // Starts an import, counted.
  template <class MakeTask>
  void spawn_import(MakeTask make);
  // Routes one per-hash job; starts the actor the manager gives.
  awaitable<void> send_to_entity(Hash hash, Job job);
  // Starts an entity actor's loop on the actor's own strand, outside any
  // span, counted.
  void start_actor(EntityActor actor);
  // Hands a metadata command over; false (and the command dropped) when
  // the metadata actor has gone.
  awaitable<bool> forward(meta::MetaCommand command);
  // A copy of the one context every import shares.
  import::ImportContext import_context() const;
  void check_idle();
  void take_notice(ActorNotice notice);
  // A request, inside its own span.
  awaitable<void> handle_request(api::Request request);
  awaitable<void> end();

  EntityManager entity_manager_;
  std::vector<api::oneshot::Sender<api::Empty>> idle_waiters_;
  std::shared_ptr<const StoreContext> context_;
  api::mpsc::Receiver<api::Request> commands_;
  api::mpsc::Receiver<InternalCommand> internal_commands_;
  std::unique_ptr<util::rt::TaskSet<void>> tasks_;
  TempTags temp_tags_;
  import::ImportContext import_context_;
  // Imports and entity actor loops, the two tasks every small import
  // starts, are counted instead of joined through the task set: a task of
  // the set costs this actor several allocations to start and a join item
  // to end, and their outcome is only ever logged.  The idle check and the
  // end wait for the count as for the set.
  struct Counted {
    std::atomic<std::size_t> count{0};
    util::rt::Notify drained;  // notified when the count drops to zero
  };
  std::shared_ptr<Counted> counted_;
  // Held until the actor ends, after every entity actor wrote back.
  std::shared_ptr<void> folder_lock_;
};

}  // namespace ruvo_blobs::store::fs
