#pragma once
// The store's main actor: owns the routing state (the entity manager, the
// temporary-tag table, the task set, the waiters for idleness) and sends
// every request where it belongs: metadata work to the metadata actor,
// per-hash work to the hash's entity actor, imports, listings and batches
// to tasks of its own.  It does no file or database work itself.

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
  // Routes one per-hash job; starts the actor the manager gives.
  awaitable<void> send_to_entity(Hash hash, Job job);
  // Hands a metadata command over; false (and the command dropped) when
  // the metadata actor has gone.
  awaitable<bool> forward(meta::MetaCommand command);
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
  import::ImportOptions import_options_;
  // Held until the actor ends, after every entity actor wrote back.
  std::shared_ptr<void> folder_lock_;
};

}  // namespace ruvo_blobs::store::fs
