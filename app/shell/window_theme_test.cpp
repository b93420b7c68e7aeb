/*
 * Checks the theme names and colours, then saving and loading in a folder of its own for each
 * test. The second test goes through the states in order: no folder, a saved theme, a damaged
 * file.
 */
#include "app/shell/window_theme.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace app_shell {
namespace {

struct TempDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("shell-theme-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Clears leftovers but does not create the folder, so the first load finds none and the save has
  // to make it.
  TempDir() { std::filesystem::remove_all(path); }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(WindowTheme, NamesRoundTripAndOthersAreRefused) {
  for (auto theme : {WindowTheme::Dark, WindowTheme::Light}) {
    EXPECT_EQ(parse_window_theme(window_theme_name(theme)), theme);
  }
  // The match is exact: a capital, a trailing newline or a trailing space is enough to be refused.
  for (const char* bad : {"", "Dark", "system", "dark\n", "light "}) EXPECT_FALSE(parse_window_theme(bad)) << bad;
  EXPECT_EQ(window_theme_background(WindowTheme::Dark), "#1a1218");
  EXPECT_EQ(window_theme_background(WindowTheme::Light), "#f5ede8");
}

TEST(WindowTheme, SavedThemeIsLoadedAndAMissingOrDamagedFileReadsDark) {
  TempDir dir;
  EXPECT_EQ(load_window_theme(dir.path), WindowTheme::Dark);  // no folder yet
  ASSERT_TRUE(save_window_theme(dir.path, WindowTheme::Light));
  EXPECT_EQ(load_window_theme(dir.path), WindowTheme::Light);
  // The temporary file was renamed, not copied, so nothing of it remains.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "window-theme.tmp"));
  std::ofstream(dir.path / "window-theme", std::ios::trunc) << "purple";
  EXPECT_EQ(load_window_theme(dir.path), WindowTheme::Dark);
}

}  // namespace
}  // namespace app_shell
