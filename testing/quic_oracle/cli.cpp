#include "testing/quic_oracle/cli.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quic_oracle::cli {

std::optional<std::uint64_t> parse_uint(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (v > (UINT64_MAX - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) return std::nullopt;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  return v;
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t mult = 1;
  for (auto [suffix, m] : {std::pair<std::string_view, std::uint64_t>{"KiB", 1ull << 10}, {"MiB", 1ull << 20},
                           {"GiB", 1ull << 30}, {"K", 1ull << 10}, {"M", 1ull << 20}, {"G", 1ull << 30}}) {
    if (text.size() > suffix.size() && text.ends_with(suffix)) {
      mult = m;
      text.remove_suffix(suffix.size());
      break;
    }
  }
  auto v = parse_uint(text);
  if (!v || *v > UINT64_MAX / mult) return std::nullopt;
  return *v * mult;
}

std::optional<double> parse_seconds(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

std::optional<Mode> parse_mode(std::string_view text) {
  if (text == "echo") return Mode::Echo;
  if (text == "sink") return Mode::Sink;
  return std::nullopt;
}

double mib_per_second(const ConnStats& st) {
  if (st.seconds <= 0) return 0;
  return static_cast<double>(std::max(st.bytes_sent, st.bytes_received)) / (1 << 20) / st.seconds;
}

std::string summary(const ConnStats& st) {
  char nums[256];
  double mib_s = mib_per_second(st);
  std::snprintf(nums, sizeof nums, "bytes_sent=%llu bytes_received=%llu seconds=%.6f cpu_seconds=%.6f mib_s=%.2f",
                static_cast<unsigned long long>(st.bytes_sent), static_cast<unsigned long long>(st.bytes_received),
                st.seconds, st.cpu_seconds, mib_s);
  std::string out = "streams=" + std::to_string(st.streams) + " " + nums;
  out += " key_updates=" + std::to_string(st.key_updates);
  out += " peer_key=" + (st.peer_key ? to_hex(*st.peer_key) : std::string("none"));
  out += " alpn=" + (st.alpn.empty() ? std::string("none") : st.alpn);
  out += " close_sent=" + st.close_sent.text();
  out += " close_received=" + st.close_received.text();
  out += std::string(" verified=") + (st.verified() ? "yes" : "no");
  if (!st.error.empty()) out += " error=\"" + st.error + "\"";
  return out;
}

std::string key_line(const KeyPair& k) {
  return "seed=" + to_hex(k.seed) + " key=" + to_hex(k.public_key) + " name=" + server_name_of(k.public_key);
}

}  // namespace quic_oracle::cli
