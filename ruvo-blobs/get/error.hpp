#pragma once
// Errors of the get client: one small type per step of the state machine,
// and GetError, the error of a whole get operation, which keeps the step
// error that ended it.

#include <optional>
#include <source_location>
#include <string>
#include <variant>

#include "util/error.hpp"
#include "vorn-tree/decode.hpp"
#include "vorn-tree/tree.hpp"

namespace ruvo_blobs::get {

using vorn_tree::ChunkNum;
using vorn_tree::TreeNode;

// ---- opening the stream: "open: {}"
enum class InitialNextErrorKind { Open };
std::pair<std::string_view, std::string_view> error_names(InitialNextErrorKind k);
class InitialNextError : public util::TypedError<InitialNextErrorKind> {
 public:
  InitialNextError() = default;
  static InitialNextError open(util::Error e, std::source_location loc = std::source_location::current());

 private:
  using TypedError::TypedError;
};

// ---- sending the request: "encode: {}", "request too big", "write: {}"
enum class ConnectedNextErrorKind { EncodeFailed, RequestTooBig, Write };
std::pair<std::string_view, std::string_view> error_names(ConnectedNextErrorKind k);
class ConnectedNextError : public util::TypedError<ConnectedNextErrorKind> {
 public:
  ConnectedNextError() = default;
  static ConnectedNextError encode_failed(util::Error e, std::source_location loc = std::source_location::current());
  static ConnectedNextError request_too_big(std::source_location loc = std::source_location::current());
  static ConnectedNextError write(util::IoError e, std::source_location loc = std::source_location::current());

 private:
  using TypedError::TypedError;
};

// ---- a blob's size header: "not found", "io: {}"
enum class AtBlobHeaderNextErrorKind { NotFound, Read };
std::pair<std::string_view, std::string_view> error_names(AtBlobHeaderNextErrorKind k);
class AtBlobHeaderNextError : public util::TypedError<AtBlobHeaderNextErrorKind> {
 public:
  AtBlobHeaderNextError() = default;
  static AtBlobHeaderNextError not_found(std::source_location loc = std::source_location::current());
  static AtBlobHeaderNextError read(util::IoError e, std::source_location loc = std::source_location::current());
  // The I/O error of Read.
  const std::optional<util::IoError>& io() const { return io_; }

 private:
  using TypedError::TypedError;
  std::optional<util::IoError> io_;
};

// ---- a blob's content
enum class DecodeErrorKind { ChunkNotFound, ParentNotFound, LeafNotFound, ParentHashMismatch, LeafHashMismatch, Read, Write };
std::pair<std::string_view, std::string_view> error_names(DecodeErrorKind k);
// "not found", "parent not found TreeNode(n)", "chunk not found n",
// "parent hash mismatch: TreeNode(n)", "leaf hash mismatch: n", "read: {}",
// "io: {}".
class DecodeError : public util::TypedError<DecodeErrorKind> {
 public:
  DecodeError() = default;
  static DecodeError parent_not_found(TreeNode node, std::source_location loc = std::source_location::current());
  static DecodeError leaf_not_found(ChunkNum num, std::source_location loc = std::source_location::current());
  static DecodeError parent_hash_mismatch(TreeNode node, std::source_location loc = std::source_location::current());
  static DecodeError leaf_hash_mismatch(ChunkNum num, std::source_location loc = std::source_location::current());
  static DecodeError read(util::IoError e, std::source_location loc = std::source_location::current());
  // The decoder's error, one to one; a leaf cut short (invalid data while
  // reading it) is that leaf's LeafNotFound.
  static DecodeError from_vorn(const vorn_tree::VornDecodeError& e,
                               std::source_location loc = std::source_location::current());

  TreeNode node() const { return node_; }
  ChunkNum num() const { return num_; }
  const std::optional<util::IoError>& io() const { return io_; }

 private:
  using TypedError::TypedError;
  TreeNode node_;
  ChunkNum num_;
  std::optional<util::IoError> io_;
};

// ---- reading the end of the stream: "AtClosingNextError::Read"
enum class AtClosingNextErrorKind { Read };
std::pair<std::string_view, std::string_view> error_names(AtClosingNextErrorKind k);
class AtClosingNextError : public util::TypedError<AtClosingNextErrorKind> {
 public:
  AtClosingNextError() = default;
  static AtClosingNextError read(util::IoError e, std::source_location loc = std::source_location::current());

 private:
  using TypedError::TypedError;
};

// ---- a whole get operation
enum class GetErrorKind { InitialNext, ConnectedNext, AtBlobHeaderNext, Decode, RpcSend, AtClosingNext, LocalFailure, BadRequest };
std::pair<std::string_view, std::string_view> error_names(GetErrorKind k);

// Displays as "GetError::<Variant>", except LocalFailure ("local failure")
// and BadRequest ("bad request"); the step error is its source.
class GetError : public util::TypedError<GetErrorKind> {
 public:
  using Step = std::variant<std::monostate, InitialNextError, ConnectedNextError, AtBlobHeaderNextError, DecodeError,
                            AtClosingNextError>;

  GetError() = default;
  GetError(InitialNextError e, std::source_location loc = std::source_location::current());       // NOLINT
  GetError(ConnectedNextError e, std::source_location loc = std::source_location::current());     // NOLINT
  GetError(AtBlobHeaderNextError e, std::source_location loc = std::source_location::current());  // NOLINT
  GetError(DecodeError e, std::source_location loc = std::source_location::current());            // NOLINT
  GetError(AtClosingNextError e, std::source_location loc = std::source_location::current());     // NOLINT
  static GetError rpc_send(util::Error e, std::source_location loc = std::source_location::current());
  static GetError local_failure(util::Error e, std::source_location loc = std::source_location::current());
  static GetError bad_request(std::string text, std::source_location loc = std::source_location::current());

  // The step error, when a step ended the operation.
  const Step& step() const { return step_; }
  template <class E>
  const E* step_as() const {
    return std::get_if<E>(&step_);
  }

 private:
  GetError(GetErrorKind k, std::source_location loc) : TypedError(k, {}, loc) {}
  Step step_;
};

template <class T>
using GetResult = util::Result<T, GetError>;

}  // namespace ruvo_blobs::get
