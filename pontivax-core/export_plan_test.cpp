/*
 * Checks how the names of a collection become target paths, and that the plan file brings the same
 * targets back later. Names go through build_export_plan, which looks at the disk but writes
 * nothing there; load_or_build_export_plan saves the result as text, and a later call parses that
 * text before it considers building again. Tables drive the naming rules and the parsing rules,
 * while several tests first put real files, folders or links in place, because whatever exists at
 * planning time changes the targets.
 */
#include "pontivax-core/export_plan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pontivax-core/test_dir.hpp"

namespace pontivax_core {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TestDir;
using testing::write_text;

// The store lies below dest, so creating it creates dest too. Members are initialised in
// declaration order: root must stay ahead of the two paths computed from it.
struct Dirs {
  TestDir root;
  fs::path dest = root / "dest";
  fs::path store = root / "dest" / ".pontivax-partial" / std::string(64, 'a');
  Dirs() { fs::create_directories(store); }
};

TEST(ExportPlan, FolderTakenGoesToNumberedFolder) {
  Dirs d;
  fs::create_directories(d.dest / "photos");
  // Only the first entry looks for a free top-level name; the second finds that choice under the
  // same first component, so both files stay in one folder.
  auto choice = load_or_build_export_plan(d.store, d.dest, {"photos/a.jpg", "photos/b.jpg"});
  ASSERT_TRUE(choice.has_value());
  EXPECT_FALSE(choice->from_file);
  EXPECT_EQ(choice->plan, (ExportPlan{d.dest / "photos (2)" / "a.jpg", d.dest / "photos (2)" / "b.jpg"}));
  EXPECT_EQ(read_text(d.store / "export-plan.txt"), "photos (2)/a.jpg\nphotos (2)/b.jpg");
  // The temporary file was renamed over the plan, not copied, so nothing of it remains.
  EXPECT_FALSE(fs::exists(d.store / "export-plan.txt.tmp"));
  EXPECT_EQ(exported_top_level(d.dest, choice->plan), std::vector<fs::path>{d.dest / "photos (2)"});
}

TEST(ExportPlan, ManyEntriesOfOneNameGetConsecutiveNumbers) {
  // Each entry continues where the previous one of its name stopped, so
  // this stays a few thousand file-system calls.
  TestDir root;
  fs::path dest = root / "dest";
  write_text(dest / "a (3).txt", "x");
  write_text(dest / "c.txt", "x");
  std::vector<std::string> entries(8000, "a.txt");
  entries.push_back("b.txt");
  entries.insert(entries.end(), 3, "c.txt");
  auto plan = build_export_plan(dest, entries);
  ASSERT_EQ(plan.size(), entries.size());
  EXPECT_EQ(plan[0], dest / "a.txt");
  // Numbers run on, skipping the one on disk.
  for (std::uint32_t i = 1; i < 8000; ++i) {
    // Entry 0 takes the plain name. Entry 1 gets (2), entry 2 finds (3) on disk and gets (4), and
    // from there the number is i + 2, up to (8001) for entry 7999.
    ASSERT_EQ(plan[i], dest / fmt::format("a ({}).txt", i + 1 < 3 ? i + 1 : i + 2));
  }
  // The counter belongs to one base path, so the long run of a.txt does not number this entry.
  EXPECT_EQ(plan[8000], dest / "b.txt");
  // A taken top-level name moves the item; its repeats number that.
  EXPECT_EQ(plan[8001], dest / "c (2).txt");
  EXPECT_EQ(plan[8002], dest / "c (2) (2).txt");
  EXPECT_EQ(plan[8003], dest / "c (2) (3).txt");
}

TEST(ExportPlan, BuildTable) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    // A path with a slash brings its folder along: d/f.txt makes d itself taken, which is why both
    // entries of that case move to d (2).
    V existing;  // files already in the destination
    V names;
    // Paired with names by index. In the last case the second a.txt takes a (2).txt, so the entry
    // really named a (2).txt finds it planned and becomes a (2) (2).txt.
    V targets;   // relative to the destination
  } cases[] = {
      {"taken twice", {"rapport.pdf", "rapport (2).pdf"}, {"rapport.pdf"}, {"rapport (3).pdf"}},
      {"same after sanitising", {}, {"dir/a<b.txt", "dir/a>b.txt"}, {"dir/a_b.txt", "dir/a_b (2).txt"}},
      {"top-level collision", {}, {"a:b", "a|b"}, {"a_b", "a_b (2)"}},
      {"climbing out", {}, {"../../etc/passwd", "/abs"}, {"_/_/etc/passwd", "_/abs"}},
      {"reserved and dots", {}, {"CON/aux.txt", "./x/./y"}, {"_CON/_aux.txt", "x/y"}},
      {"inner file taken", {"d/f.txt"}, {"d/f.txt", "d/g.txt"}, {"d (2)/f.txt", "d (2)/g.txt"}},
      {"empty collection", {}, {}, {}},
      // A file A/x and a folder B/x chosen together: two top-level items.
      {"a file and a folder of one name", {}, {"x", "x/y"}, {"x", "x (2)/y"}},
      {"file and folder, name taken", {"x"}, {"x", "x/y", "x/z"}, {"x (2)", "x (3)/y", "x (3)/z"}},
      {"folder listed first", {}, {"x/y", "x"}, {"x/y", "x (2)"}},
      // The same below the top-level item: the folder moves, whichever comes first.
      {"a file and a folder of one name inside", {}, {"t/x", "t/x/y", "t/x/z/w"}, {"t/x", "t/x (2)/y", "t/x (2)/z/w"}},
      {"inner folder listed first", {}, {"t/x/y", "t/x", "t/x/z"}, {"t/x/y", "t/x (2)", "t/x/z"}},
      {"inner folder on a numbered file", {}, {"t/x", "t/x", "t/x (2)/y"}, {"t/x", "t/x (2)", "t/x (2) (2)/y"}},
      {"numbered name also sent", {}, {"a.txt", "a.txt", "a (2).txt"}, {"a.txt", "a (2).txt", "a (2) (2).txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new root for each case, or the files of one case would take names in the next.
    TestDir root;
    fs::path dest = root / "dest";
    fs::create_directories(dest);
    for (const auto& e : c.existing) write_text(dest / e, "x");
    auto plan = build_export_plan(dest, c.names);
    ASSERT_EQ(plan.size(), c.targets.size());
    for (std::size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(plan[i], dest / c.targets[i]);
  }
}

TEST(ExportPlan, DanglingLinkAtTargetIsNotFree) {
  Dirs d;
  fs::create_directories(d.dest);
  // The link's target is never created. A check that follows links would report the name as free,
  // so the lookup has to see the link itself.
  fs::create_symlink(d.root / "outside.txt", d.dest / "a.txt");
  auto plan = build_export_plan(d.dest, {"a.txt"});
  EXPECT_EQ(plan, ExportPlan{d.dest / "a (2).txt"});
}

TEST(ExportPlan, WrittenPlanIsReadBackAndTrusted) {
  Dirs d;
  // The last name has 254 bytes, past the 200-byte limit, so reading back must also accept a
  // shortened component.
  std::vector<std::string> names{"photos/a.jpg", "b.txt", std::string(250, 'n') + ".txt"};
  auto first = load_or_build_export_plan(d.store, d.dest, names);
  ASSERT_TRUE(first.has_value());
  // The targets now exist, so a rebuilt plan would differ.
  for (const auto& t : first->plan) write_text(t, "x");
  auto again = load_or_build_export_plan(d.store, d.dest, names);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->from_file);
  EXPECT_EQ(again->plan, first->plan);
}

TEST(ExportPlan, OwnPlansWithCutAndNumberedNamesStayTrusted) {
  Dirs d;
  // A 200-byte cut that ends in a dot, and a numbered variant past 200 bytes.
  std::string cut_dot = std::string(199, 'a') + ". b";
  // Exactly 200 bytes, so it is not cut; being taken on disk, it gains " (2)" and reaches 204.
  std::string long_name = std::string(200, 'b');
  fs::create_directories(d.dest);
  write_text(d.dest / long_name, "x");
  std::vector<std::string> names{cut_dot, long_name};
  auto plan = build_export_plan(d.dest, names);
  EXPECT_GT(plan[1].filename().string().size(), 200u);
  auto parsed = parse_export_plan(export_plan_text(d.dest, plan), d.dest, names.size());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, plan);
}

TEST(ExportPlan, ParseTrustRules) {
  // Parsing works on text alone and never touches the disk, so this folder need not exist.
  fs::path dest = "/dest";
  struct Case {
    const char* what;
    std::string text;
    // The count the caller expects. A final line feed adds no line, so "a\n" is one line and "" is
    // none, but "\n" is one empty line, refused for its empty component.
    std::size_t entries;
    std::optional<ExportPlan> plan;
  } cases[] = {
      {"lf", "a/b.txt\nc.txt", 2, ExportPlan{"/dest/a/b.txt", "/dest/c.txt"}},
      {"crlf", "a/b.txt\r\nc.txt\r\n", 2, ExportPlan{"/dest/a/b.txt", "/dest/c.txt"}},
      {"final lf", "a\n", 1, ExportPlan{"/dest/a"}},
      {"empty", "", 0, ExportPlan{}},
      {"one line too many", "a\nb\nc", 2, std::nullopt},
      {"one line too few", "a", 2, std::nullopt},
      {"parent", "../evil.txt", 1, std::nullopt},
      {"inner parent", "a/../../evil.txt", 1, std::nullopt},
      {"dot", "./a", 1, std::nullopt},
      {"absolute", "/etc/passwd", 1, std::nullopt},
      {"empty component", "a//b", 1, std::nullopt},
      {"empty line", "\n", 1, std::nullopt},
      {"backslash", "a\\..\\b", 1, std::nullopt},
      {"reserved", "CON", 1, std::nullopt},
      {"leading blank", " a", 1, std::nullopt},
      {"trailing dot", "a.", 1, std::nullopt},
      {"control", "a\tb", 1, std::nullopt},
      {"not utf-8", "a\xFF", 1, std::nullopt},
      {"duplicate", "a\na", 2, std::nullopt},
      {"unicode", "\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80.txt", 1,
       ExportPlan{fs::path("/dest/\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80.txt")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_export_plan(c.text, dest, c.entries), c.plan);
  }
}

TEST(ExportPlan, UntrustedFileIsReplacedByNewPlan) {
  for (std::string bad : {"a.txt\nb.txt\nc.txt", "a.txt", "../../x\nb.txt", "a.txt\n\xFF"}) {
    SCOPED_TRACE(bad);
    // Apart from the store's own folder the destination is empty, so the rebuilt plan keeps both
    // names unnumbered.
    Dirs d;
    write_text(d.store / "export-plan.txt", bad);
    auto choice = load_or_build_export_plan(d.store, d.dest, {"a.txt", "b.txt"});
    ASSERT_TRUE(choice.has_value());
    EXPECT_FALSE(choice->from_file);
    EXPECT_EQ(choice->plan, (ExportPlan{d.dest / "a.txt", d.dest / "b.txt"}));
    EXPECT_EQ(read_text(d.store / "export-plan.txt"), "a.txt\nb.txt");
  }
}

TEST(ExportPlan, UnwritablePlanIsAnIoError) {
  Dirs d;
  // The absent plan file is no error in itself: a plan is built first, and the failure comes from
  // creating the temporary file in a folder that nobody makes.
  auto choice = load_or_build_export_plan(d.root / "missing-store", d.dest, {"a"});
  ASSERT_FALSE(choice.has_value());
  EXPECT_EQ(choice.error().kind(), CoreErrorKind::Io);
}

TEST(ExportPlan, AlreadyExportedOnlyForRegularFileOfTheBlobSize) {
  Dirs d;
  write_text(d.dest / "done.bin", "12345");
  write_text(d.dest / "short.bin", "12");
  fs::create_directories(d.dest / "dir.bin");
  fs::create_symlink(d.dest / "done.bin", d.dest / "link.bin");
  EXPECT_TRUE(already_exported(d.dest / "done.bin", 5));
  EXPECT_FALSE(already_exported(d.dest / "short.bin", 5));  // cut short by an earlier run
  // Refused for its type, before the size is compared.
  EXPECT_FALSE(already_exported(d.dest / "dir.bin", 0));
  // Following the link would reach five bytes and wrongly count as done.
  EXPECT_FALSE(already_exported(d.dest / "link.bin", 5));
  EXPECT_FALSE(already_exported(d.dest / "absent.bin", 0));
}

TEST(ExportPlan, TopLevelItemsOncePerItemInPlanOrder) {
  fs::path dest = "/d";
  // /elsewhere/x parts from the destination after the root slash and is left out; the second file
  // under b and the repeated a.txt add nothing new.
  ExportPlan plan{"/d/b/1", "/d/a.txt", "/d/b/2/3", "/elsewhere/x", "/d/a.txt"};
  EXPECT_EQ(exported_top_level(dest, plan), (std::vector<fs::path>{"/d/b", "/d/a.txt"}));
}

TEST(ExportPlan, Paths) {
  auto root = ruvo_blobs::Hash::of("x");
  // The folder name comes from the root hash, so the same collection finds its store again and
  // another one gets its own.
  EXPECT_EQ(partial_store_dir("/dl", root), fs::path("/dl/.pontivax-partial") / root.to_hex());
  EXPECT_EQ(export_plan_path("/s"), fs::path("/s/export-plan.txt"));
}

}  // namespace
}  // namespace pontivax_core
