/*
 * Builds the errors of failed Get, GetMany, Push and Observe requests and decides how export
 * failures are reported. The factories attach the cause as the error's source; for exports they
 * also keep it typed, so that code() can hand it to export_error_code. That function and
 * export_error_warns look through the source chain by type and variant name, so renaming a variant
 * elsewhere changes the stream code or the warning.
 */
#include "ruvo-blobs/provider/errors.hpp"

#include "ruvo-blobs/protocol/request.hpp"

namespace ruvo_blobs::provider {

std::pair<std::string_view, std::string_view> error_names(HandleGetErrorKind k) {
  // Anything but ExportVorn gets the second name, so a new kind needs its own branch here.
  return {"HandleGetError", k == HandleGetErrorKind::ExportVorn ? "ExportVorn" : "InvalidHashSeq"};
}
std::pair<std::string_view, std::string_view> error_names(HandleGetManyErrorKind) {
  return {"HandleGetManyError", "ExportVorn"};
}
std::pair<std::string_view, std::string_view> error_names(HandlePushErrorKind k) {
  return {"HandlePushError", k == HandlePushErrorKind::Request ? "Request" : "InvalidHashSeq"};
}
std::pair<std::string_view, std::string_view> error_names(HandleObserveErrorKind k) {
  return {"HandleObserveError", k == HandleObserveErrorKind::RemoteClosed ? "RemoteClosed" : "ObserveStreamClosed"};
}

HandleGetError HandleGetError::export_vorn(api::ExportVornError e, std::source_location loc) {
  HandleGetError out(HandleGetErrorKind::ExportVorn, {}, loc);
  // The source takes a copy first because the next line moves `e` into export_, from which code()
  // is derived.
  out.with_source(e);
  out.export_ = std::move(e);
  return out;
}
HandleGetError HandleGetError::invalid_hash_seq(std::source_location loc) {
  return {HandleGetErrorKind::InvalidHashSeq, "Invalid hash sequence", loc};
}
// Only export_vorn fills export_; an invalid hash sequence therefore gives ERR_INTERNAL.
std::uint64_t HandleGetError::code() const { return export_ ? export_error_code(*export_) : protocol::ERR_INTERNAL; }

HandleGetManyError HandleGetManyError::export_vorn(api::ExportVornError e, std::source_location loc) {
  HandleGetManyError out(loc);
  out.with_source(e);
  out.export_ = std::move(e);
  return out;
}
std::uint64_t HandleGetManyError::code() const { return export_error_code(export_); }

HandlePushError HandlePushError::invalid_hash_seq(std::source_location loc) {
  return {HandlePushErrorKind::InvalidHashSeq, "Invalid hash sequence", loc};
}
HandlePushError HandlePushError::request(api::RequestError e, std::source_location loc) {
  HandlePushError out(HandlePushErrorKind::Request, {}, loc);
  out.with_source(std::move(e));
  return out;
}

HandleObserveError HandleObserveError::observe_stream_closed(std::source_location loc) {
  return {HandleObserveErrorKind::ObserveStreamClosed, "observe stream closed", loc};
}
HandleObserveError HandleObserveError::remote_closed(util::IoError e, std::source_location loc) {
  HandleObserveError out(HandleObserveErrorKind::RemoteClosed, {}, loc);
  out.with_source(std::move(e));
  return out;
}

namespace {
// The ProgressError variant a ClientError carries, by name (the source is
// kept as a plain error).
std::string_view client_variant(const api::ExportVornError& e) {
  // The type name is checked as well, since another error type could have a variant of the same
  // name. An empty result matches none of the names the callers compare with.
  if (e.kind() != api::ExportVornErrorKind::ClientError || !e.source()) return {};
  if (e.source()->type_name() != "ProgressError") return {};
  return e.source()->variant_name();
}
}  // namespace

// A ClientError whose source is ProgressError::Limit gives 2, one with Permission gives 1. Other
// export failures, and a ClientError without a source, give 3.
std::uint64_t export_error_code(const api::ExportVornError& e) {
  const auto v = client_variant(e);
  if (v == "Permission") return protocol::ERR_PERMISSION;
  if (v == "Limit") return protocol::ERR_LIMIT;
  return protocol::ERR_INTERNAL;
}

bool export_error_warns(const api::ExportVornError& e) {
  using K = api::ExportVornErrorKind;
  switch (e.kind()) {
    // A refusal by Permission or Limit is an ordinary answer and stays quiet; Internal means the
    // event channel itself failed.
    case K::ClientError: return client_variant(e) == "Internal";
    case K::Send:
    case K::MpscRecv:
    case K::OneshotRecv:
    case K::Request: return true;
    case K::ExportVornIo: return false;
    case K::ExportVornInner: {
      const auto* src = e.source();
      // Within ExportVornInner only the Io variant can warn.
      if (!src || src->variant_name() != "Io") return false;
      // The encoder keeps its I/O error as source; its variant is the kind.
      const auto* io = src->source();
      // With no nested cause to tell a harmless failure by, it warns.
      if (!io) return true;
      return io->variant_name() != "NotFound" && io->variant_name() != "UnexpectedEof";
    }
  }
  return false;
}

}  // namespace ruvo_blobs::provider
