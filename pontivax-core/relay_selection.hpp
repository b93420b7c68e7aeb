#pragma once
// The engine's relay setting mapped onto the endpoint's relay selection.

#include "pontivax-core/config.hpp"
#include "ruvo/endpoint/builder.hpp"

namespace pontivax_core {

using RelaySelection = ruvo::endpoint::RelaySelection;

// Default → the default relays, Disabled → none, Custom → a map of that one
// relay (sharing the choice's URL) with QUIC address discovery on port
// 7842 and no token.
RelaySelection relay_selection_for(const RelayChoice& choice);

}  // namespace pontivax_core
