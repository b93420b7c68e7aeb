/*
 * Checks the name functions against tables of inputs and expected results, and against real
 * entries in a test folder where the answer depends on the disk. The cleaning, splitting and
 * slash-text cases work on strings and paths alone. The numbered-name cases first create the
 * files, folder or link that must count as taken, so their setup has to stay ahead of the
 * expectations.
 */
#include "pontivax-core/names.hpp"

#include <gtest/gtest.h>

#include "pontivax-core/test_dir.hpp"

namespace pontivax_core::names {
namespace {

namespace fs = std::filesystem;
using pontivax_core::testing::TestDir;
using pontivax_core::testing::write_text;

// The count is in units of `s`, not bytes: 101 copies of a two-byte character make 202 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Rows pair a rule with its near misses, such as "lpt5" against "LPT10", so that loosening or
// tightening a check breaks one of them.
TEST(SafeNames, SanitizeComponent) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b>:c", "a_b__c"},
      {"x\"y/z\\w|q?r*s", "x_y_z_w_q_r_s"},
      {"tab\there", "tab_here"},
      {"line\nfeed", "line_feed"},
      {"del\x7f", "del_"},
      {"c1\xC2\x85", "c1_"},        // U+0085 is a control
      {"c1\xC2\x9F" "x", "c1_x"},   // U+009F
      {"nbsp\xC2\xA0ok", "nbsp\xC2\xA0ok"},  // U+00A0 is kept inside
      {"report. . .", "report"},
      {"   notes.txt", "notes.txt"},
      {"\xE3\x80\x80\xE2\x80\x83name", "name"},  // U+3000, U+2003 leading
      {"...", "_"},
      {"..", "_"},
      {"", "_"},
      {"   ", "_"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Com9.log", "_Com9.log"},
      {"lpt5", "_lpt5"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {" CON ", "_CON"},
      {"CON1", "CON1"},
      {"COM0", "COM0"},
      {"LPT10", "LPT10"},
      {"console", "console"},
      {".con", ".con"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80.txt", "caf\xC3\xA9 \xF0\x9F\x98\x80.txt"},
      {repeat("a", 300), repeat("a", 200)},
      {repeat("\xC3\xA9", 101), repeat("\xC3\xA9", 100)},
      {"a" + repeat("\xF0\x9F\x98\x80", 50), "a" + repeat("\xF0\x9F\x98\x80", 49)},  // 201 bytes: no half character
      {repeat("a", 199) + ". b", repeat("a", 199) + "."},  // the cut is not trimmed again
  };
  for (const auto& c : cases) {
    auto got = sanitize_component(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    // The limit is in bytes, so the multi-byte rows may end up below it: the four-byte one stops
    // at 197.
    EXPECT_LE(got.size(), kMaxComponentBytes);
  }
}

TEST(SafeNames, ReplaceForbiddenKeepsTheCharacterCount) {
  // Equal length holds in characters, not always in bytes: U+0085 would shrink from two bytes to
  // one.
  EXPECT_EQ(replace_forbidden_chars("\xC3\xA9<\x01>"), "\xC3\xA9___");
}

// An empty piece becomes "_" while a "." piece vanishes, which is why "a//b" yields three
// components and "./a/./b" two.
TEST(SafeNames, SplitRelativeName) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V out;
  } cases[] = {
      {"dir/sub\\file.txt", {"dir", "sub", "file.txt"}},
      {"./a/./b", {"a", "b"}},
      {"../../etc/passwd", {"_", "_", "etc", "passwd"}},
      {"/abs", {"_", "abs"}},
      {"a//b", {"a", "_", "b"}},
      {"a/", {"a", "_"}},
      {".", {"_"}},
      {"", {"_"}},
      {"./.", {"_"}},
      {"C:\\Windows\\aux.sys", {"C_", "Windows", "_aux.sys"}},
      {"photos/a.jpg", {"photos", "a.jpg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_relative_name(c.in), c.out) << c.in;
}

TEST(SafeNames, UniqueCandidate) {
  TestDir dir;
  // The folder must exist before the calls, since the disk lookup is what keeps its name whole.
  // Without it the result would be "photos (2).2020".
  fs::create_directories(dir / "photos.2020");
  struct Case {
    fs::path in;
    std::uint32_t n;
    fs::path out;
  } cases[] = {
      {dir / "rapport.pdf", 3, dir / "rapport (3).pdf"},
      {dir / "archive.tar.gz", 2, dir / "archive.tar (2).gz"},
      {dir / ".bashrc", 2, dir / ".bashrc (2)"},
      {dir / "README", 2, dir / "README (2)"},
      {dir / "photos.2020", 2, dir / "photos.2020 (2)"},  // an existing folder is not split
      {"alone.txt", 4, "alone (4).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(unique_candidate(c.in, c.n), c.out) << c.in;
}

TEST(SafeNames, UniqueDestination) {
  TestDir dir;
  // Runs before anything is written, so the plain name is still free.
  EXPECT_EQ(unique_destination(dir / "photo.jpg"), dir / "photo.jpg");
  write_text(dir / "photo.jpg", "1");
  write_text(dir / "photo (2).jpg", "2");
  // The plain name and number 2 are both taken by now, so the search moves on to 3.
  EXPECT_EQ(unique_destination(dir / "photo.jpg"), dir / "photo (3).jpg");
  // A dangling link is taken: writing through it would land outside.
  fs::create_symlink("/nonexistent/target", dir / "link.txt");
  EXPECT_TRUE(names::exists(dir / "link.txt"));
  EXPECT_EQ(unique_destination(dir / "link.txt"), dir / "link (2).txt");
}

TEST(SafeNames, PathToSlashText) {
  fs::path dest = "/home/u/Téléchargements";
  EXPECT_EQ(path_to_slash_text(dest / "photos (2)" / "a.jpg", dest), "photos (2)/a.jpg");
  // The final slash gives the base an empty last component, which must not count as a mismatch.
  EXPECT_EQ(path_to_slash_text(dest / "x", "/home/u/Téléchargements/"), "x");
  // A path equal to its base has no components left over.
  EXPECT_EQ(path_to_slash_text(dest, dest), "");
  EXPECT_EQ(path_to_slash_text("/other/f", dest), "\\/other/f");
  // The "." stays because components are compared and joined as written, without normalising.
  EXPECT_EQ(path_to_slash_text("rel/./f", "x"), "rel/./f");
}

}  // namespace
}  // namespace pontivax_core::names
