// Fuzzes URL parsing (ruvo-base/url.hpp, ruvo-base/relay_url.hpp).
//
// The input is a URL text, optionally followed by a newline and a reference
// to join to it or a path to put in it.  A parsed URL's text must parse
// again to the same URL (normalisation happens once), the normalisation's
// promises must hold (lower-case scheme, no default port, a host and a path
// for the web schemes), the redacted text hides exactly the credentials, and
// the relay form's path ends with "/".

#include <cstdint>
#include <string>
#include <string_view>

#include "ruvo-base/relay_url.hpp"
#include "ruvo-base/url.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using ruvo_base::Url;

bool needs_host(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

void check_url(const Url& u) {
  auto again = Url::parse(u.as_str());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == u);
  FUZZ_CHECK(again->scheme() == u.scheme() && again->host_str() == u.host_str() &&
             again->port() == u.port() && again->path() == u.path() &&
             again->query() == u.query() && again->fragment() == u.fragment() &&
             again->username() == u.username() && again->password() == u.password() &&
             again->host_kind() == u.host_kind());
  for (char c : u.scheme()) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  if (u.port()) FUZZ_CHECK(u.port() != ruvo_base::known_default_port(u.scheme()));
  if (needs_host(u.scheme())) {
    FUZZ_CHECK(!u.host_str().empty());
    FUZZ_CHECK(!u.path().empty());
  }
  if (u.host_kind() == ruvo_base::HostKind::Ipv4 || u.host_kind() == ruvo_base::HostKind::Ipv6)
    FUZZ_CHECK(u.host_ip().has_value());
  // The redacted text is the same URL with each credential replaced.
  const std::string red = u.redacted();
  if (!u.has_userinfo()) FUZZ_CHECK(red == u.as_str());
  auto r = Url::parse(red);
  FUZZ_CHECK(r.has_value());
  FUZZ_CHECK(r->username() == (u.username().empty() ? "" : "***"));
  FUZZ_CHECK(r->password().has_value() == u.password().has_value());
  if (u.password()) FUZZ_CHECK(*r->password() == "***");
  FUZZ_CHECK(r->host_str() == u.host_str() && r->port() == u.port() && r->path() == u.path() &&
             r->query() == u.query() && r->fragment() == u.fragment());
}

void check_relay(const ruvo_base::RelayUrl& r) {
  check_url(r.url());
  if (r->has_hierarchical_path()) FUZZ_CHECK(r->path().ends_with('/'));
  auto again = ruvo_base::RelayUrl::parse(r.as_str());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == r);
  FUZZ_CHECK(again->as_str() == r.as_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view text = input.substr(0, nl);
  const std::string_view second = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  auto u = Url::parse(text);
  if (u) {
    check_url(*u);
    if (auto j = u->join(second)) check_url(*j);
    if (auto p = u->with_path(second)) check_url(*p);
    check_relay(ruvo_base::RelayUrl(*u));
  }
  auto r = ruvo_base::RelayUrl::parse(text);
  FUZZ_CHECK(r.has_value() == u.has_value());
  if (r) check_relay(*r);
  return 0;
}
