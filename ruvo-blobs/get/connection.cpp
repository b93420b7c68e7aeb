#include "ruvo-blobs/get/connection.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ruvo_blobs::get {

namespace {

// The limiter reads ahead so that deadlines are set up per piece received,
// not per item asked for: each timed read asks the inner stream for up to
// READ_AHEAD bytes and keeps the one piece it has ready (a QUIC stream hands
// out at most one of its receive blocks, shared, not copied); reads are
// served from that piece until it is used up, and only a read that finds
// nothing left waits on a deadline.
constexpr std::size_t READ_AHEAD = 256 << 10;

class IdleLimitedRecv final : public api::RecvStream {
 public:
  IdleLimitedRecv(std::unique_ptr<api::RecvStream> inner, IdleLimit limit)
      : inner_(std::move(inner)), limit_(std::move(limit)) {}

  awaitable<util::IoResult<std::optional<util::Bytes>>> read_chunk(std::size_t max) override {
    using Out = util::IoResult<std::optional<util::Bytes>>;
    if (!ahead_.empty()) co_return Out(ahead_.split_to(max));
    if (ended_) co_return Out(std::optional<util::Bytes>());
    if (timed_out_) co_return Out(util::unexpected(timed_out_error()));
    if (auto got = inner_->try_read_chunk(std::max(max, READ_AHEAD))) {
      ahead_ = std::move(*got);
      co_return Out(ahead_.split_to(max));
    }
    auto aw = limit_.clock.timeout(limit_.idle, inner_->read_chunk(std::max(max, READ_AHEAD)));
    auto r = co_await std::move(aw);
    if (!r) {
      // Nothing came in time: the provider is not to be waited for any more.
      timed_out_ = true;
      inner_->stop(api::ABANDONED_STREAM_CODE);
      co_return Out(util::unexpected(timed_out_error()));
    }
    if (!*r) co_return std::move(*r);
    if (!**r) {
      ended_ = true;
      co_return std::move(*r);
    }
    ahead_ = std::move(***r);
    co_return Out(ahead_.split_to(max));
  }

  std::optional<util::Bytes> try_read_chunk(std::size_t max) override {
    if (max == 0) return std::nullopt;
    if (ahead_.empty()) {
      if (ended_ || timed_out_) return std::nullopt;
      auto got = inner_->try_read_chunk(std::max(max, READ_AHEAD));
      if (!got) return std::nullopt;
      ahead_ = std::move(*got);
    }
    return ahead_.split_to(max);
  }

  void stop(std::uint64_t code) override { inner_->stop(code); }

 private:
  util::IoError timed_out_error() const {
    return util::IoError(
        util::IoKind::TimedOut,
        fmt::format("no data from the provider for {} ms",
                    std::chrono::duration_cast<std::chrono::milliseconds>(limit_.idle).count()));
  }

  std::unique_ptr<api::RecvStream> inner_;
  IdleLimit limit_;
  util::Bytes ahead_;  // read from `inner_`, not yet handed out
  bool ended_ = false;
  bool timed_out_ = false;
};

}  // namespace

std::unique_ptr<api::RecvStream> idle_limited(std::unique_ptr<api::RecvStream> inner, IdleLimit limit) {
  return std::make_unique<IdleLimitedRecv>(std::move(inner), std::move(limit));
}

}  // namespace ruvo_blobs::get
