#pragma once
// The get client: the requesting side of the blob protocol as an explicit
// state machine.  Every state owns the stream halves and the bookkeeping;
// every step takes its state by value and gives the next state or a step
// error, so a state is used at most once.  The caller drives it (it knows
// the child hashes of a hash sequence and may stop early); nothing here
// stores anything, and nothing unverified is ever handed out.
//
//   auto s = fsm::start(conn, request);
//   auto c = co_await fsm::next(std::move(s));           // opens the stream
//   auto o = co_await fsm::next(std::move(*c));          // sends the request
//   ... StartRoot / StartChild: header, content items until Done, end blob ...
//   auto stats = co_await fsm::next(std::move(closing));
//
// (Build each awaitable into a named variable before co_await: GCC 12.)

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "ruvo-blobs/format/hash.hpp"
#include "ruvo-blobs/format/range_spec.hpp"
#include "ruvo-blobs/get/connection.hpp"
#include "ruvo-blobs/get/error.hpp"
#include "ruvo-blobs/protocol/request.hpp"
#include "vorn-tree/decode.hpp"

namespace ruvo_blobs::get::fsm {

inline constexpr std::string_view TARGET = "ruvo_blobs::get::fsm";

using protocol::GetRequest;
using vorn_tree::VornVerifiedItem;

struct RequestCounters {
  std::uint64_t payload_bytes_written = 0;
  std::uint64_t other_bytes_written = 0;
  std::uint64_t payload_bytes_read = 0;
  std::uint64_t other_bytes_read = 0;
  friend bool operator==(const RequestCounters&, const RequestCounters&) = default;
};

struct Stats {
  RequestCounters counters;
  util::rt::Duration elapsed{};
  // "Stats { counters: …, elapsed: …ms }".
  std::string debug() const;
};

// What every state after the connect step owns, in one heap record.
struct GetRequestState {
  RequestCounters counters;
  // The request's ranges and the walk over their non-empty offsets (it
  // borrows `ranges`, hence the one heap record).
  ChunkRangeSetSeq ranges;
  std::optional<ChunkRangeSetSeq::NonEmpty> ranges_iter;
  util::rt::Instant start;
  util::rt::Clock clock;

  // The next (offset, set) with a non-empty set.
  std::optional<std::pair<std::uint64_t, ChunkRangeSet>> next_ranges();
};
using StatePtr = std::unique_ptr<GetRequestState>;
using RecvPtr = std::unique_ptr<api::RecvStream>;

struct AtInitial {
  ConnectionRef connection;
  GetRequest request;
  RequestCounters counters;
  // Reads give up after this long without data (none: never).
  std::optional<IdleLimit> idle;
  util::rt::Clock clock;
};

struct AtConnected {
  util::rt::Instant start;
  RecvPtr recv;
  std::unique_ptr<api::SendStream> send;
  GetRequest request;
  RequestCounters counters;
  util::rt::Clock clock;
};

struct AtStartRoot {
  ChunkRangeSet ranges;
  RecvPtr recv;
  StatePtr misc;
  Hash hash;
};

struct AtStartChild {
  ChunkRangeSet ranges;
  RecvPtr recv;
  StatePtr misc;
  std::uint64_t offset = 0;  // child index + 1
};

struct AtBlobHeader {
  ChunkRangeSet ranges;
  RecvPtr recv;
  StatePtr misc;
  Hash hash;
};

namespace detail {
struct RunCheck;
// A run being verified: the job, and its wait when it runs on the pool
// (none when it was verified on the spot).
struct CheckingRun {
  std::shared_ptr<RunCheck> job;
  std::optional<util::rt::awaitable<void>> done;
};
}  // namespace detail

struct AtBlobContent {
  vorn_tree::VornDecoder decoder;
  RecvPtr recv;
  StatePtr misc;
  // Runs of whole chunk groups are read and verified together (their
  // hashes side by side, a long run's on the blocking pool); the verified
  // items wait here to be handed out one by one, then the error that ended
  // the run, if any.
  std::vector<VornVerifiedItem> ready;
  std::size_t ready_pos = 0;
  std::optional<vorn_tree::VornDecodeError> ready_error;
  // Runs read and still being verified, oldest first: the next run is read
  // while the last ones are hashed.
  std::deque<detail::CheckingRun> checking;
};

struct AtEndBlob {
  RecvPtr recv;
  StatePtr misc;
};

struct AtClosing {
  StatePtr misc;
  RecvPtr recv;
  bool check_extra_data = true;
};

struct ConnectedOutcome {
  std::variant<AtStartRoot, AtStartChild, AtClosing> state;
};

struct BlobContentOutcome {
  struct More {
    AtBlobContent next;
    util::Result<VornVerifiedItem, DecodeError> item;
  };
  std::variant<More, AtEndBlob> state;
};

struct EndBlobOutcome {
  std::variant<AtStartChild, AtClosing> state;
};

// No I/O.  `idle` bounds every read of the answer.
AtInitial start(ConnectionRef connection, GetRequest request, RequestCounters counters = {},
                std::optional<IdleLimit> idle = std::nullopt, util::rt::Clock clock = {});

// Opens the stream and notes the start instant.
awaitable<util::Result<AtConnected, InitialNextError>> next(AtInitial s);
// Sends the request (one buffer), finishes the send half and tells what
// comes first.
awaitable<util::Result<ConnectedOutcome, ConnectedNextError>> next(AtConnected s);
// The root's header comes next.
AtBlobHeader next(AtStartRoot s);
// The child `hash` (the caller knows it) comes next.
AtBlobHeader next(AtStartChild s, const Hash& hash);
// No more children are asked for: closing without the extra-data check.
AtClosing finish(AtStartChild s);
// Reads the 8-byte size: the content state and the size.
awaitable<util::Result<std::pair<AtBlobContent, std::uint64_t>, AtBlobHeaderNextError>> next(AtBlobHeader s);
// The next verified item, or Done at the end of the blob.
awaitable<BlobContentOutcome> next(AtBlobContent s);
// No I/O: the next item of a run already read and verified, counted as
// next() counts it; nothing when next() has to read (or report an error).
// Lets a caller hand out a verified run without a step per item.
std::optional<VornVerifiedItem> take_ready(AtBlobContent& s);
// Reads and verifies the rest of the blob, dropping the items.
awaitable<util::Result<AtEndBlob, DecodeError>> drain(AtBlobContent s);
// No I/O: the next wanted child, or closing.
EndBlobOutcome next(AtEndBlob s);
// Reads the end of the stream (when asked to) and gives the statistics.
awaitable<util::Result<Stats, AtClosingNextError>> next(AtClosing s);

}  // namespace ruvo_blobs::get::fsm
