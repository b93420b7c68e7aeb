#pragma once
// Links the page hands to the system.  The page only offers web, mail and
// telephone links, but the shell checks again: anything else the page could
// be tricked into sending (file:, custom handlers) must not launch.

#include <string_view>

#include "util/error.hpp"

namespace app_shell {

// True when `url` has the scheme http, https, mailto or tel (in any case)
// and holds no white space or control characters.
bool opener_url_allowed(std::string_view url);

// Opens an allowed URL with the system; refuses the others.
util::IoResult<void> open_external_url(std::string_view url);

}  // namespace app_shell
