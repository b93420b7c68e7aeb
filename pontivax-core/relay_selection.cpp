/*
 * Turns the relay choice into the endpoint's setting by visiting the variant; there is one
 * overload per alternative and no catch-all, so an alternative without a mapping does not compile.
 */
#include "pontivax-core/relay_selection.hpp"

namespace pontivax_core {

RelaySelection relay_selection_for(const RelayChoice& choice) {
  struct Map {
    RelaySelection operator()(const RelayDefault&) const { return RelaySelection::default_relays(); }
    RelaySelection operator()(const RelayDisabled&) const { return RelaySelection::disabled(); }
    RelaySelection operator()(const RelayCustom& c) const {
      return RelaySelection::with_map(ruvo_relay::relay_map_from_url(c.url));
    }
  };
  return std::visit(Map{}, choice);
}

}  // namespace pontivax_core
