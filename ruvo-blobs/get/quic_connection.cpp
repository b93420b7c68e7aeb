/*
 * Lets the fetcher use a QUIC connection: every `open_bi` opens a new stream and wraps its send
 * and receive halves in the protocol's stream adapters, with a failure to open turned into the
 * common error type.
 */
#include "ruvo-blobs/get/quic_connection.hpp"

#include "ruvo-blobs/protocol/quic_stream.hpp"

namespace ruvo_blobs::get {

namespace {

class QuicConnection final : public Connection {
 public:
  QuicConnection(ruvo::quic::io::Connection conn, util::rt::Executor ex) : conn_(std::move(conn)), ex_(std::move(ex)) {}

  awaitable<util::Result<BiStream, util::Error>> open_bi() override {
    auto aw = conn_.open_bi();
    auto r = co_await std::move(aw);
    if (!r) co_return util::unexpected(util::Error(protocol::quic_stream_error(r.error())));
    // The executor is copied, not moved, because later calls need it too.
    co_return BiStream{protocol::quic_send_stream(std::move(r->first), ex_),
                       protocol::quic_recv_stream(std::move(r->second))};
  }

 private:
  ruvo::quic::io::Connection conn_;
  util::rt::Executor ex_;
};

}  // namespace

ConnectionRef quic_connection(ruvo::quic::io::Connection conn, util::rt::Executor ex) {
  return std::make_shared<QuicConnection>(std::move(conn), std::move(ex));
}

}  // namespace ruvo_blobs::get
