#include "ruvo-blobs/get/fetch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ruvo-blobs/api/hash_seq_reader.hpp"
#include "util/diag.hpp"

namespace ruvo_blobs::get {

namespace diag = util::diag;
namespace rt = util::rt;
using util::unexpected;

std::uint64_t import_buffer_size(std::uint64_t size) { return 2 + std::min<std::uint64_t>(size / 16384, 62); }

namespace {

util::Error text_error(std::string text) { return util::Error("Error", "Text", std::move(text)); }

// Ends an import: the store has every item it will get; waits for its
// answer so what it wrote is in the store before the fetch goes on or ends.
awaitable<GetResult<void>> import_answer(api::oneshot::Receiver<api::ApiResult>& reply) {
  auto r = co_await reply.recv();
  if (!r) {
    co_return unexpected(GetError::local_failure(text_error(
        fmt::format("error reading from import stream: {}", "the reply channel closed without an answer"))));
  }
  if (!*r) co_return unexpected(GetError::local_failure(std::move(r->error())));
  co_return GetResult<void>();
}

}  // namespace

awaitable<GetResult<fsm::AtEndBlob>> fetch_blob(fsm::AtBlobHeader header, Hash hash, api::Store store,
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
    co_return std::move(*end);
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
    std::optional<api::mpsc::Sender<vorn_tree::VornVerifiedItem>> items(std::move(opened->items));
    std::optional<fsm::AtBlobContent> state(std::move(content));
    // The store's answer before the blob's end: its error, or an early end.
    auto store_answered = [&](util::Result<api::ApiResult, util::rt::RecvError> r) {
      answered = true;
      if (!r) {
        failed.emplace(GetError::local_failure(text_error(
            fmt::format("error reading from import stream: {}", "the reply channel closed without an answer"))));
      } else if (!*r) {
        failed.emplace(GetError::local_failure(std::move(r->error())));
      } else {
        failed.emplace(GetError::local_failure(text_error("the store ended the import before the blob's end")));
      }
    };
    while (!failed && !end) {
      // The rest of a verified run is handed out without a step (and a
      // wait) per item; next() reads and verifies the next run.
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
      // Each item is reported before it goes to the store; a report or an
      // item waits only when its channel is full.
      auto report = GetProgressItem::progress_of(state->misc->counters.payload_bytes_read);
      if (auto tried = progress.try_send(std::move(report)); !tried) {
        if (tried.error().is_closed()) {
          failed.emplace(GetError::local_failure(text_error("the progress receiver is gone")));
          break;
        }
        auto report_aw = progress.send(std::move(tried.error().value));
        if (!co_await std::move(report_aw)) {
          failed.emplace(GetError::local_failure(text_error("the progress receiver is gone")));
          break;
        }
      }
      auto tried = items->try_send(std::move(*ready));
      if (tried) continue;
      if (tried.error().is_closed()) {
        // The store dropped its end: its answer says why.
        auto r = co_await reply.recv();
        store_answered(std::move(r));
        break;
      }
      // The store may fail the import while we wait for room; its answer
      // ends the blob.
      auto send_aw = rt::select_random(items->send_arm(std::move(tried.error().value)), reply.arm());
      auto sent = co_await std::move(send_aw);
      if (sent.index() == 1) {
        store_answered(std::move(std::get<1>(sent)));
        break;
      }
      if (!std::get<0>(sent)) {
        failed.emplace(GetError::rpc_send(api::receiver_closed()));
        break;
      }
    }
  }  // the item sender goes: no more items come
  if (!answered) {
    auto r = co_await import_answer(reply);
    if (!r && !failed) failed.emplace(std::move(r.error()));
  }
  if (failed) co_return unexpected(std::move(*failed));
  co_return std::move(*end);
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
  // The next wanted child, or closing.
  auto after_blob = [&](fsm::AtEndBlob end) {
    auto after = fsm::next(std::move(end));
    if (auto* c = std::get_if<fsm::AtStartChild>(&after.state))
      child.emplace(std::move(*c));
    else
      closing.emplace(std::move(std::get<fsm::AtClosing>(after.state)));
  };
  if (auto* r = std::get_if<fsm::AtStartRoot>(&first->state)) {
    auto blob_aw = fetch_blob(fsm::next(std::move(*r)), root, store, progress);
    auto end = co_await std::move(blob_aw);
    if (!end) co_return unexpected(std::move(end.error()));
    after_blob(std::move(*end));
  } else if (auto* c = std::get_if<fsm::AtStartChild>(&first->state)) {
    child.emplace(std::move(*c));
  } else {
    closing.emplace(std::move(std::get<fsm::AtClosing>(first->state)));
  }

  if (child) {
    api::HashSeqReader reader(store, root);
    while (child) {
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
        break;
      }
      diag::trace_with(REMOTE_TARGET, [&] { return fmt::format("getting child {} {}", index, (*hash)->fmt_short()); });
      auto blob_aw = fetch_blob(fsm::next(std::move(*child), **hash), **hash, store, progress);
      child.reset();
      auto end = co_await std::move(blob_aw);
      if (!end) co_return unexpected(std::move(end.error()));
      after_blob(std::move(*end));
    }
  }

  auto close_aw = fsm::next(std::move(*closing));
  auto stats = co_await std::move(close_aw);
  if (!stats) co_return unexpected(GetError(std::move(stats.error())));
  diag::trace(REMOTE_TARGET, "get hash seq done", {{"stats", stats->debug()}});
  co_return std::move(*stats);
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

}  // namespace ruvo_blobs::get
