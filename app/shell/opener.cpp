/*
 * Checks a link's scheme against a short fixed list and hands the link to the desktop only if it
 * passes; a refused link comes back as a PermissionDenied error.
 */
#include "app/shell/opener.hpp"

#include <array>
#include <cctype>
#include <string>

#include "util/os_desktop.hpp"

namespace app_shell {

bool opener_url_allowed(std::string_view url) {
  for (unsigned char c : url) {
    // 0x20 is the space, so one comparison covers it and the control characters below it.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  for (unsigned char c : url.substr(0, colon)) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  static constexpr std::array<std::string_view, 4> kAllowed{"http", "https", "mailto", "tel"};
  for (auto s : kAllowed) {
    // A bare scheme is refused: "https:" has its colon at 5 and size 6, and 5 + 1 < 6 is false.
    if (scheme == s) return colon + 1 < url.size();
  }
  return false;
}

util::IoResult<void> open_external_url(std::string_view url) {
  if (!opener_url_allowed(url)) {
    return std::unexpected(
        util::IoError(util::IoKind::PermissionDenied,
                                         "ce lien ne peut pas être ouvert"));
  }
  return util::os::open_uri(std::string(url));
}

}  // namespace app_shell
