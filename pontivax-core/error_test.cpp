/*
 * Checks that CoreError keeps its kind, its number, its French text and its payloads. A table
 * covers the seven kinds, and the other tests look at what single kinds keep: the operating-system
 * error and source for Io, two size texts for InsufficientSpace, text alone for a refused ticket.
 */
#include "pontivax-core/error.hpp"

#include <gtest/gtest.h>

#include "ruvo-tickets/ticket.hpp"

namespace pontivax_core {
namespace {

TEST(CoreError, EveryKindFormatsToItsText) {
  struct Case {
    CoreError err;
    CoreErrorKind kind;
    int number;
    std::string text;
  } cases[] = {
      {CoreError::io(util::IoError(util::IoKind::NotFound, "gone")), CoreErrorKind::Io, 0,
       "erreur de fichier : gone"},
      {CoreError::invalid_ticket("trop court"), CoreErrorKind::InvalidTicket, 1, "billet invalide : trop court"},
      {CoreError::message("aucun fichier trouvé à envoyer"), CoreErrorKind::Message, 2,
       "aucun fichier trouvé à envoyer"},
      {CoreError::message(""), CoreErrorKind::Message, 2, ""},
      {CoreError::insufficient_space("1,50 Go", "512 Mo"), CoreErrorKind::InsufficientSpace, 3,
       "espace disque insuffisant : 1,50 Go requis, 512 Mo disponibles"},
      {CoreError::network("timed out"), CoreErrorKind::Network, 4, "erreur réseau : timed out"},
      {CoreError::blob_store("closed"), CoreErrorKind::BlobStore, 5, "erreur du magasin de blocs : closed"},
      {CoreError::cancelled(), CoreErrorKind::Cancelled, 6, "transfert annulé"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.kind(), c.kind);
    // Pins the numeric values: reordering the enum or inserting a kind in the middle fails here.
    EXPECT_EQ(static_cast<int>(c.err.kind()), c.number);
    EXPECT_EQ(c.err.display(), c.text);
    // The fmt formatter must give the same text as display(), also for the empty Message.
    EXPECT_EQ(fmt::format("{}", c.err), c.text);
  }
}

TEST(CoreError, IoKeepsTheOperatingSystemError) {
  auto e = CoreError::io(util::IoError::from_errno(ENOSPC));
  ASSERT_TRUE(e.io_error().has_value());
  // The errno value survives, so a full disk can still be told from other I/O failures.
  EXPECT_EQ(e.io_error()->os_error(), ENOSPC);
  EXPECT_EQ(e.display(), "erreur de fichier : " + e.io_error()->display());
  ASSERT_NE(e.source(), nullptr);
}

TEST(CoreError, InsufficientSpaceKeepsBothTexts) {
  auto e = CoreError::insufficient_space("2,00 Go", "1,00 Go");
  EXPECT_EQ(e.payload(), "2,00 Go");
  EXPECT_EQ(e.available(), "1,00 Go");
}

TEST(CoreError, TicketParseErrorBecomesItsOneLineText) {
  // A text the parser refuses, to obtain a genuine parse error.
  auto parsed = ruvo_tickets::share_ticket_from_text("nope");
  ASSERT_FALSE(parsed.has_value());
  auto e = CoreError::invalid_ticket(parsed.error());
  EXPECT_EQ(e.kind(), CoreErrorKind::InvalidTicket);
  EXPECT_EQ(e.display(), "billet invalide : " + parsed.error().display());
  EXPECT_EQ(e.source(), nullptr);  // kept as text only
}

TEST(CoreError, CopiesFormatTheSame) {
  auto a = CoreError::network("x");
  auto b = a;
  // The original is read after the copy, which must leave it unchanged.
  EXPECT_EQ(a.display(), b.display());
  EXPECT_EQ(b.display(), "erreur réseau : x");
}

}  // namespace
}  // namespace pontivax_core
