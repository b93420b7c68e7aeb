/*
 * Builds error values, renders them as text and translates errno values into I/O error kinds. An
 * error holds its cause through a shared pointer to a const Error; report walks that chain in a
 * loop, while debug recurses through it. Source locations are stored only when the environment
 * switches them on, and that decision is made once per process. The I/O part takes its names,
 * descriptions and errno mapping from separate tables keyed by IoKind, which have to be kept in
 * step.
 */
#include "util/error.hpp"

#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

namespace util {

bool Error::locations_switched_on(const char* backtrace, const char* error_location) {
  // A null value means the variable is unset and matches nothing; strcmp must not see it.
  auto is = [](const char* v, const char* want) { return v && std::strcmp(v, want) == 0; };
  return is(backtrace, "1") || is(backtrace, "full") || is(error_location, "1");
}

bool Error::locations_enabled() {
  // The static is initialised once, even with several threads arriving together. Changing the
  // environment after the first error has been built has no effect.
  static const bool enabled = locations_switched_on(std::getenv("RUVO_BACKTRACE"), std::getenv("RUVO_ERROR_LOCATION"));
  return enabled;
}

Error::Error(std::string type, std::string variant, std::string text, std::source_location loc)
    : type_(std::move(type)), variant_(std::move(variant)), text_(std::move(text)) {
  if (locations_enabled()) location_ = loc;
}

std::string Error::display() const {
  if (!text_.empty()) return text_;
  if (type_.empty()) return variant_;
  return type_ + "::" + variant_;
}

// An error "import failed" caused by "database failed" gives "import failed", a blank line,
// "Caused by:" and then "    database failed". Deeper causes follow at the same indent, outermost
// first.
std::string Error::report() const {
  std::string out = display();
  if (!source_) return out;
  out += "\n\nCaused by:";
  for (const Error* s = source_.get(); s; s = s->source()) {
    out += "\n    ";
    out += s->display();
  }
  return out;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quotes and backslashes gain a backslash: a"b becomes "a\"b". Newlines and other control
    // characters pass through as they are.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string Error::debug(bool alternate) const {
  // Fields are collected first because the braces and separators depend on whether there are any.
  // Their order is fixed: text, source, meta, location.
  std::vector<std::string> fields;
  if (!text_.empty()) fields.push_back("text: " + debug_quoted(text_));
  // The nested error is rendered in the same form. In the alternate form its lines are not
  // indented further, as only the first line of each field gets the four spaces.
  if (source_) fields.push_back("source: " + source_->debug(alternate));
  if (!meta_.empty()) {
    std::string m = "meta: {";
    bool first = true;
    for (auto& [k, v] : meta_) {
      m += first ? "" : ", ";
      m += debug_quoted(k) + ": " + debug_quoted(v);
      first = false;
    }
    m += "}";
    fields.push_back(std::move(m));
  }
  if (location_) {
    fields.push_back(fmt::format("location: {}:{}:{}", location_->file_name(), location_->line(),
                                 location_->column()));
  }
  // Unlike display, the name is used even when there is a text, which appears as a field instead.
  std::string name = type_.empty() ? variant_ : type_ + "::" + variant_;
  if (fields.empty()) return name;
  std::string out = name + " {";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (alternate) {
      out += "\n    " + fields[i] + ",";
    } else {
      // The first field follows the brace after a space and later ones follow a comma, giving
      // "A::B { text: "x", source: ... }".
      out += (i ? ", " : " ") + fields[i];
    }
  }
  out += alternate ? "\n}" : " }";
  return out;
}

Error& Error::with_source(Error src) {
  // Taking an Error by value slices a derived error: names, text, meta, location and its own
  // source survive, but a typed kind or an OS error number does not. A second call replaces the
  // earlier source.
  source_ = std::make_shared<const Error>(std::move(src));
  return *this;
}

Error& Error::with_meta(std::string key, std::string value) {
  meta_.emplace_back(std::move(key), std::move(value));
  return *this;
}

std::pair<std::string_view, std::string_view> error_names(IoKind k) {
  // Indexed by the numeric value of the kind, so the order must match the enumerators in IoKind:
  // ResourceBusy has value 4 and is the fifth name. A new kind has to be inserted at the same
  // position in both.
  static constexpr std::string_view names[] = {
      "Other",          "NotFound",          "PermissionDenied", "AlreadyExists",
      "ResourceBusy",   "WouldBlock",        "InvalidData",      "InvalidInput",
      "UnexpectedEof",  "BrokenPipe",        "ConnectionRefused", "ConnectionReset",
      "ConnectionAborted", "NotConnected",   "AddrInUse",        "AddrNotAvailable",
      "TimedOut",       "Interrupted",       "WriteZero",        "StorageFull",
      "CrossesDevices", "IsADirectory",      "NotADirectory",    "DirectoryNotEmpty",
      "Unsupported",    "OutOfMemory",      "NetworkDown",
  };
  return {"IoError", names[static_cast<int>(k)]};
}

std::string_view io_kind_text(IoKind k) {
  switch (k) {
    case IoKind::Other: return "other error";
    case IoKind::NotFound: return "entity not found";
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::AlreadyExists: return "entity already exists";
    case IoKind::ResourceBusy: return "resource busy";
    case IoKind::WouldBlock: return "operation would block";
    case IoKind::InvalidData: return "invalid data";
    case IoKind::InvalidInput: return "invalid input parameter";
    case IoKind::UnexpectedEof: return "unexpected end of file";
    case IoKind::BrokenPipe: return "broken pipe";
    case IoKind::ConnectionRefused: return "connection refused";
    case IoKind::ConnectionReset: return "connection reset";
    case IoKind::ConnectionAborted: return "connection aborted";
    case IoKind::NotConnected: return "not connected";
    case IoKind::AddrInUse: return "address in use";
    case IoKind::AddrNotAvailable: return "address not available";
    case IoKind::TimedOut: return "timed out";
    case IoKind::Interrupted: return "operation interrupted";
    case IoKind::WriteZero: return "write zero";
    case IoKind::StorageFull: return "no storage space";
    case IoKind::CrossesDevices: return "cross-device link or rename";
    case IoKind::IsADirectory: return "is a directory";
    case IoKind::NotADirectory: return "not a directory";
    case IoKind::DirectoryNotEmpty: return "directory not empty";
    case IoKind::Unsupported: return "unsupported";
    case IoKind::OutOfMemory: return "out of memory";
    case IoKind::NetworkDown: return "network down";
  }
  // Reached only for a value outside the enumerators. Without a default label the compiler can
  // warn when a new kind has no text.
  return "other error";
}

// Several errno values share a kind, so the mapping can't be reversed; from_errno keeps the number
// for callers that need it. InvalidData, UnexpectedEof and WriteZero have no errno here and arise
// only when code names them.
IoKind io_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EPERM:
    case EACCES: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EBUSY: return IoKind::ResourceBusy;
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case EPIPE: return IoKind::BrokenPipe;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOSPC:
    case EDQUOT: return IoKind::StorageFull;
    case EXDEV: return IoKind::CrossesDevices;
    case EISDIR: return IoKind::IsADirectory;
    case ENOTDIR: return IoKind::NotADirectory;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    case ENETDOWN: return IoKind::NetworkDown;
    default: return IoKind::Other;
  }
}

IoError::IoError(IoKind kind, std::string text, std::source_location loc)
    : TypedError<IoKind>(kind, text.empty() ? std::string(io_kind_text(kind)) : std::move(text),
                         loc) {}

IoError IoError::from_errno(int err, std::source_location loc) {
  char buf[256];
  // This is the GNU form, which returns the message and may leave buf untouched, so the returned
  // pointer is what must be used. Errno 2 gives "No such file or directory (os error 2)".
  const char* msg = strerror_r(err, buf, sizeof buf);
  IoError e(io_kind_from_errno(err), fmt::format("{} (os error {})", msg, err), loc);
  e.os_error_ = err;
  return e;
}

void panic(std::string_view msg, std::source_location loc) {
  if (Error::locations_enabled()) {
    throw Panic(fmt::format("{} at {}:{}", msg, loc.file_name(), loc.line()));
  }
  throw Panic(std::string(msg));
}

}  // namespace util
