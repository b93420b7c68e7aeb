/*
 * Turns operations on a store handle into requests on its client channel and reads the answers
 * back, either as one reply or as a stream of items. Import, export, range and observe handles
 * hold their request until the first read or an explicit open, then swap it for a receiver;
 * listings and vorn imports are sent at once. Most streams pass what they receive through a rules
 * object, which either rejects an item or tells whether it is the last. An ended flag then keeps a
 * finished or failed stream from touching its channel again. Requests about the empty blob are
 * answered from a prefilled channel and never reach the store.
 */
#include "ruvo-blobs/api/store.hpp"

#include <cstring>

#include <fmt/format.h>

namespace ruvo_blobs::api {

namespace {

// Shared by the readers that need one particular item, temp_tag_of() and first_of(), for a channel
// that closes before it came.
util::IoError unexpected_end_of_stream() { return util::IoError(util::IoKind::Other, "unexpected end of stream"); }

// The request's debug text is built only when a collector wants it.
template <class Msg>
void trace_blobs(const Msg& msg) {
  util::diag::trace_with(BLOBS_TARGET, [&] {
    std::string message = msg.debug();
    // Copies the text into the fields; it has to come before the next line, which moves the same
    // string away.
    util::diag::Fields fields{{"message", message}};
    return std::pair(std::move(message), std::move(fields));
  });
}

// A request whose reply is success or the store's error.
template <class Env>
awaitable<RequestResult<void>> api_call(Store store, typename Env::message_type msg) {
  // Two results are nested here: the outer one fails when the request could not be sent or its
  // reply channel closed, the inner one is the store's own answer. They are told apart as rpc and
  // inner errors, and the outer one must be tested first because the inner exists only if it
  // succeeded.
  auto aw = rpc_oneshot<ApiResult, Env>(std::move(store), std::move(msg));
  auto r = co_await std::move(aw);
  if (!r) co_return util::unexpected(RequestError::rpc(std::move(r.error())));
  if (!*r) co_return util::unexpected(RequestError::inner(std::move(r->error())));
  co_return RequestResult<void>{};
}

}  // namespace

util::diag::Span current_span() { return util::diag::Span::current(); }

awaitable<util::Result<void, RpcError>> Store::send_to(ClientSender client, RequestKind kind) {
  Request req{std::move(kind), current_span()};
  auto aw = client.send(std::move(req));
  auto r = co_await std::move(aw);
  // The channel's own error is dropped; callers learn only that the request was not sent.
  if (!r) co_return util::unexpected(RpcError(RpcErrorKind::RequestSend));
  co_return util::Result<void, RpcError>{};
}

std::optional<Store> WeakStore::upgrade() const {
  auto client = client_.upgrade();
  if (!client) return std::nullopt;
  return Store(std::move(*client));
}

awaitable<RequestResult<void>> Store::sync_db() const { return api_call<SyncDbMsg>(*this, SyncDbRequest{}); }

awaitable<RequestResult<void>> Store::clear_protected() const {
  return api_call<ClearProtectedMsg>(*this, ClearProtectedRequest{});
}

// The reply carries no store error, so this fails only if the request can't be sent or the reply
// channel closes unanswered.
awaitable<util::Result<void, RpcError>> Store::shutdown_of(Store self) {
  auto aw = rpc_oneshot<Empty, ShutdownMsg>(self, ShutdownRequest{});
  auto r = co_await std::move(aw);
  if (!r) co_return util::unexpected(std::move(r.error()));
  co_return util::Result<void, RpcError>{};
}

// ---------------------------------------------------------------- import

awaitable<std::optional<ImportProgressItem>> AddProgressStream::next() {
  using Out = std::optional<ImportProgressItem>;
  // Must come before the test of rx_: after a failed open there is neither receiver nor request,
  // and going on would dereference the empty req_.
  if (ended_) co_return Out();
  if (!rx_) {
    // A placeholder error, overwritten in both branches below; the two kinds of import need
    // different message types but give the same receiver type.
    util::Result<mpsc::Receiver<ImportProgressItem>, RpcError> opened = util::unexpected(RpcError());
    if (auto* b = std::get_if<ImportBytes>(&*req_)) {
      auto aw = rpc_items<ImportProgressItem, ImportBytesMsg>(store_, std::move(*b), ITEM_CAPACITY);
      opened = co_await std::move(aw);
    } else {
      auto aw = rpc_items<ImportProgressItem, ImportPathMsg>(store_, std::move(std::get<ImportPathRequest>(*req_)),
                                                             ITEM_CAPACITY);
      opened = co_await std::move(aw);
    }
    // By now the payload has been moved into the call. Resetting any earlier would destroy the
    // variant that b points into.
    req_.reset();
    if (!opened) {
      ended_ = true;
      // A failure to send arrives as an ordinary item, so a caller has one place to look for
      // errors; the call after it gives nothing.
      co_return ImportProgressItem::fail(rpc_error_to_io(opened.error()));
    }
    rx_.emplace(std::move(*opened));
  }
  auto item = co_await rx_->recv();
  // A channel that closes without a final item is a plain end here, not an error. temp_tag_of() is
  // the one that turns it into a failure.
  if (!item) {
    ended_ = true;
    co_return Out();
  }
  auto c = rules_.check(*item);
  if (!c) {
    ended_ = true;
    co_return ImportProgressItem::fail(violation_error(AddProgressRules::NAME, c.error()));
  }
  // The closing item is still handed out; only the next call gives nothing.
  if (*c) ended_ = true;
  co_return std::move(*item);
}

awaitable<RequestResult<TempTag>> AddProgress::temp_tag_of(AddProgress self) {
  AddProgressStream s = std::move(self).stream();
  // Items of other kinds fall through both tests and are discarded, so the loop ends with Done,
  // Error or the end of the stream.
  for (;;) {
    auto item = co_await s.next();
    if (!item) co_return util::unexpected(RequestError::io(unexpected_end_of_stream()));
    if (item->kind == ImportProgressItem::Kind::Done) co_return std::move(*item->tag);
    // Reported as an I/O error of the request, whereas an export to a path reports its Error item
    // as an inner error.
    if (item->kind == ImportProgressItem::Kind::Error) co_return util::unexpected(RequestError::io(std::move(*item->error)));
  }
}

// ---------------------------------------------------------------- export to a path

awaitable<std::optional<ExportPathItem>> ExportProgressStream::next() {
  using Out = std::optional<ExportPathItem>;
  if (ended_) co_return Out();
  if (!rx_) {
    auto aw = rpc_items<ExportPathItem, ExportPathMsg>(store_, std::move(*req_), ITEM_CAPACITY);
    auto opened = co_await std::move(aw);
    // The request goes whether or not the send worked, so it is sent at most once; ended_ covers
    // the failed case.
    req_.reset();
    if (!opened) {
      ended_ = true;
      co_return ExportPathItem::fail(Error(rpc_error_to_io(opened.error())));
    }
    rx_.emplace(std::move(*opened));
  }
  auto item = co_await rx_->recv();
  // Gives no error item for a channel closed early; finish_of() tells that case from success by
  // having seen no Done.
  if (!item) {
    ended_ = true;
    co_return Out();
  }
  auto c = rules_.check(*item);
  if (!c) {
    ended_ = true;
    co_return ExportPathItem::fail(Error(violation_error(ExportPathRules::NAME, c.error())));
  }
  if (*c) ended_ = true;
  co_return std::move(*item);
}

// Needs a stream whose Done has not been taken yet: if the caller already pulled it with next(),
// the stream gives nothing more and this reports an early end.
awaitable<RequestResult<void>> ExportProgressStream::finish_of(ExportProgressStream s) {
  for (;;) {
    auto item = co_await s.next();
    if (!item) {
      co_return util::unexpected(
          RequestError::io(util::IoError(util::IoKind::UnexpectedEof, "export ended before it was done")));
    }
    if (item->kind == ExportPathItem::Kind::Done) co_return RequestResult<void>{};
    if (item->kind == ExportPathItem::Kind::Error) co_return util::unexpected(RequestError::inner(std::move(*item->error)));
  }
}

// ---------------------------------------------------------------- vorn export

awaitable<std::optional<VornItem>> ExportVornProgress::next() {
  using Out = std::optional<VornItem>;
  // Records the cause along with the item, so that a caller holding the error can ask
  // local_failure() who made it. Setting ended_ makes it the last item.
  auto fail = [this](util::IoError e, LocalFailure why) {
    ended_ = true;
    local_ = why;
    return Out(vorn_tree::ErrorItem{vorn_tree::VornEncodeError::io(std::move(e))});
  };
  if (ended_) co_return Out();
  if (!rx_) {
    // An earlier open() may have failed already; its stored error is then reported here instead of
    // sending again.
    if (!open_error_) {
      auto aw = open();
      co_await std::move(aw);
    }
    if (open_error_) co_return fail(std::move(*open_error_), LocalFailure::Open);
  }
  // The channel is read only when the buffer is used up, so items keep their order across batches.
  if (ready_pos_ == ready_.size()) {
    // Everything the store has sent so far, at once: the store is woken once
    // for the room made, not once per item.
    ready_.clear();
    // The position indexes the buffer, so the two are reset together; a stale position would skip
    // items of the new batch.
    ready_pos_ = 0;
    auto got = co_await rx_->recv_many(ready_, capacity_);
    // Zero items means the channel is closed and drained. A complete export has set ended_ in
    // take_item() and returns further up, so a close seen here came too soon.
    if (got == 0) {
      co_return fail(util::IoError(util::IoKind::UnexpectedEof,
                                   "export vorn stream ended before all requested data was sent"),
                     LocalFailure::EarlyEnd);
    }
  }
  // Moves out of the buffer slot, which stays in place, emptied, until the next refill.
  co_return std::move(take_item());
}

// Call only while has_ready_item() is true, as the index is not checked. Each item passes the
// rules exactly once, here, whether it is taken through next() or directly.
VornItem& ExportVornProgress::take_item() {
  VornItem& item = ready_[ready_pos_++];
  auto c = rules_.check(item);
  if (!c) {
    ended_ = true;
    local_ = LocalFailure::Violation;
    // Overwrites the rejected item in its slot, so the returned reference shows the error and the
    // caller never sees the offending item.
    item = vorn_tree::ErrorItem{vorn_tree::VornEncodeError::io(violation_error(ExportVornRules::NAME, c.error()))};
  } else if (*c) {
    // Anything still buffered behind the last item is left there: next() and has_ready_item() both
    // look at ended_ first.
    ended_ = true;
  }
  return item;
}

awaitable<void> ExportVornProgress::open() {
  // Makes repeated calls harmless: nothing is sent again once there is a receiver or a stored
  // error. A handle built on a prefilled channel has a receiver from the start.
  if (rx_ || open_error_ || !req_) co_return;
  auto aw = rpc_items<VornItem, ExportVornMsg>(store_, std::move(*req_), capacity_);
  auto opened = co_await std::move(aw);
  req_.reset();
  if (!opened) {
    // Kept rather than returned, for next() to hand out as its first item.
    open_error_.emplace(rpc_error_to_io(opened.error()));
    co_return;
  }
  rx_.emplace(std::move(*opened));
}

// Peeks without consuming: an item fetched here stays in the buffer for next(), which also runs
// the rules on it. It does not open the request, so before open() or next() it gives nothing.
std::optional<std::uint64_t> ExportVornProgress::size_if_ready() {
  if (!rx_ || ended_) return std::nullopt;
  if (ready_pos_ == ready_.size()) {
    auto item = rx_->try_recv();
    // Leaves the buffer alone when nothing has arrived; a closed channel is not reported here but
    // by the following next().
    if (!item) return std::nullopt;
    ready_.clear();
    ready_pos_ = 0;
    ready_.push_back(std::move(*item));
  }
  // Answers only while the size is the next item to be taken; once it has been handed out, another
  // kind of item is in front and the result is empty.
  if (const auto* s = std::get_if<vorn_tree::SizeItem>(&ready_[ready_pos_])) return s->size;
  return std::nullopt;
}

awaitable<std::optional<util::Result<std::pair<std::uint64_t, Hash>, util::Error>>>
HashesWithIndex::next() {
  using R = util::Result<std::pair<std::uint64_t, Hash>, util::Error>;
  using Out = std::optional<R>;
  for (;;) {
    // Hashes left from the last leaf go out before the export is read again, so a new leaf never
    // overwrites unread ones.
    if (pending_pos_ < pending_.size()) {
      std::uint64_t i = pending_index_ + pending_pos_;
      co_return Out(R(std::pair{i, pending_[pending_pos_++]}));
    }
    auto item = co_await p_.next();
    if (!item) co_return Out();
    if (auto* l = std::get_if<vorn_tree::LeafItem>(&*item)) {
      // A hash takes 32 bytes, so a leaf of 40 bytes would leave 8 over. The whole leaf is
      // refused, and the next call carries on with the item after it.
      if (l->data.size() % 32 != 0) {
        co_return Out(R(util::unexpected(util::Error("HashSeq", "Invalid", "invalid hash sequence"))));
      }
      pending_.clear();
      for (std::size_t o = 0; o < l->data.size(); o += 32) {
        Hash::Bytes32 b;
        std::memcpy(b.data(), l->data.data() + o, 32);
        pending_.emplace_back(b);
      }
      pending_pos_ = 0;
      // Turns the leaf's byte offset into a hash index: a leaf of 1024 bytes at offset 1024 starts
      // at index 32 and yields indexes 32 to 63. This expects leaf offsets to be multiples of 32.
      pending_index_ = l->offset / 32;
      // Back to the top to hand out the first hash; an empty leaf adds none, and the loop simply
      // reads on.
      continue;
    }
    // Sizes, parents and other items match neither test and are skipped.
    if (auto* e = std::get_if<vorn_tree::ErrorItem>(&*item)) {
      co_return Out(R(util::unexpected(util::Error(e->error))));
    }
  }
}

// ---------------------------------------------------------------- byte ranges

awaitable<void> ExportRangesProgress::open() {
  if (rx_ || open_error_) co_return;
  // Passes a copy of the request, not a move, because read_all_of() still needs its ranges to
  // check and cut the data.
  auto aw = rpc_items<ByteRangesItem, ExportRangesMsg>(store_, req_, ITEM_CAPACITY);
  auto opened = co_await std::move(aw);
  if (!opened) {
    open_error_.emplace(std::move(opened.error()));
    co_return;
  }
  rx_.emplace(std::move(*opened));
}

awaitable<RequestResult<util::Bytes>> ExportRangesProgress::read_all_of(ExportRangesProgress self) {
  // Skips the opening when a receiver is there already. If an earlier open() failed, calling it
  // again does nothing and its stored error is returned below.
  if (!self.rx_) {
    auto aw = self.open();
    co_await std::move(aw);
    if (self.open_error_) co_return util::unexpected(RequestError::rpc(std::move(*self.open_error_)));
  }
  ExportRangesRules rules(self.req_.ranges);
  // Keyed by offset, so pieces come out in order however they arrived. If an offset comes twice,
  // emplace keeps the first piece.
  std::map<std::uint64_t, util::Bytes> pieces;
  for (;;) {
    auto item = co_await self.rx_->recv();
    if (!item) {
      co_return util::unexpected(RequestError::io(util::IoError(
          util::IoKind::UnexpectedEof, "export ranges stream ended before all requested data was sent")));
    }
    // Checked before the item is used, so data that breaks the rules is never stored.
    auto c = rules.check(*item);
    if (!c) co_return util::unexpected(RequestError::io(violation_error(ExportRangesRules::NAME, c.error())));
    if (item->kind == ByteRangesItem::Kind::Error) co_return util::unexpected(RequestError::inner(std::move(*item->error)));
    if (item->kind == ByteRangesItem::Kind::Data) pieces.emplace(item->value, std::move(item->data));
    // Comes after the storing, since the item that completes the stream may itself carry data.
    if (*c) break;
  }
  // Keep what lies inside the requested ranges (cut to the size), in order.
  const auto& wanted = rules.ranges;
  std::vector<std::uint8_t> out;
  for (auto& [offset, data] : pieces) {
    for (std::size_t i = 0; i < wanted.range_count(); ++i) {
      auto r = wanted.range_at(i);
      std::uint64_t s = std::max(r.start, offset);
      // A range without an end reaches to the end of the piece. For a piece of 1024 bytes at
      // offset 0 and a range 100 to 200, s is 100 and e is 200, so 100 bytes are kept.
      std::uint64_t e = std::min(r.end.value_or(UINT64_MAX), offset + data.size());
      // The test also guards the unsigned subtractions: for a piece at 1024 and a range ending at
      // 100, e - offset would wrap around.
      if (s < e) out.insert(out.end(), data.begin() + (s - offset), data.begin() + (e - offset));
    }
  }
  // Equal sizes mean nothing was cut from the only piece, so it is returned as it came instead of
  // the copy in out.
  if (pieces.size() == 1 && out.size() == pieces.begin()->second.size()) co_return pieces.begin()->second;
  co_return util::Bytes(std::move(out));
}

// ---------------------------------------------------------------- observe

awaitable<util::Result<void, RpcError>> ObserveProgress::open() {
  // Already open, or built on a prefilled channel. Otherwise req_ must hold a request, which
  // next() checks before it calls.
  if (rx_) co_return util::Result<void, RpcError>{};
  auto aw = rpc_items<Bitfield, ObserveMsg>(store_, std::move(*req_), ITEM_CAPACITY);
  auto opened = co_await std::move(aw);
  req_.reset();
  if (!opened) co_return util::unexpected(std::move(opened.error()));
  rx_.emplace(std::move(*opened));
  co_return util::Result<void, RpcError>{};
}

awaitable<RequestResult<Bitfield>> ObserveProgress::first_of(ObserveProgress self) {
  auto o = co_await self.open();
  if (!o) co_return util::unexpected(RequestError::rpc(std::move(o.error())));
  auto item = co_await self.rx_->recv();
  // A channel closed before its first bitfield is an error here, while next() treats a close as
  // the normal end.
  if (!item) co_return util::unexpected(RequestError::io(unexpected_end_of_stream()));
  co_return std::move(*item);
}

awaitable<RequestResult<mpsc::Receiver<Bitfield>>> ObserveProgress::stream_of(ObserveProgress self) {
  auto o = co_await self.open();
  if (!o) co_return util::unexpected(RequestError::rpc(std::move(o.error())));
  // The handle and its Store go away with self, leaving the caller just the receiving end.
  co_return std::move(*self.rx_);
}

awaitable<std::optional<Bitfield>> ObserveProgress::next() {
  // True after a failed open, which used up the request; later calls then end quietly instead of
  // reading an empty req_.
  if (!rx_ && !req_) co_return std::nullopt;
  auto o = co_await open();
  // A failure to open looks the same as the end of the updates; first() and stream() are the calls
  // that report it.
  if (!o) co_return std::nullopt;
  auto item = co_await rx_->recv();
  if (!item) co_return std::nullopt;
  co_return std::move(*item);
}

// ---------------------------------------------------------------- listings

awaitable<std::optional<util::IoResult<Hash>>> ListBlobsStream::next() {
  using Out = std::optional<util::IoResult<Hash>>;
  // Given without looking at the channel, so even a listing that fails at once yields this hash
  // first.
  if (!empty_sent_) {
    empty_sent_ = true;
    co_return Out(EMPTY_HASH);
  }
  if (ended_) co_return Out();
  auto item = co_await rx_.recv();
  if (!item) {
    ended_ = true;
    co_return Out(util::unexpected(util::IoError(util::IoKind::UnexpectedEof, "blob listing ended before completion")));
  }
  // Only a violation matters here; the end of the listing is taken from the item's kind below.
  auto c = rules_.check(*item);
  if (!c) {
    ended_ = true;
    co_return Out(util::unexpected(violation_error(ListBlobsRules::NAME, c.error())));
  }
  switch (item->kind) {
    case ListBlobsItem::Kind::Item: co_return Out(*item->item);
    case ListBlobsItem::Kind::Done: ended_ = true; co_return Out();
    case ListBlobsItem::Kind::Error: ended_ = true; co_return Out(util::unexpected(item->error->io()));
  }
  co_return Out();
}

template <class T>
awaitable<std::optional<util::Result<T, Error>>> ListingStream<T>::next() {
  using Out = std::optional<util::Result<T, Error>>;
  if (ended_) co_return Out();
  auto item = co_await rx_.recv();
  if (!item) {
    ended_ = true;
    // The text is held as a view, so it must outlive the stream; list_of() and list_temp_of() pass
    // string literals.
    co_return Out(util::unexpected(Error(util::IoError(util::IoKind::UnexpectedEof, std::string(early_end_)))));
  }
  switch (item->kind) {
    case ListItem<T>::Kind::Item: co_return Out(std::move(*item->item));
    case ListItem<T>::Kind::Done: ended_ = true; co_return Out();
    case ListItem<T>::Kind::Error: ended_ = true; co_return Out(util::unexpected(std::move(*item->error)));
  }
  co_return Out();
}
// The body of next() is in this source file, so each element type used elsewhere has to be
// instantiated here.
template class ListingStream<TagEntry>;
template class ListingStream<HashAndFormat>;

// ---------------------------------------------------------------- Blobs

AddProgress Blobs::add_bytes(ImportBytes msg) const {
  // Traced before the move, while the message still has its content.
  trace_blobs(msg);
  return AddProgress(store_, std::move(msg));
}

AddProgress Blobs::add_vec(std::vector<std::uint8_t> data) const {
  return add_bytes(ImportBytes{util::Bytes(std::move(data)), BlobKind::Raw, TempTagScope::global()});
}

AddProgress Blobs::add_path(ImportPathRequest msg) const {
  trace_blobs(msg);
  return AddProgress(store_, std::move(msg));
}

ExportProgressStream Blobs::export_path(ExportPathRequest msg) const {
  trace_blobs(msg);
  return ExportProgressStream(store_, std::move(msg));
}

ExportVornProgress Blobs::export_vorn(ExportVornRequest msg, std::size_t capacity) const {
  trace_blobs(msg);
  if (msg.hash == EMPTY_HASH) {
    std::vector<VornItem> items;
    items.emplace_back(vorn_tree::SizeItem{0});
    // The ranges are still needed for the rules. No request is stored, so the first next() reads
    // the prefilled channel directly.
    return ExportVornProgress(store_, msg.ranges, ready_channel(std::move(items)));
  }
  // The constructor reads the ranges for the rules before it moves the request. That depends on
  // rules_ being declared ahead of req_ in the class.
  return ExportVornProgress(store_, std::move(msg), capacity);
}

ExportRangesProgress Blobs::export_ranges(ExportRangesRequest msg) const {
  trace_blobs(msg);
  if (msg.hash == EMPTY_HASH) {
    std::vector<ByteRangesItem> items;
    items.push_back(ByteRangesItem::size(0));
    // Keeps the request although it is never sent, because read_all_of() takes the wanted ranges
    // from it.
    return ExportRangesProgress(store_, std::move(msg), ready_channel(std::move(items)));
  }
  return ExportRangesProgress(store_, std::move(msg));
}

ObserveProgress Blobs::observe(ObserveRequest msg) const {
  trace_blobs(msg);
  if (msg.hash == EMPTY_HASH) {
    std::vector<Bitfield> items;
    // The single update for the empty blob, built with the full chunk set; after it the channel is
    // closed, so an observer gets one bitfield and then the end.
    items.push_back(Bitfield{0, ChunkRangeSet::all()});
    return ObserveProgress(store_, ready_channel(std::move(items)));
  }
  return ObserveProgress(store_, std::move(msg));
}

awaitable<RequestResult<ListBlobsStream>> Blobs::list_of(Blobs self) {
  // Sent right away, so a failure to send is the result of list() itself and not an item of the
  // stream.
  auto aw = rpc_items<ListBlobsItem, ListBlobsMsg>(self.store_, ListRequest{}, ITEM_CAPACITY);
  auto opened = co_await std::move(aw);
  if (!opened) co_return util::unexpected(RequestError::rpc(std::move(opened.error())));
  co_return ListBlobsStream(std::move(*opened));
}

awaitable<RequestResult<void>> Blobs::delete_of(Blobs self, std::vector<Hash> hashes) {
  BlobDeleteRequest msg{std::move(hashes), false};
  trace_blobs(msg);
  auto aw = api_call<DeleteBlobsMsg>(self.store_, std::move(msg));
  co_return co_await std::move(aw);
}

awaitable<RequestResult<ImportVornHandle>> Blobs::import_vorn_of(Blobs self, Hash hash, std::uint64_t size,
                                                                 std::size_t capacity) {
  ImportVornRequest msg{hash, size};
  trace_blobs(msg);
  // Here the items flow towards the store: it gets the receiving end and the caller keeps the
  // sender, the reverse of rpc_items(). The reply channel runs the usual way.
  auto items = mpsc::channel<VornVerifiedItem>(capacity);
  auto reply = oneshot::channel<ApiResult>();
  ImportVornMsg env{msg, std::move(reply.first), std::move(items.second)};
  auto aw = self.store_.send(RequestKind(std::move(env)));
  auto sent = co_await std::move(aw);
  if (!sent) co_return util::unexpected(RequestError::rpc(std::move(sent.error())));
  // Success means only that the request was queued; the outcome of the import arrives on the reply
  // channel.
  co_return ImportVornHandle{std::move(items.first), std::move(reply.second)};
}

awaitable<util::Result<util::Bytes, ExportVornError>> Blobs::get_bytes_of(Blobs self, Hash hash, SizeCheck check) {
  using LF = ExportVornProgress::LocalFailure;
  auto p = self.export_vorn(ExportVornRequest{hash, ChunkRangeSet::all()}, ITEM_CAPACITY);
  std::vector<util::Bytes> leaves;
  std::size_t total = 0;
  for (;;) {
    auto item = co_await p.next();
    // Can be taken as success, because next() reports an early close, a violation or a failed open
    // as an error item first.
    if (!item) break;  // complete
    if (auto* s = std::get_if<vorn_tree::SizeItem>(&*item)) {
      // Empty when get_bytes() was called without a check; any size is then accepted.
      if (check) {
        if (auto c = check(s->size); !c) {
          util::IoError io(util::IoKind::InvalidData, c.error().display());
          // The message was read from the error above, so the error itself can now be moved in as
          // the source.
          io.with_source(std::move(c.error()));
          co_return util::unexpected(ExportVornError::io(std::move(io)));
        }
      }
    } else if (auto* l = std::get_if<vorn_tree::LeafItem>(&*item)) {
      total += l->data.size();
      leaves.push_back(std::move(l->data));
    } else if (auto* e = std::get_if<vorn_tree::ErrorItem>(&*item)) {
      // Sorts the error by who made it: None means the store sent it, the rest arose on this side
      // and keep just their I/O error.
      switch (p.local_failure()) {
        case LF::None: co_return util::unexpected(ExportVornError::inner(std::move(e->error)));
        case LF::Open: co_return util::unexpected(ExportVornError::request(e->error.io_error()));
        case LF::Receive: co_return util::unexpected(ExportVornError::mpsc_recv(e->error.io_error()));
        case LF::EarlyEnd:
        case LF::Violation: co_return util::unexpected(ExportVornError::io(e->error.io_error()));
      }
    }
  }
  // A blob that came as one leaf is returned without joining. No leaves at all gives an empty
  // buffer below.
  if (leaves.size() == 1) co_return std::move(leaves.front());
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (auto& l : leaves) out.insert(out.end(), l.begin(), l.end());
  co_return util::Bytes(std::move(out));
}

// ---------------------------------------------------------------- Tags

awaitable<util::Result<ListingStream<TagEntry>, RpcError>> Tags::list_of(Store store_) {
  ListTagsRequest msg{true, true, std::nullopt, std::nullopt};
  // The text is built on every call, unlike in trace_blobs(), and before msg is moved into the
  // request.
  util::diag::trace(TAGS_TARGET, "listing tags", {{"message", msg.debug()}});
  auto aw = rpc_items<ListTagsItem, ListTagsMsg>(store_, std::move(msg), ITEM_CAPACITY);
  auto opened = co_await std::move(aw);
  if (!opened) co_return util::unexpected(std::move(opened.error()));
  co_return ListingStream<TagEntry>(std::move(*opened), "tag listing ended before completion");
}

awaitable<util::Result<ListingStream<HashAndFormat>, RpcError>> Tags::list_temp_of(Store store_) {
  // This request's trace text is a fixed string, as no debug() is called on it.
  util::diag::trace(TAGS_TARGET, "listing temporary tags", {{"message", "ListTempTagsRequest"}});
  auto aw = rpc_items<ListTempTagsItem, ListTempTagsMsg>(store_, ListTempTagsRequest{}, ITEM_CAPACITY);
  auto opened = co_await std::move(aw);
  if (!opened) co_return util::unexpected(std::move(opened.error()));
  co_return ListingStream<HashAndFormat>(std::move(*opened), "temporary-tag listing ended before completion");
}

}  // namespace ruvo_blobs::api
