/*
 * Turns errors of the key-value store into ActorErrors and renders them as text. from_kv picks a
 * factory by the error's kind, and the five database factories meet in wrap, which builds the
 * prefixed text and attaches the original as the source. Contradictory state and other errors
 * bypass wrap: the first keeps its bare message in msg_, the second carries just a source. debug
 * reads those same pieces back to build its record.
 */
#include "ruvo-blobs/store/fs/meta/error.hpp"

#include <fmt/format.h>

namespace ruvo_blobs::store::fs::meta {

std::pair<std::string_view, std::string_view> error_names(ActorErrorKind k) {
  switch (k) {
    case ActorErrorKind::Table: return {"ActorError", "Table"};
    case ActorErrorKind::Database: return {"ActorError", "Database"};
    case ActorErrorKind::Transaction: return {"ActorError", "Transaction"};
    case ActorErrorKind::Commit: return {"ActorError", "Commit"};
    case ActorErrorKind::Storage: return {"ActorError", "Storage"};
    case ActorErrorKind::Inconsistent: return {"ActorError", "Inconsistent"};
    case ActorErrorKind::Other: return {"ActorError", "Other"};
  }
  // Reached only when k holds a value outside the enumerators, as a cast can produce; without it
  // control would run off the end of the function.
  return {"ActorError", "Other"};
}

ActorError ActorError::wrap(ActorErrorKind kind, std::string_view prefix, kv::KvError e, std::source_location loc) {
  // The text is taken from e before the next line moves e away, so these two steps cannot be
  // swapped. With "table error: " and "no such table" it reads "table error: no such table".
  ActorError out(kind, fmt::format("{}{}", prefix, e.display()), loc);
  out.with_source(std::move(e));
  return out;
}

ActorError ActorError::table(kv::KvError e, std::source_location loc) {
  return wrap(ActorErrorKind::Table, "table error: ", std::move(e), loc);
}
ActorError ActorError::database(kv::KvError e, std::source_location loc) {
  return wrap(ActorErrorKind::Database, "database error: ", std::move(e), loc);
}
ActorError ActorError::transaction(kv::KvError e, std::source_location loc) {
  return wrap(ActorErrorKind::Transaction, "transaction error: ", std::move(e), loc);
}
ActorError ActorError::commit(kv::KvError e, std::source_location loc) {
  return wrap(ActorErrorKind::Commit, "commit error: ", std::move(e), loc);
}
ActorError ActorError::storage(kv::KvError e, std::source_location loc) {
  return wrap(ActorErrorKind::Storage, "storage error: ", std::move(e), loc);
}

ActorError ActorError::from_kv(kv::KvError e, std::source_location loc) {
  switch (e.kind()) {
    case kv::KvErrorKind::Table: return table(std::move(e), loc);
    case kv::KvErrorKind::Database:
      // Tested before the general Database case, which would otherwise add the "database error: "
      // prefix and keep the KvError as the source.
      if (e.reason() == kv::KvReason::UpgradeRequired) {
        // The opening's own description: a message error of the file's
        // version, not the database's error kind.
        return other(util::Error("Message", "Upgrade", e.display(), loc), loc);
      }
      return database(std::move(e), loc);
    case kv::KvErrorKind::Transaction: return transaction(std::move(e), loc);
    case kv::KvErrorKind::Commit: return commit(std::move(e), loc);
    case kv::KvErrorKind::Storage: return storage(std::move(e), loc);
  }
  return storage(std::move(e), loc);
}

ActorError ActorError::inconsistent(std::string msg, std::source_location loc) {
  ActorError out(ActorErrorKind::Inconsistent, "inconsistent database state: " + msg, loc);
  // Moved only after the line above has read it; msg_ holds the message without the prefix, which
  // is what debug quotes.
  out.msg_ = std::move(msg);
  return out;
}

ActorError ActorError::other(util::Error source, std::source_location loc) {
  // No text of its own: displays as "ActorError::Other".
  ActorError out(ActorErrorKind::Other, std::string(), loc);
  out.with_source(std::move(source));
  return out;
}

util::IoError storage_error_to_io(const kv::KvError& e, std::source_location loc) {
  util::IoError io(util::IoKind::Other, e.display(), loc);
  io.with_source(e);
  return io;
}

std::string ActorError::debug(bool alternate) const {
  if (!alternate) return report();
  std::string meta = "None";
  if (location()) {
    meta = fmt::format("Some({}:{}:{})", location()->file_name(), location()->line(), location()->column());
  }
  std::string first;
  if (kind() == ActorErrorKind::Inconsistent) {
    first = "msg: " + util::debug_quoted(msg_);
  } else {
    first = "source: " + (source() ? source()->debug(true) : std::string("None"));
  }
  // Nested records are indented with their field.
  std::string indented;
  // Each line break gains four spaces, so a nested field at indent 4 lands at 8 and the nested
  // closing brace lines up under "source".
  for (char c : first) {
    indented += c;
    if (c == '\n') indented += "    ";
  }
  return fmt::format("{} {{\n    {},\n    meta: {},\n}}", variant_name(), indented, meta);
}

}  // namespace ruvo_blobs::store::fs::meta
