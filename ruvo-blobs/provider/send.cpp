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

awaitable<util::Result<void, api::ExportVornError>> send_export(api::ExportVornProgress progress, std::uint64_t index,
                                                                Hash hash, ChunkRangeSet ranges,
                                                                ProgressWriter& writer) {
  using E = api::ExportVornError;
  using LF = api::ExportVornProgress::LocalFailure;
  // The export's items come checked; this copy of the rules only tells
  // when the blob counts as sent.
  api::ExportVornRules rules(ranges);
  // The size and the pairs before a leaf go out as one write: one hand-off
  // to the stream per leaf rather than one per item.
  std::vector<std::uint8_t> small;
  auto flush_small = [&]() -> awaitable<util::IoResult<void>> {
    if (small.empty()) co_return util::IoResult<void>();
    auto w = writer.send->write_all(small);
    auto wr = co_await std::move(w);
    if (!wr) co_return wr;
    writer.other_bytes_written += small.size();
    small.clear();
    co_return util::IoResult<void>();
  };
  while (true) {
    auto next = co_await progress.next();
    if (!next || std::holds_alternative<vorn_tree::ErrorItem>(*next)) {
      // What came before the failure goes out as it did item by item.
      auto fl = flush_small();
      if (auto wr = co_await std::move(fl); !wr) co_return util::unexpected(E::io(std::move(wr.error())));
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
      auto err = E::io(api::violation_error(api::ExportVornRules::NAME, checked.error()));
      co_return util::unexpected(std::move(err));
    }
    if (const auto* s = std::get_if<vorn_tree::SizeItem>(&item)) {
      auto started = writer.tracker.transfer_started(index, hash, s->size);
      (void)co_await std::move(started);
    }
    if (std::holds_alternative<vorn_tree::SizeItem>(item) || std::holds_alternative<vorn_tree::ParentItem>(item)) {
      // Only the 8 size bytes and the 64-byte pairs are copied.
      vorn_tree::append_wire(item, small);
    } else if (auto* l = std::get_if<vorn_tree::LeafItem>(&item)) {
      auto fl = flush_small();
      if (auto wr = co_await std::move(fl); !wr) co_return util::unexpected(E::io(std::move(wr.error())));
      const std::uint64_t n = l->data.size();
      const std::uint64_t end_offset = l->offset + n;
      // The store's buffer goes to the stream as it is.
      auto w = writer.send->write_chunk(std::move(l->data));
      auto wr = co_await std::move(w);
      if (!wr) co_return util::unexpected(E::io(std::move(wr.error())));
      writer.payload_bytes_written += n;
      auto step = writer.tracker.transfer_progress(n, end_offset);
      auto pr = co_await std::move(step);
      if (!pr) co_return util::unexpected(E::client(std::move(pr.error())));
    }
    // The rest of the export is dropped once the blob counts as sent.
    if (*checked) {
      auto fl = flush_small();
      if (auto wr = co_await std::move(fl); !wr) co_return util::unexpected(E::io(std::move(wr.error())));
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
