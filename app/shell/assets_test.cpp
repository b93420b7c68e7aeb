/*
 * Compares the embedded table with the front end's build folder, then checks lookup, content types
 * and the refusal of bad streams. The comparison runs both ways: files on disk must be found with
 * the same bytes, and the two sets of paths must be equal.
 */
#include "app/shell/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace app_shell {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Assets, EveryDistFileIsEmbeddedAndDecompressesToItsBytes) {
  const std::filesystem::path dist = PONTIVAX_UI_DIST;
  std::set<std::string> on_disk;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    // Gives the path the table's form, absolute with forward slashes: assets/x.js under dist
    // becomes "/assets/x.js".
    std::string rel = "/" + std::filesystem::relative(e.path(), dist).generic_string();
    on_disk.insert(rel);
    const Asset* a = find_asset(rel);
    ASSERT_NE(a, nullptr) << rel;
    auto bytes = decompress(*a);
    ASSERT_TRUE(bytes.has_value()) << rel;
    EXPECT_EQ(*bytes, read_file(e.path())) << rel;
  }
  // The loop above catches files the table lacks; comparing the sets also catches entries whose
  // file is no longer on disk.
  std::set<std::string> embedded;
  for (const auto& a : assets()) embedded.insert(std::string(a.path));
  EXPECT_EQ(embedded, on_disk);
  // The page and its script, style sheet and three fonts.
  EXPECT_NE(find_asset("/index.html"), nullptr);
  // This count has to change whenever the front end's build gains or loses a file.
  EXPECT_EQ(on_disk.size(), 6u);
}

TEST(Assets, TableIsSortedAndUnknownPathsAreAbsent) {
  auto all = assets();
  // Strictly less, so duplicates fail as well as disorder; find_asset's binary search would report
  // neither.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].path, all[i].path);
  for (const char* p : {"", "/", "index.html", "/index.html/", "/assets", "/../index.html", "/INDEX.HTML",
                        "/index.html?x=1"}) {
    EXPECT_EQ(find_asset(p), nullptr) << p;
  }
}

TEST(Assets, MimeTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c : {Case{"/index.html", "text/html; charset=utf-8"},
                        Case{"/assets/index-C2NQ4bXk.js", "text/javascript"},
                        Case{"/assets/index-B3I5pcAb.css", "text/css"},
                        Case{"/assets/open-sans-latin-400-normal.woff2", "font/woff2"},
                        Case{"/assets/x.svg", "image/svg+xml"}, Case{"/assets/x.JS", "application/octet-stream"},
                        Case{"/assets.js/noext", "application/octet-stream"},
                        Case{"/noext", "application/octet-stream"}}) {
    EXPECT_EQ(mime_type(c.path), c.type) << c.path;
  }
  // Every embedded file has a known type (module scripts are refused otherwise).
  for (const auto& a : assets()) EXPECT_NE(mime_type(a.path), "application/octet-stream") << a.path;
}

TEST(Assets, DamagedOrMislabelledStreamsAreRefused) {
  const Asset* page = find_asset("/index.html");
  ASSERT_NE(page, nullptr);
  Asset longer = *page;
  // The stream decodes in full, but to one byte less than announced.
  longer.size += 1;
  EXPECT_FALSE(decompress(longer).has_value());
  Asset shorter = *page;
  // Here the spare byte in decompress takes the extra byte, so decoding succeeds and the length
  // comparison is what refuses it.
  shorter.size -= 1;
  EXPECT_FALSE(decompress(shorter).has_value());
  Asset cut = *page;
  // Half a stream ends before its final block, so the decoder does not report success.
  cut.compressed = cut.compressed.first(cut.compressed.size() / 2);
  EXPECT_FALSE(decompress(cut).has_value());
  const std::uint8_t junk[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(decompress(Asset{"/x", junk, 4}).has_value());
}

}  // namespace
}  // namespace app_shell
