#pragma once
// The endpoint's choice of relay servers, and the engine's relay setting
// mapped onto it.

#include <cstdint>
#include <variant>

#include "pontivax-core/config.hpp"
#include "ruvo-relay/relay_map.hpp"

namespace pontivax_core {

// What the endpoint builder is told about relays: none, the built-in
// production or staging servers, or a given map.  The alternatives are in
// the order of their numbers (Disabled 0 … Custom 3).
struct RelaySelectionDisabled {};
struct RelaySelectionDefault {};
struct RelaySelectionStaging {};
struct RelaySelectionCustom {
  ruvo_relay::RelayMap map;
};
using RelaySelection =
    std::variant<RelaySelectionDisabled, RelaySelectionDefault, RelaySelectionStaging, RelaySelectionCustom>;

// Default → the default relays, Disabled → none, Custom → a map of that one
// relay (sharing the choice's URL) with QUIC address discovery on port
// 7842 and no token.
RelaySelection relay_selection_for(const RelayChoice& choice);

}  // namespace pontivax_core
