#pragma once
// RelayUrl: the URL of a relay server behind a shared, atomically counted
// handle.  Copies share one immutable URL; the last handle frees it.  When
// the URL has a hierarchical path, that path ends with "/".

#include <compare>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ruvo-base/url.hpp"

namespace ruvo_base {

class RelayUrl {
 public:
  // relay_url_from_url: adds the trailing "/" a hierarchical path lacks,
  // with an info event.
  explicit RelayUrl(Url url);
  // Url::parse, then as above.
  static util::Result<RelayUrl, UrlError> parse(std::string_view text);

  // A handle is never empty: moving one copies it.
  RelayUrl(const RelayUrl&) = default;
  RelayUrl& operator=(const RelayUrl&) = default;

  const Url& url() const { return *url_; }
  const Url* operator->() const { return url_.get(); }
  // The full text (for the wire, equality and order).  Diagnostics use the
  // redacted form: fmt and debug() print it.
  std::string_view as_str() const { return url_->as_str(); }
  std::string redacted() const { return url_->redacted(); }
  // RelayUrl("<redacted text>"), the text not escaped.
  std::string debug() const;

  bool same_object(const RelayUrl& o) const { return url_ == o.url_; }
  // Handles sharing the URL, for tests of the handle semantics.
  long use_count() const { return url_.use_count(); }

  friend bool operator==(const RelayUrl& a, const RelayUrl& b) {
    return a.same_object(b) || a.as_str() == b.as_str();
  }
  // By the text, byte by byte; a proper prefix first.
  friend std::strong_ordering operator<=>(const RelayUrl& a, const RelayUrl& b) {
    if (a.same_object(b)) return std::strong_ordering::equal;
    return a.as_str().compare(b.as_str()) <=> 0;
  }

 private:
  std::shared_ptr<const Url> url_;
};

inline RelayUrl relay_url_from_url(Url url) { return RelayUrl(std::move(url)); }
inline std::string_view relay_url_as_str(const RelayUrl& u) { return u.as_str(); }

inline std::ostream& operator<<(std::ostream& os, const RelayUrl& u) { return os << u.debug(); }

}  // namespace ruvo_base

template <>
struct std::hash<ruvo_base::RelayUrl> {
  std::size_t operator()(const ruvo_base::RelayUrl& u) const noexcept {
    return std::hash<std::string_view>{}(u.as_str());
  }
};

// The redacted text, honouring width and fill.
template <>
struct fmt::formatter<ruvo_base::RelayUrl> : fmt::formatter<std::string_view> {
  auto format(const ruvo_base::RelayUrl& u, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(u.redacted(), ctx);
  }
};
