#pragma once
// The metadata actor: the only task that begins transactions on
// "blobs.db".  It serves one inbox of `MetaCommand`s and turns runs of small
// commands into few transactions: consecutive queries share one read
// transaction, consecutive writes (and the queries among them, which see
// the batch's own changes) share one write transaction that commits when
// the batch ends (count or time limit, a control command, a closed inbox,
// or the inbox running empty while a requester in the batch waits for its
// reply: holding the batch open then only delays that requester).
// Files the batch scheduled are removed only after its commit.  Requesters
// of write commands are answered only after the commit that holds their
// change, so a success is never reported for a change that did not last.
// `MetaClient` is the handle other tasks use.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "ruvo-blobs/api/proto.hpp"
#include "ruvo-blobs/format/hash.hpp"
#include "ruvo-blobs/format/tag.hpp"
#include "ruvo-blobs/store/fs/meta/db.hpp"
#include "ruvo-blobs/store/fs/meta/entry_state.hpp"
#include "ruvo-blobs/store/fs/meta/error.hpp"
#include "ruvo-blobs/store/fs/meta/handlers.hpp"
#include "ruvo-blobs/store/fs/meta/tables.hpp"
#include "util/rt.hpp"

namespace ruvo_blobs::store::fs::meta {

namespace rt = util::rt;
using Ack = std::monostate;

// A read transaction with the four blob tables opened on it; valid for as
// long as its holder keeps it.
struct TableSnapshot {
  std::unique_ptr<kv::ReadTransaction> tx;
  ReadOnlyTables tables;
};

namespace cmd {
struct Get {
  Hash hash;
  rt::oneshot::Sender<std::optional<EntryState>> tx;
};
struct BlobStatus {
  Hash hash;
  rt::oneshot::Sender<api::BlobStatus> tx;
};
struct ClearProtected {
  rt::oneshot::Sender<Ack> tx;
};
struct Dump {
  rt::oneshot::Sender<Ack> tx;
};
using Update = meta::Update<rt::oneshot::Sender<Ack>>;
using Set = meta::Set<rt::oneshot::Sender<Ack>>;
struct DeleteBlobs {
  api::BlobDeleteRequest request;
  rt::oneshot::Sender<util::IoResult<void>> tx;
};
struct SetTag {
  api::SetTagRequest request;
  rt::oneshot::Sender<util::IoResult<void>> tx;
};
struct DeleteTags {
  api::DeleteTagsRequest request;
  rt::oneshot::Sender<std::uint64_t> tx;
};
struct RenameTag {
  api::RenameTagRequest request;
  rt::oneshot::Sender<util::IoResult<void>> tx;
};
struct CreateTag {
  api::CreateTagRequest request;
  rt::oneshot::Sender<Tag> tx;
};
struct SyncDb {
  rt::oneshot::Sender<Ack> tx;
};
struct Shutdown {
  rt::oneshot::Sender<Ack> tx;
};
struct Snapshot {
  rt::oneshot::Sender<TableSnapshot> tx;
};
}  // namespace cmd

using QueryCommand = std::variant<cmd::Get, cmd::BlobStatus, cmd::ClearProtected, cmd::Dump>;
using WriteCommand =
    std::variant<cmd::Update, cmd::Set, cmd::DeleteBlobs, cmd::SetTag, cmd::DeleteTags, cmd::RenameTag, cmd::CreateTag>;
using ControlCommand = std::variant<cmd::SyncDb, cmd::Shutdown, cmd::Snapshot>;
using MetaCommand = std::variant<QueryCommand, WriteCommand, ControlCommand>;

// The inbox with a one-message push-back slot.
class PeekableInbox {
 public:
  explicit PeekableInbox(rt::mpsc::Receiver<MetaCommand> rx) : rx_(std::move(rx)) {}
  // The slot's message, else the next of the channel; nothing once closed
  // and drained.
  rt::awaitable<std::optional<MetaCommand>> recv();
  void push_back(MetaCommand m) { slot_.emplace(std::move(m)); }
  // The next message if `accept` takes it before `deadline` (a refused one
  // goes back into the slot); nothing at the deadline or when closed.
  rt::awaitable<std::optional<MetaCommand>> extract(bool (*accept)(const MetaCommand&), const rt::Clock& clock,
                                                    rt::Instant deadline);
  // As extract, without waiting: nothing when the inbox is empty now.
  std::optional<MetaCommand> try_extract(bool (*accept)(const MetaCommand&));

 private:
  rt::mpsc::Receiver<MetaCommand> rx_;
  std::optional<MetaCommand> slot_;
};

struct MetaActor {
  PeekableInbox inbox;
  MetaDbState state;
  rt::Clock clock{};
  // Where Dump writes.
  std::FILE* dump_out = stdout;
  // Called after every successful commit (diagnostics and tests).
  std::function<void()> on_commit{};
  // The wall clock of automatic tag names.
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
};

rt::awaitable<ActorResult<void>> meta_actor_run(MetaActor& actor);
// Runs the loop; an error is logged as "metadata db actor stopped: {}".
rt::awaitable<void> meta_actor_task(MetaActor actor);

// The entry of `hash` with its inline bytes attached; a missing inline row
// is an inconsistent state.
ActorResult<std::optional<EntryState>> lookup_entry(const ReadOnlyTables& tables, const Hash& hash);

// The commit of an update sent without waiting: `wait()` returns once the
// commit that holds the change is done; "receive update" when the actor
// stopped first (its commit failed).
class CommitWait {
 public:
  explicit CommitWait(rt::oneshot::Receiver<Ack> rx) : rx_(std::move(rx)) {}
  rt::awaitable<util::IoResult<void>> wait();

 private:
  rt::oneshot::Receiver<Ack> rx_;
};

// The handle to the actor's inbox.  Failures are I/O errors of kind other:
// "actor down", "send snapshot", "receive snapshot", "send get",
// "receive get", "send update", "receive update".
class MetaClient {
 public:
  explicit MetaClient(rt::mpsc::Sender<MetaCommand> tx) : tx_(std::move(tx)) {}
  rt::awaitable<util::IoResult<void>> send(MetaCommand command) const;
  rt::awaitable<util::IoResult<TableSnapshot>> snapshot() const;
  rt::awaitable<util::IoResult<std::optional<EntryState>>> get(Hash hash) const;
  rt::awaitable<util::IoResult<void>> set(Hash hash, EntryState state) const;
  rt::awaitable<util::IoResult<void>> update(Hash hash, EntryState state) const;
  // update that returns once the change is sent: its commit is waited for
  // when the caller needs it.
  rt::awaitable<util::IoResult<CommitWait>> update_deferred(Hash hash, EntryState state) const;
  rt::awaitable<util::IoResult<void>> update_nowait(Hash hash, EntryState state) const;
  // update_nowait without waiting for room: false when the inbox is full
  // or closed.
  bool try_update_nowait(const Hash& hash, EntryState state) const;

 private:
  rt::mpsc::Sender<MetaCommand> tx_;
};

}  // namespace ruvo_blobs::store::fs::meta
