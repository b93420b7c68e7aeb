/*
 * Serves one request stream: it reads the request within a time limit, then runs the Get, GetMany,
 * Observe or Push it holds against the store. handle_stream() moves the stream pair into the
 * handler picked by the decoded type, and each handler first asks the pair's event sender for a
 * tracker. Get, GetMany and Observe then respond through a ProgressWriter and end in finish(),
 * while Push reads its blobs from the same stream and closes it itself. Once serving has begun,
 * the send half is finished or reset before the transfer is reported as completed or aborted.
 */
#include "ruvo-blobs/provider/handle.hpp"

#include "ruvo-blobs/api/hash_seq_reader.hpp"
#include "ruvo-blobs/provider/errors.hpp"
#include "ruvo-blobs/provider/get_walk.hpp"
#include "util/diag.hpp"

namespace ruvo_blobs::provider {

namespace {

using protocol::BlobRequest;
using protocol::MAX_REQUEST_SIZE;
using protocol::RequestType;
using util::IoError;
using util::IoKind;

// The first byte picks the framing: a Push states the length of its request, the other types run
// to the end of the stream. The pair is only borrowed and must outlive the read.
awaitable<util::IoResult<BlobRequest>> read_request_untimed(StreamPair& pair) {
  std::uint8_t type_byte[1];
  auto first = co_await pair.recv->read_exact(type_byte);
  if (!first) {
    // An error inside means the stream itself failed and is passed on; without one the stream
    // ended too early.
    if (first.error().error) co_return util::unexpected(std::move(*first.error().error));
    co_return util::unexpected(IoError(IoKind::UnexpectedEof));
  }
  const auto type = protocol::request_type_from_byte(type_byte[0]);
  if (!type) co_return util::unexpected(IoError(IoKind::InvalidData, "failed to deserialize request type"));
  std::size_t limit = MAX_REQUEST_SIZE;
  if (*type == RequestType::Push) {
    protocol::PushLengthReader lr;
    std::optional<util::IoResult<std::uint64_t>> len;
    // One byte at a time, because the length has no fixed end known beforehand and a byte read too
    // many would be missing from the body.
    while (!len) {
      std::uint8_t b[1];
      auto r = co_await pair.recv->read_exact(b);
      if (!r) {
        if (r.error().error) co_return util::unexpected(std::move(*r.error().error));
        co_return util::unexpected(IoError(IoKind::UnexpectedEof));
      }
      len = lr.feed(b[0]);
    }
    if (!*len) co_return util::unexpected(std::move(len->error()));
    limit = static_cast<std::size_t>(**len);
  }
  // The buffer grows as bytes arrive: the limit is never allocated up front.
  auto body = co_await api::recv_stream_read_bytes(*pair.recv, limit);
  if (!body) co_return util::unexpected(std::move(body.error()));
  // A Push is exempt from the end check since its blob data follows the request on the same
  // stream.
  if (*type != RequestType::Push) {
    auto end = co_await api::recv_stream_expect_end(*pair.recv);
    if (!end) co_return util::unexpected(std::move(end.error()));
  }
  auto req = protocol::decode_request_body(*type, *body);
  if (!req) {
    IoError e(IoKind::InvalidData, req.error().display());
    e.with_source(req.error());
    co_return util::unexpected(std::move(e));
  }
  pair.other_bytes_read += *type == RequestType::Push ? protocol::encoded_body_len(*req) : body->size();
  co_return std::move(*req);
}

// A refusal of the request event: reset and stop with its code.
void refuse(StreamPair& pair, const ProgressError& e) {
  pair.send->reset(e.code());
  pair.recv->stop(e.code());
}

template <class E>
util::Error as_error(E e) {
  return util::Error(std::move(e));
}

// The request event's outcome: a refusal resets and stops the stream with
// its code; otherwise the request stream must have ended, and the response
// writer is made.
awaitable<util::Result<ProgressWriter, util::Error>> writer_for(StreamPair pair,
                                                               util::Result<RequestTracker, ProgressError> tracker) {
  if (!tracker) {
    // The code must be read before the error is moved out on the next line.
    refuse(pair, tracker.error());
    co_return util::unexpected(as_error(std::move(tracker.error())));
  }
  auto made = into_writer(std::move(pair), std::move(*tracker));
  auto writer = co_await std::move(made);
  if (!writer) co_return util::unexpected(as_error(std::move(writer.error())));
  co_return std::move(*writer);
}

// End of a Get, GetMany or Observe.
template <class E>
awaitable<util::Result<void, util::Error>> finish(ProgressWriter& writer, util::Result<void, E> r, bool warn,
                                                  std::string_view what) {
  if (r) {
    // Finished explicitly: a stream implementation may reset a dropped half.
    (void)writer.send->finish();
    co_await send_transfer_completed(writer);
    co_return util::Result<void, util::Error>();
  }
  if (warn) util::diag::warn(TARGET, std::string(what) + " request failed: " + r.error().display());
  writer.send->reset(r.error().code());
  co_await send_transfer_aborted(writer);
  co_return util::unexpected(as_error(std::move(r.error())));
}

// The event call is awaited to its end before the pair is moved, since it works on the pair's own
// sender and refers to the request.
awaitable<util::Result<void, util::Error>> handle_get(api::Store store, StreamPair pair, protocol::GetRequest req) {
  auto asked = pair.events.get_request(pair.connection_id, pair.request_id, req);
  auto tracker = co_await std::move(asked);
  auto made = writer_for(std::move(pair), std::move(tracker));
  auto writer = co_await std::move(made);
  if (!writer) co_return util::unexpected(std::move(writer.error()));
  util::diag::debug(TARGET, "get received request", {{"hash", req.hash.to_hex()}});
  // The lambda is a named local because its coroutine reaches the captures through the lambda
  // object, which must outlive the co_await.
  auto walk = [&]() -> awaitable<util::Result<void, HandleGetError>> {
    GetWalk blobs(store, req);
    for (;;) {
      auto next_aw = blobs.next();
      auto blob = co_await std::move(next_aw);
      if (!blob) {
        // A failure without a request error inside means the root could not be read as a hash
        // sequence; otherwise the store's error is passed on as an export error.
        if (!blob.error().request()) co_return util::unexpected(HandleGetError::invalid_hash_seq());
        co_return util::unexpected(HandleGetError::export_vorn(export_error_of(*blob.error().request())));
      }
      // The walk also ends here, as a success, when the sequence has no child at a wanted offset.
      if (!*blob) break;
      auto& b = **blob;
      auto sent = send_export(std::move(b.progress), b.offset, b.hash, std::move(b.ranges), *writer);
      auto r = co_await std::move(sent);
      if (!r) co_return util::unexpected(HandleGetError::export_vorn(std::move(r.error())));
    }
    co_return util::Result<void, HandleGetError>();
  };
  auto result = co_await walk();
  // Worked out before the result is moved into finish(). An invalid hash sequence is not warned
  // about.
  const bool warn = !result && result.error().export_error() && export_error_warns(*result.error().export_error());
  auto done = finish(*writer, std::move(result), warn, "get");
  co_return co_await std::move(done);
}

awaitable<util::Result<void, util::Error>> handle_get_many(api::Store store, StreamPair pair,
                                                           protocol::GetManyRequest req) {
  auto asked = pair.events.get_many_request(pair.connection_id, pair.request_id, req);
  auto tracker = co_await std::move(asked);
  auto made = writer_for(std::move(pair), std::move(tracker));
  auto writer = co_await std::move(made);
  if (!writer) co_return util::unexpected(std::move(writer.error()));
  util::diag::debug(TARGET, "get_many received request");
  auto walk = [&]() -> awaitable<util::Result<void, HandleGetManyError>> {
    // The iterator does not end by itself, so the number of hashes bounds the loop.
    auto sets = req.ranges.iter_infinite();
    for (std::uint64_t i = 0; i < req.hashes.size(); ++i) {
      // Taken for every hash, even when the set turns out empty, so that set i stays paired with
      // hash i. The index sent with a blob is likewise its place in the request, skipped ones
      // included: if hash 1 has an empty set, the blobs go out as 0 and 2.
      const auto& set = sets.next();
      if (set.is_empty()) continue;
      auto sent = send_blob(store, i, req.hashes[i], set, *writer);
      auto r = co_await std::move(sent);
      if (!r) co_return util::unexpected(HandleGetManyError::export_vorn(std::move(r.error())));
    }
    co_return util::Result<void, HandleGetManyError>();
  };
  auto result = co_await walk();
  const bool warn = !result && export_error_warns(result.error().export_error());
  auto done = finish(*writer, std::move(result), warn, "get_many");
  co_return co_await std::move(done);
}

// The encoded bytes stay in this frame until the write is done, and they are counted only if it
// succeeded.
awaitable<util::Result<void, HandleObserveError>> send_observe_item(ProgressWriter& writer, const api::Bitfield& b) {
  auto bytes = protocol::encode_observe_update({b.size, EncodedRangeSet::from_set(b.ranges)});
  const auto n = bytes.size();
  auto w = writer.send->write_all(bytes);
  auto r = co_await std::move(w);
  if (!r) co_return util::unexpected(HandleObserveError::remote_closed(std::move(r.error())));
  writer.other_bytes_written += n;
  co_return util::Result<void, HandleObserveError>();
}

awaitable<util::Result<void, util::Error>> handle_observe(api::Store store, StreamPair pair,
                                                          protocol::ObserveWireRequest req) {
  auto asked = pair.events.observe_request(pair.connection_id, pair.request_id, req);
  auto tracker = co_await std::move(asked);
  auto made = writer_for(std::move(pair), std::move(tracker));
  auto writer = co_await std::move(made);
  if (!writer) co_return util::unexpected(std::move(writer.error()));
  // The first item goes out whole and gives the observer its starting state; after that only
  // differences are sent.
  auto serve = [&]() -> awaitable<util::Result<void, HandleObserveError>> {
    auto open = store.blobs().observe(api::ObserveRequest{req.hash}).stream();
    auto rx = co_await std::move(open);
    if (!rx) co_return util::unexpected(HandleObserveError::observe_stream_closed());
    auto first = co_await rx->recv();
    if (!first) co_return util::unexpected(HandleObserveError::observe_stream_closed());
    api::Bitfield prev = std::move(*first);
    auto sent = co_await send_observe_item(*writer, prev);
    if (!sent) co_return sent;
    while (true) {
      // Waits for the store and the observer at once, so that an observer that leaves is noticed
      // even while the bitfield does not change. Its leaving counts as success and is reported as
      // Completed.
      auto next = co_await api::next_item_or_stopped(*rx, *writer->send);
      if (std::holds_alternative<api::StopResult>(next)) {
        util::diag::debug(TARGET, "observer closed");
        co_return util::Result<void, HandleObserveError>();
      }
      auto& item = std::get<0>(next);
      if (!item) co_return util::unexpected(HandleObserveError::observe_stream_closed());
      auto diff = bitfield_diff(prev, *item);
      // Skipped only when both parts are empty. A difference with a size but no changed ranges is
      // still sent.
      if (diff.size == 0 && diff.ranges.is_empty()) continue;
      auto s = co_await send_observe_item(*writer, diff);
      if (!s) co_return s;
      // Moves on only after a successful send, so each difference is taken against what was last
      // written.
      prev = std::move(*item);
    }
  };
  auto result = co_await serve();
  // Only the store's stream ending early is worth a warning, not a failed write to the observer.
  const bool warn = !result && result.error().kind() == HandleObserveErrorKind::ObserveStreamClosed;
  auto done = finish(*writer, std::move(result), warn, "observe");
  co_return co_await std::move(done);
}

awaitable<util::Result<void, util::Error>> handle_push(api::Store store, StreamPair pair, protocol::PushRequest req) {
  auto asked = pair.events.push_request(pair.connection_id, pair.request_id, req);
  auto tracker = co_await std::move(asked);
  // The refusal is handled here instead of in writer_for(), which expects the request stream to
  // have ended, while a Push still has its blobs to come.
  if (!tracker) {
    refuse(pair, tracker.error());
    co_return util::unexpected(as_error(std::move(tracker.error())));
  }
  util::diag::debug(TARGET, "push received request", {{"hash", req.hash.to_hex()}});
  auto run = [&]() -> awaitable<util::Result<void, HandlePushError>> {
    const auto& root = req.ranges.root();
    // The root comes first on the stream and must be stored before the children, whose hashes are
    // read from it below. With no root ranges nothing is imported, and the sequence is read from
    // what the store already has.
    if (!root.is_empty()) {
      auto imp = api::import_vorn_stream(store.blobs(), req.hash, root, *pair.recv);
      auto r = co_await std::move(imp);
      if (!r) co_return util::unexpected(HandlePushError::request(std::move(r.error())));
    }
    if (req.ranges.is_root_only()) {
      util::diag::debug(TARGET, "push request complete");
      co_return util::Result<void, HandlePushError>();
    }
    api::HashSeqReader children(store, req.hash);
    auto it = req.ranges.iter_non_empty();
    while (auto entry = it.next()) {
      const auto [offset, ranges] = *entry;
      // The iterator yields the root as well, which was dealt with above.
      if (offset == 0) continue;
      auto got = co_await children.get(offset - 1);
      if (!got) {
        if (!got.error().request()) co_return util::unexpected(HandlePushError::invalid_hash_seq());
        co_return util::unexpected(HandlePushError::request(*got.error().request()));
      }
      // The sequence has no such child, so the push ends here and counts as a success.
      if (!*got) break;
      auto imp = api::import_vorn_stream(store.blobs(), **got, *ranges, *pair.recv);
      auto r = co_await std::move(imp);
      if (!r) co_return util::unexpected(HandlePushError::request(std::move(r.error())));
    }
    co_return util::Result<void, HandlePushError>();
  };
  auto result = co_await run();
  if (!result) {
    pair.send->reset(result.error().code());
    pair.recv->stop(result.error().code());
  }
  if (result) (void)pair.send->finish();
  // The send half is let go before the final event, which may wait for room at the listener.
  pair.send.reset();
  // No payload is written for a Push, so both written counts are zero.
  TransferStats stats{0, 0, pair.other_bytes_read,
                      std::chrono::duration_cast<std::chrono::nanoseconds>(pair.clock.now() - pair.start)};
  auto end = tracker->send_end(result.has_value(), stats);
  co_await std::move(end);
  if (!result) co_return util::unexpected(as_error(std::move(result.error())));
  co_return util::Result<void, util::Error>();
}

}  // namespace

// The ranges are those in exactly one of the two bitfields, and the size comes from the side that
// reaches further. With prev covering chunks 0 to 4 and next 0 to 10, ends excluded, the
// difference is 4 to 10 with the size of next.
api::Bitfield bitfield_diff(const api::Bitfield& prev, const api::Bitfield& next) {
  auto reach = [](const ChunkRangeSet& s) -> std::optional<std::uint64_t> {
    auto b = s.boundaries();
    if (b.empty()) return 0;
    // Boundaries alternate between start and end, so an odd count leaves the last range without an
    // end. Such a set reaches further than any bounded one.
    if (b.size() % 2 == 1) return std::nullopt;  // open-ended
    return b.back();
  };
  const auto a = reach(prev.ranges);
  const auto b = reach(next.ranges);
  std::uint64_t size = 0;
  // Equal reach, including two open-ended sets, leaves no side to prefer, so the larger size is
  // taken.
  if (a == b) size = std::max(prev.size, next.size);
  else if (!a) size = prev.size;
  else if (!b) size = next.size;
  else size = *a > *b ? prev.size : next.size;
  return {size, prev.ranges ^ next.ranges};
}

awaitable<util::IoResult<BlobRequest>> read_request(StreamPair& pair) {
  // The limit covers the type, the length and the request body together, but not the blobs of a
  // Push, which are read later.
  auto timed = pair.clock.timeout(REQUEST_READ_TIMEOUT, read_request_untimed(pair));
  auto r = co_await std::move(timed);
  // This outer result fails only for the timeout; errors of the read itself are in the inner one
  // returned below.
  if (!r) co_return util::unexpected(IoError(IoKind::TimedOut, "request did not arrive in time"));
  co_return std::move(*r);
}

awaitable<util::Result<void, util::Error>> handle_stream(api::Store store, StreamPair pair) {
  auto read = read_request(pair);
  auto req = co_await std::move(read);
  if (!req) {
    // Nothing was written: the response ends empty.
    (void)pair.send->finish();
    co_return util::unexpected(util::Error(std::move(req.error())));
  }
  // The operators are plain functions that return the handler's awaitable. The pair and the
  // request are moved into the handler's own parameters, so the awaitable does not depend on this
  // visitor, which is gone before it is awaited.
  struct V {
    api::Store& store;
    StreamPair& pair;
    awaitable<util::Result<void, util::Error>> operator()(protocol::GetRequest& r) {
      return handle_get(store, std::move(pair), std::move(r));
    }
    awaitable<util::Result<void, util::Error>> operator()(protocol::GetManyRequest& r) {
      return handle_get_many(store, std::move(pair), std::move(r));
    }
    awaitable<util::Result<void, util::Error>> operator()(protocol::ObserveWireRequest& r) {
      return handle_observe(store, std::move(pair), std::move(r));
    }
    awaitable<util::Result<void, util::Error>> operator()(protocol::PushRequest& r) {
      return handle_push(store, std::move(pair), std::move(r));
    }
  };
  auto aw = std::visit(V{store, pair}, *req);
  co_return co_await std::move(aw);
}

}  // namespace ruvo_blobs::provider
