/*
 * Runs a table of links through the scheme check, then confirms that a refused link comes back as
 * an error with its kind and a text to show. Neither test reaches the system's opener, since the
 * one link given to open_external_url is refused first.
 */
#include "app/shell/opener.hpp"

#include <gtest/gtest.h>

namespace app_shell {
namespace {

TEST(Opener, OnlyWebMailAndTelephoneLinksAreAllowed) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c : {
           Case{"https://example.invalid/a?b#c", true},
           Case{"http://example.invalid", true},
           Case{"HTTPS://example.invalid", true},
           Case{"mailto:someone@example.invalid", true},
           Case{"tel:+33123456789", true},
           Case{"file:///etc/passwd", false},
           Case{"javascript:alert(1)", false},
           Case{"app://localhost/index.html", false},
           Case{"ftp://example.invalid", false},
           Case{"httpx://example.invalid", false},
           Case{"https", false},
           Case{"https:", false},
           Case{":https://x", false},
           Case{"", false},
           Case{"/home/user/file", false},
           Case{" https://example.invalid", false},
           Case{"https://example.invalid/a b", false},
           Case{"https://example.invalid/\n", false},
           Case{"tel:1\x7f", false},
           Case{"vnd.some-app:open", false},
       }) {
    // The link is streamed into the message because the rows share this one assertion, and its
    // source line alone would not tell which row failed.
    EXPECT_EQ(opener_url_allowed(c.url), c.allowed) << c.url;
  }
}

TEST(Opener, RefusedLinksAreNotOpened) {
  auto r = open_external_url("file:///etc/passwd");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), util::IoKind::PermissionDenied);
  EXPECT_FALSE(r.error().display().empty());
}

}  // namespace
}  // namespace app_shell
