/*
 * Runs parse_shell_args on small argument lists and checks the recorded flag, the arguments left
 * over and the shortened argc. Only the exact word "--automation" counts, so "--automation=1" and
 * "-automation" stay in place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/shell.hpp"

namespace app_shell {
namespace {

TEST(ShellArgs, AutomationFlagIsTakenOutAndTheRestKept) {
  struct Case {
    std::vector<std::string> in;
    bool automation;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"prog"}, false, {"prog"}},
      {{"prog", "--automation"}, true, {"prog"}},
      {{"prog", "a", "--automation", "b"}, true, {"prog", "a", "b"}},
      {{"prog", "--automation=1", "-automation"}, false, {"prog", "--automation=1", "-automation"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> storage = c.in;
    std::vector<char*> argv;
    // The pointers refer into storage, which must neither grow nor go away while argv is in use.
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());
    ShellOptions o = parse_shell_args(argc, argv.data());
    EXPECT_EQ(o.automation, c.automation);
    std::vector<std::string> rest(argv.begin(), argv.begin() + argc);
    EXPECT_EQ(rest, c.rest);
    // The shortened list must still end in a null pointer, as argv does for main.
    EXPECT_EQ(argv[argc], nullptr);
  }
}

}  // namespace
}  // namespace app_shell
