#include "ruvo-blobs/provider/send.hpp"

#include <map>

#include "ruvo-blobs/api/rules.hpp"

namespace ruvo_blobs::provider {

TransferStats ProgressWriter::stats() const {
  return {payload_bytes_written, other_bytes_written, other_bytes_read,
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - start)};
}

awaitable<util::IoResult<ProgressWriter>> into_writer(StreamPair pair, RequestTracker tracker) {
  auto chunk = co_await pair.recv->read_chunk(1);
  if (!chunk || *chunk) (void)pair.send->finish();
  if (!chunk) co_return util::unexpected(std::move(chunk.error()));
  if (*chunk) co_return util::unexpected(util::IoError(util::IoKind::InvalidData, "unexpected data"));
  pair.recv.reset();
  co_return ProgressWriter{std::move(pair.send), std::move(tracker), pair.start, pair.clock, 0, 0,
                           pair.other_bytes_read};
}

awaitable<util::Result<void, api::ExportVornError>> send_blob(api::Store store, std::uint64_t index, Hash hash,
                                                              ChunkRangeSet ranges, ProgressWriter& writer) {
  auto progress = store.blobs().export_vorn(api::ExportVornRequest{hash, ranges}, EXPORT_ITEM_CAPACITY);
  auto aw = send_export(std::move(progress), index, hash, std::move(ranges), writer);
  co_return co_await std::move(aw);
}

namespace {

// One hand-off at most this many bytes of leaf data, so the stream's
// back-pressure still bounds what waits unsent.
constexpr std::uint64_t MAX_HANDOFF_BYTES = 256 << 10;

// The bytes of one hand-off to the stream: the copied size and pairs in one
// buffer, cut where the leaves (shared, not copied) go between them.
struct Outgoing {
  std::vector<std::uint8_t> small;
  struct Leaf {
    std::size_t small_at;  // small.size() when the leaf came
    util::Bytes data;
  };
  std::vector<Leaf> data;
  // (length, end offset) of each leaf, for the counters and the progress.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> leaves;
  std::uint64_t bytes = 0;

  bool empty() const { return small.empty() && data.empty(); }
  void drop_trailing_small() { small.resize(data.empty() ? 0 : data.back().small_at); }
  void add_leaf(std::uint64_t offset, util::Bytes leaf) {
    const std::uint64_t n = leaf.size();
    leaves.emplace_back(n, offset + n);
    bytes += n;
    data.push_back({small.size(), std::move(leaf)});
  }
  // The chunks in stream order; empties this hand-off but for `leaves`.
  std::vector<util::Bytes> take_chunks() {
    std::vector<util::Bytes> chunks;
    chunks.reserve(2 * data.size() + 1);
    const util::Bytes copied(std::move(small));
    std::size_t at = 0;
    for (auto& d : data) {
      if (d.small_at > at) chunks.push_back(copied.slice(at, d.small_at));
      at = d.small_at;
      chunks.push_back(std::move(d.data));
    }
    if (copied.size() > at) chunks.push_back(copied.slice(at, copied.size()));
    small.clear();
    data.clear();
    bytes = 0;
    return chunks;
  }
};

}  // namespace

awaitable<util::Result<void, api::ExportVornError>> send_export(api::ExportVornProgress progress, std::uint64_t index,
                                                                Hash hash, ChunkRangeSet ranges,
                                                                ProgressWriter& writer) {
  using E = api::ExportVornError;
  using LF = api::ExportVornProgress::LocalFailure;
  // The export's items come checked; this copy of the rules only tells
  // when the blob counts as sent.
  api::ExportVornRules rules(ranges);
  // The items the export has ready go to the stream in one hand-off: the
  // size and the pairs copied into one buffer, the leaves as the store's
  // buffers, shared.  A throttle answers each leaf before the next one goes
  // out, so then every leaf is a hand-off of its own.
  const bool batched = !writer.tracker.throttles();
  Outgoing out;
  auto flush = [&]() -> awaitable<util::IoResult<void>> {
    if (out.empty()) co_return util::IoResult<void>();
    const std::uint64_t small_bytes = out.small.size();
    auto w = writer.send->write_chunks(out.take_chunks());
    auto wr = co_await std::move(w);
    if (!wr) co_return wr;
    writer.other_bytes_written += small_bytes;
    co_return util::IoResult<void>();
  };
  // After a hand-off: the leaves count as written, then each one's
  // progress (and throttle question), in order.
  auto leaves_sent = [&]() -> awaitable<util::Result<void, ProgressError>> {
    for (const auto& [n, end_offset] : out.leaves) {
      writer.payload_bytes_written += n;
      if (!writer.tracker.throttles()) {
        writer.tracker.offer_progress(end_offset);
        continue;
      }
      auto step = writer.tracker.transfer_progress(n, end_offset);
      auto pr = co_await std::move(step);
      if (!pr) co_return pr;
    }
    out.leaves.clear();
    co_return util::Result<void, ProgressError>();
  };
  auto send_pending = [&]() -> awaitable<util::Result<void, E>> {
    auto fl = flush();
    if (auto wr = co_await std::move(fl); !wr) co_return util::unexpected(E::io(std::move(wr.error())));
    auto ls = leaves_sent();
    if (auto pr = co_await std::move(ls); !pr) co_return util::unexpected(E::client(std::move(pr.error())));
    co_return util::Result<void, E>();
  };
  while (true) {
    if (!progress.next_is_ready() || out.bytes >= MAX_HANDOFF_BYTES) {
      // next() would wait for the store: what is ready goes out first.
      auto sp = send_pending();
      if (auto r = co_await std::move(sp); !r) co_return r;
    }
    // What the store already sent is taken where it lies, without a
    // suspension per item; only a wait for the store goes through next().
    std::optional<vorn_tree::VornItem> waited;
    vorn_tree::VornItem* next = nullptr;
    if (progress.has_ready_item()) {
      next = &progress.take_item();
    } else {
      auto n = co_await progress.next();
      waited = std::move(n);
      if (waited) next = &*waited;
    }
    if (!next || std::holds_alternative<vorn_tree::ErrorItem>(*next)) {
      // What came before the failure goes out as it did item by item.
      auto sp = send_pending();
      if (auto r = co_await std::move(sp); !r) co_return r;
    }
    if (!next) {
      auto err = E::io(util::IoError(util::IoKind::UnexpectedEof,
                                     "export vorn stream ended before all requested data was sent"));
      co_return util::unexpected(std::move(err));
    }
    auto& item = *next;
    if (auto* e = std::get_if<vorn_tree::ErrorItem>(&item)) {
      switch (progress.local_failure()) {
        case LF::None: {
          auto err = E::inner(e->error);
          co_return util::unexpected(std::move(err));
        }
        case LF::Open: {
          auto err = E::send(e->error.io_error());
          co_return util::unexpected(std::move(err));
        }
        case LF::Receive: {
          auto err = E::mpsc_recv(e->error.io_error());
          co_return util::unexpected(std::move(err));
        }
        case LF::EarlyEnd:
        case LF::Violation: break;
      }
      auto err = E::io(e->error.io_error());
      co_return util::unexpected(std::move(err));
    }
    auto checked = rules.check(item);
    if (!checked) {
      // As item by item: the leaves before went out, the pairs after the
      // last of them not.
      out.drop_trailing_small();
      auto sp = send_pending();
      if (auto r = co_await std::move(sp); !r) co_return r;
      auto err = E::io(api::violation_error(api::ExportVornRules::NAME, checked.error()));
      co_return util::unexpected(std::move(err));
    }
    if (const auto* s = std::get_if<vorn_tree::SizeItem>(&item)) {
      auto started = writer.tracker.transfer_started(index, hash, s->size);
      (void)co_await std::move(started);
    }
    if (std::holds_alternative<vorn_tree::SizeItem>(item) || std::holds_alternative<vorn_tree::ParentItem>(item)) {
      // Only the 8 size bytes and the 64-byte pairs are copied.
      vorn_tree::append_wire(item, out.small);
    } else if (auto* l = std::get_if<vorn_tree::LeafItem>(&item)) {
      out.add_leaf(l->offset, std::move(l->data));
      if (!batched) {
        auto sp = send_pending();
        if (auto r = co_await std::move(sp); !r) co_return r;
      }
    }
    // The rest of the export is dropped once the blob counts as sent.
    if (*checked) {
      auto sp = send_pending();
      if (auto r = co_await std::move(sp); !r) co_return r;
      co_return util::Result<void, E>();
    }
  }
}

awaitable<void> send_transfer_completed(ProgressWriter& writer) {
  auto aw = writer.tracker.send_end(true, writer.stats());
  co_await std::move(aw);
}

awaitable<void> send_transfer_aborted(ProgressWriter& writer) {
  auto aw = writer.tracker.send_end(false, writer.stats());
  co_await std::move(aw);
}

api::ExportVornError export_error_of(const api::RequestError& e) {
  using E = api::ExportVornError;
  if (e.kind() == api::RequestErrorKind::Rpc && e.source()) {
    const auto& v = e.source()->variant_name();
    if (v == "RequestSend") return E::send(*e.source());
    if (v == "ReplyClosed") return E::oneshot_recv(*e.source());
    if (v == "ItemRecv") return E::mpsc_recv(*e.source());
    return E::request(e);
  }
  return E::inner(vorn_tree::VornEncodeError::io(e.io_error()));
}

}  // namespace ruvo_blobs::provider
