#pragma once
// The store's request set: the 23 request kinds with their messages, reply
// channels and update streams, the items of the streamed answers, and the
// diagnostic forms the store logs them with.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ruvo-blobs/api/error.hpp"
#include "ruvo-blobs/api/tags.hpp"
#include "ruvo-blobs/format/hash.hpp"
#include "util/bytes.hpp"
#include "util/diag.hpp"
#include "util/error.hpp"
#include "util/rt_channel.hpp"
#include "vorn-tree/decode.hpp"
#include "vorn-tree/encode.hpp"
#include "vorn-tree/range_set.hpp"

namespace ruvo_blobs::api {

namespace mpsc = util::rt::mpsc;
namespace oneshot = util::rt::oneshot;
using vorn_tree::ChunkRangeSet;
using vorn_tree::VornItem;
using vorn_tree::VornVerifiedItem;
using Path = std::filesystem::path;

// Capacity of every item stream this system opens.
inline constexpr std::size_t ITEM_CAPACITY = 32;
// Capacity of a store's request channel.
inline constexpr std::size_t REQUEST_CAPACITY = 100;

// A scope for temporary tags; 0 is the default scope outside any batch.
struct TempTagScope {
  std::uint64_t id = 0;
  static TempTagScope global() { return {}; }
  // "Global" for 0, "Scope(n)" otherwise.
  std::string debug() const;
  friend auto operator<=>(const TempTagScope&, const TempTagScope&) = default;
};

enum class ImportMethod : std::uint8_t { Copy = 0, TryReference = 1 };
enum class ExportMethod : std::uint8_t { Copy = 0, TryReference = 1 };
std::string_view method_name(ImportMethod m);
std::string_view method_name(ExportMethod m);

// What a store knows of one blob's presence.
struct Bitfield {
  std::uint64_t size = 0;
  ChunkRangeSet ranges;
  friend bool operator==(const Bitfield&, const Bitfield&) = default;
};

// The status of one blob (the metadata side decides what it holds).
struct BlobStatus {
  enum class Kind : std::uint8_t { NotFound, Partial, Complete };
  Kind kind = Kind::NotFound;
  std::optional<std::uint64_t> size;
};

// ---------------------------------------------------------------- items

struct ImportProgressItem {
  enum class Kind : std::uint8_t { CopyOffset = 0, Size = 1, CopyFinished = 2, HashOffset = 3, Done = 4, Error = 5 };
  Kind kind = Kind::CopyFinished;
  std::uint64_t value = 0;  // CopyOffset, Size, HashOffset
  std::optional<TempTag> tag;
  std::optional<util::IoError> error;

  static ImportProgressItem copy_offset(std::uint64_t o) { return {Kind::CopyOffset, o, {}, {}}; }
  static ImportProgressItem size(std::uint64_t s) { return {Kind::Size, s, {}, {}}; }
  static ImportProgressItem copy_finished() { return {Kind::CopyFinished, 0, {}, {}}; }
  static ImportProgressItem hash_offset(std::uint64_t o) { return {Kind::HashOffset, o, {}, {}}; }
  static ImportProgressItem done(TempTag t) { return {Kind::Done, 0, std::move(t), {}}; }
  static ImportProgressItem fail(util::IoError e) { return {Kind::Error, 0, {}, std::move(e)}; }
  std::string debug() const;
};

struct ExportPathItem {
  enum class Kind : std::uint8_t { Size = 0, CopyOffset = 1, Done = 2, Error = 3 };
  Kind kind = Kind::Done;
  std::uint64_t value = 0;
  std::optional<Error> error;

  static ExportPathItem size(std::uint64_t s) { return {Kind::Size, s, {}}; }
  static ExportPathItem copy_offset(std::uint64_t o) { return {Kind::CopyOffset, o, {}}; }
  static ExportPathItem done() { return {Kind::Done, 0, {}}; }
  static ExportPathItem fail(Error e) { return {Kind::Error, 0, std::move(e)}; }
};

struct ByteRangesItem {
  enum class Kind : std::uint8_t { Size = 0, Data = 1, Error = 2 };
  Kind kind = Kind::Size;
  std::uint64_t value = 0;  // Size: the size; Data: the offset
  util::Bytes data;
  std::optional<Error> error;

  static ByteRangesItem size(std::uint64_t s) { return {Kind::Size, s, {}, {}}; }
  static ByteRangesItem piece(std::uint64_t offset, util::Bytes d) { return {Kind::Data, offset, std::move(d), {}}; }
  static ByteRangesItem fail(Error e) { return {Kind::Error, 0, {}, std::move(e)}; }
};

// One listing item: Item, Done or Error.
template <class T>
struct ListItem {
  enum class Kind : std::uint8_t { Item = 0, Done = 1, Error = 2 };
  Kind kind = Kind::Done;
  std::optional<T> item;
  std::optional<Error> error;

  static ListItem of(T v) { return {Kind::Item, std::move(v), {}}; }
  static ListItem done() { return {Kind::Done, {}, {}}; }
  static ListItem fail(Error e) { return {Kind::Error, {}, std::move(e)}; }
};
using ListBlobsItem = ListItem<Hash>;
using ListTagsItem = ListItem<TagEntry>;
using ListTempTagsItem = ListItem<HashAndFormat>;

// Client to store, on the update channel of an ImportByteStream request.
struct ByteStreamMessage {
  enum class Kind : std::uint8_t { Bytes, Done };
  Kind kind = Kind::Done;
  util::Bytes bytes;
  static ByteStreamMessage chunk(util::Bytes b) { return {Kind::Bytes, std::move(b)}; }
  static ByteStreamMessage done() { return {Kind::Done, {}}; }
};

// Client to store, on the update channel of a Batch request.
struct BatchMessage {
  enum class Kind : std::uint8_t { Release, KeepAlive };
  Kind kind = Kind::KeepAlive;
  HashAndFormat value;
  static BatchMessage release(HashAndFormat v) { return {Kind::Release, v}; }
  static BatchMessage keep_alive() { return {Kind::KeepAlive, {}}; }
};

// ---------------------------------------------------------------- messages

struct ListRequest {
  std::string debug() const { return "ListRequest"; }
};
struct BatchRequest {
  std::string debug() const { return "BatchRequest"; }
};
struct BlobDeleteRequest {
  std::vector<Hash> hashes;
  bool force = false;
  std::string debug() const;
};
struct ImportVornRequest {
  Hash hash;
  std::uint64_t size = 0;
  std::string debug() const;
};
struct ExportVornRequest {
  Hash hash;
  ChunkRangeSet ranges;
  std::string debug() const;
};
struct ExportRangesRequest {
  Hash hash;
  vorn_tree::ByteRangeSet ranges;
  std::string debug() const;
};
struct ObserveRequest {
  Hash hash;
  std::string debug() const;
};
struct BlobStatusRequest {
  Hash hash;
  std::string debug() const;
};
struct ImportBytes {
  util::Bytes data;
  BlobKind format = BlobKind::Raw;
  TempTagScope scope;
  // The data shows as its byte count only.
  std::string debug() const;
};
struct ImportByteStreamRequest {
  BlobKind format = BlobKind::Raw;
  TempTagScope scope;
  std::string debug() const;
};
struct ImportPathRequest {
  Path path;
  ImportMethod mode = ImportMethod::Copy;
  BlobKind format = BlobKind::Raw;
  TempTagScope scope;
  std::string debug() const;
};
struct ExportPathRequest {
  Hash hash;
  ExportMethod mode = ExportMethod::Copy;
  Path target;
  std::string debug() const;
};
struct ListTagsRequest {
  bool hash_seq = true;
  bool raw = true;
  std::optional<Tag> from;
  std::optional<Tag> to;
  std::string debug() const;
};
struct SetTagRequest {
  Tag name;
  HashAndFormat value;
  std::string debug() const;
};
struct DeleteTagsRequest {
  std::optional<Tag> from;
  std::optional<Tag> to;
  std::string debug() const;
};
struct RenameTagRequest {
  Tag from;
  Tag to;
  std::string debug() const;
};
struct CreateTagRequest {
  HashAndFormat value;
  std::string debug() const;
};
struct ListTempTagsRequest {
  std::string debug() const { return "ListTempTagsRequest"; }
};
struct CreateTempTagRequest {
  TempTagScope scope;
  HashAndFormat value;
  std::string debug() const;
};
struct SyncDbRequest {
  std::string debug() const { return "SyncDbRequest"; }
};
struct WaitIdleRequest {
  std::string debug() const { return "WaitIdleRequest"; }
};
struct ShutdownRequest {
  std::string debug() const { return "ShutdownRequest"; }
};
struct ClearProtectedRequest {
  std::string debug() const { return "ClearProtectedRequest"; }
};

// ---------------------------------------------------------------- requests

struct NoUpdates {};

// One request as it travels: the message, the reply channel that belongs
// to it, and for three kinds the requester's update stream.
template <class Msg, class Reply, class Updates = NoUpdates>
struct Envelope {
  using message_type = Msg;
  using reply_type = Reply;
  Msg msg;
  Reply tx;
  [[no_unique_address]] Updates updates;
};

using Empty = std::monostate;
template <class T>
using Items = mpsc::Sender<T>;
template <class T>
using Reply = oneshot::Sender<T>;

using ListBlobsMsg = Envelope<ListRequest, Items<ListBlobsItem>>;
using BatchMsg = Envelope<BatchRequest, Reply<TempTagScope>, mpsc::Receiver<BatchMessage>>;
using DeleteBlobsMsg = Envelope<BlobDeleteRequest, Reply<ApiResult>>;
using ImportVornMsg = Envelope<ImportVornRequest, Reply<ApiResult>, mpsc::Receiver<VornVerifiedItem>>;
using ExportVornMsg = Envelope<ExportVornRequest, Items<VornItem>>;
using ExportRangesMsg = Envelope<ExportRangesRequest, Items<ByteRangesItem>>;
using ObserveMsg = Envelope<ObserveRequest, Items<Bitfield>>;
using BlobStatusMsg = Envelope<BlobStatusRequest, Reply<BlobStatus>>;
using ImportBytesMsg = Envelope<ImportBytes, Items<ImportProgressItem>>;
using ImportByteStreamMsg =
    Envelope<ImportByteStreamRequest, Items<ImportProgressItem>, mpsc::Receiver<ByteStreamMessage>>;
using ImportPathMsg = Envelope<ImportPathRequest, Items<ImportProgressItem>>;
using ExportPathMsg = Envelope<ExportPathRequest, Items<ExportPathItem>>;
using ListTagsMsg = Envelope<ListTagsRequest, Items<ListTagsItem>>;
using SetTagMsg = Envelope<SetTagRequest, Reply<ApiResult>>;
using DeleteTagsMsg = Envelope<DeleteTagsRequest, Reply<util::Result<std::uint64_t, Error>>>;
using RenameTagMsg = Envelope<RenameTagRequest, Reply<ApiResult>>;
using CreateTagMsg = Envelope<CreateTagRequest, Reply<util::Result<Tag, Error>>>;
using ListTempTagsMsg = Envelope<ListTempTagsRequest, Items<ListTempTagsItem>>;
using CreateTempTagMsg = Envelope<CreateTempTagRequest, Reply<TempTag>>;
using SyncDbMsg = Envelope<SyncDbRequest, Reply<ApiResult>>;
using WaitIdleMsg = Envelope<WaitIdleRequest, Reply<Empty>>;
using ShutdownMsg = Envelope<ShutdownRequest, Reply<Empty>>;
using ClearProtectedMsg = Envelope<ClearProtectedRequest, Reply<ApiResult>>;

// The variant index is the request's tag.
using RequestKind =
    std::variant<ListBlobsMsg, BatchMsg, DeleteBlobsMsg, ImportVornMsg, ExportVornMsg, ExportRangesMsg, ObserveMsg,
                 BlobStatusMsg, ImportBytesMsg, ImportByteStreamMsg, ImportPathMsg, ExportPathMsg, ListTagsMsg,
                 SetTagMsg, DeleteTagsMsg, RenameTagMsg, CreateTagMsg, ListTempTagsMsg, CreateTempTagMsg, SyncDbMsg,
                 WaitIdleMsg, ShutdownMsg, ClearProtectedMsg>;
static_assert(std::variant_size_v<RequestKind> == 23);

struct Request {
  RequestKind kind;
  // The span current where the request was made; the store handles the
  // request inside it.
  util::diag::Span span;

  std::size_t tag() const { return kind.index(); }
  // "ListBlobs", "Batch", … (the span names of the kinds).
  std::string_view kind_name() const;
  // The message's diagnostic form.
  std::string debug() const;
};

std::string_view request_kind_name(std::size_t tag);

// "Store { client }" and friends use this to show a sender.
using ClientSender = mpsc::Sender<Request>;

}  // namespace ruvo_blobs::api
