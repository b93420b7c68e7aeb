#include "ruvo-blobs/get/fsm.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "util/diag.hpp"

namespace ruvo_blobs::get::fsm {

namespace diag = util::diag;
using util::IoError;
using util::IoKind;
using util::unexpected;

std::string Stats::debug() const {
  return fmt::format(
      "Stats {{ counters: RequestCounters {{ payload_bytes_written: {}, other_bytes_written: {}, payload_bytes_read: "
      "{}, other_bytes_read: {} }}, elapsed: {}ms }}",
      counters.payload_bytes_written, counters.other_bytes_written, counters.payload_bytes_read,
      counters.other_bytes_read, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::optional<std::pair<std::uint64_t, ChunkRangeSet>> GetRequestState::next_ranges() {
  auto n = ranges_iter->next();
  if (!n) return std::nullopt;
  return std::pair<std::uint64_t, ChunkRangeSet>(n->first, *n->second);
}

AtInitial start(ConnectionRef connection, GetRequest request, RequestCounters counters, std::optional<IdleLimit> idle,
                util::rt::Clock clock) {
  return AtInitial{std::move(connection), std::move(request), counters, std::move(idle), std::move(clock)};
}

awaitable<util::Result<AtConnected, InitialNextError>> next(AtInitial s) {
  auto aw = s.connection->open_bi();
  auto opened = co_await std::move(aw);
  if (!opened) co_return unexpected(InitialNextError::open(std::move(opened.error())));
  auto start = s.clock.now();
  RecvPtr recv = std::move(opened->recv);
  if (s.idle) recv = idle_limited(std::move(recv), *s.idle);
  co_return AtConnected{start, std::move(recv), std::move(opened->send), std::move(s.request), s.counters,
                        std::move(s.clock)};
}

awaitable<util::Result<ConnectedOutcome, ConnectedNextError>> next(AtConnected s) {
  diag::debug(TARGET, "sending request");
  protocol::BlobRequest req(std::move(s.request));
  auto buf = protocol::encode_request(req);
  if (!buf) co_return unexpected(ConnectedNextError::request_too_big());
  auto aw = s.send->write_chunk(*buf);
  auto written = co_await std::move(aw);
  if (!written) co_return unexpected(ConnectedNextError::write(std::move(written.error())));
  s.counters.other_bytes_written += buf->size();
  // Releasing the send half finishes it: the provider reads the request to
  // its end.
  (void)s.send->finish();
  s.send.reset();

  auto misc = std::make_unique<GetRequestState>();
  misc->counters = s.counters;
  auto& get = std::get<GetRequest>(req);
  misc->ranges = std::move(get.ranges);
  misc->ranges_iter.emplace(misc->ranges);
  misc->start = s.start;
  misc->clock = std::move(s.clock);
  auto first = misc->next_ranges();
  if (!first) co_return ConnectedOutcome{AtClosing{std::move(misc), std::move(s.recv), true}};
  if (first->first == 0) {
    co_return ConnectedOutcome{AtStartRoot{std::move(first->second), std::move(s.recv), std::move(misc), get.hash}};
  }
  co_return ConnectedOutcome{AtStartChild{std::move(first->second), std::move(s.recv), std::move(misc), first->first}};
}

namespace {

// The next `n` bytes of the response as one buffer: the stream's own
// memory while they lie in one of its blocks (the pieces read as they
// arrive are joined without a copy, so a leaf reaches the store as it was
// received), else gathered into a buffer of their own.  A stream that ends
// first is unexpected end of file if nothing came, invalid data otherwise.
// `held`: the first of them, already taken from the stream (try_read_item).
awaitable<util::IoResult<util::Bytes>> read_item(api::RecvStream& s, std::size_t n, util::Bytes held = {}) {
  if (n == 0) co_return util::Bytes();
  while (held.size() < n) {
    const bool first = held.empty();
    auto aw = s.read_chunk(n - held.size());
    auto got = co_await std::move(aw);
    if (!got) co_return unexpected(std::move(got.error()));
    if (!*got) co_return unexpected(IoError(first ? IoKind::UnexpectedEof : IoKind::InvalidData));
    if (held.try_extend(**got)) continue;
    // The item runs on into another block: gathered.  Every byte of the
    // buffer is written before it is read: not zeroed.
    const util::Bytes& next = **got;
    auto mem = std::make_shared_for_overwrite<std::uint8_t[]>(n);
    const std::span<std::uint8_t> buf(mem.get(), n);
    std::memcpy(buf.data(), held.data(), held.size());
    std::memcpy(buf.data() + held.size(), next.data(), next.size());
    const std::size_t have = held.size() + next.size();
    if (have < n) {
      auto rest_aw = api::recv_stream_read_chunk(s, buf.subspan(have));
      auto rest = co_await std::move(rest_aw);
      if (!rest) {
        if (rest.error().kind() == IoKind::UnexpectedEof) co_return unexpected(IoError(IoKind::InvalidData));
        co_return unexpected(std::move(rest.error()));
      }
    }
    const std::uint8_t* p = mem.get();
    co_return util::Bytes(std::move(mem), p, n);
  }
  co_return held;
}

// The next `n` bytes when the stream holds them in one piece, taken
// without a coroutine; else what it holds of them (`partial`, to go on
// with read_item) or nothing.
std::optional<util::Bytes> try_read_item(api::RecvStream& s, std::size_t n, util::Bytes& partial) {
  if (n == 0) return util::Bytes();
  auto got = s.try_read_chunk(n);
  if (!got) return std::nullopt;
  if (got->size() == n) return std::move(*got);
  partial = std::move(*got);
  return std::nullopt;
}

}  // namespace

AtBlobHeader next(AtStartRoot s) {
  return AtBlobHeader{std::move(s.ranges), std::move(s.recv), std::move(s.misc), s.hash};
}

AtBlobHeader next(AtStartChild s, const Hash& hash) {
  return AtBlobHeader{std::move(s.ranges), std::move(s.recv), std::move(s.misc), hash};
}

AtClosing finish(AtStartChild s) { return AtClosing{std::move(s.misc), std::move(s.recv), false}; }

awaitable<util::Result<std::pair<AtBlobContent, std::uint64_t>, AtBlobHeaderNextError>> next(AtBlobHeader s) {
  std::array<std::uint8_t, 8> b{};
  auto aw = api::recv_stream_read_chunk(*s.recv, b);
  auto r = co_await std::move(aw);
  if (!r) {
    if (r.error().kind() == IoKind::UnexpectedEof) co_return unexpected(AtBlobHeaderNextError::not_found());
    co_return unexpected(AtBlobHeaderNextError::read(std::move(r.error())));
  }
  std::uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = (size << 8) | b[static_cast<std::size_t>(i)];
  s.misc->counters.other_bytes_read += 8;
  // The decoder truncates the wanted ranges to the size; the hashes of the
  // items that follow prove the size.
  vorn_tree::VornDecoder decoder(s.hash.as_bytes(), s.ranges, vorn_tree::VornTree(size, vorn_tree::CHUNK_GROUP_LOG));
  co_return std::pair<AtBlobContent, std::uint64_t>(AtBlobContent{std::move(decoder), std::move(s.recv), std::move(s.misc), {}, 0, {}, {}},
                                                    size);
}

namespace detail {
// One run's verification, away from the reading thread when it is long.
struct RunCheck {
  explicit RunCheck(vorn_tree::VornDecoder::StagedRun r) : run(std::move(r)) {}
  void check() {
    error = run.verify(verified);
    finished.store(true, std::memory_order_release);
  }

  vorn_tree::VornDecoder::StagedRun run;
  std::vector<VornVerifiedItem> verified;
  std::optional<vorn_tree::VornDecodeError> error;
  std::atomic<bool> finished{false};
};
}  // namespace detail

namespace {

void count(AtBlobContent& s, const VornVerifiedItem& item) {
  if (const auto* leaf = std::get_if<vorn_tree::LeafItem>(&item)) {
    s.misc->counters.payload_bytes_read += leaf->data.size();
  } else {
    s.misc->counters.other_bytes_read += 64;
  }
}

// Hands out the next verified item of `s`, counting it.
BlobContentOutcome hand_out(AtBlobContent s, VornVerifiedItem item) {
  count(s, item);
  return BlobContentOutcome{BlobContentOutcome::More{std::move(s), std::move(item)}};
}

// The next item of the verified run, if any is left.
std::optional<VornVerifiedItem> pop_ready(AtBlobContent& s) {
  if (s.ready_pos == s.ready.size()) return std::nullopt;
  auto item = std::move(s.ready[s.ready_pos++]);
  if (s.ready_pos == s.ready.size()) {
    s.ready.clear();
    s.ready_pos = 0;
  }
  return item;
}

// Runs of this many bytes or more are verified on another thread; below,
// handing the run over would cost about what hashing it does.
constexpr std::size_t OFFLOAD_RUN_BYTES = 64 << 10;
// Chunk groups read as one run at most (512 KiB): each run handed to the
// blocking pool costs two thread wake-ups, and its items (up to 64) go to
// the store's import in one hand-off.
constexpr std::size_t RUN_GROUPS = 32;
// Runs verified at once at most.  Waiting for each run's hashes before
// reading the next left the reader idle for the two wake-ups and the
// hashing of every run (about as long as reading it); with a few in
// flight it reads on, holding at most this many runs' bytes more.
constexpr std::size_t RUNS_CHECKING = 4;

std::size_t run_bytes(const std::vector<util::Bytes>& bufs) {
  std::size_t n = 0;
  for (const auto& b : bufs) n += b.size();
  return n;
}

BlobContentOutcome decode_failed(AtBlobContent s, const vorn_tree::VornDecodeError& e) {
  auto err = DecodeError::from_vorn(e);
  return BlobContentOutcome{BlobContentOutcome::More{std::move(s), unexpected(std::move(err))}};
}

// The oldest run checking, once verified, becomes the items to hand out.
// A run that failed ends the walk: the runs read after it are dropped
// (their jobs own what they work on).
awaitable<void> take_checked(AtBlobContent& s) {
  detail::CheckingRun front = std::move(s.checking.front());
  s.checking.pop_front();
  if (front.done) co_await std::move(*front.done);
  s.ready = std::move(front.job->verified);
  s.ready_pos = 0;
  s.ready_error = std::move(front.job->error);
  if (s.ready_error) s.checking.clear();
}

}  // namespace

std::optional<VornVerifiedItem> take_ready(AtBlobContent& s) {
  auto item = pop_ready(s);
  if (item) count(s, *item);
  return item;
}

awaitable<BlobContentOutcome> next(AtBlobContent s) {
  for (;;) {
    if (auto item = pop_ready(s)) co_return hand_out(std::move(s), std::move(*item));
    if (s.ready_error) {
      auto e = std::move(*s.ready_error);
      s.ready_error.reset();
      co_return decode_failed(std::move(s), e);
    }
    // A run that failed while it was read ends the walk once the runs
    // before it are handed out.
    const auto run = s.decoder.failed() ? std::vector<vorn_tree::VornDecoder::Pending>{}
                                        : s.decoder.pending_run(RUN_GROUPS);
    // The oldest run goes out as soon as it is verified, and is waited for
    // when no other may start: the walk ended, the window is full, or the
    // next item is one read on its own, which comes after it.
    if (!s.checking.empty() && (s.checking.front().job->finished.load(std::memory_order_acquire) || run.size() <= 1 ||
                                s.checking.size() >= RUNS_CHECKING)) {
      auto aw = take_checked(s);
      co_await std::move(aw);
      continue;
    }
    if (run.empty()) co_return BlobContentOutcome{AtEndBlob{std::move(s.recv), std::move(s.misc)}};
    if (run.size() == 1) {
      auto aw = read_item(*s.recv, run[0].bytes);
      auto bytes = co_await std::move(aw);
      if (!bytes) {
        auto e = s.decoder.read_failed(std::move(bytes.error()));
        co_return decode_failed(std::move(s), e);
      }
      auto item = s.decoder.feed_item(std::move(*bytes));
      if (!item) co_return decode_failed(std::move(s), item.error());
      co_return hand_out(std::move(s), std::move(*item));
    }
    // A run: read it whole (at most RUN_GROUPS groups), verify it in one go.
    std::vector<util::Bytes> bufs;
    bufs.reserve(run.size());
    std::optional<IoError> read_error;
    for (const auto& p : run) {
      util::Bytes partial;
      if (auto held = try_read_item(*s.recv, p.bytes, partial)) {
        bufs.push_back(std::move(*held));
        continue;
      }
      auto aw = read_item(*s.recv, p.bytes, std::move(partial));
      auto bytes = co_await std::move(aw);
      if (!bytes) {
        read_error = std::move(bytes.error());
        break;
      }
      bufs.push_back(std::move(*bytes));
    }
    const bool offload = run_bytes(bufs) >= OFFLOAD_RUN_BYTES;
    auto job = std::make_shared<detail::RunCheck>(s.decoder.stage_run(bufs, std::move(read_error)));
    bufs.clear();
    if (!offload) {
      job->check();
      s.checking.push_back({std::move(job), std::nullopt});
      continue;
    }
    // The hashing goes to another thread: this one, which as a rule also
    // drives the connection, goes on taking packets and reading runs
    // meanwhile.
    auto checking = util::rt::spawn_blocking([job] { job->check(); });
    s.checking.push_back({std::move(job), std::move(checking)});
  }
}

awaitable<util::Result<AtEndBlob, DecodeError>> drain(AtBlobContent s) {
  for (;;) {
    auto aw = next(std::move(s));
    auto out = co_await std::move(aw);
    if (auto* end = std::get_if<AtEndBlob>(&out.state)) co_return std::move(*end);
    auto& more = std::get<BlobContentOutcome::More>(out.state);
    if (!more.item) co_return unexpected(std::move(more.item.error()));
    s = std::move(more.next);
  }
}

EndBlobOutcome next(AtEndBlob s) {
  auto n = s.misc->next_ranges();
  if (!n) return EndBlobOutcome{AtClosing{std::move(s.misc), std::move(s.recv), true}};
  return EndBlobOutcome{AtStartChild{std::move(n->second), std::move(s.recv), std::move(s.misc), n->first}};
}

awaitable<util::Result<Stats, AtClosingNextError>> next(AtClosing s) {
  if (s.check_extra_data) {
    std::array<std::uint8_t, 1> b{};
    auto aw = s.recv->read_exact(b);
    auto r = co_await std::move(aw);
    if (!r && r.error().error) co_return unexpected(AtClosingNextError::read(std::move(*r.error().error)));
    if (r) diag::error(TARGET, "Unexpected extra data at the end of the stream");
  }
  s.recv.reset();
  co_return Stats{s.misc->counters, s.misc->clock.now() - s.misc->start};
}

}  // namespace ruvo_blobs::get::fsm
