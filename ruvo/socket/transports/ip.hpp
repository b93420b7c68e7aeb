#pragma once
// The IP transport: the endpoint's UDP sockets (util::udp), bound from the
// transport configuration list with its required and default rules,
// ordered by prefix length, with their sending halves and the rebind after
// a network change.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ruvo/socket/metrics.hpp"
#include "ruvo/socket/transports/addr.hpp"
#include "util/error.hpp"
#include "util/rt.hpp"
#include "util/udp.hpp"

namespace ruvo::socket::transports {

// The bind configuration of one UDP socket.
class IpConfig {
 public:
  struct V4 {
    boost::asio::ip::address_v4 addr;
    std::uint8_t prefix_len = 0;  // 0 to 32
    std::uint16_t port = 0;       // 0: any
    bool is_required = false;
    bool is_default = false;
    friend bool operator==(const V4&, const V4&) = default;
  };
  struct V6 {
    boost::asio::ip::address_v6 addr;
    std::uint8_t prefix_len = 0;  // 0 to 128
    std::uint32_t scope_id = 0;
    std::uint16_t port = 0;
    bool is_required = false;
    bool is_default = false;
    friend bool operator==(const V6&, const V6&) = default;
  };

  IpConfig(V4 v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  IpConfig(V6 v) : v_(v) {}  // NOLINT(google-explicit-constructor)

  bool is_ipv4() const { return v_.index() == 0; }
  const V4* v4() const { return std::get_if<V4>(&v_); }
  const V6* v6() const { return std::get_if<V6>(&v_); }
  std::uint8_t prefix_len() const { return is_ipv4() ? v4()->prefix_len : v6()->prefix_len; }
  bool is_required() const { return is_ipv4() ? v4()->is_required : v6()->is_required; }
  bool is_default() const { return is_ipv4() ? v4()->is_default : v6()->is_default; }
  // The address with the port (IPv6: flow info 0 and the scope id).
  SocketAddr bind_addr() const;

  friend bool operator==(const IpConfig&, const IpConfig&) = default;

 private:
  std::variant<V4, V6> v_;
};

// What relay and custom entries carry; their transports come with the
// transports record.
struct RelayTransportConfig;
class CustomTransportFactory;

// One entry of the transport configuration list.
struct TransportConfig {
  struct Ip {
    IpConfig config;
    bool user_defined = false;  // added by the application
  };
  struct Relay {
    std::shared_ptr<const RelayTransportConfig> config;
  };
  struct Custom {
    std::shared_ptr<CustomTransportFactory> factory;
  };
  std::variant<Ip, Relay, Custom> entry;

  // The two built-in entries every list starts with: 0.0.0.0/0 (required)
  // and ::/0 (not required), any port, no default.
  static std::vector<TransportConfig> default_list();
};

// The Ip entries to bind, in list order: every user-defined one, and the
// built-in ones of a family without a user-defined default.
std::vector<IpConfig> select_ip_configs(std::span<const TransportConfig> list);

// The canonical form of a source: IPv4-mapped IPv6 becomes IPv4; other
// IPv6 addresses lose flow info and scope id.
TransportsAddr to_canonical_addr(const SocketAddr& addr);

// What the socket actor keeps to rebind one IP socket.
struct IpRebindHandle {
  std::shared_ptr<util::udp::UdpSocket> socket;
  mutable util::rt::Watchable<SocketAddr> local_addr;  // shared with the transport
};

// One bound UDP socket.
class IpTransport {
 public:
  IpTransport(IpConfig config, std::shared_ptr<util::udp::UdpSocket> socket, const SocketAddr& local,
              std::shared_ptr<SocketMetrics> metrics)
      : config_(std::move(config)), socket_(std::move(socket)), local_addr_(local), metrics_(std::move(metrics)) {}

  const IpConfig& config() const { return config_; }
  const std::shared_ptr<util::udp::UdpSocket>& socket() const { return socket_; }
  const util::rt::Watchable<SocketAddr>& local_addr() const { return local_addr_; }
  const std::shared_ptr<SocketMetrics>& metrics() const { return metrics_; }

  // Takes one batch without waiting: the number of entries, 0 when nothing
  // is ready (then `readable()` waits).  Every source the metadata reports
  // is IPv6 (IPv4 as IPv4-mapped) and each receive record gets the
  // canonical source and no local address.  The three lists must have one
  // length.
  util::IoResult<std::size_t> poll_recv(std::span<const std::span<std::uint8_t>> bufs,
                                        std::span<util::udp::RecvMeta> metas, std::span<RecvInfo> infos);
  util::rt::awaitable<util::IoResult<void>> readable() const { return socket_->readable(); }
  // Poll style: `wake` is called once the socket may be readable.  One
  // wait is armed at a time; a later call only replaces the waker.
  void arm_readable(std::function<void()> wake) const;

  IpRebindHandle rebind_handle() const { return IpRebindHandle{socket_, local_addr_}; }
  // Rebinds the handle's socket and stores its new local address.
  static util::IoResult<void> rebind(const IpRebindHandle& handle);

  // "IpTransport(v4)" or "IpTransport(v6)".
  std::string to_text() const;

 private:
  IpConfig config_;
  std::shared_ptr<util::udp::UdpSocket> socket_;
  util::rt::Watchable<SocketAddr> local_addr_;
  std::shared_ptr<SocketMetrics> metrics_;
  struct Arm {
    std::mutex mu;
    std::function<void()> wake;
    bool armed = false;
  };
  std::shared_ptr<Arm> arm_ = std::make_shared<Arm>();
};

// All bound sockets, each family ordered by prefix length, longest first
// (equal lengths in configuration order).
struct IpTransports {
  std::vector<IpTransport> v4;
  std::optional<std::size_t> default_v4_index;
  std::vector<IpTransport> v6;
  std::optional<std::size_t> default_v6_index;

  // Binds `configs` in order: a failing required one fails the whole bind,
  // other failures are skipped with an info event; two defaults of one
  // family fail it.  Sockets bound so far are closed on failure.
  static util::IoResult<IpTransports> bind(util::rt::Executor ex, std::span<const IpConfig> configs,
                                           std::shared_ptr<SocketMetrics> metrics,
                                           const util::udp::Options& opts = {});

  // IPv4 sockets first, then IPv6.
  std::vector<IpRebindHandle> rebind_handles() const;
  // The configured bind address of each socket (port 0: any), same order.
  std::vector<SocketAddr> bind_addrs() const;
};

// The sending half of one IpTransport.
struct IpSender {
  IpConfig config;
  std::shared_ptr<util::udp::UdpSocket> sender;
  std::shared_ptr<SocketMetrics> metrics;
};

// One IpSender per IpTransport, same order and default indexes.  Copies
// share the sockets.
struct IpTransportsSender {
  std::vector<IpSender> v4;
  std::optional<std::size_t> default_v4_index;
  std::vector<IpSender> v6;
  std::optional<std::size_t> default_v6_index;

  explicit IpTransportsSender(const IpTransports& t);
};

// What the socket actor keeps for rebinding: every IP socket (IPv4 first)
// and the rebind notification of every relay transport, which never waits.
struct RebindHandles {
  std::vector<IpRebindHandle> ip;
  std::vector<std::function<void()>> relay_rebind;
};

// Rebinds every IP socket (a failure is logged and the next still rebound),
// then tells every relay transport; the error of the last socket that
// failed, if any.
util::IoResult<void> rebind_transports(const RebindHandles& handles);

}  // namespace ruvo::socket::transports
