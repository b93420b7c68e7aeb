#pragma once
// Errors of the store interface: the store's own error (api::Error), what a
// requester gets back from a request (RequestError), the error of reading a
// vorn export (ExportVornError), and the request channel's own failures
// (RpcError).

#include <source_location>
#include <string>

#include "util/error.hpp"
#include "vorn-tree/encode.hpp"

namespace ruvo_blobs::api {

// ---- the request channel's own failures

enum class RpcErrorKind { RequestSend, ReplyClosed, ItemRecv };
std::pair<std::string_view, std::string_view> error_names(RpcErrorKind k);

// "the store is not taking requests", "the reply channel closed without an
// answer", "receiving from the item channel failed".
class RpcError : public util::TypedError<RpcErrorKind> {
 public:
  RpcError() = default;
  explicit RpcError(RpcErrorKind kind, std::source_location loc = std::source_location::current());
};

// ---- the store's error

enum class ApiErrorKind { Io };
std::pair<std::string_view, std::string_view> error_names(ApiErrorKind k);

// One case, Io, around an I/O error; its own text is "Error::Io".
class Error : public util::TypedError<ApiErrorKind> {
 public:
  Error() = default;
  Error(util::IoError io);  // NOLINT(google-explicit-constructor)
  const util::IoError& io() const { return io_; }
  std::string debug_form() const;

 private:
  util::IoError io_;
};

// Success or the store's error: the reply of DeleteBlobs, ImportVorn,
// SetTag, RenameTag, SyncDb and ClearProtected.
using ApiResult = util::Result<void, Error>;
// The name to use inside classes derived from util::Error.
using ApiError = Error;

// ---- what a requester gets back

enum class RequestErrorKind { Rpc, Inner };
std::pair<std::string_view, std::string_view> error_names(RequestErrorKind k);

// "rpc error: {}" / "inner error: {}" with the source's text.  Each
// conversion records its own fixed place (when locations are on).
class RequestError : public util::TypedError<RequestErrorKind> {
 public:
  RequestError() = default;
  static RequestError rpc(RpcError e);
  static RequestError inner(ApiError e);
  static RequestError io(util::IoError e);
  // The I/O error inside an Inner error (an Rpc error gives a copy of its
  // channel failure as kind other).
  util::IoError io_error() const;

 private:
  RequestError(RequestErrorKind k, std::string text, std::source_location loc)
      : TypedError(k, std::move(text), loc) {}
  std::optional<ApiError> inner_;
};

template <class T>
using RequestResult = util::Result<T, RequestError>;

// A failed request as an I/O error: the store's own I/O error unchanged, a
// failure of the request channel as kind other with its text.
util::IoError rpc_error_to_io(const RpcError& e);
util::IoError rpc_error_to_io(const RequestError& e);

// ---- reading a vorn export

enum class ExportVornErrorKind { Send, MpscRecv, OneshotRecv, Request, ExportVornIo, ExportVornInner, ClientError };
std::pair<std::string_view, std::string_view> error_names(ExportVornErrorKind k);

class ExportVornError : public util::TypedError<ExportVornErrorKind> {
 public:
  ExportVornError() = default;
  static ExportVornError send(util::Error src, std::source_location loc = std::source_location::current());
  static ExportVornError mpsc_recv(util::Error src, std::source_location loc = std::source_location::current());
  static ExportVornError oneshot_recv(util::Error src, std::source_location loc = std::source_location::current());
  static ExportVornError request(util::Error src, std::source_location loc = std::source_location::current());
  static ExportVornError io(util::IoError src, std::source_location loc = std::source_location::current());
  static ExportVornError inner(vorn_tree::VornEncodeError src,
                               std::source_location loc = std::source_location::current());
  static ExportVornError client(util::Error src, std::source_location loc = std::source_location::current());

  // The I/O error of an ExportVornIo error.
  const std::optional<util::IoError>& io_error() const { return io_; }

 private:
  ExportVornError(ExportVornErrorKind k, std::source_location loc);
  std::optional<util::IoError> io_;
};

// The I/O error of kind "broken pipe" that a send to a vanished receiver
// becomes: "Receiver closed".
util::IoError receiver_closed();

}  // namespace ruvo_blobs::api
