#pragma once
// The provider's data path: one accepted request stream (StreamPair), its
// response writer with the request's counters (ProgressWriter), sending one
// blob's section from the store's vorn export, and reading the children of
// a hash sequence from the store in pages of 32 hashes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "ruvo-blobs/api/store.hpp"
#include "ruvo-blobs/api/stream.hpp"
#include "ruvo-blobs/provider/events.hpp"
#include "util/rt.hpp"

namespace ruvo_blobs::provider {

// Items the store's export may hold ready for a section.
inline constexpr std::size_t EXPORT_ITEM_CAPACITY = 256;
// How long the provider waits for a request to arrive in full.
inline constexpr std::chrono::seconds REQUEST_READ_TIMEOUT{30};

// One accepted request stream.
struct StreamPair {
  std::unique_ptr<api::RecvStream> recv;
  std::unique_ptr<api::SendStream> send;
  util::rt::Instant start{};
  std::uint64_t connection_id = 0;
  // The stream's index (its QUIC id >> 2).
  std::uint64_t request_id = 0;
  std::uint64_t other_bytes_read = 0;
  EventSender events;
  util::rt::Clock clock;
};

// The response writer of one request.
struct ProgressWriter {
  std::unique_ptr<api::SendStream> send;
  RequestTracker tracker;
  util::rt::Instant start{};
  util::rt::Clock clock;
  std::uint64_t payload_bytes_written = 0;
  std::uint64_t other_bytes_written = 0;
  std::uint64_t other_bytes_read = 0;

  TransferStats stats() const;
};

// Checks that the request stream has ended ("unexpected data" if it has
// not), drops the receive half and makes the writer.
awaitable<util::IoResult<ProgressWriter>> into_writer(StreamPair pair, RequestTracker tracker);

// Writes the section of `hash`: its 8-byte size, then the store's encoding
// of `ranges` until it reaches min(end of ranges, size).
awaitable<util::Result<void, api::ExportVornError>> send_blob(api::Store store, std::uint64_t index, Hash hash,
                                                              ChunkRangeSet ranges, ProgressWriter& writer);
// As send_blob, from the store's export of (hash, ranges) asked for by the
// caller (perhaps opened ahead, while the blob before was being sent).
awaitable<util::Result<void, api::ExportVornError>> send_export(api::ExportVornProgress progress, std::uint64_t index,
                                                                Hash hash, ChunkRangeSet ranges,
                                                                ProgressWriter& writer);

awaitable<void> send_transfer_completed(ProgressWriter& writer);
awaitable<void> send_transfer_aborted(ProgressWriter& writer);

// A reader failure other than an invalid sequence, as the export error a
// Get reports.
api::ExportVornError export_error_of(const api::RequestError& e);

}  // namespace ruvo_blobs::provider
