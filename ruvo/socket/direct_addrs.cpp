/*
 * Renders direct addresses as text, pairing each socket address with the name of the source type
 * it came from.
 */
#include "ruvo/socket/direct_addrs.hpp"

#include <fmt/format.h>

namespace ruvo::socket {

std::string_view direct_addr_type_name(DirectAddrType t) {
  switch (t) {
    case DirectAddrType::Unknown: return "Unknown";
    case DirectAddrType::Local: return "Local";
    case DirectAddrType::Qad: return "Qad";
    case DirectAddrType::Portmapped: return "Portmapped";
    case DirectAddrType::Qad4LocalPort: return "Qad4LocalPort";
    case DirectAddrType::Config: return "Config";
  }
  // Reached only by a value outside the enumerators, for example one cast from an integer.
  return "Unknown";
}

std::string DirectAddr::to_text() const {
  return fmt::format("DirectAddr {{ addr: {}, typ: {} }}", ruvo_base::socket_addr_to_text(addr),
                     direct_addr_type_name(typ));
}

}  // namespace ruvo::socket
