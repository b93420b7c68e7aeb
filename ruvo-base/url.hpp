#pragma once
// URLs as the networking code holds them: parsed once, normalised one fixed
// way, immutable.  Relay URLs, proxy URLs and the record relay's URL all go
// through here so that ticket round trips, relay-map ordering and the texts
// that reach diagnostics agree everywhere.
//
// Normalisation applied by parse() and join():
//   - the scheme and a registered host name are lower-cased, and
//     percent-escapes in the authority are normalised;
//   - an empty port ("host:") and a port equal to the scheme's default
//     (http and ws 80, https and wss 443, ftp 21) are removed;
//   - http, https, ws, wss and ftp need a non-empty host, and an empty path
//     becomes "/".
// Nothing else changes: paths, queries and fragments are kept as written.
//
// Text meant for diagnostics must use redacted() (or fmt, which prints the
// redacted form): user names and passwords never reach a log.

#include <compare>
#include <ostream>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "util/error.hpp"

namespace ruvo_base {

enum class UrlErrorKind { RelativeUrlWithoutBase, InvalidSyntax, EmptyHost, InvalidPort };
std::pair<std::string_view, std::string_view> error_names(UrlErrorKind k);

// Texts: "relative URL without a base", "invalid URL syntax", "empty host",
// "invalid port number".
class UrlError : public util::TypedError<UrlErrorKind> {
 public:
  UrlError() = default;
  explicit UrlError(UrlErrorKind kind, std::source_location loc = std::source_location::current());
};

enum class HostKind { None, Domain, Ipv4, Ipv6, IpvFuture };

// The default port of a scheme with one (http, ws: 80; https, wss: 443;
// ftp: 21).
std::optional<std::uint16_t> known_default_port(std::string_view scheme);

// http, https, ws, wss, ftp and file: the schemes whose URLs a browser
// treats specially (always hierarchical, default ports).
bool is_special_scheme(std::string_view scheme);

class Url {
 public:
  // An absolute URL ("scheme:" and the rest).
  static util::Result<Url, UrlError> parse(std::string_view text);

  // The full, normalised text.
  std::string_view as_str() const { return text_; }
  // Lower case, without the ":".
  std::string_view scheme() const { return part(scheme_); }

  bool has_authority() const { return has_authority_; }
  HostKind host_kind() const { return host_kind_; }
  // The host as written in the URL (percent-encoded; an IPv6 literal keeps
  // its brackets); empty when there is none.
  std::string_view host_str() const { return part(host_); }
  // The address of an IPv4 or IPv6 host.
  std::optional<boost::asio::ip::address> host_ip() const;
  // The port written in the URL (after normalisation).
  std::optional<std::uint16_t> port() const { return port_; }
  // The written port, else the scheme's default.
  std::optional<std::uint16_t> port_or_known_default() const;
  // Percent-encoded; empty when there is none.
  std::string_view username() const { return part(user_); }
  std::optional<std::string_view> password() const;
  bool has_userinfo() const { return has_userinfo_; }
  // Percent-encoded.
  std::string_view path() const { return part(path_); }
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  // Whether the text right after "scheme:" begins with "/".
  bool has_hierarchical_path() const;

  // This URL joined with a reference (absolute or relative), as a browser
  // resolves a link.
  util::Result<Url, UrlError> join(std::string_view reference) const;
  // The same URL with another (percent-encoded) path.
  util::Result<Url, UrlError> with_path(std::string_view path) const;
  // (A scheme setter with the WHATWG rules, which refuse to move a URL
  // between special and non-special schemes, belongs here beside these.)

  // The text with a user name and a password each replaced by "***".
  std::string redacted() const;

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(const Url& a, const Url& b) {
    return a.text_.compare(b.text_) <=> 0;
  }

 private:
  Url() = default;
  struct Range {
    std::uint32_t pos = 0;
    std::uint32_t len = 0;
  };
  std::string_view part(Range r) const { return std::string_view(text_).substr(r.pos, r.len); }
  friend struct UrlBuilder;

  std::string text_;
  Range scheme_, user_, password_, host_, path_, query_, fragment_;
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::None;
  bool has_authority_ = false;
  bool has_userinfo_ = false;
  bool has_password_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
};

// The redacted text.
inline std::ostream& operator<<(std::ostream& os, const Url& u) { return os << u.redacted(); }

}  // namespace ruvo_base

// Prints the redacted text.
template <>
struct fmt::formatter<ruvo_base::Url> : fmt::formatter<std::string_view> {
  auto format(const ruvo_base::Url& u, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(u.redacted(), ctx);
  }
};
