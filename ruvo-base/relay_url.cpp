#include "ruvo-base/relay_url.hpp"

#include "util/diag.hpp"

namespace ruvo_base {

namespace {
Url with_trailing_slash(Url url) {
  if (!url.has_hierarchical_path()) return url;
  std::string_view path = url.path();
  if (!path.empty() && path.back() == '/') return url;
  auto fixed = url.with_path(std::string(path) + "/");
  // Appending "/" to the path of a parsed URL always gives a valid URL.
  if (!fixed) util::panic("trailing slash made the URL invalid");
  util::diag::info("ruvo_base::relay_url", "Added a trailing slash to the relay URL's path",
                   {{"url", url.redacted()}});
  return std::move(*fixed);
}
}  // namespace

RelayUrl::RelayUrl(Url url) : url_(std::make_shared<const Url>(with_trailing_slash(std::move(url)))) {}

util::Result<RelayUrl, UrlError> RelayUrl::parse(std::string_view text) {
  auto u = Url::parse(text);
  if (!u) return util::unexpected(u.error());
  return RelayUrl(std::move(*u));
}

std::string RelayUrl::debug() const { return "RelayUrl(\"" + redacted() + "\")"; }

}  // namespace ruvo_base
