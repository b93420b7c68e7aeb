#pragma once
// Fetching into the store: runs the get client over one new stream and
// hands every verified item of every blob to the store's vorn import while
// it arrives (the root first, then the requested children, whose hashes
// come from the store's own copy of the root).  A progress value, the
// request's payload bytes read so far, is reported before each item.
//
// The progress stream over a fetch: `boxed_fetch_future` packages a fetch
// with a channel of 64 items without starting it; `fetch_progress_stream`
// gives Progress items while data arrives, then one Done or Error, then the
// end.  Dropping the stream stops the fetch.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "ruvo-blobs/api/store.hpp"
#include "ruvo-blobs/get/fsm.hpp"
#include "ruvo-blobs/get/request.hpp"
#include "ruvo-blobs/protocol/request.hpp"
#include "util/rt.hpp"

namespace ruvo_blobs::get {

inline constexpr std::string_view REMOTE_TARGET = "ruvo_blobs::api::remote";

struct GetProgressItem {
  enum class Kind : std::uint8_t { Progress, Done, Error };
  Kind kind = Kind::Progress;
  std::uint64_t progress = 0;
  // Only the final item has one of these.  They are boxed so that a
  // Progress item, one per item of the encoding (131071 for 1 GiB), stays
  // two words: held in place, an error made every item some 600 bytes and
  // an allocation of its own in the channel's queue.
  std::unique_ptr<fsm::Stats> stats;
  std::unique_ptr<GetError> error;

  static GetProgressItem progress_of(std::uint64_t v) { return {Kind::Progress, v, nullptr, nullptr}; }
  static GetProgressItem done(fsm::Stats s) {
    return {Kind::Done, 0, std::make_unique<fsm::Stats>(std::move(s)), nullptr};
  }
  static GetProgressItem fail(GetError e) { return {Kind::Error, 0, nullptr, std::make_unique<GetError>(std::move(e))}; }
};

using ProgressSender = util::rt::mpsc::Sender<GetProgressItem>;

// How the fetch reads: a stalled provider ends it once nothing arrives for
// `idle` (none: wait for ever, as for a caller with its own deadline).
struct FetchOptions {
  std::optional<IdleLimit> idle = IdleLimit{};
  util::rt::Clock clock;
};

// 2 + min(size / 16384, 254): the item channel of one blob's import.  A run
// of chunk groups verified at once is up to 64 items (32 leaves and their
// parents), handed over together: room for four such runs lets the store
// write one while the next arrive, and holds at most about 2 MiB.
std::uint64_t import_buffer_size(std::uint64_t size);

// Fetches one blob after its header state into the store; returns once
// the store has answered its import.
awaitable<GetResult<fsm::AtEndBlob>> fetch_blob(fsm::AtBlobHeader header, Hash hash, api::Store store,
                                                ProgressSender& progress);

// An import that has all its items and whose answer is still to come.
struct PendingImport {
  Hash hash;
  std::uint64_t size = 0;
  api::oneshot::Receiver<api::ApiResult> reply;
};
struct FetchedBlob {
  fsm::AtEndBlob end;
  // None when nothing was imported (the empty blob).
  std::optional<PendingImport> import;
};
// As fetch_blob, but a blob that arrived whole returns before the store's
// answer, which the caller must wait for.  A blob that failed returns
// after it: what the store took is in the store.
awaitable<GetResult<FetchedBlob>> fetch_blob_unanswered(fsm::AtBlobHeader header, Hash hash, api::Store store,
                                                        ProgressSender& progress);

// Imports blobs already received and verified (the sizes query's kept
// children), several at once as the fetch does; returns once the store
// answered every import it opened, with the first failure.
awaitable<GetResult<void>> import_verified(api::Store store, std::vector<request::VerifiedBlob> blobs);

// Runs the whole request; the sink is dropped when it returns.
awaitable<GetResult<fsm::Stats>> fetch_hash_seq(api::Store store, ConnectionRef connection,
                                                protocol::GetRequest request, ProgressSender progress,
                                                FetchOptions options = {});

// ---------------------------------------------------------------- progress stream

class GetProgressStream;

// A fetch not started yet, and the receiving end of its progress channel.
class GetProgress {
 public:
  GetProgress(GetProgress&&) noexcept = default;

 private:
  friend GetProgress boxed_fetch_future(api::Store, ConnectionRef, protocol::GetRequest, FetchOptions);
  friend class GetProgressStream;
  GetProgress(util::rt::mpsc::Receiver<GetProgressItem> rx, awaitable<void> fut)
      : rx_(std::move(rx)), fut_(std::move(fut)) {}
  util::rt::mpsc::Receiver<GetProgressItem> rx_;
  std::optional<awaitable<void>> fut_;
};

// Nothing is sent and nothing is read until the stream is first read.
GetProgress boxed_fetch_future(api::Store store, ConnectionRef connection, protocol::GetRequest request,
                               FetchOptions options = {});

class GetProgressStream {
 public:
  explicit GetProgressStream(GetProgress p) : p_(std::move(p)) {}
  // The next item; nothing once the stream has ended (after its final item).
  awaitable<std::optional<GetProgressItem>> next();
  // The next item if one is already queued (nothing otherwise, and before
  // the first next() started the fetch), without a suspension: a consumer
  // that takes what is queued this way and waits with next() only when
  // nothing is pays one wait per batch rather than one per item.
  std::optional<GetProgressItem> try_next();

 private:
  GetProgress p_;
  // The fetch, once started; dropping it stops the fetch.
  std::optional<util::rt::JoinHandle<void>> task_;
};

inline GetProgressStream fetch_progress_stream(GetProgress p) { return GetProgressStream(std::move(p)); }

}  // namespace ruvo_blobs::get
