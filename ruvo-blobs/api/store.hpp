#pragma once
// The store handle and its two views.  Every operation becomes one Request
// on the store's client channel; the handles the blob operations return
// send nothing until they are first awaited or pulled, and read the
// store's answer through the checkers of rules.hpp.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "ruvo-blobs/api/proto.hpp"
#include "ruvo-blobs/api/rules.hpp"
#include "util/rt.hpp"

namespace ruvo_blobs::api {

using util::rt::awaitable;

inline constexpr std::string_view BLOBS_TARGET = "ruvo_blobs::api::blobs";
inline constexpr std::string_view TAGS_TARGET = "ruvo_blobs::api::tags";

class Blobs;
class Tags;
class RecvStream;
class WeakStore;

class Store {
 public:
  explicit Store(ClientSender client) : client_(std::move(client)) {}

  Blobs blobs() const;
  Tags tags() const;
  const ClientSender& client() const { return client_; }

  // Sends Shutdown and waits for the empty reply; the database is closed
  // afterwards, the store's actor keeps running until the last handle goes.
  awaitable<util::Result<void, RpcError>> shutdown() const { return shutdown_of(*this); }
  // "Store { client }".
  std::string debug() const { return "Store { client: Sender }"; }

  // Flushes the metadata database; success or the store's error.
  awaitable<RequestResult<void>> sync_db() const;
  // Empties the store's set of hashes that a delete without force skips
  // (every entry changed from then on joins it again).
  awaitable<RequestResult<void>> clear_protected() const;

  // A handle that does not keep the store's request channel open.
  WeakStore downgrade() const;

  // Puts one request into the client channel, waiting for room.
  awaitable<util::Result<void, RpcError>> send(RequestKind kind) const { return send_to(client_, std::move(kind)); }

 private:
  // Coroutines take what they use by value: a handle may be a temporary.
  static awaitable<util::Result<void, RpcError>> shutdown_of(Store self);

  static awaitable<util::Result<void, RpcError>> send_to(ClientSender client, RequestKind kind);
  ClientSender client_;
};

// A store handle that does not count: once the last Store is gone the
// store's actor sees its client channel end, whatever weak handles remain.
class WeakStore {
 public:
  WeakStore() = default;
  explicit WeakStore(mpsc::WeakSender<Request> client) : client_(std::move(client)) {}
  // A Store while another Store still exists, else nothing.
  std::optional<Store> upgrade() const;

 private:
  mpsc::WeakSender<Request> client_;
};

inline WeakStore Store::downgrade() const { return WeakStore(client_.downgrade()); }

// The span current on this thread, for a request to carry.
util::diag::Span current_span();

// Sends `msg` with a one-shot reply of type R.
template <class R, class Env>
awaitable<util::Result<R, RpcError>> rpc_oneshot(Store store, typename Env::message_type msg) {
  auto [tx, rx] = oneshot::channel<R>();
  auto aw = store.send(RequestKind(Env{std::move(msg), std::move(tx), {}}));
  auto sent = co_await std::move(aw);
  if (!sent) co_return util::unexpected(std::move(sent.error()));
  auto r = co_await rx.recv();
  if (!r) co_return util::unexpected(RpcError(RpcErrorKind::ReplyClosed));
  co_return std::move(*r);
}

// Sends `msg` with an item stream of `capacity`; gives the reading end.
template <class I, class Env>
awaitable<util::Result<mpsc::Receiver<I>, RpcError>> rpc_items(Store store, typename Env::message_type msg,
                                                               std::size_t capacity) {
  auto [tx, rx] = mpsc::channel<I>(capacity);
  auto aw = store.send(RequestKind(Env{std::move(msg), std::move(tx), {}}));
  auto sent = co_await std::move(aw);
  if (!sent) co_return util::unexpected(std::move(sent.error()));
  co_return std::move(rx);
}

// ---------------------------------------------------------------- import

// The checked progress stream of an import.
class AddProgressStream {
 public:
  // The next item; nothing once the stream has ended.
  awaitable<std::optional<ImportProgressItem>> next();

 private:
  friend class AddProgress;
  AddProgressStream(Store store, std::variant<ImportBytes, ImportPathRequest> req)
      : store_(std::move(store)), req_(std::move(req)) {}
  Store store_;
  std::optional<std::variant<ImportBytes, ImportPathRequest>> req_;
  std::optional<mpsc::Receiver<ImportProgressItem>> rx_;
  AddProgressRules rules_;
  bool ended_ = false;
};

// An import not yet sent.  Pull its stream, or await its TempTag.
class AddProgress {
 public:
  AddProgressStream stream() && { return AddProgressStream(std::move(store_), std::move(req_)); }
  // Skips the progress; Done gives the tag, Error an Inner error, an end
  // without either "unexpected end of stream".
  awaitable<RequestResult<TempTag>> temp_tag() && { return temp_tag_of(std::move(*this)); }

 private:
  friend class Blobs;
  AddProgress(Store store, std::variant<ImportBytes, ImportPathRequest> req)
      : store_(std::move(store)), req_(std::move(req)) {}
  static awaitable<RequestResult<TempTag>> temp_tag_of(AddProgress self);
  Store store_;
  std::variant<ImportBytes, ImportPathRequest> req_;
};

// ---------------------------------------------------------------- export to a path

class ExportProgressStream {
 public:
  awaitable<std::optional<ExportPathItem>> next();
  // Reads to the end: success only after Done.  A stream that ends without
  // Done is an error (the target may be incomplete).
  awaitable<RequestResult<void>> finish() && { return finish_of(std::move(*this)); }

 private:
  friend class Blobs;
  ExportProgressStream(Store store, ExportPathRequest req) : store_(std::move(store)), req_(std::move(req)) {}
  static awaitable<RequestResult<void>> finish_of(ExportProgressStream self);
  Store store_;
  std::optional<ExportPathRequest> req_;
  std::optional<mpsc::Receiver<ExportPathItem>> rx_;
  ExportPathRules rules_;
  bool ended_ = false;
};

// ---------------------------------------------------------------- vorn export

class ExportVornProgress {
 public:
  // The checked items: Size, Parent, Leaf, then Done or Error.
  awaitable<std::optional<VornItem>> next();
  // Sends the request now rather than at the first next(), so the store
  // works on the export while the caller does something else.  A failure
  // to send is the first item next() gives.
  awaitable<void> open();
  // Without waiting: the blob's size once the store has sent it.
  std::optional<std::uint64_t> size_if_ready();
  // Whether next() has its answer without waiting for the store.
  bool next_is_ready() const { return ended_ || ready_pos_ < ready_.size(); }
  // Whether an item the store sent is here to take without waiting, and
  // the item (checked, as next() gives it), in place: a caller that drains
  // the ready items spends no suspension and no copies of the item on each
  // one.  The reference holds until the next call of next() or take_item();
  // the caller may move from it.
  bool has_ready_item() const { return !ended_ && ready_pos_ < ready_.size(); }
  VornItem& take_item();

  // Reads the export as a hash sequence.
  class HashesWithIndex hashes_with_index() &&;


  // Why the last Error item was made here rather than by the store.
  enum class LocalFailure : std::uint8_t { None, Open, Receive, EarlyEnd, Violation };
  LocalFailure local_failure() const { return local_; }

 private:
  friend class Blobs;
  ExportVornProgress(Store store, ExportVornRequest req, std::size_t capacity)
      : store_(std::move(store)), rules_(req.ranges), req_(std::move(req)), capacity_(capacity) {}
  ExportVornProgress(Store store, ChunkRangeSet ranges, mpsc::Receiver<VornItem> ready)
      : store_(std::move(store)), rules_(ranges), rx_(std::move(ready)) {}
  Store store_;
  ExportVornRules rules_;
  std::optional<ExportVornRequest> req_;
  std::size_t capacity_ = ITEM_CAPACITY;
  std::optional<mpsc::Receiver<VornItem>> rx_;
  std::optional<util::IoError> open_error_;
  // Items taken from the channel, handed out one by one.
  std::vector<VornItem> ready_;
  std::size_t ready_pos_ = 0;
  bool ended_ = false;
  LocalFailure local_ = LocalFailure::None;
};

// An export read as a hash sequence: (index in the whole sequence, hash),
// or an error item, after which reading goes on.
class HashesWithIndex {
 public:
  awaitable<std::optional<util::Result<std::pair<std::uint64_t, Hash>, util::Error>>> next();

 private:
  friend class ExportVornProgress;
  explicit HashesWithIndex(ExportVornProgress p) : p_(std::move(p)) {}
  ExportVornProgress p_;
  std::vector<Hash> pending_;
  std::size_t pending_pos_ = 0;
  std::uint64_t pending_index_ = 0;
};

inline HashesWithIndex ExportVornProgress::hashes_with_index() && { return HashesWithIndex(std::move(*this)); }

// ---------------------------------------------------------------- byte ranges

class ExportRangesProgress {
 public:
  // The requested data, joined in offset order.
  awaitable<RequestResult<util::Bytes>> read_all() && { return read_all_of(std::move(*this)); }
  // Sends the request now rather than in read_all(), so the store works on
  // it meanwhile.  A failure to send is what read_all() then reports.
  awaitable<void> open();

 private:
  friend class Blobs;
  ExportRangesProgress(Store store, ExportRangesRequest req) : store_(std::move(store)), req_(std::move(req)) {}
  static awaitable<RequestResult<util::Bytes>> read_all_of(ExportRangesProgress self);
  ExportRangesProgress(Store store, ExportRangesRequest req, mpsc::Receiver<ByteRangesItem> ready)
      : store_(std::move(store)), req_(std::move(req)), rx_(std::move(ready)) {}
  Store store_;
  ExportRangesRequest req_;
  std::optional<mpsc::Receiver<ByteRangesItem>> rx_;
  std::optional<RpcError> open_error_;
};

// ---------------------------------------------------------------- observe

class ObserveProgress {
 public:
  // The first Bitfield.
  awaitable<RequestResult<Bitfield>> first() && { return first_of(std::move(*this)); }
  // Every Bitfield update; nothing once the stream ends.
  awaitable<std::optional<Bitfield>> next();
  // Opens the request and hands over its channel of updates, for a caller
  // that waits on it together with something else (the provider waits with
  // next_item_or_stopped for the peer to stop its stream).
  awaitable<RequestResult<mpsc::Receiver<Bitfield>>> stream() && { return stream_of(std::move(*this)); }

 private:
  friend class Blobs;
  static awaitable<RequestResult<mpsc::Receiver<Bitfield>>> stream_of(ObserveProgress self);
  ObserveProgress(Store store, ObserveRequest req) : store_(std::move(store)), req_(std::move(req)) {}
  ObserveProgress(Store store, mpsc::Receiver<Bitfield> ready) : store_(std::move(store)), rx_(std::move(ready)) {}
  awaitable<util::Result<void, RpcError>> open();
  static awaitable<RequestResult<Bitfield>> first_of(ObserveProgress self);
  Store store_;
  std::optional<ObserveRequest> req_;
  std::optional<mpsc::Receiver<Bitfield>> rx_;
};

// ---------------------------------------------------------------- listing

// Hashes of a blob listing: EMPTY_HASH first, then the store's.
class ListBlobsStream {
 public:
  awaitable<std::optional<util::IoResult<Hash>>> next();

 private:
  friend class Blobs;
  explicit ListBlobsStream(mpsc::Receiver<ListBlobsItem> rx) : rx_(std::move(rx)) {}
  mpsc::Receiver<ListBlobsItem> rx_;
  ListBlobsRules rules_;
  bool empty_sent_ = false;
  bool ended_ = false;
};

// A listing of tags or temporary tags: items or the store's error.
template <class T>
class ListingStream {
 public:
  awaitable<std::optional<util::Result<T, Error>>> next();

 private:
  friend class Tags;
  ListingStream(mpsc::Receiver<ListItem<T>> rx, std::string_view early_end)
      : rx_(std::move(rx)), early_end_(early_end) {}
  mpsc::Receiver<ListItem<T>> rx_;
  std::string_view early_end_;
  bool ended_ = false;
};

// ---------------------------------------------------------------- views

struct ImportVornHandle {
  mpsc::Sender<VornVerifiedItem> items;
  oneshot::Receiver<ApiResult> reply;
};

class Blobs {
 public:
  explicit Blobs(Store store) : store_(std::move(store)) {}

  AddProgress add_bytes(ImportBytes msg) const;
  // Raw, scope 0; the vector becomes the shared buffer without a copy.
  AddProgress add_vec(std::vector<std::uint8_t> data) const;
  AddProgress add_path(ImportPathRequest msg) const;
  ExportProgressStream export_path(ExportPathRequest msg) const;
  ExportVornProgress export_vorn(ExportVornRequest msg, std::size_t capacity = ITEM_CAPACITY) const;
  ExportRangesProgress export_ranges(ExportRangesRequest msg) const;
  ObserveProgress observe(ObserveRequest msg) const;
  // Opens the listing.
  awaitable<RequestResult<ListBlobsStream>> list() const { return list_of(*this); }
  // DeleteBlobs with force off.
  awaitable<RequestResult<void>> delete_blobs(std::vector<Hash> hashes) const {
    return delete_of(*this, std::move(hashes));
  }
  // The whole blob in memory.
  awaitable<util::Result<util::Bytes, ExportVornError>> get_bytes(const Hash& hash) const {
    return get_bytes_of(*this, hash, {});
  }
  // Asks `check` about the blob's size before reading its content; its
  // error ends the reading (as an I/O error of kind invalid data).
  using SizeCheck = std::function<util::Result<void, util::Error>(std::uint64_t size)>;
  awaitable<util::Result<util::Bytes, ExportVornError>> get_bytes(const Hash& hash, SizeCheck check) const {
    return get_bytes_of(*this, hash, std::move(check));
  }
  // Opens an ImportVorn request whose verified items the caller sends.
  awaitable<RequestResult<ImportVornHandle>> import_vorn(const Hash& hash, std::uint64_t size,
                                                         std::size_t capacity = ITEM_CAPACITY) const {
    return import_vorn_of(*this, hash, size, capacity);
  }

  // Imports one vorn-encoded blob from a network stream (see stream.hpp).
  awaitable<RequestResult<void>> import_vorn_stream(const Hash& hash, const ChunkRangeSet& ranges,
                                                    RecvStream& stream) const;

  const Store& store() const { return store_; }

 private:
  static awaitable<RequestResult<ListBlobsStream>> list_of(Blobs self);
  static awaitable<RequestResult<void>> delete_of(Blobs self, std::vector<Hash> hashes);
  static awaitable<util::Result<util::Bytes, ExportVornError>> get_bytes_of(Blobs self, Hash hash, SizeCheck check);
  static awaitable<RequestResult<ImportVornHandle>> import_vorn_of(Blobs self, Hash hash, std::uint64_t size,
                                                                   std::size_t capacity);
  Store store_;
};

class Tags {
 public:
  explicit Tags(Store store) : store_(std::move(store)) {}
  // Every tag (both kinds, no bounds).
  awaitable<util::Result<ListingStream<TagEntry>, RpcError>> list() const { return list_of(store_); }
  awaitable<util::Result<ListingStream<HashAndFormat>, RpcError>> list_temp_tags() const {
    return list_temp_of(store_);
  }

 private:
  static awaitable<util::Result<ListingStream<TagEntry>, RpcError>> list_of(Store store);
  static awaitable<util::Result<ListingStream<HashAndFormat>, RpcError>> list_temp_of(Store store);
  Store store_;
};

inline Blobs Store::blobs() const { return Blobs(*this); }
inline Tags Store::tags() const { return Tags(*this); }

// A channel already holding `items` and closed for sending.
template <class T>
mpsc::Receiver<T> ready_channel(std::vector<T> items) {
  auto [tx, rx] = mpsc::channel<T>(std::max<std::size_t>(items.size(), 1));
  for (auto& it : items) (void)tx.try_send(std::move(it));
  return std::move(rx);
}

}  // namespace ruvo_blobs::api
