#pragma once
// The transfer engine's error.  A lower layer's error is kept as its one-line
// text, in the kind chosen by where the engine met it; only Io keeps the
// operating-system error itself.  The texts are the product's own French.

#include <optional>
#include <ostream>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/error.hpp"

namespace ruvo_tickets {
class TicketParseError;
}

namespace pontivax_core {

// The order is the kind's number.
enum class CoreErrorKind { Io, InvalidTicket, Message, InsufficientSpace, Network, BlobStore, Cancelled };
std::pair<std::string_view, std::string_view> error_names(CoreErrorKind k);

class CoreError : public util::TypedError<CoreErrorKind> {
 public:
  CoreError() = default;

  // "erreur de fichier : {}"; the I/O error is kept as the source too.
  static CoreError io(util::IoError err, std::source_location loc = std::source_location::current());
  // "billet invalide : {}"
  static CoreError invalid_ticket(std::string text,
                                  std::source_location loc = std::source_location::current());
  // A ticket the parser refused: its text as the payload.
  static CoreError invalid_ticket(const ruvo_tickets::TicketParseError& err,
                                  std::source_location loc = std::source_location::current());
  // The text alone.
  static CoreError message(std::string text, std::source_location loc = std::source_location::current());
  // "espace disque insuffisant : {} requis, {} disponibles", both size texts.
  static CoreError insufficient_space(std::string needed, std::string available,
                                      std::source_location loc = std::source_location::current());
  // "erreur réseau : {}"
  static CoreError network(std::string text, std::source_location loc = std::source_location::current());
  // "erreur du magasin de blocs : {}"
  static CoreError blob_store(std::string text,
                              std::source_location loc = std::source_location::current());
  // "transfert annulé"
  static CoreError cancelled(std::source_location loc = std::source_location::current());

  // The French text of the kind (an empty Message stays empty).
  std::string display() const { return text(); }

  // The payload: the lower error's text (for Io the I/O error's own text);
  // for InsufficientSpace the needed size text.  Empty for Cancelled.
  const std::string& payload() const { return payload_; }
  // InsufficientSpace's second field.
  const std::string& available() const { return available_; }
  // Io only.
  const std::optional<util::IoError>& io_error() const { return io_; }

 private:
  CoreError(CoreErrorKind kind, std::string text, std::string payload, std::source_location loc)
      : util::TypedError<CoreErrorKind>(kind, std::move(text), loc), payload_(std::move(payload)) {}

  std::string payload_;
  std::string available_;
  std::optional<util::IoError> io_;
};

template <class T>
using CoreResult = util::Result<T, CoreError>;

inline std::ostream& operator<<(std::ostream& os, const CoreError& e) { return os << e.display(); }

}  // namespace pontivax_core

template <>
struct fmt::formatter<pontivax_core::CoreError> : fmt::formatter<std::string_view> {
  auto format(const pontivax_core::CoreError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
