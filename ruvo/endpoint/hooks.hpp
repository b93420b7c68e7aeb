#pragma once
// Hooks asked before every connect and after every handshake; either may
// reject.  This program installs none.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ruvo-base/endpoint_addr.hpp"
#include "util/rt.hpp"

namespace ruvo::endpoint {

class Connection;

struct AfterHandshakeOutcome {
  bool accept = true;
  std::uint64_t error_code = 0;  // a reject's application close code and reason
  std::string reason;
  static AfterHandshakeOutcome accepted() { return {}; }
  static AfterHandshakeOutcome reject(std::uint64_t code, std::string reason) { return {false, code, std::move(reason)}; }
};

class EndpointHooks {
 public:
  virtual ~EndpointHooks() = default;
  // False rejects the connect.
  virtual util::rt::awaitable<bool> before_connect(const ruvo_base::EndpointAddress& addr, std::string_view alpn) {
    (void)addr;
    (void)alpn;
    co_return true;
  }
  virtual util::rt::awaitable<AfterHandshakeOutcome> after_handshake(const Connection& conn) {
    (void)conn;
    co_return AfterHandshakeOutcome::accepted();
  }
};

using EndpointHooksList = std::vector<std::shared_ptr<EndpointHooks>>;

}  // namespace ruvo::endpoint
