#pragma once
// The blob protocol as a service of the endpoint's protocol router, under
// ALPN "/ruvo-bytes/4": the router completes the handshake (the default
// step) and hands each connection to `BlobsProtocol::accept`; the router's
// shutdown shuts the store down.

#include <memory>

#include "ruvo-blobs/provider/protocol_handler.hpp"
#include "ruvo/endpoint/router.hpp"

namespace ruvo_blobs::provider {

class BlobsService final : public ruvo::endpoint::AlpnService {
 public:
  explicit BlobsService(BlobsProtocol proto) : proto_(std::move(proto)) {}
  std::string debug() const override { return proto_.debug(); }
  awaitable<util::Result<void, ruvo::endpoint::AcceptError>> accept(ruvo::endpoint::Connection conn) const override;
  awaitable<void> shutdown() const override { return proto_.shutdown(); }

 private:
  BlobsProtocol proto_;
};

// Registers `proto` on `builder` under the blob protocol's ALPN.
ruvo::endpoint::ProtocolRouterBuilder register_blobs(ruvo::endpoint::ProtocolRouterBuilder builder, BlobsProtocol proto);

}  // namespace ruvo_blobs::provider
