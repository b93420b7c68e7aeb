#pragma once
// util::netmon — the network-change monitor (Linux: rtnetlink).
//
// It keeps the host's network state (interfaces with their addresses and
// IPv6 flags, whether usable IPv4 and IPv6 addresses exist, the interface
// of the default route), re-reads it whenever the kernel announces a change
// of links, addresses or routes, and publishes each different state.  The
// major-change test says whether a change moves the endpoint's reachability
// (sockets should be rebound) or only refines it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "util/error.hpp"
#include "util/rt.hpp"

namespace util::netmon {

using IpAddr = boost::asio::ip::address;

// What the kernel says of an IPv6 interface address.
struct Ipv6AddrFlags {
  bool deprecated = false;
  bool temporary = false;
  bool tentative = false;
  bool duplicated = false;
  bool permanent = false;
  friend bool operator==(const Ipv6AddrFlags&, const Ipv6AddrFlags&) = default;
};

struct InterfaceAddr {
  IpAddr addr;
  std::uint8_t prefix_len = 0;
  std::optional<Ipv6AddrFlags> flags;  // IPv6 only
  friend bool operator==(const InterfaceAddr&, const InterfaceAddr&) = default;
};

struct Interface {
  std::uint32_t index = 0;
  std::string name;
  bool is_up = false;
  bool is_loopback = false;
  std::vector<InterfaceAddr> addrs;  // in address order
  friend bool operator==(const Interface&, const Interface&) = default;
};

struct State {
  std::map<std::string, Interface> interfaces;  // by name
  // An up, non-loopback interface has an IPv4 address that is not
  // link-local; likewise for IPv6 (not link-local, not deprecated).
  bool have_v4 = false;
  bool have_v6 = false;
  // The interface of the default route (IPv4 first, else IPv6).
  std::optional<std::string> default_route_interface;

  // Addresses of up, non-loopback interfaces / of loopback interfaces.
  std::vector<IpAddr> local_addresses() const;
  std::vector<IpAddr> loopback_addresses() const;
  // The flags of `addr` as found on the interfaces (IPv6 only).
  std::optional<Ipv6AddrFlags> ipv6_flags(const IpAddr& addr) const;

  // One line for diagnostics.
  std::string to_text() const;

  friend bool operator==(const State&, const State&) = default;
};

// Whether going from `old` to `now` is a major change: usable IPv4 or IPv6
// appeared or went, the default route moved, or an up interface (loopback
// aside) gained or lost an address (link-local ones aside).  Everything
// else is minor: flags (an IPv6 address going deprecated stays usable for
// the paths that use it, unless it was the last usable one), interfaces
// coming and going without addresses, addresses of down interfaces.
bool is_major_change(const State& old, const State& now);

// Reads the current state once.
IoResult<State> read_state();

// Keeps the state up to date.  The netlink sockets belong to the network
// namespace of the thread that calls create().
class Monitor {
 public:
  static IoResult<std::shared_ptr<Monitor>> create(rt::Executor ex, rt::Clock clock = {});
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  State current() const { return state_.get(); }
  // The current state, then every different one.
  rt::Watcher<State> watch() const { return state_.watch(); }
  // Asks for a re-read now (the answer comes through the watchers).
  void network_changed();
  // Ends the reading task; watchers disconnect once the monitor is gone.
  void stop();

  struct Impl;  // internal

 private:
  explicit Monitor(std::shared_ptr<Impl> impl, State first);
  std::shared_ptr<Impl> impl_;
  rt::Watchable<State> state_;
  rt::JoinHandle<void> task_;
};

}  // namespace util::netmon
