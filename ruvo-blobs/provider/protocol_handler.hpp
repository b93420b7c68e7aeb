#pragma once
// The provider's entry point for one QUIC connection of ALPN
// "/ruvo-bytes/4": ask the listener whether the client may connect, serve
// every bidirectional stream as one request in a task of its own, then
// report that the connection closed.  At most MAX_CONCURRENT_REQUESTS
// streams of a connection are served at once.  The endpoint's router
// reaches it through `BlobsService` (router_service.hpp).

#include <memory>
#include <string>

#include "ruvo-blobs/api/store.hpp"
#include "ruvo-blobs/provider/events.hpp"
#include "ruvo/quic/endpoint.hpp"

namespace ruvo_blobs::provider {

// Request streams of one connection served at once; further streams are
// accepted as these end.
inline constexpr std::size_t MAX_CONCURRENT_REQUESTS = 32;

awaitable<void> handle_connection(ruvo::quic::io::Connection conn, api::Store store, EventSender events,
                                  util::rt::Clock clock = {});

class BlobsProtocol {
 public:
  // Without a sender the default one (no channel) is used.
  explicit BlobsProtocol(const api::Store& store, std::optional<EventSender> events = {}, util::rt::Clock clock = {});

  // "BlobsProtocol { inner: .. }"
  std::string debug() const;
  // Serves the connection until it yields no more streams; never fails.
  awaitable<void> accept(ruvo::quic::io::Connection conn) const;
  // Shuts the store down; a failure is logged.
  awaitable<void> shutdown() const;

 private:
  struct Inner {
    api::Store store;
    EventSender events;
    util::rt::Clock clock;
  };
  std::shared_ptr<const Inner> inner_;
};

}  // namespace ruvo_blobs::provider
