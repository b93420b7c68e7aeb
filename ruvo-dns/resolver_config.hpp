#pragma once
// What the DNS client is configured with: name servers and their transport,
// the system's resolv.conf (name servers, search domains, options) and its
// hosts file.  Parsing is pure so that tests feed tables of text; the file
// paths are injectable so that no test reads the machine's own files.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ruvo_dns {

// A numeric IPv4 or IPv6 address (no scope id).
struct IpAddr {
  bool v6 = false;
  std::uint8_t bytes[16]{};  // IPv4 uses the first 4

  static IpAddr v4_from(std::uint32_t host_order);
  static std::optional<IpAddr> parse(std::string_view text);  // "1.2.3.4" or "::1" (no brackets)
  std::string text() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct ServerAddr {
  IpAddr ip;
  std::uint16_t port = 0;

  // "1.2.3.4:53" or "[::1]:53".
  static std::optional<ServerAddr> parse(std::string_view text);
  std::string text() const;
  friend bool operator==(const ServerAddr&, const ServerAddr&) = default;
};

enum class Protocol { Udp, Tcp, Tls, Https };

struct Nameserver {
  ServerAddr addr;
  Protocol protocol = Protocol::Udp;
  std::optional<std::string> server_name;
  friend bool operator==(const Nameserver&, const Nameserver&) = default;
};

// When the fallback name servers are used.  Servers are asked one after
// another until one gives a usable answer, so Eager and Deferred both put
// the fallback servers after the primary ones (explicit and system);
// IfSystemEmpty uses them only when there is no primary server at all.
enum class FallbackMode { Eager, IfSystemEmpty, Deferred };

// The options of resolv.conf we honour.
struct ResolvOptions {
  unsigned ndots = 1;                           // capped at 15
  std::chrono::seconds timeout{5};              // per query, capped at 30
  unsigned attempts = 2;                        // capped at 5
  bool rotate = false;
  bool use_vc = false;                          // always TCP
  bool edns0 = false;
  friend bool operator==(const ResolvOptions&, const ResolvOptions&) = default;
};

struct ResolvConf {
  std::vector<ServerAddr> nameservers;  // port 53
  std::vector<std::string> search;      // lower case, no trailing dot
  ResolvOptions options;
  friend bool operator==(const ResolvConf&, const ResolvConf&) = default;
};

// resolv.conf text: "nameserver", "search", "domain" (a search list of one,
// the last of the two keywords wins) and "options"; "#" and ";" start
// comments; unknown keywords and malformed values are skipped.  At most 3
// name servers and 6 search domains are kept, as the system resolver does.
ResolvConf parse_resolv_conf(std::string_view text);

struct HostsEntry {
  std::string name;  // lower case, no trailing dot
  IpAddr addr;
  friend bool operator==(const HostsEntry&, const HostsEntry&) = default;
};

// hosts text: an address, then one or more names; "#" starts a comment.
// Lines whose address does not parse are skipped, as are names that are not
// valid host names.
std::vector<HostsEntry> parse_hosts(std::string_view text);

class HostsTable {
 public:
  HostsTable() = default;
  explicit HostsTable(std::vector<HostsEntry> entries) : entries_(std::move(entries)) {}
  // Addresses of `name` (any case, trailing dot allowed) of one family, in
  // file order, each once.
  std::vector<IpAddr> lookup(std::string_view name, bool v6) const;
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<HostsEntry> entries_;
};

// The lower-cased name without its trailing dot; nullopt when it is not a
// usable domain name (empty label, label over 63, name over 253, a space or
// control byte).
std::optional<std::string> normalize_name(std::string_view name);

// "localhost", "localhost." and names under "localhost." (RFC 6761).
bool is_localhost_name(std::string_view normalized);
// Names under the reserved "invalid." domain, the domain itself included.
bool is_invalid_name(std::string_view normalized);

struct SystemConfigPaths {
  std::string resolv_conf = "/etc/resolv.conf";
  std::string hosts = "/etc/hosts";
};

struct SystemConfig {
  ResolvConf resolv;
  HostsTable hosts;
};

// Reads both files; a file that cannot be read counts as empty.
SystemConfig read_system_config(const SystemConfigPaths& paths);

}  // namespace ruvo_dns
