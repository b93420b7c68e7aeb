#include "pontivax-core/relay_selection.hpp"

namespace pontivax_core {

RelaySelection relay_selection_for(const RelayChoice& choice) {
  struct Map {
    RelaySelection operator()(const RelayDefault&) const { return RelaySelectionDefault{}; }
    RelaySelection operator()(const RelayDisabled&) const { return RelaySelectionDisabled{}; }
    RelaySelection operator()(const RelayCustom& c) const {
      return RelaySelectionCustom{ruvo_relay::relay_map_from_url(c.url)};
    }
  };
  return std::visit(Map{}, choice);
}

}  // namespace pontivax_core
