#include "ruvo-base/url.hpp"

#include <boost/url.hpp>

namespace ruvo_base {

namespace urls = boost::urls;

std::pair<std::string_view, std::string_view> error_names(UrlErrorKind k) {
  switch (k) {
    case UrlErrorKind::RelativeUrlWithoutBase: return {"UrlError", "RelativeUrlWithoutBase"};
    case UrlErrorKind::InvalidSyntax: return {"UrlError", "InvalidSyntax"};
    case UrlErrorKind::EmptyHost: return {"UrlError", "EmptyHost"};
    case UrlErrorKind::InvalidPort: return {"UrlError", "InvalidPort"};
  }
  return {"UrlError", "InvalidSyntax"};
}

namespace {
std::string url_error_text(UrlErrorKind k) {
  switch (k) {
    case UrlErrorKind::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlErrorKind::InvalidSyntax: return "invalid URL syntax";
    case UrlErrorKind::EmptyHost: return "empty host";
    case UrlErrorKind::InvalidPort: return "invalid port number";
  }
  return "invalid URL syntax";
}

// Special schemes that must name a host.
bool needs_host(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}
}  // namespace

UrlError::UrlError(UrlErrorKind kind, std::source_location loc)
    : util::TypedError<UrlErrorKind>(kind, url_error_text(kind), loc) {}

std::optional<std::uint16_t> known_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) { return needs_host(scheme) || scheme == "file"; }

// Normalises a parsed URL and records where its parts lie.
struct UrlBuilder {
  static util::Result<Url, UrlError> build(urls::url u) {
    if (!u.has_scheme()) return util::unexpected(UrlError(UrlErrorKind::RelativeUrlWithoutBase));
    // After an authority the path is empty or begins with "/"; the parser
    // lets "http://h:x/" through with the path "x/".
    if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/'))
      return util::unexpected(UrlError(UrlErrorKind::InvalidSyntax));
    u.normalize_scheme();
    if (u.has_authority()) u.normalize_authority();
    if (u.has_port()) {
      std::string_view p = u.port();
      if (p.empty()) {
        u.remove_port();
      } else {
        auto n = parse_port(p);
        if (!n) return util::unexpected(UrlError(UrlErrorKind::InvalidPort));
        if (known_default_port(u.scheme()) == n) u.remove_port();
      }
    }
    if (needs_host(u.scheme())) {
      if (!u.has_authority() || u.encoded_host().empty())
        return util::unexpected(UrlError(UrlErrorKind::EmptyHost));
      // Spliced into the text: the library's path setter writes "/./"
      // into a URL with an authority and an empty path.
      if (u.encoded_path().empty())
        return record_spliced(u, u.scheme().size() + 3 + u.encoded_authority().size(), "/");
    }
    // Without an authority, a path that begins with "//" would read back as
    // one ("s:.//user@host/p" resolves to the path "//user@host/p"): written
    // with "/." in front, as browsers do, the text keeps meaning a path.
    if (!u.has_authority() && u.encoded_path().starts_with("//"))
      return record_spliced(u, u.scheme().size() + 1, "/.");
    return record(u);
  }

  // `u`'s text with `what` inserted at `at`, parsed again and recorded.
  static util::Result<Url, UrlError> record_spliced(const urls::url& u, std::size_t at, std::string_view what) {
    const std::string_view buf = u.buffer();
    std::string text;
    text.reserve(buf.size() + what.size());
    text.append(buf.substr(0, at)).append(what).append(buf.substr(at));
    auto again = urls::parse_uri_reference(text);
    if (!again) return util::unexpected(UrlError(UrlErrorKind::InvalidSyntax));
    return record(*again);
  }

  static Url record(const urls::url_view_base& u) {
    Url out;
    out.text_ = std::string(u.buffer());
    auto at = [](std::size_t pos, std::size_t len) {
      return Url::Range{static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(len)};
    };
    std::size_t pos = 0;
    out.scheme_ = at(0, u.scheme().size());
    pos = u.scheme().size() + 1;  // ":"
    out.has_authority_ = u.has_authority();
    if (u.has_authority()) {
      pos += 2;  // "//"
      if (u.has_userinfo()) {
        out.has_userinfo_ = true;
        out.user_ = at(pos, u.encoded_user().size());
        pos += u.encoded_user().size();
        if (u.has_password()) {
          out.has_password_ = true;
          out.password_ = at(pos + 1, u.encoded_password().size());
          pos += 1 + u.encoded_password().size();
        }
        pos += 1;  // "@"
      }
      out.host_ = at(pos, u.encoded_host().size());
      pos += u.encoded_host().size();
      switch (u.host_type()) {
        case urls::host_type::name: out.host_kind_ = HostKind::Domain; break;
        case urls::host_type::ipv4: out.host_kind_ = HostKind::Ipv4; break;
        case urls::host_type::ipv6: out.host_kind_ = HostKind::Ipv6; break;
        case urls::host_type::ipvfuture: out.host_kind_ = HostKind::IpvFuture; break;
        case urls::host_type::none: out.host_kind_ = HostKind::None; break;
      }
      if (u.has_port()) {
        out.port_ = parse_port(u.port());
        pos += 1 + u.port().size();
      }
    }
    out.path_ = at(pos, u.encoded_path().size());
    pos += u.encoded_path().size();
    if (u.has_query()) {
      out.has_query_ = true;
      out.query_ = at(pos + 1, u.encoded_query().size());
      pos += 1 + u.encoded_query().size();
    }
    if (u.has_fragment()) {
      out.has_fragment_ = true;
      out.fragment_ = at(pos + 1, u.encoded_fragment().size());
    }
    return out;
  }
};

util::Result<Url, UrlError> Url::parse(std::string_view text) {
  auto r = urls::parse_uri_reference(text);
  if (!r) return util::unexpected(UrlError(UrlErrorKind::InvalidSyntax));
  return UrlBuilder::build(urls::url(*r));
}

std::optional<boost::asio::ip::address> Url::host_ip() const {
  std::string_view h = host_str();
  boost::system::error_code ec;
  if (host_kind_ == HostKind::Ipv4) {
    auto a = boost::asio::ip::make_address_v4(std::string(h), ec);
    if (!ec) return boost::asio::ip::address(a);
  } else if (host_kind_ == HostKind::Ipv6 && h.size() >= 2) {
    auto a = boost::asio::ip::make_address_v6(std::string(h.substr(1, h.size() - 2)), ec);
    if (!ec) return boost::asio::ip::address(a);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return known_default_port(scheme());
}

std::optional<std::string_view> Url::password() const {
  if (!has_password_) return std::nullopt;
  return part(password_);
}

std::optional<std::string_view> Url::query() const {
  if (!has_query_) return std::nullopt;
  return part(query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!has_fragment_) return std::nullopt;
  return part(fragment_);
}

bool Url::has_hierarchical_path() const {
  std::size_t after = scheme_.len + 1;
  return after < text_.size() && text_[after] == '/';
}

util::Result<Url, UrlError> Url::join(std::string_view reference) const {
  auto ref = urls::parse_uri_reference(reference);
  if (!ref) return util::unexpected(UrlError(UrlErrorKind::InvalidSyntax));
  auto base = urls::parse_uri_reference(text_);
  if (!base) return util::unexpected(UrlError(UrlErrorKind::InvalidSyntax));
  urls::url dest;
  auto rv = urls::resolve(*base, *ref, dest);
  if (!rv) return util::unexpected(UrlError(UrlErrorKind::InvalidSyntax));
  return UrlBuilder::build(std::move(dest));
}

util::Result<Url, UrlError> Url::with_path(std::string_view path) const {
  // The path must stay a path: no "?" or "#", a leading "/" after an
  // authority, and no leading "//" without one.
  if (path.find_first_of("?#") != std::string_view::npos ||
      (has_authority_ && !path.empty() && path.front() != '/') ||
      (!has_authority_ && path.starts_with("//")))
    return util::unexpected(UrlError(UrlErrorKind::InvalidSyntax));
  std::string text;
  text.reserve(text_.size() + path.size());
  text.append(text_, 0, path_.pos);
  text.append(path);
  text.append(text_, path_.pos + path_.len);
  return parse(text);
}

std::string Url::redacted() const {
  if (!has_userinfo_) return text_;
  std::string out;
  out.append(text_, 0, user_.pos);
  if (user_.len) out += "***";
  if (has_password_) out += ":***";
  // Skip to the "@" that ends the user information.
  out.append(text_, host_.pos - 1);
  return out;
}

}  // namespace ruvo_base
