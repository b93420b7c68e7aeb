#pragma once
// Serving one request stream: reading the request (growing the buffer as
// bytes arrive, giving up after REQUEST_READ_TIMEOUT), asking the event
// listener, and answering a Get, GetMany or Observe, or importing a Push.

#include "ruvo-blobs/api/store.hpp"
#include "ruvo-blobs/protocol/request.hpp"
#include "ruvo-blobs/provider/send.hpp"

namespace ruvo_blobs::provider {

inline constexpr std::string_view TARGET = "ruvo_blobs::provider";

// Reads the type byte and the body and decodes it; adds the body to
// pair.other_bytes_read.  Fails with the read error, an invalid-data error,
// or "request did not arrive in time" (timed out).
awaitable<util::IoResult<protocol::BlobRequest>> read_request(StreamPair& pair);

// An observe update: the ranges whose presence changed from `prev` to
// `next`, and the size of the one whose ranges reach further (an open set
// furthest; the larger size when both end alike).
api::Bitfield bitfield_diff(const api::Bitfield& prev, const api::Bitfield& next);

// Serves one request; the error is the request's failure (already answered
// on the stream).
awaitable<util::Result<void, util::Error>> handle_stream(api::Store store, StreamPair pair);

}  // namespace ruvo_blobs::provider
