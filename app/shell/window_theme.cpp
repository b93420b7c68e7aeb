/*
 * Turns a theme into its name and background colour and keeps the name in a small file. Saving and
 * loading share the same two names, so what save_window_theme writes is what parse_window_theme
 * accepts.
 */
#include "app/shell/window_theme.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace app_shell {

namespace {
constexpr const char* kFile = "window-theme";
}

std::optional<WindowTheme> parse_window_theme(std::string_view text) {
  if (text == "dark") return WindowTheme::Dark;
  if (text == "light") return WindowTheme::Light;
  return std::nullopt;
}

std::string_view window_theme_name(WindowTheme theme) { return theme == WindowTheme::Light ? "light" : "dark"; }

// The page's --surface-100 of each theme (app/ui/src/styles.css).
std::string_view window_theme_background(WindowTheme theme) {
  return theme == WindowTheme::Light ? "#f5ede8" : "#1a1218";
}

WindowTheme load_window_theme(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / kFile, std::ios::binary);
  std::string text;
  // A file that cannot be opened leaves the text empty, which the parser refuses like any unknown
  // word, so both cases end in Dark.
  if (in) text.assign(std::istreambuf_iterator<char>(in), {});
  return parse_window_theme(text).value_or(WindowTheme::Dark);
}

bool save_window_theme(const std::filesystem::path& data_dir, WindowTheme theme) {
  std::error_code ec;
  // An error here is not checked by itself: without the folder the stream below fails to open and
  // the flush reports it.
  std::filesystem::create_directories(data_dir, ec);
  const auto tmp = data_dir / (std::string(kFile) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << window_theme_name(theme);
    if (!out.flush()) return false;
  }
  std::filesystem::rename(tmp, data_dir / kFile, ec);
  return !ec;
}

}  // namespace app_shell
