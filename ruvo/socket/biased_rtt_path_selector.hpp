#pragma once
// Path selection policy: which of a remote's paths carries its datagrams.
// The default ranks paths by priority class, then by round-trip time plus a
// per-transport bias, and keeps the current path unless another of the same
// class is at least 5 ms better.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "ruvo/socket/transports/addr.hpp"
#include "util/diag.hpp"

namespace ruvo::socket {

using transports::NetworkPath;
using transports::TransportType;

// Where the selector reads a candidate's round-trip time (a connection).
class PathRttSource {
 public:
  virtual std::optional<std::chrono::steady_clock::duration> path_rtt(std::uint32_t path_id) const = 0;

 protected:
  ~PathRttSource() = default;
};

inline constexpr std::string_view kSelectorTarget = "ruvo::socket::biased_rtt_path_selector";

enum class PathPriority { Primary = 0, Backup = 1 };

struct TransportBias {
  PathPriority transport_type = PathPriority::Primary;
  __int128 rtt_bias = 0;  // nanoseconds, added to the RTT; negative favours the type
};

// At most one path; empty means "no change".
class PathSelection {
 public:
  void add(const NetworkPath& p);
  const std::optional<NetworkPath>& path() const { return path_; }
  bool empty() const { return !path_; }

 private:
  std::optional<NetworkPath> path_;
};

// One path of a live connection, as the selector sees it.
struct PathCandidate {
  NetworkPath network_path;
  const PathRttSource* conn = nullptr;
  std::uint32_t path_id = 0;
};

class PathSelector {
 public:
  virtual ~PathSelector() = default;
  virtual std::string debug() const = 0;
  virtual PathSelection select(std::span<const PathCandidate> candidates,
                               const std::optional<NetworkPath>& current) const = 0;
};

// Paths of the same class within this much of the current one do not
// replace it.
inline constexpr __int128 kHysteresisNs = 5'000'000;

class BiasedRttPathSelector final : public PathSelector {
 public:
  using Biases = std::unordered_map<TransportType, TransportBias>;
  explicit BiasedRttPathSelector(Biases biases)
      : biases_(std::make_shared<const Biases>(std::move(biases))) {}
  // IPv4 primary 0 ns, IPv6 primary -3 ms, relays backup 0 ns.
  static BiasedRttPathSelector make_default();

  std::string debug() const override;
  PathSelection select(std::span<const PathCandidate> candidates,
                       const std::optional<NetworkPath>& current) const override;

 private:
  std::shared_ptr<const Biases> biases_;
};

}  // namespace ruvo::socket
