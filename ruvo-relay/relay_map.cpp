#include "ruvo-relay/relay_map.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ruvo_relay {

std::string debug(const RelayQuicConfig& q) { return fmt::format("RelayQuicConfig {{ port: {} }}", q.port); }

std::string debug(const RelayConfig& c) {
  return fmt::format("RelayConfig {{ url: {}, quic: {}, auth_token: {} }}", c.url.debug(),
                     c.quic ? "Some(" + debug(*c.quic) + ")" : std::string("None"),
                     c.auth_token ? "<set>" : "<not set>");
}

RelayMap::RelayMap() : map_(std::make_shared<const Map>()) {}

std::shared_ptr<const RelayConfig> RelayMap::get(const ruvo_base::RelayUrl& url) const {
  auto it = map_->find(url);
  if (it == map_->end()) return nullptr;
  return it->second;
}

std::vector<ruvo_base::RelayUrl> RelayMap::relay_urls() const {
  std::vector<ruvo_base::RelayUrl> out;
  out.reserve(map_->size());
  for (const auto& [url, _] : *map_) out.push_back(url);
  return out;
}

std::vector<std::shared_ptr<const RelayConfig>> RelayMap::relays() const {
  std::vector<std::shared_ptr<const RelayConfig>> out;
  out.reserve(map_->size());
  for (const auto& [_, config] : *map_) out.push_back(config);
  return out;
}

std::string RelayMap::debug() const {
  std::string out = "RelayMap { relays: {";
  bool first = true;
  for (const auto& [url, config] : *map_) {
    out += first ? "" : ", ";
    out += url.debug() + ": " + ruvo_relay::debug(*config);
    first = false;
  }
  return out + "} }";
}

RelayMap relay_map_new_empty() { return RelayMap(); }

RelayMap relay_map_from_url(ruvo_base::RelayUrl url) {
  std::vector<RelayConfig> one;
  one.push_back(RelayConfig{url, RelayQuicConfig{}, std::nullopt});
  return relay_map_from_configs(std::move(one));
}

RelayMap relay_map_from_configs(std::vector<RelayConfig> configs) {
  auto m = std::make_shared<RelayMap::Map>();
  // Assigning in input order lets the later of two equal URLs win.
  for (auto& c : configs) {
    auto url = c.url;
    (*m)[url] = std::make_shared<const RelayConfig>(std::move(c));
  }
  return RelayMap(std::move(m));
}

}  // namespace ruvo_relay
