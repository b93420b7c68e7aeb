/*
 * Turns lower-layer failures into CoreError values, with the French text for display and the bare
 * text as payload. Where one string serves both, the display text is built before the string is
 * moved. The source location comes in as a default argument, so it names the factory's caller.
 */
#include "pontivax-core/error.hpp"

#include "ruvo-tickets/ticket.hpp"

namespace pontivax_core {

std::pair<std::string_view, std::string_view> error_names(CoreErrorKind k) {
  switch (k) {
    case CoreErrorKind::Io: return {"CoreError", "Io"};
    case CoreErrorKind::InvalidTicket: return {"CoreError", "InvalidTicket"};
    case CoreErrorKind::Message: return {"CoreError", "Message"};
    case CoreErrorKind::InsufficientSpace: return {"CoreError", "InsufficientSpace"};
    case CoreErrorKind::Network: return {"CoreError", "Network"};
    case CoreErrorKind::BlobStore: return {"CoreError", "BlobStore"};
    case CoreErrorKind::Cancelled: return {"CoreError", "Cancelled"};
  }
  // Reached only by a value outside the enumerators; without a default case, a compiler can warn
  // when a new kind is not handled.
  return {"CoreError", "?"};
}

CoreError CoreError::io(util::IoError err, std::source_location loc) {
  std::string own = err.display();
  CoreError e(CoreErrorKind::Io, fmt::format("erreur de fichier : {}", own), own, loc);
  // The source gets the error first, because the next line moves it into io_ and may leave nothing
  // to pass on.
  e.Error::with_source(err);
  e.io_ = std::move(err);
  return e;
}

CoreError CoreError::invalid_ticket(std::string text, std::source_location loc) {
  auto shown = fmt::format("billet invalide : {}", text);
  return CoreError(CoreErrorKind::InvalidTicket, std::move(shown), std::move(text), loc);
}

CoreError CoreError::invalid_ticket(const ruvo_tickets::TicketParseError& err,
                                    std::source_location loc) {
  // Passing loc on keeps the original caller's position; the default argument would name this
  // line.
  return invalid_ticket(err.display(), loc);
}

CoreError CoreError::message(std::string text, std::source_location loc) {
  std::string shown = text;
  return CoreError(CoreErrorKind::Message, std::move(shown), std::move(text), loc);
}

CoreError CoreError::insufficient_space(std::string needed, std::string available,
                                        std::source_location loc) {
  auto shown = fmt::format("espace disque insuffisant : {} requis, {} disponibles", needed, available);
  // The constructor takes one payload, the needed size; the available size is set separately.
  CoreError e(CoreErrorKind::InsufficientSpace, std::move(shown), std::move(needed), loc);
  e.available_ = std::move(available);
  return e;
}

CoreError CoreError::network(std::string text, std::source_location loc) {
  auto shown = fmt::format("erreur réseau : {}", text);
  return CoreError(CoreErrorKind::Network, std::move(shown), std::move(text), loc);
}

CoreError CoreError::blob_store(std::string text, std::source_location loc) {
  auto shown = fmt::format("erreur du magasin de blocs : {}", text);
  return CoreError(CoreErrorKind::BlobStore, std::move(shown), std::move(text), loc);
}

CoreError CoreError::cancelled(std::source_location loc) {
  return CoreError(CoreErrorKind::Cancelled, "transfert annulé", {}, loc);
}

}  // namespace pontivax_core
