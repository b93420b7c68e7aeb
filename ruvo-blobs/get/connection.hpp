#pragma once
// What the fetcher needs of a connection to a provider: opening one
// bidirectional stream per request.  The QUIC connection adapts to it;
// tests open in-memory pipes.  Also a receive half that gives up when the
// provider sends nothing for a while, so a stalled provider ends a fetch
// with an error instead of holding it for ever.

#include <memory>

#include "ruvo-blobs/api/stream.hpp"
#include "util/error.hpp"
#include "util/rt.hpp"

namespace ruvo_blobs::get {

using util::rt::awaitable;

struct BiStream {
  std::unique_ptr<api::SendStream> send;
  std::unique_ptr<api::RecvStream> recv;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual awaitable<util::Result<BiStream, util::Error>> open_bi() = 0;
};
using ConnectionRef = std::shared_ptr<Connection>;

// How long a fetch waits for the provider's next bytes, on which clock.
struct IdleLimit {
  util::rt::Clock clock;
  util::rt::Duration idle = std::chrono::seconds(30);
};

// `inner` whose every read fails with a timed-out I/O error ("no data from
// the provider for {} ms") when nothing arrives within the limit; the
// inner stream is then stopped.  It reads ahead of its caller (at most
// 256 KiB, what the inner stream has ready).
std::unique_ptr<api::RecvStream> idle_limited(std::unique_ptr<api::RecvStream> inner, IdleLimit limit);

}  // namespace ruvo_blobs::get
