#pragma once
// What the socket reads of a network report.  The report generator fills
// it; the socket keeps the latest in a watchable value.

#include <optional>

#include "ruvo/socket/transports/addr.hpp"

namespace ruvo::socket {

using transports::RelayUrl;
using transports::SocketAddr;

struct Report {
  bool udp_v6 = false;
  std::optional<RelayUrl> preferred_relay;
  std::optional<SocketAddr> global_v4;
  std::optional<SocketAddr> global_v6;
  std::optional<bool> mapping_varies_by_dest_ipv4;
  std::optional<bool> mapping_varies_by_dest_ipv6;
  friend bool operator==(const Report&, const Report&) = default;
};

}  // namespace ruvo::socket
