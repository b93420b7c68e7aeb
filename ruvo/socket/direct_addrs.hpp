#pragma once
// This endpoint's direct addresses: where each came from and the watchable
// set the socket publishes.

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ruvo/socket/transports/addr.hpp"
#include "util/rt.hpp"

namespace ruvo::socket {

using transports::SocketAddr;

enum class DirectAddrType : std::uint8_t {
  Unknown = 0,
  Local = 1,
  Qad = 2,
  Portmapped = 3,
  Qad4LocalPort = 4,
  Config = 5,
};
std::string_view direct_addr_type_name(DirectAddrType t);

struct DirectAddr {
  SocketAddr addr;
  DirectAddrType typ = DirectAddrType::Unknown;

  // By address (ruvo_base's socket address order), then by type.
  friend std::strong_ordering operator<=>(const DirectAddr& a, const DirectAddr& b) {
    if (auto c = ruvo_base::socket_addr_cmp(a.addr, b.addr); c != 0) return c;
    return a.typ <=> b.typ;
  }
  friend bool operator==(const DirectAddr& a, const DirectAddr& b) { return (a <=> b) == 0; }
  // DirectAddr { addr: …, typ: … }
  std::string to_text() const;
};

// The socket's direct addresses and when they were last computed.
struct DiscoveredDirectAddrs {
  util::rt::Watchable<std::set<DirectAddr>> addrs;
  mutable std::shared_mutex updated_at_mu;
  std::optional<util::rt::Instant> updated_at;

  std::optional<util::rt::Instant> last_updated() const {
    std::shared_lock lk(updated_at_mu);
    return updated_at;
  }
  // Stores the set (watchers woken only when it differs) and the time.
  bool update(std::set<DirectAddr> set, util::rt::Instant now) {
    {
      std::unique_lock lk(updated_at_mu);
      updated_at = now;
    }
    return addrs.set(std::move(set));
  }
};

}  // namespace ruvo::socket
