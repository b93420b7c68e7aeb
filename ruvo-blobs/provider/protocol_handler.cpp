/*
 * Admits a QUIC connection through the event sender, then turns its bidirectional streams into
 * detached tasks until accepting fails. The accept loop and those tasks share one counter of
 * slots: the loop takes a slot before it accepts, and the task gives it back when it ends. A
 * refused connection is closed with the listener's code and reason, and gets no closing event.
 */
#include "ruvo-blobs/provider/protocol_handler.hpp"

#include <fmt/format.h>

#include <atomic>

#include "ruvo-blobs/protocol/quic_stream.hpp"
#include "ruvo-blobs/provider/handle.hpp"
#include "ruvo/quic/identity.hpp"
#include "util/diag.hpp"

namespace ruvo_blobs::provider {

namespace rt = util::rt;

namespace {

// The request streams of one connection being served.  A stream is
// accepted only while a slot is free, so a requester cannot hold more than
// MAX_CONCURRENT_REQUESTS request buffers and responses at once; streams it
// opens beyond that wait in QUIC, within the connection's flow control.
struct Slots {
  std::atomic<std::size_t> used{0};
  rt::Notify freed;

  // The check and the increment are separate steps, so this relies on a single caller at a time,
  // which the accept loop is. With 32 in use it sleeps; a release makes that 31, and the loop
  // takes it back to 32.
  awaitable<void> acquire() {
    while (used.load() >= MAX_CONCURRENT_REQUESTS) {
      auto n = freed.notified();  // taken before the check: no lost wake-up
      if (used.load() < MAX_CONCURRENT_REQUESTS) break;
      co_await n.wait();
    }
    ++used;
  }
  // Decrements before notifying, so that a woken waiter finds the slot free when it checks again.
  void release() {
    --used;
    freed.notify_waiters();
  }
};

awaitable<void> stream_task(api::Store store, StreamPair pair, std::shared_ptr<Slots> slots) {
  // Frees the slot on every exit, exceptions included. Being declared first, it is destroyed after
  // the locals below it, while the `slots` parameter still keeps the counter alive.
  struct Release {
    Slots& s;
    ~Release() { s.release(); }
  } release{*slots};
  // Copied out now because `pair` is moved into the handler before the log line needs the id.
  const auto id = pair.request_id;
  auto aw = handle_stream(std::move(store), std::move(pair));
  auto r = co_await std::move(aw);
  if (!r) util::diag::debug(TARGET, "stream failed: " + r.error().report(), {{"stream_id", std::to_string(id)}});
}

}  // namespace

awaitable<void> handle_connection(ruvo::quic::io::Connection conn, api::Store store, EventSender events,
                                  rt::Clock clock) {
  const std::uint64_t connection_id = conn.stable_id();
  std::optional<EndpointId> endpoint_id;
  if (auto certs = conn.peer_certificates(); !certs.empty()) {
    endpoint_id = ruvo::quic::identity::key_of_certificate(certs.front());
  }
  auto ask = events.client_connected(connection_id, endpoint_id);
  auto allowed = co_await std::move(ask);
  if (!allowed) {
    conn.close(allowed.error().code(), allowed.error().close_reason());
    util::diag::debug(TARGET, "closing connection: " + allowed.error().display(),
                      {{"connection_id", std::to_string(connection_id)}});
    co_return;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  auto slots = std::make_shared<Slots>();
  while (true) {
    auto slot = slots->acquire();
    co_await std::move(slot);
    auto acc = conn.accept_bi();
    auto streams = co_await std::move(acc);
    if (!streams) {
      // No task was started to return this slot, so the loop does it.
      slots->release();
      break;
    }
    auto& [send, recv] = *streams;
    // Must be computed before `recv` is moved into the pair below.
    const auto index = protocol::stream_index(recv.id());
    StreamPair pair{protocol::quic_recv_stream(std::move(recv)),
                    protocol::quic_send_stream(std::move(send), ex),
                    clock.now(),
                    connection_id,
                    index,
                    0,
                    events,
                    clock};
    // The stream task outlives this loop if it must; it holds its own clones.
    rt::spawn_detached(ex, stream_task(store, std::move(pair), slots));
  }
  // Detached stream tasks may still be running when this is reported.
  auto closed = events.connection_closed(connection_id);
  co_await std::move(closed);
}

BlobsProtocol::BlobsProtocol(const api::Store& store, std::optional<EventSender> events, rt::Clock clock)
    : inner_(std::make_shared<const Inner>(Inner{store, events ? std::move(*events) : EventSender(), clock})) {}

std::string BlobsProtocol::debug() const {
  return fmt::format("BlobsProtocol {{ inner: {} }}", inner_->events.debug());
}

awaitable<void> BlobsProtocol::accept(ruvo::quic::io::Connection conn) const {
  // The coroutine's own reference keeps the store and sender alive while suspended, even if this
  // object is destroyed.
  auto inner = inner_;
  auto aw = handle_connection(std::move(conn), inner->store, inner->events, inner->clock);
  co_await std::move(aw);
}

awaitable<void> BlobsProtocol::shutdown() const {
  auto inner = inner_;
  auto aw = inner->store.shutdown();
  auto r = co_await std::move(aw);
  if (!r) util::diag::error(TARGET, "error shutting down store: " + r.error().report());
}

}  // namespace ruvo_blobs::provider
