/*
 * Runs collect_files on real files and links built in a temporary directory. Two helpers reduce a
 * result to what the cases compare: the ordered names of a success, or the text of a Message
 * error. The cases pin how names are formed, which links count, what an empty selection gives,
 * when two choices clash, the byte order and the exact French error texts.
 */
#include "pontivax-core/collect.hpp"

#include <gtest/gtest.h>

#include "pontivax-core/test_dir.hpp"

namespace pontivax_core {
namespace {

namespace fs = std::filesystem;
using testing::TestDir;
using testing::write_text;

std::vector<std::string> names_of(const std::vector<SendFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

// Given a success, this records a test failure and returns an empty string, because error() must
// not be read from a result that holds a value.
std::string error_of(const CoreResult<std::vector<SendFile>>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return {};
  EXPECT_EQ(r.error().kind(), CoreErrorKind::Message);
  return r.error().display();
}

TEST(CollectFiles, ChosenFileGivesItsOwnName) {
  TestDir dir;
  write_text(dir / "docs" / "rapport.pdf", "12345");
  auto got = collect_files({dir / "docs" / "rapport.pdf"});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "rapport.pdf");
  // The listed path has its links resolved, so the expected one must be canonical too, in case the
  // temporary directory is itself reached through a link.
  EXPECT_EQ((*got)[0].path, fs::canonical(dir / "docs" / "rapport.pdf"));
  EXPECT_EQ((*got)[0].size, 5u);
}

TEST(CollectFiles, FolderNamesStartWithTheFolderAndLinksAreSkipped) {
  TestDir dir;
  write_text(dir / "Photos" / "2024" / "img01.jpg", "a");
  write_text(dir / "Photos" / "b.jpg", "bb");
  fs::create_directories(dir / "Photos" / "vide");
  write_text(dir / "elsewhere" / "secret.txt", "s");
  // One link to a file, one to a folder and one to nothing: none may be listed, and the dangling
  // one must not turn the listing into an error.
  fs::create_symlink(dir / "elsewhere" / "secret.txt", dir / "Photos" / "lien.txt");
  fs::create_directory_symlink(dir / "elsewhere", dir / "Photos" / "lien-dossier");
  fs::create_symlink(dir / "nowhere", dir / "Photos" / "dangling");

  auto got = collect_files({dir / "Photos"});
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(names_of(*got), (std::vector<std::string>{"Photos/2024/img01.jpg", "Photos/b.jpg"}));
  EXPECT_EQ((*got)[1].size, 2u);
  EXPECT_EQ((*got)[1].path, fs::canonical(dir / "Photos") / "b.jpg");
}

TEST(CollectFiles, ChosenLinkIsResolvedToItsTarget) {
  TestDir dir;
  write_text(dir / "real" / "target.txt", "t");
  fs::create_symlink(dir / "real" / "target.txt", dir / "alias.txt");
  auto got = collect_files({dir / "alias.txt"});
  ASSERT_TRUE(got.has_value());
  // The name comes from the resolved target, not from the link that was chosen.
  EXPECT_EQ(names_of(*got), std::vector<std::string>{"target.txt"});
}

TEST(CollectFiles, EmptyFolders) {
  TestDir dir;
  fs::create_directories(dir / "vide");
  write_text(dir / "a.txt", "a");
  EXPECT_EQ(error_of(collect_files({dir / "vide"})), "aucun fichier trouvé à envoyer");
  // An empty folder is no error as long as another chosen item yields a file.
  auto got = collect_files({dir / "vide", dir / "a.txt"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(names_of(*got), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(error_of(collect_files({})), "aucun fichier trouvé à envoyer");
}

TEST(CollectFiles, Errors) {
  TestDir dir;
  write_text(dir / "f.txt", "x");
  write_text(dir / "A" / "x" / "1.txt", "1");
  write_text(dir / "B" / "x" / "1.txt", "1");
  auto missing = (dir / "absent").string();
  auto err = error_of(collect_files({missing}));
  EXPECT_TRUE(err.starts_with(missing + " : ")) << err;
  // The separator takes three bytes, so a longer text proves that a reason follows it; its wording
  // depends on the system and is not compared.
  EXPECT_GT(err.size(), missing.size() + 3);
  EXPECT_EQ(error_of(collect_files({"/"})), "/ n'a pas de dossier parent");
  EXPECT_EQ(error_of(collect_files({dir / "f.txt", dir / "f.txt"})),
            "deux éléments portent le même nom : f.txt");
  EXPECT_EQ(error_of(collect_files({dir / "A" / "x", dir / "B" / "x"})),
            "deux éléments portent le même nom : x/1.txt");
}

TEST(CollectFiles, SameFolderNameFromTwoPlacesMergesWhenDisjoint) {
  TestDir dir;
  write_text(dir / "A" / "x" / "1.txt", "1");
  write_text(dir / "B" / "x" / "2.txt", "2");
  // Chosen in reverse order, so the sorted result cannot come from the order of choice.
  auto got = collect_files({dir / "B" / "x", dir / "A" / "x"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(names_of(*got), (std::vector<std::string>{"x/1.txt", "x/2.txt"}));
}

TEST(CollectFiles, SortedByBytes) {
  TestDir dir;
  for (auto n : {"a.txt", "B.txt", "a b/c", "a/c", "\xC3\xA9t\xC3\xA9.txt", "z.txt"}) write_text(dir / "d" / n, "x");
  auto got = collect_files({dir / "d"});
  ASSERT_TRUE(got.has_value());
  // 'B' (0x42) sorts before 'a' (0x61). After "a", space (0x20) precedes '.' (0x2E), which
  // precedes '/' (0x2F). The accented name starts with 0xC3 and so follows 'z' (0x7A).
  EXPECT_EQ(names_of(*got), (std::vector<std::string>{"d/B.txt", "d/a b/c", "d/a.txt", "d/a/c", "d/z.txt",
                                                      "d/\xC3\xA9t\xC3\xA9.txt"}));
}

TEST(CollectFiles, NonUtf8NameIsRefused) {
  TestDir dir;
  write_text(dir / "d" / "bad\xFFname", "x");
  // The lone byte FF appears as U+FFFD (EF BF BD), which keeps the message itself valid UTF-8.
  EXPECT_EQ(error_of(collect_files({dir / "d"})), "nom non UTF-8 : d/bad\xEF\xBF\xBDname");
}

}  // namespace
}  // namespace pontivax_core
