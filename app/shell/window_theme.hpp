#pragma once
// The window's theme as the shell keeps it between runs: the page tells the
// shell which theme it applied, and the next start paints the window and the
// web view in that theme's background before the page has loaded, so a dark
// page does not flash light (nor a light one dark).
#include <filesystem>
#include <optional>
#include <string_view>

namespace app_shell {

enum class WindowTheme { Dark, Light };

// "dark" or "light"; anything else is refused.
std::optional<WindowTheme> parse_window_theme(std::string_view text);
std::string_view window_theme_name(WindowTheme theme);

// The page's background colour in that theme, as "#rrggbb".
std::string_view window_theme_background(WindowTheme theme);

// The file "window-theme" in the shell's data folder; a missing or damaged
// file reads as the page's default theme (dark).
WindowTheme load_window_theme(const std::filesystem::path& data_dir);
// Written through a temporary file and renamed, so a crash leaves the old or
// the new value.  Returns false when the folder cannot be written.
bool save_window_theme(const std::filesystem::path& data_dir, WindowTheme theme);

}  // namespace app_shell
