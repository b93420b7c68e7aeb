#pragma once
// A sender for the engine's receive tests: the real provider serving a
// store, reached over in-memory streams, behind a dialer that can also
// refuse or hang.

#include <memory>
#include <optional>
#include <string>

#include "pontivax-core/download.hpp"
#include "ruvo-blobs/api/stream.hpp"
#include "ruvo-blobs/provider/handle.hpp"
#include "util/rt.hpp"

namespace pontivax_core::testing {

namespace rt = util::rt;
namespace api = ruvo_blobs::api;
namespace get = ruvo_blobs::get;
using namespace std::chrono_literals;

inline const ConnInfo kDirect{std::chrono::nanoseconds(5ms), ConnKind::Direct};

// Streams that lead to the real provider serving `store`, over in-memory
// pipes.
class ProviderConnection : public get::Connection {
 public:
  ProviderConnection(api::Store store, rt::Clock clock) : store_(std::move(store)), clock_(std::move(clock)) {}

  rt::awaitable<util::Result<get::BiStream, util::Error>> open_bi() override {
    auto to_provider = api::make_pipe();
    auto to_requester = api::make_pipe();
    ruvo_blobs::provider::StreamPair pair{std::move(to_provider.recv), std::move(to_requester.send), clock_.now(),
                                          0, next_id_++, 0, {}, clock_};
    auto ex = co_await boost::asio::this_coro::executor;
    rt::spawn_detached(ex, serve(store_, std::move(pair)));
    co_return get::BiStream{std::move(to_provider.send), std::move(to_requester.recv)};
  }

 private:
  static rt::awaitable<void> serve(api::Store store, ruvo_blobs::provider::StreamPair pair) {
    auto aw = ruvo_blobs::provider::handle_stream(std::move(store), std::move(pair));
    (void)co_await std::move(aw);
  }
  api::Store store_;
  rt::Clock clock_;
  std::uint64_t next_id_ = 0;
};

struct Dialer : SenderDialer {
  enum class Mode { Provider, Refuse, Hang } mode = Mode::Provider;
  // Connects refused before the provider is reached.
  int refuse_first = 0;
  std::optional<api::Store> sender;
  rt::Clock clock;
  int connects = 0;

  rt::awaitable<util::Result<SenderConnection, std::string>> connect() override {
    ++connects;
    if (mode == Mode::Refuse || connects <= refuse_first) co_return util::unexpected(std::string("refused"));
    if (mode == Mode::Hang) co_await clock.sleep_for(std::chrono::hours(1));
    co_return SenderConnection{std::make_shared<ProviderConnection>(*sender, clock), [] { return kDirect; }, {}};
  }
};

}  // namespace pontivax_core::testing
