/*
 * Turns resolv.conf text, hosts text and address strings into plain values, and addresses back
 * into text. Both file parsers share one path: for_each_line cuts off the comment, splits the rest
 * into words and hands them to a callback that adds to the result. Names pass through
 * normalize_name on the way in and again in HostsTable::lookup, so stored and asked names compare
 * byte for byte. Bad input yields nullopt from the single-value parsers, while the file parsers
 * skip the bad part and read on.
 */
#include "ruvo-dns/resolver_config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ruvo_dns {
namespace {

// The views point into `line`, so they live only as long as the text behind it. Carriage returns
// count as blanks, which lets CRLF files parse like LF ones.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Each line with its comment cut off at the first of `comment_chars`.
template <class F>
void for_each_line(std::string_view text, std::string_view comment_chars, F f) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a final newline the rest becomes empty, which ends the loop after this line; npos +
    // 1 would wrap to 0 and yield the same text for ever.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (std::size_t c = line.find_first_of(comment_chars); c != std::string_view::npos) line = line.substr(0, c);
    f(words(line));
  }
}

std::optional<unsigned> parse_uint(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit without an error, so "12x" is caught by the end check;
  // empty text and overflow come back in `ec`.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The dot check keeps "notinvalid" from matching "invalid", while "a.invalid" matches.
bool ends_with_label(std::string_view name, std::string_view label) {
  return name == label || (name.size() > label.size() && name.ends_with(label) &&
                           name[name.size() - label.size() - 1] == '.');
}

}  // namespace

IpAddr IpAddr::v4_from(std::uint32_t h) {
  IpAddr a;
  a.bytes[0] = static_cast<std::uint8_t>(h >> 24);
  a.bytes[1] = static_cast<std::uint8_t>(h >> 16);
  a.bytes[2] = static_cast<std::uint8_t>(h >> 8);
  a.bytes[3] = static_cast<std::uint8_t>(h);
  return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // 45 is INET6_ADDRSTRLEN less its ending zero, the longest text an IPv6 address can have.
  if (text.empty() || text.size() > 45) return std::nullopt;
  std::string s(text);
  IpAddr a;
  // IPv4 fills four bytes; the other twelve stay zero, which the defaulted equality relies on, as
  // it compares all 16.
  if (inet_pton(AF_INET, s.c_str(), a.bytes) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

std::string IpAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf);
  return buf;
}

std::optional<ServerAddr> ServerAddr::parse(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto ip = IpAddr::parse(host);
  auto p = parse_uint(port);
  if (!ip || !p || *p > 65535 || ip->v6 != text.starts_with('[')) return std::nullopt;
  return ServerAddr{*ip, static_cast<std::uint16_t>(*p)};
}

std::string ServerAddr::text() const {
  return ip.v6 ? "[" + ip.text() + "]:" + std::to_string(port) : ip.text() + ":" + std::to_string(port);
}

std::optional<std::string> normalize_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return std::nullopt;
  std::string out;
  out.reserve(name.size());
  std::size_t label = 0;
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and be taken for control bytes in
    // the next test.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
    if (c == '.') {
      if (label == 0) return std::nullopt;
      label = 0;
    } else if (++label > 63) {
      return std::nullopt;
    }
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

bool is_localhost_name(std::string_view n) { return ends_with_label(n, "localhost"); }
bool is_invalid_name(std::string_view n) { return ends_with_label(n, "invalid"); }

ResolvConf parse_resolv_conf(std::string_view text) {
  ResolvConf rc;
  for_each_line(text, "#;", [&](const std::vector<std::string_view>& w) {
    if (w.empty()) return;
    if (w[0] == "nameserver" && w.size() >= 2) {
      // A scope suffix ("fe80::1%eth0") is not something we can send to.
      if (auto ip = IpAddr::parse(w[1]); ip && rc.nameservers.size() < 3) rc.nameservers.push_back({*ip, 53});
    } else if ((w[0] == "search" || w[0] == "domain") && w.size() >= 2) {
      // Each of these lines replaces the list, so "search a b" followed by "domain c" leaves only
      // c.
      rc.search.clear();
      for (std::size_t i = 1; i < w.size() && rc.search.size() < 6; ++i) {
        if (w[0] == "domain" && i > 1) break;
        if (auto n = normalize_name(w[i])) rc.search.push_back(*n);
      }
    } else if (w[0] == "options") {
      for (std::size_t i = 1; i < w.size(); ++i) {
        std::string_view o = w[i];
        // A malformed number gives nullopt just as a foreign key does, so "ndots:x" falls through
        // all the branches and leaves the earlier value.
        auto value = [&](std::string_view key) -> std::optional<unsigned> {
          if (!o.starts_with(key)) return std::nullopt;
          return parse_uint(o.substr(key.size()));
        };
        if (auto v = value("ndots:")) rc.options.ndots = std::min(*v, 15u);
        else if (auto t = value("timeout:")) rc.options.timeout = std::chrono::seconds(std::clamp(*t, 1u, 30u));
        else if (auto a = value("attempts:")) rc.options.attempts = std::clamp(*a, 1u, 5u);
        else if (o == "rotate") rc.options.rotate = true;
        else if (o == "use-vc" || o == "usevc" || o == "tcp") rc.options.use_vc = true;
        else if (o == "edns0") rc.options.edns0 = true;
      }
    }
  });
  return rc;
}

std::vector<HostsEntry> parse_hosts(std::string_view text) {
  std::vector<HostsEntry> out;
  for_each_line(text, "#", [&](const std::vector<std::string_view>& w) {
    if (w.size() < 2) return;
    auto ip = IpAddr::parse(w[0]);
    if (!ip) return;
    for (std::size_t i = 1; i < w.size(); ++i)
      if (auto n = normalize_name(w[i])) out.push_back({*n, *ip});
  });
  return out;
}

// Names compare exactly, so entries handed to the constructor must already be in the form
// normalize_name gives.
std::vector<IpAddr> HostsTable::lookup(std::string_view name, bool v6) const {
  std::vector<IpAddr> out;
  auto n = normalize_name(name);
  if (!n) return out;
  for (const auto& e : entries_)
    if (e.addr.v6 == v6 && e.name == *n && std::find(out.begin(), out.end(), e.addr) == out.end())
      out.push_back(e.addr);
  return out;
}

SystemConfig read_system_config(const SystemConfigPaths& paths) {
  return {parse_resolv_conf(read_file(paths.resolv_conf)), HostsTable(parse_hosts(read_file(paths.hosts)))};
}

}  // namespace ruvo_dns
