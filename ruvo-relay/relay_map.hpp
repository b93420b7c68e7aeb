#pragma once
// The relay servers one endpoint knows.  Built complete once and shared
// read-only afterwards: copies of a RelayMap are handles to one map, so
// the map needs no lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ruvo-base/relay_url.hpp"

namespace ruvo_relay {

inline constexpr std::uint16_t DEFAULT_RELAY_QUIC_PORT = 7842;

struct RelayQuicConfig {
  std::uint16_t port = DEFAULT_RELAY_QUIC_PORT;
  friend bool operator==(const RelayQuicConfig&, const RelayQuicConfig&) = default;
};

struct RelayConfig {
  ruvo_base::RelayUrl url;
  // Present when the server is asked for QUIC address discovery.
  std::optional<RelayQuicConfig> quic;
  // Bearer token for connections to this server.  Never shown.
  std::optional<std::string> auth_token;
};

// `RelayConfig { url: RelayUrl("…"), quic: Some(RelayQuicConfig { port: 7842 }),
// auth_token: <set> }`; the URL without user name and password, the token
// only as set or not set.
std::string debug(const RelayConfig& c);
std::string debug(const RelayQuicConfig& q);

class RelayMap {
 public:
  using Map = std::map<ruvo_base::RelayUrl, std::shared_ptr<const RelayConfig>>;

  // No relays.
  RelayMap();

  std::shared_ptr<const RelayConfig> get(const ruvo_base::RelayUrl& url) const;
  std::size_t len() const { return map_->size(); }
  bool is_empty() const { return map_->empty(); }
  // In ascending order of the URL texts.
  std::vector<ruvo_base::RelayUrl> relay_urls() const;
  std::vector<std::shared_ptr<const RelayConfig>> relays() const;

  // `RelayMap { relays: {…} }`
  std::string debug() const;
  // Handles of one map, for tests of the sharing.
  bool same_map(const RelayMap& o) const { return map_ == o.map_; }

 private:
  friend RelayMap relay_map_from_configs(std::vector<RelayConfig> configs);
  explicit RelayMap(std::shared_ptr<const Map> m) : map_(std::move(m)) {}
  std::shared_ptr<const Map> map_;
};

RelayMap relay_map_new_empty();
// One relay with QUIC port 7842 and no token.
RelayMap relay_map_from_url(ruvo_base::RelayUrl url);
// Keyed by each config's URL; of two configs with one URL the later wins.
RelayMap relay_map_from_configs(std::vector<RelayConfig> configs);

inline std::shared_ptr<const RelayConfig> relay_map_get(const RelayMap& m,
                                                        const ruvo_base::RelayUrl& url) {
  return m.get(url);
}
inline std::size_t relay_map_len(const RelayMap& m) { return m.len(); }
inline bool relay_map_is_empty(const RelayMap& m) { return m.is_empty(); }
inline std::vector<ruvo_base::RelayUrl> relay_map_relay_urls(const RelayMap& m) {
  return m.relay_urls();
}
inline std::vector<std::shared_ptr<const RelayConfig>> relay_map_relays(const RelayMap& m) {
  return m.relays();
}

}  // namespace ruvo_relay
