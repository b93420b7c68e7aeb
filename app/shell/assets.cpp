/*
 * Finds embedded files by path in a sorted table, names a content type from a path's extension and
 * inflates the Brotli data. A lookup gives a pointer into the table; the contents take up new
 * memory when decompress builds its string.
 */
#include "app/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace app_shell {

namespace detail {
// Defined in the file generated from the front end's build output.
extern const Asset kAssets[];
extern const std::size_t kAssetCount;
}  // namespace detail

std::span<const Asset> assets() { return {detail::kAssets, detail::kAssetCount}; }

const Asset* find_asset(std::string_view path) {
  auto all = assets();
  // The binary search gives the first entry not less than path, which may be another file or the
  // end, hence both checks below. It relies on the table's order.
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == all.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
      {".html", "text/html; charset=utf-8"},
      // Module scripts are refused unless served with a JavaScript type.
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Looks for the dot in the last segment alone: "/assets.js/noext" is reduced to "noext" and gets
  // the default type.
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = name.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t out_len = out.size();
  // One spare byte would be written only by a stream longer than announced.
  out.push_back('\0');
  // Capacity on entry, decoded length on return. For a size of 100, 101 bytes are offered: a
  // 101-byte result decodes but fails the length check.
  out_len = out.size();
  auto r = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &out_len,
                                   reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_len != asset.size) return std::nullopt;
  out.resize(out_len);
  return out;
}

}  // namespace app_shell
