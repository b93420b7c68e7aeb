#pragma once
// A QUIC connection of ALPN "/ruvo-bytes/4" as the fetcher's `Connection`:
// each request opens one bidirectional stream, whose halves are the QUIC
// stream adapters (leaf chunks are handed over as shared buffers).

#include "ruvo-blobs/get/connection.hpp"
#include "ruvo/quic/endpoint.hpp"

namespace ruvo_blobs::get {

// `ex` runs each send half's watcher of the peer's STOP_SENDING.
ConnectionRef quic_connection(ruvo::quic::io::Connection conn, util::rt::Executor ex);

}  // namespace ruvo_blobs::get
