#pragma once
// Errors are values.  `Result<T, E>` is std::expected; `Error` is the common
// error value: a type and variant name, its own text, an optional kept
// source, free-form metadata and, when error locations are switched on
// (RUVO_BACKTRACE "1" or "full", or RUVO_ERROR_LOCATION "1"), the place it
// arose.  Component error types derive from `TypedError<Kind>`.

#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

template <class T, class E>
using Result = std::expected<T, E>;

using std::unexpected;

class Error {
 public:
  Error() = default;
  Error(std::string type, std::string variant, std::string text = {},
        std::source_location loc = std::source_location::current());

  // The variant's own text, else "Type::Variant".
  std::string display() const;
  // display(), then "Caused by:" and each source on its own line, indented
  // four spaces.
  std::string report() const;
  // Debug form: `Type::Variant { text: "...", source: ..., meta: {...} }`;
  // the alternate form spreads the fields over lines.
  std::string debug(bool alternate = false) const;

  const std::string& type_name() const { return type_; }
  const std::string& variant_name() const { return variant_; }
  const std::string& text() const { return text_; }
  const Error* source() const { return source_.get(); }
  const std::optional<std::source_location>& location() const { return location_; }
  const std::vector<std::pair<std::string, std::string>>& meta() const { return meta_; }

  // Keeps `src` as this error's cause (not flattened into the text).
  Error& with_source(Error src);
  Error& with_meta(std::string key, std::string value);
  Error& with_text(std::string text) {
    text_ = std::move(text);
    return *this;
  }

  // Whether locations are recorded; the environment is read once.
  static bool locations_enabled();
  // The rule behind it, for the values of RUVO_BACKTRACE and
  // RUVO_ERROR_LOCATION (null: unset): on for a backtrace switch of "1" or
  // "full", or a location switch of "1"; any other value leaves it off.
  static bool locations_switched_on(const char* backtrace, const char* error_location);

 private:
  std::string type_;
  std::string variant_;
  std::string text_;
  std::shared_ptr<const Error> source_;
  std::optional<std::source_location> location_;
  std::vector<std::pair<std::string, std::string>> meta_;
};

// An error whose variant is an enumeration.  `error_names(Kind)` must be
// findable by ADL and return {type name, variant name}.
template <class Kind>
class TypedError : public Error {
 public:
  TypedError() = default;
  TypedError(Kind kind, std::string text = {},
             std::source_location loc = std::source_location::current())
      : Error(std::string(error_names(kind).first), std::string(error_names(kind).second),
              std::move(text), loc),
        kind_(kind) {}
  Kind kind() const { return kind_; }
  TypedError&& with_source(Error src) && {
    Error::with_source(std::move(src));
    return std::move(*this);
  }
  TypedError& with_source(Error src) & {
    Error::with_source(std::move(src));
    return *this;
  }

 private:
  Kind kind_{};
};

// I/O error kinds, mapped from errno.
enum class IoKind {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  ResourceBusy,
  WouldBlock,
  InvalidData,
  InvalidInput,
  UnexpectedEof,
  BrokenPipe,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  TimedOut,
  Interrupted,
  WriteZero,
  StorageFull,
  CrossesDevices,
  IsADirectory,
  NotADirectory,
  DirectoryNotEmpty,
  Unsupported,
  OutOfMemory,
  NetworkDown,
};

std::pair<std::string_view, std::string_view> error_names(IoKind k);
// The kind's description ("entity not found", "unexpected end of file", …).
std::string_view io_kind_text(IoKind k);
IoKind io_kind_from_errno(int err);

class IoError : public TypedError<IoKind> {
 public:
  IoError() = default;
  // An error of `kind` with `text` (empty: the kind's description).
  IoError(IoKind kind, std::string text = {},
          std::source_location loc = std::source_location::current());
  // From an errno value: its kind and strerror text ("... (os error N)").
  static IoError from_errno(int err, std::source_location loc = std::source_location::current());
  static IoError last_os_error(std::source_location loc = std::source_location::current()) {
    return from_errno(errno, loc);
  }
  // errno it came from, 0 when not from the OS.
  int os_error() const { return os_error_; }

 private:
  int os_error_ = 0;
};

template <class T>
using IoResult = Result<T, IoError>;

// Programming errors: throws util::Panic.  A task set reports the task as
// panicked; outside a task it ends the program with the message.
class Panic : public std::exception {
 public:
  explicit Panic(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

// `s` between double quotes with quotes and backslashes escaped, as debug
// forms show texts.
std::string debug_quoted(std::string_view s);

[[noreturn]] void panic(std::string_view msg,
                        std::source_location loc = std::source_location::current());

}  // namespace util
