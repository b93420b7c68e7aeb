#pragma once
// The import tasks of the file store: ImportPath, ImportBytes and
// ImportByteStream.  Each brings the data to a place the import controls
// (memory, a temporary file, or the user's own file), reports progress on
// the request's item channel, computes the hash and outboard, and hands the
// entry over to the store, which finishes the import and sends Done.  A
// failed import sends exactly one Error item.

#include <functional>
#include <memory>

#include "ruvo-blobs/api/proto.hpp"
#include "ruvo-blobs/api/rules.hpp"
#include "ruvo-blobs/api/store.hpp"
#include "ruvo-blobs/store/fs/import/entry.hpp"
#include "util/rt.hpp"

namespace ruvo_blobs::store::fs::import {

using util::rt::awaitable;
using ProgressSender = api::mpsc::Sender<api::ImportProgressItem>;

// What an import hands to the store's main actor once its entry is ready.
struct FinishImport {
  ImportEntry entry;
  ProgressSender tx;
  util::diag::Span span;
};

// Sends the command on the store's internal channel, waiting for room; when
// the channel is closed the command is dropped (its guards remove the
// temporary files, its sender closes the client's stream).
using HandOver = std::function<awaitable<void>(FinishImport)>;

// A hand-over onto a channel of FinishImport commands.
HandOver hand_over_to(api::mpsc::Sender<FinishImport> tx);

// What every import of a store is run with.  Copies share one immutable
// pair: the store's main actor hands one to every import it starts, and
// copying the options (a path, two functions) and the hand-over each time
// cost it several allocations per small file, freed later on other threads.
class ImportContext {
 public:
  ImportContext(ImportOptions options, HandOver finish)
      : shared_(std::make_shared<const Shared>(Shared{std::move(options), std::move(finish)})) {}

  const ImportOptions& options() const { return shared_->options; }
  const HandOver& finish() const { return shared_->finish; }

 private:
  struct Shared {
    ImportOptions options;
    HandOver finish;
  };
  std::shared_ptr<const Shared> shared_;
};

awaitable<void> import_path(api::ImportPathRequest req, ProgressSender tx, ImportContext ctx);
awaitable<void> import_bytes(api::ImportBytes req, ProgressSender tx, ImportContext ctx);
awaitable<void> import_byte_stream(api::ImportByteStreamRequest req, api::mpsc::Receiver<api::ByteStreamMessage> updates,
                                   ProgressSender tx, ImportContext ctx);

// The hashing stage on its own: HashOffset items are try-sent (dropped when
// the channel is full); other tasks get a turn between chunk groups.  With
// `copy_from` the input is the temporary file being filled from that file
// in the same pass (see OutboardComputation::start), and the items are
// CopyOffset ones, one per 1 MiB.
awaitable<util::IoResult<ImportEntry>> compute_outboard(ImportInput input, ProgressSender tx, ImportOptions options,
                                                        api::TempTagScope scope, BlobKind format, int copy_from = -1);

}  // namespace ruvo_blobs::store::fs::import
