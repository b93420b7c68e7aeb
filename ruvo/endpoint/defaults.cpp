/*
 * Builds the production and staging relay maps from fixed host lists, and the transport settings
 * an endpoint starts with. Each call builds a new map.
 */
#include "ruvo/endpoint/defaults.hpp"

#include <array>

#include "util/error.hpp"

namespace ruvo::endpoint {

namespace {

ruvo_relay::RelayMap map_of(std::span<const std::string_view> hosts) {
  std::vector<ruvo_relay::RelayConfig> configs;
  for (auto host : hosts) {
    auto url = ruvo_base::RelayUrl::parse("https://" + std::string(host) + "/");
    // The hosts are constants in this file, so a parse failure is a programming error and not a
    // condition to report to callers.
    if (!url) util::panic("default url");
    configs.push_back({*url, ruvo_relay::RelayQuicConfig{ruvo_relay::DEFAULT_RELAY_QUIC_PORT}, std::nullopt});
  }
  return ruvo_relay::relay_map_from_configs(std::move(configs));
}

constexpr std::array<std::string_view, 4> kProduction = {
    "eu1.ruvo-relay.invalid.", "eu2.ruvo-relay.invalid.", "na1.ruvo-relay.invalid.", "ap1.ruvo-relay.invalid."};
constexpr std::array<std::string_view, 2> kStaging = {"eu1.staging.ruvo-relay.invalid.",
                                                      "na1.staging.ruvo-relay.invalid."};

}  // namespace

ruvo_relay::RelayMap default_relay_map() { return map_of(kProduction); }
ruvo_relay::RelayMap staging_relay_map() { return map_of(kStaging); }

TransportSettings transport_defaults() {
  TransportSettings s;
  // The one value set here; the rest come from TransportSettings' own initialisers.
  s.quic.keep_alive_interval = std::chrono::seconds(5);
  return s;
}

}  // namespace ruvo::endpoint
