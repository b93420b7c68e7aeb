#include "ruvo-blobs/get/fetch.hpp"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "ruvo-blobs/api/hash_seq_reader.hpp"
#include "util/diag.hpp"

namespace ruvo_blobs::get {

namespace diag = util::diag;
namespace rt = util::rt;
using util::unexpected;

std::uint64_t import_buffer_size(std::uint64_t size) { return 2 + std::min<std::uint64_t>(size / 16384, 254); }

namespace {

util::Error text_error(std::string text) { return util::Error("Error", "Text", std::move(text)); }

using ImportReply = util::Result<api::ApiResult, rt::RecvError>;

// What an import's answer says went wrong, if anything.
std::optional<GetError> import_failure(ImportReply r) {
  if (!r) {
    return GetError::local_failure(text_error(
        fmt::format("error reading from import stream: {}", "the reply channel closed without an answer")));
  }
  if (!*r) return GetError::local_failure(std::move(r->error()));
  return std::nullopt;
}

// Ends an import: the store has every item it will get; waits for its
// answer so what it wrote is in the store before the fetch goes on or ends.
awaitable<GetResult<void>> import_answer(api::oneshot::Receiver<api::ApiResult>& reply) {
  auto r = co_await reply.recv();
  if (auto failure = import_failure(std::move(r))) co_return unexpected(std::move(*failure));
  co_return GetResult<void>();
}

using ItemSender = api::mpsc::Sender<vorn_tree::VornVerifiedItem>;

// What an import's answer before the blob's end says: its error, or an
// early end.
GetError early_answer(ImportReply r) {
  auto failure = import_failure(std::move(r));
  return failure ? std::move(*failure)
                 : GetError::local_failure(text_error("the store ended the import before the blob's end"));
}

// Hands over an item the import's channel did not take at once: waits for
// room, unless the store answers first (it failed the import, or dropped
// its end), whose answer then ends the blob and sets `answered`.
awaitable<std::optional<GetError>> hand_over(ItemSender& items, api::oneshot::Receiver<api::ApiResult>& reply,
                                             rt::TrySendError<vorn_tree::VornVerifiedItem> refused,
                                             bool& answered) {
  if (refused.is_closed()) {
    auto r = co_await reply.recv();
    answered = true;
    co_return early_answer(std::move(r));
  }
  auto send_aw = rt::select_random(items.send_arm(std::move(refused.value)), reply.arm());
  auto sent = co_await std::move(send_aw);
  if (sent.index() == 1) {
    answered = true;
    co_return early_answer(std::move(std::get<1>(sent)));
  }
  if (!std::get<0>(sent)) co_return GetError::rpc_send(api::receiver_closed());
  co_return std::nullopt;
}

// After a blob: the next wanted child, or closing.
void after_blob(fsm::AtEndBlob end, std::optional<fsm::AtStartChild>& child, std::optional<fsm::AtClosing>& closing) {
  auto after = fsm::next(std::move(end));
  if (auto* c = std::get_if<fsm::AtStartChild>(&after.state))
    child.emplace(std::move(*c));
  else
    closing.emplace(std::move(std::get<fsm::AtClosing>(after.state)));
}

}  // namespace

awaitable<GetResult<FetchedBlob>> fetch_blob_unanswered(fsm::AtBlobHeader header, Hash hash, api::Store store,
                                                         ProgressSender& progress) {
  auto header_aw = fsm::next(std::move(header));
  auto got = co_await std::move(header_aw);
  if (!got) co_return unexpected(GetError(std::move(got.error())));
  auto [content, size] = std::move(*got);

  if (size == 0) {
    if (hash != EMPTY_HASH) co_return unexpected(GetError(DecodeError::leaf_hash_mismatch(ChunkNum(0))));
    auto aw = fsm::drain(std::move(content));
    auto end = co_await std::move(aw);
    if (!end) co_return unexpected(GetError(std::move(end.error())));
    co_return FetchedBlob{std::move(*end), std::nullopt};
  }

  const std::uint64_t buffer_size = import_buffer_size(size);
  diag::trace(REMOTE_TARGET, "get blob", {{"size", size}, {"buffer_size", buffer_size}});
  auto open_aw = store.blobs().import_vorn(hash, size, static_cast<std::size_t>(buffer_size));
  auto opened = co_await std::move(open_aw);
  if (!opened) co_return unexpected(GetError::local_failure(std::move(opened.error())));
  auto reply = std::move(opened->reply);

  std::optional<GetError> failed;
  bool answered = false;
  std::optional<fsm::AtEndBlob> end;
  {
    // Dropped when the blob ends or fails: the store then writes what it has.
    std::optional<ItemSender> items(std::move(opened->items));
    std::optional<fsm::AtBlobContent> state(std::move(content));
    // A verified run goes to the store in one hand-off (one wake of its
    // import) rather than item by item.
    std::vector<vorn_tree::VornVerifiedItem> batch;
    std::vector<GetProgressItem> reports;
    const std::size_t batch_limit = items->max_capacity();
    while (!failed && !end) {
      // The rest of a verified run is taken without a step (and a wait) per
      // item; next() reads and verifies the next run.
      auto ready = fsm::take_ready(*state);
      if (!ready) {
        auto aw = fsm::next(std::move(*state));
        auto out = co_await std::move(aw);
        state.reset();
        if (auto* e = std::get_if<fsm::AtEndBlob>(&out.state)) {
          end.emplace(std::move(*e));
          break;
        }
        auto& more = std::get<fsm::BlobContentOutcome::More>(out.state);
        if (!more.item) {
          failed.emplace(GetError(std::move(more.item.error())));
          break;
        }
        state.emplace(std::move(more.next));
        ready.emplace(std::move(*more.item));
      }
      // Each item is reported before it goes to the store: the reports of
      // the items taken go in one hand-off, and wait only when the channel
      // is full.  Each carries the count as it was when its item was read.
      batch.clear();
      reports.clear();
      while (ready) {
        reports.push_back(GetProgressItem::progress_of(state->misc->counters.payload_bytes_read));
        batch.push_back(std::move(*ready));
        ready.reset();
        if (batch.size() < batch_limit) ready = fsm::take_ready(*state);
      }
      auto tried_reports = progress.try_send_range(reports.begin(), reports.end());
      auto reported = tried_reports ? *tried_reports : reports.begin();
      bool gone = !tried_reports;
      for (; !gone && reported != reports.end(); ++reported) {
        auto report_aw = progress.send(std::move(*reported));
        gone = !co_await std::move(report_aw);
        if (gone) break;
      }
      if (gone) {
        // The items reported still go to the store.
        batch.erase(batch.begin() + (reported - reports.begin()), batch.end());
        failed.emplace(GetError::local_failure(text_error("the progress receiver is gone")));
      }
      // What was reported goes to the store; an item waits only when the
      // channel is full, and the store may fail the import meanwhile: its
      // answer ends the blob.
      auto tried = items->try_send_range(batch.begin(), batch.end());
      if (!tried) {
        // The store dropped its end: its answer says why.
        if (!failed) {
          auto r = co_await reply.recv();
          answered = true;
          failed.emplace(early_answer(std::move(r)));
        }
        break;
      }
      for (auto it = *tried; it != batch.end() && !failed; ++it) {
        auto hand_aw = hand_over(*items, reply, {rt::TrySendKind::Full, std::move(*it)}, answered);
        if (auto refused = co_await std::move(hand_aw)) failed.emplace(std::move(*refused));
      }
    }
  }  // the item sender goes: no more items come
  if (failed) {
    // What the store took of a failed blob is in it before the fetch ends.
    if (!answered) (void)co_await import_answer(reply);
    co_return unexpected(std::move(*failed));
  }
  co_return FetchedBlob{std::move(*end), PendingImport{hash, size, std::move(reply)}};
}

awaitable<GetResult<fsm::AtEndBlob>> fetch_blob(fsm::AtBlobHeader header, Hash hash, api::Store store,
                                                ProgressSender& progress) {
  auto blob_aw = fetch_blob_unanswered(std::move(header), hash, std::move(store), progress);
  auto blob = co_await std::move(blob_aw);
  if (!blob) co_return unexpected(std::move(blob.error()));
  if (blob->import) {
    auto r = co_await import_answer(blob->import->reply);
    if (!r) co_return unexpected(std::move(r.error()));
  }
  co_return std::move(blob->end);
}

namespace {

// Children's imports that have all their items and whose answers are still
// to come: the store commits one while the next arrives.  Answers are taken
// in the order the imports were opened.  Bounded in number and in bytes
// (what may still wait in their item channels is at most their size), and
// one import per hash at a time: a collection may name a blob twice, and
// the second import is then opened on what the first one stored.
class ImportsInFlight {
 public:
  static constexpr std::size_t MAX_IMPORTS = 64;
  static constexpr std::uint64_t MAX_BYTES = 16 << 20;

  // Waits until an import of `hash` may be opened.
  awaitable<void> make_room_for(const Hash& hash) {
    while (!q_.empty() && (q_.size() >= MAX_IMPORTS || bytes_ >= MAX_BYTES || holds(hash))) {
      auto aw = answer_of_oldest();
      co_await std::move(aw);
    }
  }
  void push(PendingImport p) {
    bytes_ += p.size;
    q_.push_back(std::move(p));
  }
  // Takes the answers already given, without waiting.
  void take_given() {
    while (!q_.empty()) {
      auto r = q_.front().reply.try_recv();
      if (!r && r.error() == rt::TryRecvError::Empty) return;
      record(r ? std::move(*r) : ImportReply(util::unexpected(rt::RecvError{})));
      pop();
    }
  }
  // Waits for every answer.
  awaitable<void> wait_all() {
    while (!q_.empty()) {
      auto aw = answer_of_oldest();
      co_await std::move(aw);
    }
  }
  // The failure of the first import that failed.  It came before whatever
  // the fetch did when it noticed: that import's blob was received earlier.
  std::optional<GetError>& failure() { return failure_; }

 private:
  bool holds(const Hash& hash) const {
    return std::any_of(q_.begin(), q_.end(), [&](const PendingImport& p) { return p.hash == hash; });
  }
  awaitable<void> answer_of_oldest() {
    auto r = co_await q_.front().reply.recv();
    record(std::move(r));
    pop();
  }
  void record(ImportReply r) {
    if (!failure_) failure_ = import_failure(std::move(r));
  }
  void pop() {
    bytes_ -= q_.front().size;
    q_.pop_front();
  }

  std::deque<PendingImport> q_;
  std::uint64_t bytes_ = 0;
  std::optional<GetError> failure_;
};

// The child loop, from `child` on; leaves closing in `closing` when it
// ends without an error.  Children whose items are all in the store's
// hands join `imports` without waiting for the answer.
awaitable<GetResult<void>> fetch_children(api::Store store, Hash root, std::optional<fsm::AtStartChild>& child,
                                          std::optional<fsm::AtClosing>& closing, ProgressSender& progress,
                                          ImportsInFlight& imports) {
  api::HashSeqReader reader(store, root);
  while (child) {
    // A failed import ends the fetch at the next child.
    imports.take_given();
    if (imports.failure()) co_return unexpected(*imports.failure());
    const std::uint64_t index = child->offset - 1;
    auto get_aw = reader.get(index);
    auto hash = co_await std::move(get_aw);
    if (!hash) {
      if (hash.error().kind() == api::LazyHashSeqErrorKind::InvalidHashSeq)
        co_return unexpected(GetError::bad_request("invalid hash sequence"));
      co_return unexpected(GetError::local_failure(std::move(hash.error())));
    }
    if (!*hash) {
      closing.emplace(fsm::finish(std::move(*child)));
      child.reset();
      break;
    }
    auto room_aw = imports.make_room_for(**hash);
    co_await std::move(room_aw);
    if (imports.failure()) co_return unexpected(*imports.failure());
    diag::trace_with(REMOTE_TARGET, [&] { return fmt::format("getting child {} {}", index, (*hash)->fmt_short()); });
    auto blob_aw = fetch_blob_unanswered(fsm::next(std::move(*child), **hash), **hash, store, progress);
    child.reset();
    auto blob = co_await std::move(blob_aw);
    if (!blob) co_return unexpected(std::move(blob.error()));
    if (blob->import) imports.push(std::move(*blob->import));
    after_blob(std::move(blob->end), child, closing);
  }
  co_return GetResult<void>();
}

}  // namespace

awaitable<GetResult<void>> import_verified(api::Store store, std::vector<request::VerifiedBlob> blobs) {
  ImportsInFlight imports;
  std::optional<GetError> failed;
  for (auto& blob : blobs) {
    imports.take_given();
    if (imports.failure()) break;
    auto room_aw = imports.make_room_for(blob.hash);
    co_await std::move(room_aw);
    if (imports.failure()) break;
    auto open_aw = store.blobs().import_vorn(blob.hash, blob.size, static_cast<std::size_t>(import_buffer_size(blob.size)));
    auto opened = co_await std::move(open_aw);
    if (!opened) {
      failed.emplace(GetError::local_failure(std::move(opened.error())));
      break;
    }
    auto reply = std::move(opened->reply);
    bool answered = false;
    {
      ItemSender items(std::move(opened->items));
      for (auto& item : blob.items) {
        auto tried = items.try_send(std::move(item));
        if (tried) continue;
        auto hand_aw = hand_over(items, reply, std::move(tried.error()), answered);
        if (auto refused = co_await std::move(hand_aw)) {
          failed.emplace(std::move(*refused));
          break;
        }
      }
    }  // the item sender goes: no more items come
    blob.items.clear();
    if (failed) {
      if (!answered) (void)co_await import_answer(reply);
      break;
    }
    imports.push(PendingImport{blob.hash, blob.size, std::move(reply)});
  }
  auto wait_aw = imports.wait_all();
  co_await std::move(wait_aw);
  // The first failure in import order: a failed open or hand-over came
  // after every import already in flight.
  if (imports.failure()) co_return unexpected(std::move(*imports.failure()));
  if (failed) co_return unexpected(std::move(*failed));
  co_return GetResult<void>();
}

awaitable<GetResult<fsm::Stats>> fetch_hash_seq(api::Store store, ConnectionRef connection,
                                                protocol::GetRequest request, ProgressSender progress,
                                                FetchOptions options) {
  const Hash root = request.hash;
  auto initial = fsm::start(std::move(connection), std::move(request), {}, options.idle, options.clock);
  auto open_aw = fsm::next(std::move(initial));
  auto connected = co_await std::move(open_aw);
  if (!connected) co_return unexpected(GetError(std::move(connected.error())));
  diag::trace(REMOTE_TARGET, "Getting header");
  auto send_aw = fsm::next(std::move(*connected));
  auto first = co_await std::move(send_aw);
  if (!first) co_return unexpected(GetError(std::move(first.error())));

  std::optional<fsm::AtStartChild> child;
  std::optional<fsm::AtClosing> closing;
  if (auto* r = std::get_if<fsm::AtStartRoot>(&first->state)) {
    // The root's answer comes before its first child: the child hashes are
    // read from what it stored.
    auto blob_aw = fetch_blob(fsm::next(std::move(*r)), root, store, progress);
    auto end = co_await std::move(blob_aw);
    if (!end) co_return unexpected(std::move(end.error()));
    after_blob(std::move(*end), child, closing);
  } else if (auto* c = std::get_if<fsm::AtStartChild>(&first->state)) {
    child.emplace(std::move(*c));
  } else {
    closing.emplace(std::move(std::get<fsm::AtClosing>(first->state)));
  }

  ImportsInFlight imports;
  GetResult<void> walked;
  if (child) {
    auto walk_aw = fetch_children(store, root, child, closing, progress, imports);
    walked = co_await std::move(walk_aw);
  }
  std::optional<GetResult<fsm::Stats>> stats;
  if (walked) {
    auto close_aw = fsm::next(std::move(*closing));
    auto closed = co_await std::move(close_aw);
    if (closed) {
      stats.emplace(std::move(*closed));
    } else {
      stats.emplace(unexpected(GetError(std::move(closed.error()))));
    }
  }
  // The stream goes first (a failed fetch reads no more), then every import
  // opened is waited for, also on failure: what was verified is in the
  // store when the fetch ends, and the next plan sees it.
  child.reset();
  closing.reset();
  auto wait_aw = imports.wait_all();
  co_await std::move(wait_aw);
  if (imports.failure()) co_return unexpected(std::move(*imports.failure()));
  if (!walked) co_return unexpected(std::move(walked.error()));
  if (!*stats) co_return std::move(*stats);
  diag::trace(REMOTE_TARGET, "get hash seq done", {{"stats", (*stats)->debug()}});
  co_return std::move(**stats);
}

// ---------------------------------------------------------------- progress stream

namespace {

awaitable<void> fetch_future(api::Store store, ConnectionRef connection, protocol::GetRequest request,
                             ProgressSender progress, ProgressSender final_sender, FetchOptions options) {
  auto aw = fetch_hash_seq(std::move(store), std::move(connection), std::move(request), std::move(progress),
                           std::move(options));
  auto r = co_await std::move(aw);
  auto item = r ? GetProgressItem::done(std::move(*r)) : GetProgressItem::fail(std::move(r.error()));
  auto send_aw = final_sender.send(std::move(item));
  (void)co_await std::move(send_aw);
}

}  // namespace

GetProgress boxed_fetch_future(api::Store store, ConnectionRef connection, protocol::GetRequest request,
                               FetchOptions options) {
  auto [tx, rx] = api::mpsc::channel<GetProgressItem>(64);
  ProgressSender final_sender = tx;
  auto fut = fetch_future(std::move(store), std::move(connection), std::move(request), std::move(tx),
                          std::move(final_sender), std::move(options));
  return GetProgress(std::move(rx), std::move(fut));
}

awaitable<std::optional<GetProgressItem>> GetProgressStream::next() {
  if (p_.fut_) {
    auto ex = co_await boost::asio::this_coro::executor;
    task_.emplace(rt::spawn(ex, std::move(*p_.fut_)));
    p_.fut_.reset();
  }
  auto r = co_await p_.rx_.recv();
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

std::optional<GetProgressItem> GetProgressStream::try_next() {
  if (p_.fut_) return std::nullopt;
  auto r = p_.rx_.try_recv();
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace ruvo_blobs::get
