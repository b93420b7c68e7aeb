#pragma once
// ActorError: the error of everything the metadata actor does with its
// database.  Each database failure is kept as the source of the variant
// named after its kind; a stored state that contradicts itself is
// Inconsistent; anything else is Other.  Every value records where it was
// made when location capture is on (RUVO_ERROR_LOCATION).

#include <source_location>
#include <string>

#include "ruvo-blobs/store/fs/meta/kv.hpp"
#include "util/error.hpp"

namespace ruvo_blobs::store::fs::meta {

enum class ActorErrorKind { Table, Database, Transaction, Commit, Storage, Inconsistent, Other };
std::pair<std::string_view, std::string_view> error_names(ActorErrorKind k);

class ActorError : public util::TypedError<ActorErrorKind> {
 public:
  ActorError() = default;

  // The database's error, into the variant of its kind.  A file whose
  // format is too old to open becomes Other, as the opening describes it.
  static ActorError from_kv(kv::KvError e, std::source_location loc = std::source_location::current());
  static ActorError table(kv::KvError e, std::source_location loc = std::source_location::current());
  static ActorError database(kv::KvError e, std::source_location loc = std::source_location::current());
  static ActorError transaction(kv::KvError e, std::source_location loc = std::source_location::current());
  static ActorError commit(kv::KvError e, std::source_location loc = std::source_location::current());
  static ActorError storage(kv::KvError e, std::source_location loc = std::source_location::current());
  static ActorError inconsistent(std::string msg, std::source_location loc = std::source_location::current());
  // Any other error; its text is reachable only as the source.
  static ActorError other(util::Error source, std::source_location loc = std::source_location::current());

  // Inconsistent's message (empty for the other variants).
  const std::string& msg() const { return msg_; }

  // Plain: the report (text, then the sources).  Alternate: a record named
  // after the variant with `source` (or `msg`) and `meta`.
  std::string debug(bool alternate = false) const;

 private:
  ActorError(ActorErrorKind kind, std::string text, std::source_location loc)
      : util::TypedError<ActorErrorKind>(kind, std::move(text), loc) {}
  static ActorError wrap(ActorErrorKind kind, std::string_view prefix, kv::KvError e, std::source_location loc);
  std::string msg_;
};

// A storage error of the database as an I/O error of kind Other with the
// same text and the storage error as its source (for listings' Error items).
util::IoError storage_error_to_io(const kv::KvError& e,
                                  std::source_location loc = std::source_location::current());

template <class T>
using ActorResult = util::Result<T, ActorError>;

}  // namespace ruvo_blobs::store::fs::meta
