#pragma once
// Why a served request failed, and the stream code each failure resets the
// response with.  The errors never travel: the requester sees only the code.

#include <cstdint>
#include <source_location>

#include "ruvo-blobs/api/error.hpp"
#include "util/error.hpp"

namespace ruvo_blobs::provider {

enum class HandleGetErrorKind { ExportVorn, InvalidHashSeq };
enum class HandleGetManyErrorKind { ExportVorn };
enum class HandlePushErrorKind { InvalidHashSeq, Request };
enum class HandleObserveErrorKind { ObserveStreamClosed, RemoteClosed };
std::pair<std::string_view, std::string_view> error_names(HandleGetErrorKind k);
std::pair<std::string_view, std::string_view> error_names(HandleGetManyErrorKind k);
std::pair<std::string_view, std::string_view> error_names(HandlePushErrorKind k);
std::pair<std::string_view, std::string_view> error_names(HandleObserveErrorKind k);

// "HandleGetError::ExportVorn" (source: the ExportVornError) or "Invalid hash sequence".
class HandleGetError : public util::TypedError<HandleGetErrorKind> {
 public:
  static HandleGetError export_vorn(api::ExportVornError e, std::source_location loc = std::source_location::current());
  static HandleGetError invalid_hash_seq(std::source_location loc = std::source_location::current());
  const std::optional<api::ExportVornError>& export_error() const { return export_; }
  std::uint64_t code() const;

 private:
  HandleGetError(HandleGetErrorKind k, std::string text, std::source_location loc) : TypedError(k, std::move(text), loc) {}
  std::optional<api::ExportVornError> export_;
};

// "HandleGetManyError::ExportVorn".
class HandleGetManyError : public util::TypedError<HandleGetManyErrorKind> {
 public:
  static HandleGetManyError export_vorn(api::ExportVornError e,
                                        std::source_location loc = std::source_location::current());
  const api::ExportVornError& export_error() const { return export_; }
  std::uint64_t code() const;

 private:
  HandleGetManyError(std::source_location loc) : TypedError(HandleGetManyErrorKind::ExportVorn, {}, loc) {}
  api::ExportVornError export_;
};

// "Invalid hash sequence" or "HandlePushError::Request" (source: the RequestError).
class HandlePushError : public util::TypedError<HandlePushErrorKind> {
 public:
  static HandlePushError invalid_hash_seq(std::source_location loc = std::source_location::current());
  static HandlePushError request(api::RequestError e, std::source_location loc = std::source_location::current());
  std::uint64_t code() const { return 3; }

 private:
  HandlePushError(HandlePushErrorKind k, std::string text, std::source_location loc)
      : TypedError(k, std::move(text), loc) {}
};

// "observe stream closed" or "HandleObserveError::RemoteClosed" (source: the write's I/O error).
class HandleObserveError : public util::TypedError<HandleObserveErrorKind> {
 public:
  static HandleObserveError observe_stream_closed(std::source_location loc = std::source_location::current());
  static HandleObserveError remote_closed(util::IoError e, std::source_location loc = std::source_location::current());
  std::uint64_t code() const { return 3; }

 private:
  HandleObserveError(HandleObserveErrorKind k, std::string text, std::source_location loc)
      : TypedError(k, std::move(text), loc) {}
};

// The code of a failed Get or GetMany export: 1 or 2 for a listener's
// refusal (a ClientError carrying Permission or Limit), else 3.
std::uint64_t export_error_code(const api::ExportVornError& e);
// Whether a failed Get or GetMany export deserves a warning: a broken event
// channel, a failed store request, or an I/O failure of the store other than
// not-found and unexpected end.
bool export_error_warns(const api::ExportVornError& e);

}  // namespace ruvo_blobs::provider
