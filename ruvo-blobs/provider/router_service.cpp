/*
 * Plugs the blob protocol into the router: registration wraps it in one shared service, and each
 * connection is served by a copy.
 */
#include "ruvo-blobs/provider/router_service.hpp"

#include "ruvo-blobs/protocol/request.hpp"

namespace ruvo_blobs::provider {

awaitable<util::Result<void, ruvo::endpoint::AcceptError>> BlobsService::accept(ruvo::endpoint::Connection conn) const {
  auto proto = proto_;
  co_await proto.accept(conn.quic());
  // Always success: the router gets no error from the serving.
  co_return util::Result<void, ruvo::endpoint::AcceptError>{};
}

ruvo::endpoint::ProtocolRouterBuilder register_blobs(ruvo::endpoint::ProtocolRouterBuilder builder, BlobsProtocol proto) {
  return std::move(builder).accept(std::string(protocol::ALPN), std::make_shared<BlobsService>(std::move(proto)));
}

}  // namespace ruvo_blobs::provider
