#pragma once
// The front end's files, embedded in the program Brotli-compressed and
// served to the web view by the app:// scheme.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace app_shell {

struct Asset {
  std::string_view path;                      // absolute, "/index.html"
  std::span<const std::uint8_t> compressed;   // Brotli stream
  std::size_t size;                           // length once decompressed
};

// Every embedded file, sorted by path.
std::span<const Asset> assets();

// The file served at `path` (query and fragment already removed), or null.
const Asset* find_asset(std::string_view path);

// Content type sent with a path, from its extension.
std::string_view mime_type(std::string_view path);

// The file's bytes; nullopt when the stream is damaged or of the wrong length.
std::optional<std::string> decompress(const Asset& asset);

}  // namespace app_shell
