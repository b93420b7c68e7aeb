/*
 * Runs the loop that owns the metadata database, and the client calls that feed it. A client
 * method pairs its request with a oneshot sender, queues it and, where it needs the outcome, waits
 * on the receiver. The loop takes one message and either handles it directly, if it is a control
 * command, or puts it back into the inbox slot and opens a transaction whose batch takes it out
 * again. Write replies gather as closures that run after the commit, while query replies go out at
 * once. An error that reaches the loop closes the database and ends it, leaving waiting requesters
 * without a reply.
 */
#include "ruvo-blobs/store/fs/meta/actor.hpp"

#include <fmt/format.h>

#include "ruvo-blobs/store/fs/meta/dump.hpp"
#include "ruvo-blobs/store/fs/meta/write_commands.hpp"
#include "util/diag.hpp"

namespace ruvo_blobs::store::fs::meta {

using util::unexpected;
namespace diag = util::diag;

// ---------------------------------------------------------------- inbox

rt::awaitable<std::optional<MetaCommand>> PeekableInbox::recv() {
  if (slot_) {
    std::optional<MetaCommand> m = std::move(slot_);
    // Moving from an optional leaves it engaged with a moved-from value, so without this reset the
    // next call would hand out a hollow message.
    slot_.reset();
    co_return m;
  }
  auto got = co_await rx_.recv();
  if (!got) co_return std::nullopt;
  co_return std::optional<MetaCommand>(std::move(*got));
}

// A refusal, a passed deadline and a closed channel all give nothing. The batch loops simply end
// on it, and the next recv() sorts the cases out: it returns the refused message, waits for a new
// one, or reports the close.
rt::awaitable<std::optional<MetaCommand>> PeekableInbox::extract(bool (*accept)(const MetaCommand&),
                                                                 const rt::Clock& clock, rt::Instant deadline) {
  std::optional<MetaCommand> m;
  // A message in the slot is taken without looking at the deadline, so the command that opened a
  // batch is handled even if the time is already up.
  if (slot_) {
    m = std::move(slot_);
    slot_.reset();
  } else {
    auto arm = rx_.recv_arm();
    auto timer = clock.at(deadline);
    auto r = co_await rt::select_random(std::move(arm), std::move(timer));
    if (r.index() != 0) co_return std::nullopt;
    auto& got = std::get<0>(r);
    if (!got) co_return std::nullopt;
    m.emplace(std::move(*got));
  }
  if (!accept(*m)) {
    // The slot is empty here, as the message either came out of it or was read because it held
    // none. Nothing is overwritten, and the refused message stays ahead of those still in the
    // channel.
    push_back(std::move(*m));
    co_return std::nullopt;
  }
  co_return m;
}

std::optional<MetaCommand> PeekableInbox::try_extract(bool (*accept)(const MetaCommand&)) {
  std::optional<MetaCommand> m;
  if (slot_) {
    m = std::move(slot_);
    slot_.reset();
  } else {
    auto got = rx_.try_recv();
    if (!got) return std::nullopt;
    m.emplace(std::move(*got));
  }
  if (!accept(*m)) {
    push_back(std::move(*m));
    return std::nullopt;
  }
  return m;
}

// ---------------------------------------------------------------- handlers

ActorResult<std::optional<EntryState>> lookup_entry(const ReadOnlyTables& tables, const Hash& hash) {
  auto entry = read_entry(tables.blobs, hash);
  // Passes on both a failed read and an unknown hash, which is a success that holds nothing.
  if (!entry || !*entry) return entry;
  if (auto* c = std::get_if<Complete>(&(**entry).state)) {
    if (auto* d = std::get_if<DataInline>(&c->data_location)) {
      auto row = tables.inline_data.get(hash.view());
      if (!row) return unexpected(ActorError::storage(std::move(row.error())));
      // The entry promises a row that is not there. handle_query lets this kind of error fail the
      // one request, unlike the storage error above.
      if (!*row) return unexpected(ActorError::inconsistent(fmt::format("inline data missing for {}", hash.to_hex())));
      d->data = std::move(**row);
    }
    if (auto* o = std::get_if<OutboardInline>(&c->outboard_location)) {
      auto row = tables.inline_outboard.get(hash.view());
      if (!row) return unexpected(ActorError::storage(std::move(row.error())));
      if (!*row) {
        return unexpected(ActorError::inconsistent(fmt::format("inline outboard missing for {}", hash.to_hex())));
      }
      o->data = std::move(**row);
    }
  }
  return entry;
}

namespace {

// The index is the position in MetaCommand: 0 query, 1 write, 2 control. Reordering that variant
// would silently change what these tests and the loop select.
bool is_query(const MetaCommand& m) { return m.index() == 0; }
bool is_query_or_write(const MetaCommand& m) { return m.index() != 2; }

// The result of the send is dropped, because a requester that stopped waiting must not disturb the
// actor.
template <class T, class V>
void answer(rt::oneshot::Sender<T>& tx, V&& v) {
  (void)tx.send(T(std::forward<V>(v)));
}

ActorResult<void> handle_query(const ReadOnlyTables& tables, ProtectedHashes& protected_hashes, QueryCommand& q,
                               std::FILE* dump_out) {
  if (auto* dump = std::get_if<cmd::Dump>(&q)) {
    diag::trace(TARGET, "Dump");
    diag::trace(TARGET, "dumping database");
    if (auto r = dump_tables(tables, dump_out); !r) return r;
    answer(dump->tx, Ack{});
    return {};
  }
  if (auto* get = std::get_if<cmd::Get>(&q)) {
    auto entry = lookup_entry(tables, get->hash);
    if (!entry) {
      // A damaged entry fails this request only; the database failing ends the actor.
      if (entry.error().kind() != ActorErrorKind::Inconsistent) return unexpected(std::move(entry.error()));
      diag::error(TARGET, fmt::format("get of {} failed: {}", get->hash.to_hex(), entry.error().display()));
      // No answer is sent: the sender goes away with the command, and the client's get() reports
      // "receive get".
      return {};
    }
    answer(get->tx, std::move(*entry));
    return {};
  }
  if (auto* st = std::get_if<cmd::BlobStatus>(&q)) {
    auto status = blob_status(tables, st->hash);
    if (!status) return unexpected(std::move(status.error()));
    answer(st->tx, *status);
    return {};
  }
  auto& clear = std::get<cmd::ClearProtected>(q);
  // The set lives in the actor's memory, so clearing it needs no write transaction and is not
  // undone when the surrounding batch fails.
  protected_hashes.clear();
  answer(clear.tx, Ack{});
  return {};
}

using AfterCommit = std::vector<std::function<void()>>;

// std::function needs a copyable target, so the sender and the value sit behind shared pointers
// and a copy of the closure never copies them. If the batch fails, the closure is destroyed
// without running and the requester sees its channel close.
template <class T, class V>
void answer_after(AfterCommit& after, rt::oneshot::Sender<T>& tx, V v) {
  after.push_back([t = std::make_shared<rt::oneshot::Sender<T>>(std::move(tx)),
                   value = std::make_shared<V>(std::move(v))]() mutable { (void)t->send(T(std::move(*value))); });
}

ActorResult<void> handle_write(Tables& tables, MetaActor& a, WriteCommand& w, AfterCommit& after) {
  auto& ph = a.state.protected_hashes;
  // The case numbers are the positions in WriteCommand, from 0 for Update to 6 for CreateTag,
  // which takes the default. A new or moved alternative must be matched here.
  switch (w.index()) {
    case 0: {
      auto r = update_entry(std::move(std::get<cmd::Update>(w)), ph, tables);
      if (!r) return unexpected(std::move(r.error()));
      // An update sent without a reply sender adds nothing to `after`, so it does not make the
      // batch hurry to its commit.
      if (r->reply) answer_after(after, *r->reply, Ack{});
      return {};
    }
    case 1: {
      auto r = set_entry(std::move(std::get<cmd::Set>(w)), ph, tables);
      if (!r) return unexpected(std::move(r.error()));
      if (r->reply) answer_after(after, *r->reply, Ack{});
      return {};
    }
    case 2: {
      auto& c = std::get<cmd::DeleteBlobs>(w);
      if (auto r = delete_blobs(tables, ph, c.request); !r) return r;
      answer_after(after, c.tx, util::IoResult<void>());
      return {};
    }
    case 3: {
      auto& c = std::get<cmd::SetTag>(w);
      // The result goes to the requester whether it is a success or an error, so a failed set_tag
      // does not stop the batch, unlike an error returned by the other cases.
      answer_after(after, c.tx, set_tag(tables, c.request));
      return {};
    }
    case 4: {
      auto& c = std::get<cmd::DeleteTags>(w);
      auto n = delete_tags(tables, c.request);
      if (!n) return unexpected(std::move(n.error()));
      answer_after(after, c.tx, *n);
      return {};
    }
    case 5: {
      auto& c = std::get<cmd::RenameTag>(w);
      auto r = rename_tag(tables, c.request);
      if (!r) return unexpected(std::move(r.error()));
      // There are two layers here: the outer error above ends the actor, while the inner result is
      // the requester's own answer.
      answer_after(after, c.tx, std::move(*r));
      return {};
    }
    default: {
      auto& c = std::get<cmd::CreateTag>(w);
      auto t = create_tag(tables, c.request, a.wall_clock());
      if (!t) return unexpected(std::move(t.error()));
      answer_after(after, c.tx, std::move(*t));
      return {};
    }
  }
}

// Kind and loop turn make the name: if the third turn is a write batch, each of its commands is
// traced as "w3".
diag::Span tx_span(char kind, std::uint64_t n) {
  return diag::Span(diag::Level::Info, TARGET, "tx", {{"op", fmt::format("{}{}", kind, n)}});
}

}  // namespace

rt::awaitable<ActorResult<void>> meta_actor_run(MetaActor& a) {
  std::uint64_t n = 0;
  std::optional<rt::oneshot::Sender<Ack>> shutdown;
  auto& state = a.state;
  const auto& limits = state.limits;
  for (;;) {
    ++n;
    auto received = co_await a.inbox.recv();
    if (!received) break;
    MetaCommand m = std::move(*received);
    if (m.index() == 2) {
      auto span = tx_span('t', n);
      diag::Span::Guard guard(span);
      auto& c = std::get<ControlCommand>(m);
      if (auto* sync = std::get_if<cmd::SyncDb>(&c)) {
        // Needs no work of its own. A write batch refuses control commands and commits before the
        // loop receives again, so writes queued ahead of this one are already committed.
        answer(sync->tx, Ack{});
      } else if (auto* sd = std::get_if<cmd::Shutdown>(&c)) {
        if (auto r = write_run_record(state.database()); !r) {
          state.close_database();
          co_return unexpected(std::move(r.error()));
        }
        // The reply is held back until the database is closed after the loop. If the run record
        // cannot be written, it is not sent at all.
        shutdown.emplace(std::move(sd->tx));
        break;
      } else {
        auto& snap = std::get<cmd::Snapshot>(c);
        auto rtx = state.database().begin_read();
        if (!rtx) {
          state.close_database();
          co_return unexpected(ActorError::transaction(std::move(rtx.error())));
        }
        // The transaction goes on the heap before the tables are opened on it, so its address
        // stays the same while the snapshot is moved to the requester.
        auto holder = std::make_unique<kv::ReadTransaction>(std::move(*rtx));
        auto tables = open_read_tables(*holder);
        if (!tables) {
          state.close_database();
          co_return unexpected(ActorError::table(std::move(tables.error())));
        }
        answer(snap.tx, TableSnapshot{std::move(holder), std::move(*tables)});
      }
      continue;
    }
    const bool read_batch = is_query(m);
    // recv() has just emptied the slot, so no message is overwritten. The batch loop then takes
    // this first command like the others and counts it towards the limit.
    a.inbox.push_back(std::move(m));
    if (read_batch) {
      auto rtx = state.database().begin_read();
      if (!rtx) {
        state.close_database();
        co_return unexpected(ActorError::transaction(std::move(rtx.error())));
      }
      auto tables = open_read_tables(*rtx);
      if (!tables) {
        state.close_database();
        co_return unexpected(ActorError::table(std::move(tables.error())));
      }
      const auto deadline = a.clock.now() + limits.max_read_duration;
      // The limit must be at least 1: with 0 the command would stay in the slot and the outer loop
      // would turn for ever without handling it.
      for (std::size_t count = 0; count < limits.max_read_batch; ++count) {
        auto next = co_await a.inbox.extract(&is_query, a.clock, deadline);
        if (!next) break;
        // Opened after the await and closed at the end of the pass, so the span covers one command
        // and no suspension.
        auto span = tx_span('r', n);
        diag::Span::Guard guard(span);
        if (auto r = handle_query(*tables, state.protected_hashes, std::get<QueryCommand>(*next), a.dump_out); !r) {
          state.close_database();
          co_return unexpected(std::move(r.error()));
        }
      }
      // As after a commit below: the answered requesters run once this
      // actor suspends.
      co_await rt::yield_now();
      continue;
    }
    // Write batch: replies wait for the commit.
    AfterCommit after;
    state.delete_set->delete_set_check();
    // Drops the file deletions the batch scheduled, since its changes will not be committed and
    // the entries still refer to those files.
    auto fail = [&](ActorError e) {
      state.delete_set->clear_pending_deletes();
      return e;
    };
    {
      auto wtx = state.database().begin_write();
      if (!wtx) {
        auto e = fail(ActorError::transaction(std::move(wtx.error())));
        state.close_database();
        co_return unexpected(std::move(e));
      }
      std::optional<ActorError> error;
      {
        auto tables = open_tables(*wtx, *state.delete_set);
        if (!tables) {
          error = ActorError::table(std::move(tables.error()));
        } else {
          // Fixed once for the whole batch and not renewed by each command, so a steady trickle of
          // writes does not keep the transaction open without end.
          const auto deadline = a.clock.now() + limits.max_write_duration;
          for (std::size_t count = 0; count < limits.max_write_batch; ++count) {
            // Once a requester waits for this commit, take only what is
            // already queued; otherwise wait for more up to the time limit.
            std::optional<MetaCommand> next;
            if (after.empty()) {
              next = co_await a.inbox.extract(&is_query_or_write, a.clock, deadline);
            } else if (a.clock.now() < deadline) {
              next = a.inbox.try_extract(&is_query_or_write);
            }
            if (!next) break;
            auto span = tx_span('w', n);
            diag::Span::Guard guard(span);
            ActorResult<void> r;
            // Queries read through the open write tables and so see the batch's earlier changes.
            // They are answered at once, which means a reply can show a change that is not yet
            // committed.
            if (next->index() == 0) {
              r = handle_query(ReadOnlyTables::of(*tables), state.protected_hashes, std::get<QueryCommand>(*next),
                               a.dump_out);
            } else {
              r = handle_write(*tables, a, std::get<WriteCommand>(*next), after);
            }
            // One failing command gives up the whole batch: the commit is skipped, and requesters
            // already gathered in `after` get no reply.
            if (!r) {
              error = std::move(r.error());
              break;
            }
          }
        }
      }
      if (!error) {
        if (auto c = std::move(*wtx).commit(); !c) error = ActorError::commit(std::move(c.error()));
      }
      if (error) {
        auto e = fail(std::move(*error));
        state.close_database();
        co_return unexpected(std::move(e));
      }
    }
    // Must follow the commit: files removed earlier would be lost for good if the commit then
    // failed.
    state.delete_set->commit_deletes();
    // Runs before the replies, so a requester that resumes finds its own commit already counted.
    if (a.on_commit) a.on_commit();
    for (auto& f : after) f();
    // A requester woken from here resumes on this thread once this actor
    // suspends; with commands queued it would not for the whole next batch
    // (and its commit), so the turn is given back now.
    if (!after.empty()) co_await rt::yield_now();
  }
  // Reached when the inbox closes or on Shutdown. Closing comes before the answer, so whoever
  // asked for the shutdown may open the database file again once the reply arrives.
  state.close_database();
  if (shutdown) answer(*shutdown, Ack{});
  co_return ActorResult<void>();
}

// Holds the actor by value, so its inbox is destroyed when the task ends and later sends by
// clients fail instead of queueing.
rt::awaitable<void> meta_actor_task(MetaActor actor) {
  auto r = co_await meta_actor_run(actor);
  if (!r) diag::error(TARGET, fmt::format("metadata db actor stopped: {}", r.error().display()));
}

// ---------------------------------------------------------------- client

namespace {
util::IoError other(std::string_view text) { return util::IoError(util::IoKind::Other, std::string(text)); }
}  // namespace

// Success means only that the command is queued; its outcome comes through the sender inside the
// command.
rt::awaitable<util::IoResult<void>> MetaClient::send(MetaCommand command) const {
  auto sent = co_await tx_.send(std::move(command));
  if (!sent) co_return unexpected(other("actor down"));
  co_return util::IoResult<void>();
}

rt::awaitable<util::IoResult<TableSnapshot>> MetaClient::snapshot() const {
  auto [tx, rx] = rt::oneshot::channel<TableSnapshot>();
  MetaCommand c{ControlCommand{cmd::Snapshot{std::move(tx)}}};
  auto sent = co_await tx_.send(std::move(c));
  if (!sent) co_return unexpected(other("send snapshot"));
  auto got = co_await rx.recv();
  if (!got) co_return unexpected(other("receive snapshot"));
  co_return std::move(*got);
}

rt::awaitable<util::IoResult<std::optional<EntryState>>> MetaClient::get(Hash hash) const {
  auto [tx, rx] = rt::oneshot::channel<std::optional<EntryState>>();
  MetaCommand c{QueryCommand{cmd::Get{hash, std::move(tx)}}};
  auto sent = co_await tx_.send(std::move(c));
  if (!sent) co_return unexpected(other("send get"));
  auto got = co_await rx.recv();
  if (!got) co_return unexpected(other("receive get"));
  co_return std::move(*got);
}

rt::awaitable<util::IoResult<void>> MetaClient::set(Hash hash, EntryState state) const {
  auto [tx, rx] = rt::oneshot::channel<Ack>();
  MetaCommand c{WriteCommand{cmd::Set{hash, std::move(state), std::move(tx), diag::Span::current()}}};
  auto sent = co_await tx_.send(std::move(c));
  if (!sent) co_return unexpected(other("send update"));
  auto got = co_await rx.recv();
  if (!got) co_return unexpected(other("receive update"));
  co_return util::IoResult<void>();
}

rt::awaitable<util::IoResult<void>> CommitWait::wait() {
  auto got = co_await rx_.recv();
  if (!got) co_return unexpected(other("receive update"));
  co_return util::IoResult<void>();
}

rt::awaitable<util::IoResult<void>> MetaClient::update(Hash hash, EntryState state) const {
  auto sent = co_await update_deferred(hash, std::move(state));
  if (!sent) co_return unexpected(std::move(sent.error()));
  co_return co_await sent->wait();
}

// The caller may drop the returned CommitWait: the change is still made and only the reply is
// lost. Because a reply was asked for, the batch commits as soon as the inbox runs empty.
rt::awaitable<util::IoResult<CommitWait>> MetaClient::update_deferred(Hash hash, EntryState state) const {
  auto [tx, rx] = rt::oneshot::channel<Ack>();
  MetaCommand c{WriteCommand{cmd::Update{hash, std::move(state), std::move(tx), diag::Span::current()}}};
  auto sent = co_await tx_.send(std::move(c));
  if (!sent) co_return unexpected(other("send update"));
  co_return CommitWait(std::move(rx));
}

// With no reply sender the batch may stay open for more commands up to its time limit, and a
// failed commit is not reported to this caller.
rt::awaitable<util::IoResult<void>> MetaClient::update_nowait(Hash hash, EntryState state) const {
  MetaCommand c{WriteCommand{cmd::Update{hash, std::move(state), std::nullopt, diag::Span::current()}}};
  auto sent = co_await tx_.send(std::move(c));
  if (!sent) co_return unexpected(other("send update"));
  co_return util::IoResult<void>();
}

// `state` is moved into the command before the attempt, so on false the change is gone and a
// caller that wants to retry needs its own copy.
bool MetaClient::try_update_nowait(const Hash& hash, EntryState state) const {
  MetaCommand c{WriteCommand{cmd::Update{hash, std::move(state), std::nullopt, diag::Span::current()}}};
  return tx_.try_send(std::move(c)).has_value();
}

}  // namespace ruvo_blobs::store::fs::meta
