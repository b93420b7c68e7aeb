#pragma once
// Our QUIC streams as the blob code's stream halves.  Leaf chunks are handed
// to QUIC as shared buffers (no copy); a peer's STOP_SENDING is watched so
// that the send half's stopped() fires; dropping a send half that was
// neither finished nor reset finishes it (or resets it with the peer's stop
// code), dropping a receive half not read to its end stops it with code 0.

#include <memory>
#include <utility>

#include "ruvo-blobs/api/stream.hpp"
#include "ruvo/quic/endpoint.hpp"

namespace ruvo_blobs::protocol {

// A QUIC stream failure as an I/O error: a reset is "stream reset by peer:
// error N" (connection reset), a stop "stream stopped by peer: error N"
// (broken pipe), a lost connection is connection aborted, a stream that
// ended early unexpected end of file.
util::IoError quic_stream_error(const ruvo::quic::io::StreamIoError& e);

std::unique_ptr<api::RecvStream> quic_recv_stream(ruvo::quic::io::RecvStream s);
// `ex` runs the watcher of the peer's STOP_SENDING.
std::unique_ptr<api::SendStream> quic_send_stream(ruvo::quic::io::SendStream s, util::rt::Executor ex);

// The index of a stream: its id >> 2 (the request id of the blob protocol).
inline std::uint64_t stream_index(ruvo::quic::StreamId id) { return id >> 2; }

}  // namespace ruvo_blobs::protocol
