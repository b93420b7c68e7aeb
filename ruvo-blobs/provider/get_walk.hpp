#pragma once
// The blobs a Get answers, in order: the root if it is wanted, then the
// wanted children of the root read as a hash sequence.  Each blob's export
// is asked of the store ahead of its turn, while the blobs before it are
// being sent, so the stream does not stand idle waiting for the store
// between two small blobs.
//
// Within bounds: at most MAX_AHEAD exports open ahead; the blobs ahead whose
// size is known hold at most AHEAD_BYTES; and at most UNKNOWN_AHEAD exports
// ahead have not told their size yet (an export of a large blob holds up to
// a window of its data), one only once the request met a large blob.  A
// small blob's export tells its size only after a few store round trips,
// so enough of them wait side by side for the store to keep the stream fed.

#include <cstdint>
#include <deque>
#include <optional>

#include "ruvo-blobs/api/hash_seq_reader.hpp"
#include "ruvo-blobs/api/store.hpp"
#include "ruvo-blobs/protocol/request.hpp"

namespace ruvo_blobs::provider {

using util::rt::awaitable;

class GetWalk {
 public:
  static constexpr std::size_t MAX_AHEAD = 32;
  static constexpr std::uint64_t AHEAD_BYTES = 1 << 20;
  static constexpr std::size_t UNKNOWN_AHEAD = 16;
  // A blob above this is large.
  static constexpr std::uint64_t LARGE = 256 << 10;

  struct Blob {
    std::uint64_t offset = 0;  // 0 the root, i + 1 child i
    Hash hash;
    ChunkRangeSet ranges;
    api::ExportVornProgress progress;
  };

  GetWalk(api::Store store, const protocol::GetRequest& req);
  GetWalk(const GetWalk&) = delete;
  GetWalk& operator=(const GetWalk&) = delete;

  // The next blob to send; nothing once the wanted blobs end (or the hash
  // sequence has no child at the next wanted offset); or the failure to
  // read the child's hash, after every blob before that child.
  awaitable<util::Result<std::optional<Blob>, api::LazyHashSeqError>> next();

  // Exports opened so far (for tests).
  std::uint64_t opened() const { return opened_; }

 private:
  struct Ahead {
    Blob blob;
    std::optional<std::uint64_t> size;
  };
  // Opens exports ahead within the bounds (at least one when none is).
  awaitable<void> fill();

  api::Store store_;
  Hash root_;
  ChunkRangeSetSeq ranges_;
  ChunkRangeSetSeq::NonEmpty it_;
  api::HashSeqReader children_;
  std::deque<Ahead> ahead_;
  // How the walk ended once the last wanted blob was looked up.
  std::optional<util::Result<void, api::LazyHashSeqError>> end_;
  bool saw_large_ = false;
  std::uint64_t opened_ = 0;
};

}  // namespace ruvo_blobs::provider
