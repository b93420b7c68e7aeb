/*
 * Builds the errors of the get steps and folds them into GetError, the error of a whole fetch.
 * Each step factory picks a kind, puts the cause's text in its own message where it has one, and
 * attaches the cause as source; failures of the decoder enter through from_vorn. GetError then
 * takes a step error as its source and also keeps it typed in its step variant, so a caller can
 * either print the chain or inspect the step. The error_names overloads, chosen by enum type, give
 * the type and variant names for each kind.
 */
#include "ruvo-blobs/get/error.hpp"

#include <fmt/format.h>

namespace ruvo_blobs::get {

using util::IoKind;

// With one enumerator the argument is ignored; a second kind would need a real choice here, or it
// would be named Open.
std::pair<std::string_view, std::string_view> error_names(InitialNextErrorKind) { return {"InitialNextError", "Open"}; }

InitialNextError InitialNextError::open(util::Error e, std::source_location loc) {
  // The text is taken from the cause before the next line moves it away, so these two steps can't
  // be swapped.
  InitialNextError r(InitialNextErrorKind::Open, "open: " + e.display(), loc);
  r.with_source(std::move(e));
  return r;
}

std::pair<std::string_view, std::string_view> error_names(ConnectedNextErrorKind k) {
  switch (k) {
    case ConnectedNextErrorKind::EncodeFailed: return {"ConnectedNextError", "EncodeFailed"};
    case ConnectedNextErrorKind::RequestTooBig: return {"ConnectedNextError", "RequestTooBig"};
    case ConnectedNextErrorKind::Write: return {"ConnectedNextError", "Write"};
  }
  // Reached only by a value outside the enumerators, as the switch has no default; a new kind
  // needs its own case or it shows as "?".
  return {"ConnectedNextError", "?"};
}

ConnectedNextError ConnectedNextError::encode_failed(util::Error e, std::source_location loc) {
  ConnectedNextError r(ConnectedNextErrorKind::EncodeFailed, "encoding the request: " + e.display(), loc);
  r.with_source(std::move(e));
  return r;
}

ConnectedNextError ConnectedNextError::request_too_big(std::source_location loc) {
  return ConnectedNextError(ConnectedNextErrorKind::RequestTooBig, "request too big", loc);
}

ConnectedNextError ConnectedNextError::write(util::IoError e, std::source_location loc) {
  ConnectedNextError r(ConnectedNextErrorKind::Write, "write: " + e.display(), loc);
  r.with_source(std::move(e));
  return r;
}

std::pair<std::string_view, std::string_view> error_names(AtBlobHeaderNextErrorKind k) {
  // Every kind other than NotFound is named Read, so a third kind would be misnamed without a
  // change here.
  return {"AtBlobHeaderNextError", k == AtBlobHeaderNextErrorKind::NotFound ? "NotFound" : "Read"};
}

AtBlobHeaderNextError AtBlobHeaderNextError::not_found(std::source_location loc) {
  return AtBlobHeaderNextError(AtBlobHeaderNextErrorKind::NotFound, "not found", loc);
}

AtBlobHeaderNextError AtBlobHeaderNextError::read(util::IoError e, std::source_location loc) {
  AtBlobHeaderNextError r(AtBlobHeaderNextErrorKind::Read, "io: " + e.display(), loc);
  // Copied, not moved: the same error is still needed as the source on the next line, while io()
  // hands out this typed copy.
  r.io_ = e;
  r.with_source(std::move(e));
  return r;
}

std::pair<std::string_view, std::string_view> error_names(DecodeErrorKind k) {
  switch (k) {
    case DecodeErrorKind::ChunkNotFound: return {"DecodeError", "ChunkNotFound"};
    case DecodeErrorKind::ParentNotFound: return {"DecodeError", "ParentNotFound"};
    case DecodeErrorKind::LeafNotFound: return {"DecodeError", "LeafNotFound"};
    case DecodeErrorKind::ParentHashMismatch: return {"DecodeError", "ParentHashMismatch"};
    case DecodeErrorKind::LeafHashMismatch: return {"DecodeError", "LeafHashMismatch"};
    case DecodeErrorKind::Read: return {"DecodeError", "Read"};
    case DecodeErrorKind::Write: return {"DecodeError", "Write"};
  }
  return {"DecodeError", "?"};
}

DecodeError DecodeError::parent_not_found(TreeNode node, std::source_location loc) {
  DecodeError r(DecodeErrorKind::ParentNotFound, "parent not found " + node.debug(), loc);
  // Only the two parent kinds set the node and only the two leaf kinds set the chunk number; in
  // other errors node() and num() return default values, so check the kind first.
  r.node_ = node;
  return r;
}

DecodeError DecodeError::leaf_not_found(ChunkNum num, std::source_location loc) {
  DecodeError r(DecodeErrorKind::LeafNotFound, "chunk not found " + num.debug(), loc);
  r.num_ = num;
  return r;
}

DecodeError DecodeError::parent_hash_mismatch(TreeNode node, std::source_location loc) {
  DecodeError r(DecodeErrorKind::ParentHashMismatch, "parent hash mismatch: " + node.debug(), loc);
  r.node_ = node;
  return r;
}

DecodeError DecodeError::leaf_hash_mismatch(ChunkNum num, std::source_location loc) {
  DecodeError r(DecodeErrorKind::LeafHashMismatch, "leaf hash mismatch: " + num.debug(), loc);
  r.num_ = num;
  return r;
}

DecodeError DecodeError::read(util::IoError e, std::source_location loc) {
  DecodeError r(DecodeErrorKind::Read, "read: " + e.display(), loc);
  r.io_ = e;
  r.with_source(std::move(e));
  return r;
}

// The location is passed on explicitly to each factory; left to their default arguments, the
// errors would point into this function instead of at its caller.
DecodeError DecodeError::from_vorn(const vorn_tree::VornDecodeError& e, std::source_location loc) {
  using K = vorn_tree::VornDecodeErrorKind;
  switch (e.kind()) {
    case K::ParentNotFound: return parent_not_found(e.node(), loc);
    case K::LeafNotFound: return leaf_not_found(e.chunk(), loc);
    case K::ParentHashMismatch: return parent_hash_mismatch(e.node(), loc);
    case K::LeafHashMismatch: return leaf_hash_mismatch(e.chunk(), loc);
    // Only I/O failures leave the switch, and the code below relies on that when it reads
    // io_error().
    case K::Io: break;
  }
  // A leaf whose bytes stopped part-way is a leaf that was not found; a
  // pair cut part-way stays a read error.
  if (e.item() == vorn_tree::VornDecodeError::Item::Leaf && e.io_error().kind() == IoKind::InvalidData) {
    // For example, InvalidData while reading the leaf at chunk 16 becomes LeafNotFound for chunk
    // 16, whereas a TimedOut on the same leaf falls through to Read.
    return leaf_not_found(e.chunk(), loc);
  }
  return read(e.io_error(), loc);
}

std::pair<std::string_view, std::string_view> error_names(AtClosingNextErrorKind) {
  return {"AtClosingNextError", "Read"};
}

AtClosingNextError AtClosingNextError::read(util::IoError e, std::source_location loc) {
  // The empty text leaves the type and variant names to be displayed; the cause is reachable only
  // as the source.
  AtClosingNextError r(AtClosingNextErrorKind::Read, {}, loc);
  r.with_source(std::move(e));
  return r;
}

std::pair<std::string_view, std::string_view> error_names(GetErrorKind k) {
  switch (k) {
    case GetErrorKind::InitialNext: return {"GetError", "InitialNext"};
    case GetErrorKind::ConnectedNext: return {"GetError", "ConnectedNext"};
    case GetErrorKind::AtBlobHeaderNext: return {"GetError", "AtBlobHeaderNext"};
    case GetErrorKind::Decode: return {"GetError", "Decode"};
    case GetErrorKind::RpcSend: return {"GetError", "RpcSend"};
    case GetErrorKind::AtClosingNext: return {"GetError", "AtClosingNext"};
    case GetErrorKind::LocalFailure: return {"GetError", "LocalFailure"};
    case GetErrorKind::BadRequest: return {"GetError", "BadRequest"};
  }
  return {"GetError", "?"};
}

GetError::GetError(InitialNextError e, std::source_location loc) : GetError(GetErrorKind::InitialNext, loc) {
  // The source is set from a copy first, then the original moves into the step; in the reverse
  // order the source would be made from a moved-from error. The other step constructors follow the
  // same order.
  with_source(e);
  step_ = std::move(e);
}
GetError::GetError(ConnectedNextError e, std::source_location loc) : GetError(GetErrorKind::ConnectedNext, loc) {
  with_source(e);
  step_ = std::move(e);
}
GetError::GetError(AtBlobHeaderNextError e, std::source_location loc) : GetError(GetErrorKind::AtBlobHeaderNext, loc) {
  with_source(e);
  step_ = std::move(e);
}
GetError::GetError(DecodeError e, std::source_location loc) : GetError(GetErrorKind::Decode, loc) {
  with_source(e);
  step_ = std::move(e);
}
GetError::GetError(AtClosingNextError e, std::source_location loc) : GetError(GetErrorKind::AtClosingNext, loc) {
  with_source(e);
  step_ = std::move(e);
}

// No step is stored for this kind, nor for local_failure and bad_request: step() holds monostate
// and step_as returns null, so the cause must be read from the source.
GetError GetError::rpc_send(util::Error e, std::source_location loc) {
  GetError r(GetErrorKind::RpcSend, loc);
  r.with_source(std::move(e));
  return r;
}

GetError GetError::local_failure(util::Error e, std::source_location loc) {
  GetError r(GetErrorKind::LocalFailure, loc);
  r.with_text("local failure");
  r.with_source(std::move(e));
  return r;
}

GetError GetError::bad_request(std::string text, std::source_location loc) {
  GetError r(GetErrorKind::BadRequest, loc);
  r.with_text("bad request");
  // The caller's text becomes a source error of its own, so the top message stays "bad request"
  // and a text such as "invalid hash sequence" shows only when the sources are followed.
  r.with_source(util::Error("BadRequest", "Text", std::move(text), loc));
  return r;
}

}  // namespace ruvo_blobs::get
