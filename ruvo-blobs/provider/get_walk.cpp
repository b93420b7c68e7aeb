/*
 * Walks the blobs a Get wants and keeps a queue of exports already opened for the ones to come.
 * next() tops up the queue through fill(), hands out the front and tops up again. An end or a
 * failure found while looking ahead is kept in end_ and reported only once the queue is empty.
 */
#include "ruvo-blobs/provider/get_walk.hpp"

#include "ruvo-blobs/provider/send.hpp"

namespace ruvo_blobs::provider {

// The store is copied first and moved last, which relies on the members' declaration order; it_
// likewise needs ranges_ built before it.
GetWalk::GetWalk(api::Store store, const protocol::GetRequest& req)
    : store_(store), root_(req.hash), ranges_(req.ranges), it_(ranges_), children_(std::move(store), req.hash) {}

awaitable<util::Result<std::optional<GetWalk::Blob>, api::LazyHashSeqError>> GetWalk::next() {
  using Out = util::Result<std::optional<Blob>, api::LazyHashSeqError>;
  if (ahead_.empty()) {
    auto aw = fill();
    co_await std::move(aw);
  }
  if (ahead_.empty()) {
    if (!end_ || *end_) co_return Out(std::optional<Blob>());
    co_return Out(util::unexpected(std::move(end_->error())));
  }
  Blob blob = std::move(ahead_.front().blob);
  ahead_.pop_front();
  // The ones after it are asked for before it goes out.
  auto aw = fill();
  co_await std::move(aw);
  co_return Out(std::optional<Blob>(std::move(blob)));
}

awaitable<void> GetWalk::fill() {
  std::size_t unknown = 0;
  std::uint64_t known_bytes = 0;
  for (auto& a : ahead_) {
    if (!a.size) a.size = a.blob.progress.size_if_ready();
    if (!a.size) {
      ++unknown;
      continue;
    }
    known_bytes += *a.size;
    if (*a.size > LARGE) saw_large_ = true;
  }
  while (!end_ && ahead_.size() < MAX_AHEAD) {
    // An empty queue skips the bounds, so one blob is opened however large it is.
    if (!ahead_.empty() && (unknown >= (saw_large_ ? 1 : UNKNOWN_AHEAD) || known_bytes >= AHEAD_BYTES)) co_return;
    auto entry = it_.next();
    if (!entry) {
      end_.emplace();
      co_return;
    }
    const auto [offset, ranges] = *entry;
    Hash hash = root_;
    // Offset 1 is child 0, hence the subtraction.
    if (offset > 0) {
      auto got_aw = children_.get(offset - 1);
      auto got = co_await std::move(got_aw);
      if (!got) {
        end_.emplace(util::unexpected(std::move(got.error())));
        co_return;
      }
      if (!*got) {
        end_.emplace();
        co_return;
      }
      hash = **got;
    }
    auto progress = store_.blobs().export_vorn(api::ExportVornRequest{hash, *ranges}, EXPORT_ITEM_CAPACITY);
    auto open_aw = progress.open();
    co_await std::move(open_aw);
    ++opened_;
    ++unknown;
    ahead_.push_back(Ahead{Blob{offset, hash, *ranges, std::move(progress)}, std::nullopt});
  }
}

}  // namespace ruvo_blobs::provider
