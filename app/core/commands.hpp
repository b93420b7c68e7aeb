#pragma once
// The page's commands over the registry and the engine.  Internal to
// app_core; AppCore::register_commands is the entry.

#include <memory>
#include <string>
#include <string_view>

#include "app/core/context.hpp"

namespace app_shell {
class CommandRegistry;
}

namespace app_core {

inline constexpr const char* kNoFileChosen = "Aucun fichier choisi.";
inline constexpr const char* kBadTicket = "Ce billet n'est pas valide. Copie-le en entier depuis l'autre poste.";
inline constexpr const char* kTransferNotFound = "Transfert introuvable.";
inline constexpr const char* kAlreadyReceiving = "Ce billet est déjà en cours de réception dans ce dossier.";
inline constexpr const char* kClosing = "PONTIVAX se ferme.";
inline constexpr const char* kDefaultHost = "Ce poste";

// The word of a pasted text that is the ticket: the first word (split at
// Unicode white space) of at least 4 bytes starting with "blob", else the
// whole text trimmed.
std::string ticket_candidate(std::string_view text);

// The space available on the volume of `path` or of its nearest existing
// ancestor; nothing when none exists or the query fails.
std::optional<std::uint64_t> free_space_of(Desktop& desktop, const Path& path);

// Downloads, else home, else ".", joined with "PONTIVAX".
Path default_dest(Desktop& desktop);

void register_core_commands(app_shell::CommandRegistry& registry, std::weak_ptr<Context> ctx);

}  // namespace app_core
