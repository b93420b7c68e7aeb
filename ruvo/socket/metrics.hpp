#pragma once
// The socket's counters: monotonic, incremented by one (or by a byte count)
// from any task.

#include <atomic>
#include <cstdint>

namespace ruvo::socket {

struct SocketMetrics {
  using Counter = std::atomic<std::uint64_t>;
  Counter recv_datagrams{0};
  Counter recv_gro_datagrams{0};
  Counter recv_data_ipv4{0};
  Counter recv_data_ipv6{0};
  Counter recv_data_relay{0};
  Counter recv_data_custom{0};
  Counter send_ipv4{0};  // bytes
  Counter send_ipv6{0};  // bytes
  Counter num_conns_opened{0};
  Counter holepunch_attempts{0};
  Counter paths_direct{0};
  Counter paths_relay{0};
  Counter paths_custom{0};
  Counter num_conns_direct{0};
  Counter num_conns_closed{0};
  Counter transport_ip_paths_added{0};
  Counter transport_ip_paths_removed{0};
  Counter transport_relay_paths_added{0};
  Counter transport_relay_paths_removed{0};
  Counter transport_custom_paths_added{0};
  Counter transport_custom_paths_removed{0};
  // The socket actor's loop.
  Counter actor_tick_main{0};
  Counter actor_tick_msg{0};
  Counter actor_tick_re_stun{0};
  Counter actor_tick_portmap_changed{0};
  Counter actor_link_change{0};
  Counter actor_tick_other{0};
  Counter actor_tick_direct_addr_heartbeat{0};
  Counter portmap_external_address_updated{0};  // of the report's group

  static void inc(Counter& c, std::uint64_t by = 1) { c.fetch_add(by, std::memory_order_relaxed); }
};

}  // namespace ruvo::socket
