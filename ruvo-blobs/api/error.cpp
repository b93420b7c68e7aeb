#include "ruvo-blobs/api/error.hpp"

#include <fmt/format.h>

namespace ruvo_blobs::api {

std::pair<std::string_view, std::string_view> error_names(RpcErrorKind k) {
  switch (k) {
    case RpcErrorKind::RequestSend: return {"RpcError", "RequestSend"};
    case RpcErrorKind::ReplyClosed: return {"RpcError", "ReplyClosed"};
    case RpcErrorKind::ItemRecv: return {"RpcError", "ItemRecv"};
  }
  return {"RpcError", "?"};
}

namespace {
std::string rpc_text(RpcErrorKind k) {
  switch (k) {
    case RpcErrorKind::RequestSend: return "the store is not taking requests";
    case RpcErrorKind::ReplyClosed: return "the reply channel closed without an answer";
    case RpcErrorKind::ItemRecv: return "receiving from the item channel failed";
  }
  return {};
}
}  // namespace

RpcError::RpcError(RpcErrorKind kind, std::source_location loc) : TypedError(kind, rpc_text(kind), loc) {}

std::pair<std::string_view, std::string_view> error_names(ApiErrorKind) { return {"Error", "Io"}; }

Error::Error(util::IoError io) : TypedError(ApiErrorKind::Io), io_(std::move(io)) {
  with_source(io_);
}

std::string Error::debug_form() const { return "Io(" + io_.debug() + ")"; }

std::pair<std::string_view, std::string_view> error_names(RequestErrorKind k) {
  return {"RequestError", k == RequestErrorKind::Rpc ? "Rpc" : "Inner"};
}

RequestError RequestError::rpc(RpcError e) {
  RequestError r(RequestErrorKind::Rpc, "rpc error: " + e.display(), std::source_location::current());
  r.with_source(std::move(e));
  return r;
}

RequestError RequestError::inner(ApiError e) {
  RequestError r(RequestErrorKind::Inner, "inner error: " + e.display(), std::source_location::current());
  r.inner_ = e;
  r.with_source(std::move(e));
  return r;
}

RequestError RequestError::io(util::IoError e) {
  ApiError api(std::move(e));
  RequestError r(RequestErrorKind::Inner, "inner error: " + api.display(), std::source_location::current());
  r.inner_ = api;
  r.with_source(std::move(api));
  return r;
}

util::IoError RequestError::io_error() const {
  if (inner_) return inner_->io();
  return util::IoError(util::IoKind::Other, display());
}

util::IoError rpc_error_to_io(const RpcError& e) { return util::IoError(util::IoKind::Other, e.display()); }
util::IoError rpc_error_to_io(const RequestError& e) { return e.io_error(); }

std::pair<std::string_view, std::string_view> error_names(ExportVornErrorKind k) {
  switch (k) {
    case ExportVornErrorKind::Send: return {"ExportVornError", "Send"};
    case ExportVornErrorKind::MpscRecv: return {"ExportVornError", "MpscRecv"};
    case ExportVornErrorKind::OneshotRecv: return {"ExportVornError", "OneshotRecv"};
    case ExportVornErrorKind::Request: return {"ExportVornError", "Request"};
    case ExportVornErrorKind::ExportVornIo: return {"ExportVornError", "ExportVornIo"};
    case ExportVornErrorKind::ExportVornInner: return {"ExportVornError", "ExportVornInner"};
    case ExportVornErrorKind::ClientError: return {"ExportVornError", "ClientError"};
  }
  return {"ExportVornError", "?"};
}

namespace {
std::string export_vorn_text(ExportVornErrorKind k) {
  switch (k) {
    case ExportVornErrorKind::Send: return "send error";
    case ExportVornErrorKind::MpscRecv: return "failed to receive from the export channel";
    case ExportVornErrorKind::OneshotRecv: return "oneshot recv error";
    case ExportVornErrorKind::Request: return "request error";
    case ExportVornErrorKind::ExportVornIo: return "io error";
    case ExportVornErrorKind::ExportVornInner: return "encode error";
    case ExportVornErrorKind::ClientError: return "client error";
  }
  return {};
}
}  // namespace

ExportVornError::ExportVornError(ExportVornErrorKind k, std::source_location loc)
    : TypedError(k, export_vorn_text(k), loc) {}

ExportVornError ExportVornError::send(util::Error src, std::source_location loc) {
  ExportVornError e(ExportVornErrorKind::Send, loc);
  e.with_source(std::move(src));
  return e;
}
ExportVornError ExportVornError::mpsc_recv(util::Error src, std::source_location loc) {
  ExportVornError e(ExportVornErrorKind::MpscRecv, loc);
  e.with_source(std::move(src));
  return e;
}
ExportVornError ExportVornError::oneshot_recv(util::Error src, std::source_location loc) {
  ExportVornError e(ExportVornErrorKind::OneshotRecv, loc);
  e.with_source(std::move(src));
  return e;
}
ExportVornError ExportVornError::request(util::Error src, std::source_location loc) {
  ExportVornError e(ExportVornErrorKind::Request, loc);
  e.with_source(std::move(src));
  return e;
}
ExportVornError ExportVornError::io(util::IoError src, std::source_location loc) {
  ExportVornError e(ExportVornErrorKind::ExportVornIo, loc);
  e.io_ = src;
  e.with_source(std::move(src));
  return e;
}
ExportVornError ExportVornError::inner(vorn_tree::VornEncodeError src, std::source_location loc) {
  ExportVornError e(ExportVornErrorKind::ExportVornInner, loc);
  e.with_source(std::move(src));
  return e;
}
ExportVornError ExportVornError::client(util::Error src, std::source_location loc) {
  ExportVornError e(ExportVornErrorKind::ClientError, loc);
  e.with_source(std::move(src));
  return e;
}

util::IoError receiver_closed() { return util::IoError(util::IoKind::BrokenPipe, "Receiver closed"); }

}  // namespace ruvo_blobs::api
