#include "pontivax-core/export.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "pontivax-core/export_plan.hpp"
#include "pontivax-core/store_test_support.hpp"
#include "pontivax-core/test_dir.hpp"
#include "ruvo-blobs/api/collection.hpp"
#include "ruvo-blobs/store/fs/actor/test_support.hpp"

namespace pontivax_core {
namespace {

namespace api = ruvo_blobs::api;
namespace rt = util::rt;
namespace fs = std::filesystem;
using ruvo_blobs::store::fs::testing::with_store;
using testing::read_text;
using testing::TestDir;
using testing::write_text;

using testing::Entries;

struct Imported {
  ruvo_blobs::Hash root;
  std::vector<ruvo_blobs::TempTag> tags;
};

// Stores the files and their collection; the tags keep them alive.
rt::awaitable<Imported> import_collection(api::Store store, Entries entries) {
  Imported out;
  std::vector<std::pair<std::string, ruvo_blobs::Hash>> pairs;
  for (auto& [name, content] : entries) {
    auto tag = co_await testing::add_blob(store, content);
    pairs.emplace_back(name, tag.hash());
    out.tags.push_back(std::move(tag));
  }
  // The coroutine keeps a reference: the collection must outlive it.
  const auto collection = ruvo_blobs::Collection::from_pairs(std::move(pairs));
  auto aw = api::collection_store(collection, store);
  auto root = co_await std::move(aw);
  EXPECT_TRUE(root.has_value());
  out.root = root->hash();
  out.tags.push_back(std::move(*root));
  co_return out;
}

struct Run {
  CoreResult<ExportResult> result = util::unexpected(CoreError::message("not run"));
  std::vector<ReceiveExporting> events;
};

rt::awaitable<Run> run_export(api::Store store, Path store_dir, Path dest, ruvo_blobs::Hash root,
                              std::function<void(const ReceiveExporting&)> also = {}) {
  Run run;
  auto aw = export_collection(store, store_dir, dest, root, [&](ReceiveEvent ev) {
    auto* e = std::get_if<ReceiveExporting>(&ev);
    ASSERT_NE(e, nullptr);
    run.events.push_back(*e);
    if (also) also(*e);
  });
  run.result = co_await std::move(aw);
  co_return run;
}

// Events 1..n, each with the collection's count.
void expect_events(const std::vector<ReceiveExporting>& events, std::uint64_t n, std::uint64_t count) {
  ASSERT_EQ(events.size(), n);
  for (std::uint64_t i = 0; i < n; ++i) {
    EXPECT_EQ(events[i].index, i + 1);
    EXPECT_EQ(events[i].count, count);
  }
}

TEST(ExportCollection, WritesEveryFileUnderSafeFreeNames) {
  TestDir t;
  const Path dest = t / "dest";
  const Path store_dir = t / "store";
  // Already in the destination: a folder "photos" and a file "rapport.pdf".
  write_text(dest / "photos" / "old.jpg", "old");
  write_text(dest / "rapport.pdf", "mine");
  const std::string big(300 * 1024 + 17, 'x');  // beyond what a store keeps inline
  const Entries entries = {
      {"photos/a.jpg", "A"},
      {"photos/été 2024/b c.jpg", big},
      {"rapport.pdf", "report"},
      {"vide.txt", ""},
      {"vide/encore vide.txt", ""},  // a file and a folder of other names, both empty content
      {"a:b.txt", "colon"},
      {"a_b.txt", "underscore"},      // the same once sanitised
      {"../évasion.txt", "escape"},   // never above the destination
  };
  with_store(store_dir, [&](api::Store store) -> rt::awaitable<void> {
    auto imported = co_await import_collection(store, entries);
    auto run = co_await run_export(store, store_dir, dest, imported.root);
    if (!run.result) ADD_FAILURE() << run.result.error().display();
    if (!run.result) co_return;
    expect_events(run.events, entries.size(), entries.size());
    EXPECT_EQ(run.result->count, entries.size());
    std::map<std::string, std::string> want = {
        {"photos (2)/a.jpg", "A"},
        {"photos (2)/été 2024/b c.jpg", big},
        {"rapport (2).pdf", "report"},
        {"vide.txt", ""},
        {"vide/encore vide.txt", ""},
        {"a_b.txt", "colon"},  // the first of two names that clean alike keeps it
        {"a_b (2).txt", "underscore"},
        {"_/évasion.txt", "escape"},
    };
    for (const auto& [rel, content] : want) {
      EXPECT_TRUE(fs::is_regular_file(dest / rel)) << rel;
      EXPECT_EQ(read_text(dest / rel), content) << rel;
    }
    // What was there before is untouched.
    EXPECT_EQ(read_text(dest / "photos" / "old.jpg"), "old");
    EXPECT_EQ(read_text(dest / "rapport.pdf"), "mine");
    // Each top-level item once, in plan order.
    std::vector<Path> top;
    for (const auto& p : run.result->paths) top.push_back(p.lexically_relative(dest));
    EXPECT_EQ(top, (std::vector<Path>{"photos (2)", "rapport (2).pdf", "vide.txt", "vide", "a_b.txt",
                                      "a_b (2).txt", "_"}));
    // The plan file records every target, in entry order.
    EXPECT_EQ(read_text(export_plan_path(store_dir)),
              "photos (2)/a.jpg\nphotos (2)/été 2024/b c.jpg\nrapport (2).pdf\nvide.txt\n"
              "vide/encore vide.txt\na_b.txt\na_b (2).txt\n_/évasion.txt");
  });
}

TEST(ExportCollection, ResumesWithTheSameTargetsAndNeverTrustsAnIntruder) {
  TestDir t;
  const Path dest = t / "dest";
  const Path store_dir = t / "store";
  const Entries entries = {{"d/1.txt", "one"}, {"d/2.txt", "two"}, {"d/3.txt", "three"},
                           {"d/4.txt", "four"}, {"d/5.txt", "five"}};
  with_store(store_dir, [&](api::Store store) -> rt::awaitable<void> {
    auto imported = co_await import_collection(store, entries);
    // First run: just before the third file, a link of the right size takes
    // its name, so the store refuses to write there and the export stops.
    write_text(t / "elsewhere.txt", "XXXXX");
    auto first = co_await run_export(store, store_dir, dest, imported.root, [&](const ReceiveExporting& e) {
      // The events come before any export has run, so the folder may not be there yet.
      if (e.index == 3) {
        fs::create_directories(dest / "d");
        fs::create_symlink(t / "elsewhere.txt", dest / "d" / "3.txt");
      }
    });
    CO_ASSERT(!(first.result.has_value()));
    EXPECT_EQ(first.result.error().kind(), CoreErrorKind::BlobStore);
    const std::string prefix = "erreur du magasin de blocs : export de " + (dest / "d" / "3.txt").string() + " : ";
    EXPECT_EQ(first.result.error().display().rfind(prefix, 0), 0u) << first.result.error().display();
    // The exports run a few at once: 4 and 5 had started and end whole.
    expect_events(first.events, 5, 5);
    EXPECT_EQ(read_text(dest / "d" / "1.txt"), "one");
    EXPECT_EQ(read_text(dest / "d" / "2.txt"), "two");
    EXPECT_EQ(read_text(dest / "d" / "4.txt"), "four");

    // Resume: five events, files 1, 2, 4 and 5 skipped (their data was moved out
    // of the store, so exporting them again could not succeed), the link is
    // not taken for an exported file and stays as it is, 3 gets the next
    // free name.
    auto second = co_await run_export(store, store_dir, dest, imported.root);
    if (!second.result) ADD_FAILURE() << second.result.error().display();
    if (!second.result) co_return;
    expect_events(second.events, 5, 5);
    EXPECT_TRUE(fs::is_symlink(dest / "d" / "3.txt"));
    EXPECT_EQ(read_text(t / "elsewhere.txt"), "XXXXX");
    for (auto [rel, content] : std::vector<std::pair<std::string, std::string>>{
             {"d/1.txt", "one"}, {"d/2.txt", "two"}, {"d/3 (2).txt", "three"}, {"d/4.txt", "four"},
             {"d/5.txt", "five"}})
      EXPECT_EQ(read_text(dest / rel), content) << rel;
    EXPECT_EQ(read_text(export_plan_path(store_dir)), "d/1.txt\nd/2.txt\nd/3 (2).txt\nd/4.txt\nd/5.txt");
    EXPECT_EQ(second.result->paths, std::vector<Path>{dest / "d"});

    // A third run finds everything in place and changes nothing.
    auto third = co_await run_export(store, store_dir, dest, imported.root);
    EXPECT_TRUE(third.result.has_value());
    expect_events(third.events, 5, 5);
  });
}

TEST(ExportCollection, ManyEntriesOfFewBlobsAllArriveWhileExportsRunTogether) {
  // Blobs past the inline limit: the first export of each moves the
  // store's data file, the others copy from where it went.
  TestDir t;
  const Path dest = t / "dest";
  const Path store_dir = t / "store";
  const std::vector<std::string> contents = {std::string(40000, 'a'), std::string(50000, 'b'), "small"};
  Entries entries;
  for (std::size_t i = 0; i < 70; ++i) entries.emplace_back("f" + std::to_string(i), contents[i % 3]);
  with_store(store_dir, [&](api::Store store) -> rt::awaitable<void> {
    auto imported = co_await import_collection(store, entries);
    auto run = co_await run_export(store, store_dir, dest, imported.root);
    if (!run.result) ADD_FAILURE() << run.result.error().display();
    expect_events(run.events, 70, 70);
    for (const auto& [name, content] : entries) EXPECT_EQ(read_text(dest / name), content) << name;
  });
}

TEST(ExportCollection, HostileNamesStayInsideTheDestination) {
  TestDir t;
  const Path dest = t / "dest";
  const Path store_dir = t / "store";
  const Entries entries = {
      {"/etc/passwd", "1"},           {"C:\\Windows\\x.txt", "2"}, {"CON.txt", "3"},
      {std::string("a\x01" "b.txt"), "4"}, {"..\\..\\up.txt", "5"},      {"dir/./f.txt", "6"},
      {"nul", "7"},                   {"trailing. ", "8"},
  };
  const std::map<std::string, std::string> want = {
      {"_/etc/passwd", "1"}, {"C_/Windows/x.txt", "2"}, {"_CON.txt", "3"}, {"a_b.txt", "4"},
      {"_/_/up.txt", "5"},   {"dir/f.txt", "6"},        {"_nul", "7"},     {"trailing", "8"},
  };
  with_store(store_dir, [&](api::Store store) -> rt::awaitable<void> {
    auto imported = co_await import_collection(store, entries);
    auto run = co_await run_export(store, store_dir, dest, imported.root);
    if (!run.result) ADD_FAILURE() << run.result.error().display();
  });
  std::map<std::string, std::string> got;
  for (const auto& e : fs::recursive_directory_iterator(dest))
    if (e.is_regular_file()) got[e.path().lexically_relative(dest).generic_string()] = read_text(e.path());
  EXPECT_EQ(got, want);
}

TEST(ExportCollection, CollectionThatCannotBeLoaded) {
  TestDir t;
  const Path dest = t / "dest";
  const Path store_dir = t / "store";
  with_store(store_dir, [&](api::Store store) -> rt::awaitable<void> {
    // A root with no entry at all.
    const std::string nothing, data = "data";
    auto empty_root = co_await testing::add_blob(store, nothing, ruvo_blobs::BlobKind::HashSeq);
    // A root of one file whose metadata lists two names.
    auto file = co_await testing::add_blob(store, data);
    auto meta_bytes = ruvo_blobs::encode_collection_metadata(std::vector<std::string>{"a", "b"});
    CO_ASSERT(meta_bytes.has_value());
    const std::string meta_text(meta_bytes->begin(), meta_bytes->end());
    auto meta = co_await testing::add_blob(store, meta_text);
    auto seq = ruvo_blobs::HashSeq::from_hashes(std::vector<ruvo_blobs::Hash>{meta.hash(), file.hash()});
    const std::string seq_text(seq.bytes().view().begin(), seq.bytes().view().end());
    auto mismatch_root = co_await testing::add_blob(store, seq_text,
                                      ruvo_blobs::BlobKind::HashSeq);
    struct Case {
      ruvo_blobs::Hash root;
      const char* text;
    };
    const std::vector<Case> cases = {
        {empty_root.hash(), "erreur du magasin de blocs : empty hash seq"},
        {mismatch_root.hash(), "erreur du magasin de blocs : names and links length mismatch"},
    };
    for (const auto& c : cases) {
      auto run = co_await run_export(store, store_dir, dest, c.root);
      CO_ASSERT(!(run.result.has_value()));
      EXPECT_EQ(run.result.error().kind(), CoreErrorKind::BlobStore);
      EXPECT_EQ(run.result.error().display(), c.text);
      EXPECT_TRUE(run.events.empty());
      EXPECT_FALSE(fs::exists(export_plan_path(store_dir)));
    }
    // A root the store does not hold.
    auto missing = co_await run_export(store, store_dir, dest, ruvo_blobs::Hash::of("absent"));
    CO_ASSERT(!(missing.result.has_value()));
    EXPECT_EQ(missing.result.error().kind(), CoreErrorKind::BlobStore);
  });
}

TEST(ExportCollection, PlanFileThatCannotBeWrittenIsAnIoError) {
  TestDir t;
  const Path dest = t / "dest";
  const Path store_dir = t / "store";
  const Entries entries = {{"a.txt", "a"}};
  with_store(store_dir, [&](api::Store store) -> rt::awaitable<void> {
    auto imported = co_await import_collection(store, entries);
    // The plan's temporary file cannot be created where a folder sits.
    fs::create_directories(export_plan_path(store_dir).string() + ".tmp/x");
    auto run = co_await run_export(store, store_dir, dest, imported.root);
    CO_ASSERT(!(run.result.has_value()));
    EXPECT_EQ(run.result.error().kind(), CoreErrorKind::Io);
    EXPECT_TRUE(run.events.empty());
    EXPECT_FALSE(fs::exists(dest / "a.txt"));
  });
}

}  // namespace
}  // namespace pontivax_core
