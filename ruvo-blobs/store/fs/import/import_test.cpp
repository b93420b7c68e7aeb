/*
 * Runs the three imports to their end against real files in a throwaway folder and checks the
 * progress items, the hash, where data and outboard land, and what stays on disk. Apart from the
 * test that drops the progress stream, each test makes a Fixture, takes its options from
 * options_for and gives run_import a function that starts one import; the Run that comes back
 * holds all the results. An entry owns its temporary files, so a Run is declared after its
 * Fixture, and the temp folder is checked for emptiness only once no entry is left.
 */
#include "ruvo-blobs/store/fs/import/import.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <sys/stat.h>

#include "blake3/blake3.hpp"

namespace ruvo_blobs::store::fs::import {
namespace {

namespace fs = std::filesystem;
namespace rt = util::rt;
using api::ImportProgressItem;
using K = ImportProgressItem::Kind;
using Items = std::vector<std::pair<K, std::uint64_t>>;

// The fixed seed makes the bytes depend on n alone, so a failing case can be repeated, and a
// shorter pattern is a prefix of a longer one.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(7);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

struct Fixture {
  fs::path root;
  fs::path temp;
  Fixture() {
    // Process id plus a random number keeps test processes running side by side, and the fixtures
    // within one process, out of each other's folders.
    root = fs::temp_directory_path() / ("import-task-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    // Sources go into root and the import's own files into temp, so that temp_empty speaks of the
    // import's leftovers alone.
    temp = root / "temp";
    fs::create_directories(temp);
  }
  ~Fixture() { fs::remove_all(root); }
  fs::path file(const std::string& name, const std::vector<std::uint8_t>& data) const {
    auto p = root / name;
    auto f = util::os::open(p, util::os::OpenOptions::create_truncate());
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function returning
    // a path does not allow.
    EXPECT_TRUE(f && util::os::write_all_at(*f, data, 0));
    return p;
  }
  bool temp_empty() const { return fs::is_empty(temp); }
};

// The capture channel stands in for the store's internal channel.
struct Run {
  // In order of arrival and without the Error item, which goes to the next field. An unset entry
  // means that nothing was handed over.
  Items items;
  std::optional<util::IoError> error;
  std::optional<ImportEntry> entry;
};

// Calls start with the progress sender and the context, awaits the import it returns, and reads
// both channels only afterwards. The import therefore runs with nobody receiving, and whatever it
// sends has to fit into the channels.
template <class Start>
Run run_import(const ImportOptions& options, Start start) {
  Run out;
  rt::block_on([&]() -> rt::awaitable<void> {
    // HashOffset items are dropped when the channel is full, so the room must exceed the longest
    // list for an exact comparison; the largest input of the table, 258 groups, sends 258 of them.
    auto [tx, rx] = api::mpsc::channel<ImportProgressItem>(100000);
    // The hand-over waits for room, and nothing is received before the import ends: with no free
    // place here block_on would not return.
    auto [ftx, frx] = api::mpsc::channel<FinishImport>(4);
    ImportContext ctx{options, hand_over_to(std::move(ftx))};
    auto aw = start(std::move(tx), std::move(ctx));
    co_await std::move(aw);
    for (;;) {
      // The import has ended, so an empty channel means there is no more to come; try_recv finds
      // that out without waiting.
      auto item = rx.try_recv();
      if (!item) break;
      if (item->kind == K::Error) {
        out.error = item->error;
      } else {
        out.items.emplace_back(item->kind, item->value);
      }
    }
    if (auto f = frx.try_recv()) out.entry.emplace(std::move(f->entry));
  }());
  return out;
}

// By default the clone is refused, which pushes a copying import onto its read and write path
// whatever the file system can do. With clone_works a plain copy may take the clone's place, so
// the cloned path is tested on file systems without clones too.
ImportOptions options_for(const Fixture& fx, bool clone_works = false) {
  ImportOptions o;
  o.temp_dir = fx.temp;
  o.clone = [clone_works](const Path& from, const Path& to) -> util::IoResult<void> {
    if (!clone_works) return util::unexpected(util::IoError(util::IoKind::Unsupported, "no clones here"));
    auto r = util::os::clone_or_copy(from, to);
    if (!r) return util::unexpected(r.error());
    return {};
  };
  return o;
}

Items hash_offsets(std::uint64_t size) {
  Items v;
  // The first test lets an empty input through once, as it still counts as one group: size 0 gives
  // offset 0, and 16385 gives 0 and 16384.
  for (std::uint64_t o = 0; o == 0 || o < size; o += 16384) v.emplace_back(K::HashOffset, o);
  return v;
}

// Takes the first list by value, so the expectations in a const case table can be passed in and
// stay as they are.
Items cat(Items a, const Items& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ImportPath, Table) {
  struct Case {
    const char* name;
    std::size_t size;
    api::ImportMethod mode;
    bool clone_works;
    Items want;             // before the HashOffset items
    std::size_t source;     // variant index: 0 TempFile, 1 External, 2 Memory
    bool outboard_in_memory;
    bool one_pass = false;  // copied and hashed together: no HashOffset items
  };
  using M = api::ImportMethod;
  // The sizes sit on both sides of two limits. 16384 bytes stay in memory and 16385 go to a file.
  // An outboard has 64 bytes for each group but one: 257 groups need 256 * 64 = 16384 bytes and
  // stay in memory, while one byte more makes 258 groups and 16448 bytes, which go to a file.
  const Case cases[] = {
      {"empty", 0, M::Copy, false, {{K::Size, 0}, {K::CopyFinished, 0}}, 2, true},
      {"one group in memory", 16384, M::TryReference, false, {{K::Size, 16384}, {K::CopyFinished, 0}}, 2, true},
      {"copied", 16385, M::Copy, false, {{K::Size, 16385}, {K::CopyOffset, 0}, {K::CopyFinished, 0}}, 0, true, true},
      {"cloned", 16385, M::Copy, true, {{K::Size, 16385}, {K::CopyFinished, 0}}, 0, true},
      {"referenced", 16385, M::TryReference, false, {{K::Size, 16385}}, 1, true},
      {"3 MiB copied",
       3 << 20,
       M::Copy,
       false,
       {{K::Size, 3 << 20}, {K::CopyOffset, 0}, {K::CopyOffset, 1048576}, {K::CopyOffset, 2097152}, {K::CopyFinished, 0}},
       0,
       true,
       true},
      {"257 groups: outboard in memory", 4210688, M::TryReference, false, {{K::Size, 4210688}}, 1, true},
      {"258 groups: outboard in a file", 4210689, M::TryReference, false, {{K::Size, 4210689}}, 1, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    auto data = pattern(c.size);
    auto path = fx.file("src", data);
    // The scope id differs from zero so that the check below shows it was carried through to the
    // entry.
    api::ImportPathRequest req{path, c.mode, BlobKind::Raw, api::TempTagScope{3}};
    auto r = run_import(options_for(fx, c.clone_works), [&](ProgressSender tx, ImportContext ctx) {
      return import_path(req, std::move(tx), std::move(ctx));
    });
    ASSERT_FALSE(r.error) << r.error->display();
    // A cloned, referenced or in-memory input is hashed in a stage of its own, which adds one
    // HashOffset per group after the items listed in the case.
    EXPECT_EQ(r.items, c.one_pass ? c.want : cat(c.want, hash_offsets(c.size)));
    ASSERT_TRUE(r.entry);
    EXPECT_EQ(r.entry->hash, Hash(blake3::hash(data)));
    EXPECT_EQ(r.entry->scope.id, 3u);
    EXPECT_EQ(r.entry->source.v.index(), c.source);
    EXPECT_EQ(r.entry->source.size(), c.size);
    EXPECT_EQ(r.entry->outboard.is_mem(), c.outboard_in_memory);
    // Rounded up, and at least one so that an empty file gives zero pairs and not an underflow:
    // 16385 bytes are 2 groups and one pair of 64 bytes.
    const std::uint64_t groups = std::max<std::uint64_t>(1, (c.size + 16383) / 16384);
    if (r.entry->outboard.is_mem()) {
      EXPECT_EQ(r.entry->outboard.mem().size(), (groups - 1) * 64);
    } else {
      EXPECT_EQ(fs::file_size(r.entry->outboard.file().path()), (groups - 1) * 64);
    }
    // Only what the entry holds is left in the temp folder; dropping it
    // removes that too.
    r.entry.reset();
    EXPECT_TRUE(fx.temp_empty());
  }
}

TEST(ImportPath, CopyInOnePassStoresExactlyTheHashedBytes) {
  // Each way the one pass reads (one group, groups read in turn, the ring
  // read ahead, slices on several threads) writes what it hashed.
  struct Case {
    const char* name;
    std::size_t size;
    unsigned threads;
  };
  // Reading ahead starts at 1 MiB, so 1000000 bytes stay just below it; several threads need 8 MiB
  // as well as a thread count above one. The odd bytes at the end leave a short last group in each
  // case.
  const Case cases[] = {
      {"two groups", 16385, 1},
      {"read in turn", 1000000, 1},
      {"read ahead", (3 << 20) + 777, 1},
      {"several threads", (20 << 20) + 5, 4},
  };
  // Declared outside the loop, so it outlives every import that puts jobs on it.
  util::rt::BlockingPool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    auto data = pattern(c.size);
    auto path = fx.file("src", data);
    ImportOptions o = options_for(fx);
    o.hash_threads = c.threads;
    o.hash_pool = &pool;
    // With 4 threads a window is 64 groups, or 1 MiB. The 1281 groups of the largest case then
    // take 21 windows, the last holding a single group of 5 bytes, so the two window buffers are
    // swapped many times.
    o.window_groups_per_thread = 16;
    api::ImportPathRequest req{path, api::ImportMethod::Copy, BlobKind::Raw, {}};
    auto r = run_import(o, [&](ProgressSender tx, ImportContext ctx) {
      return import_path(req, std::move(tx), std::move(ctx));
    });
    ASSERT_FALSE(r.error) << r.error->display();
    ASSERT_TRUE(r.entry);
    EXPECT_EQ(r.entry->hash, Hash(blake3::hash(data)));
    const auto& source = std::get<TempFileInput>(r.entry->source.v);
    // Read while the entry is still alive, since dropping it removes the file.
    auto stored = util::os::read_file(source.path.path());
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == data);
    Items want{{K::Size, c.size}};
    // One item per started MiB: 20 MiB and 5 bytes give 21, the last at 20971520. The loop's o
    // hides the options of the same name.
    for (std::uint64_t o = 0; o < c.size; o += 1 << 20) want.emplace_back(K::CopyOffset, o);
    want.emplace_back(K::CopyFinished, 0);
    EXPECT_EQ(r.items, want);
  }
}

TEST(ImportPath, PathWithoutUtf8FormIsCopiedNotReferenced) {
  Fixture fx;
  // One byte above the in-memory limit; a smaller file would end up in memory, and the test would
  // say nothing about copy against reference.
  auto data = pattern(16385);
  fs::create_directories(fx.root / "dossier\xe9");  // Latin-1, not UTF-8
  // The slash also ends the hex escape; a hex digit straight after it would be read as part of the
  // same character.
  auto path = fx.file("dossier\xe9/f", data);
  api::ImportPathRequest req{path, api::ImportMethod::TryReference, BlobKind::Raw, api::TempTagScope{1}};
  auto r = run_import(options_for(fx), [&](ProgressSender tx, ImportContext ctx) {
    return import_path(req, std::move(tx), std::move(ctx));
  });
  ASSERT_FALSE(r.error) << r.error->display();
  ASSERT_TRUE(r.entry);
  EXPECT_EQ(r.entry->source.v.index(), 0u);  // a temporary copy
  EXPECT_EQ(r.entry->hash, Hash(blake3::hash(data)));
}

TEST(ImportPath, Refusals) {
  Fixture fx;
  struct Case {
    Path path;
    const char* text;
  };
  const Case cases[] = {
      {"relative/file", "path must be absolute"},
      {fx.root, "path is not a file or symlink"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    api::ImportPathRequest req{c.path, api::ImportMethod::Copy, BlobKind::Raw, {}};
    auto r = run_import(options_for(fx), [&](ProgressSender tx, ImportContext ctx) {
      return import_path(req, std::move(tx), std::move(ctx));
    });
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind(), util::IoKind::InvalidInput);
    EXPECT_EQ(r.error->display(), c.text);
    // No Size item either: the path is refused before any progress is reported.
    EXPECT_TRUE(r.items.empty());
    EXPECT_FALSE(r.entry);
  }
}

// The link passes the check for a file or symlink, and the size comes from the pipe behind it,
// which reports 0. An import that opened the pipe for an ordinary blocking read would hang here,
// as nobody writes to it.
TEST(ImportPath, LinkToAPipeImportsWhatItsSizeSays) {
  Fixture fx;
  auto fifo = fx.root / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, fx.root / "link");
  api::ImportPathRequest req{fx.root / "link", api::ImportMethod::Copy, BlobKind::Raw, {}};
  auto r = run_import(options_for(fx), [&](ProgressSender tx, ImportContext ctx) {
    return import_path(req, std::move(tx), std::move(ctx));
  });
  ASSERT_FALSE(r.error) << r.error->display();
  ASSERT_TRUE(r.entry);
  EXPECT_EQ(r.entry->hash, EMPTY_HASH);
}

TEST(ImportPath, FileThatShrinksAfterStat) {
  Fixture fx;
  auto path = fx.file("src", pattern(100000));
  ImportOptions o = options_for(fx);
  // The copy starts with a failed clone: shrink the file right then, after
  // its size was read.
  o.clone = [](const Path& from, const Path&) -> util::IoResult<void> {
    // The import has recorded 100000 bytes and now finds 50000, so its exact read runs into the
    // end of the file.
    fs::resize_file(from, 50000);
    return util::unexpected(util::IoError(util::IoKind::Unsupported));
  };
  api::ImportPathRequest req{path, api::ImportMethod::Copy, BlobKind::Raw, {}};
  auto r = run_import(o, [&](ProgressSender tx, ImportContext ctx) {
    return import_path(req, std::move(tx), std::move(ctx));
  });
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind(), util::IoKind::UnexpectedEof);
  EXPECT_EQ(r.error->display(), "failed to fill whole buffer");
  EXPECT_FALSE(r.entry);
  // The failed import has taken its partly made temporary copy with it.
  EXPECT_TRUE(fx.temp_empty());
}

// Here the clone succeeds but holds a different number of bytes than was recorded. Growing appends
// zeros, so the first 100000 bytes are still the pattern and its hash must come out; shrinking
// leaves too few bytes and must fail.
TEST(ImportPath, CloneOfAFileThatChangedAfterStatIsHeldToTheRecordedSize) {
  const auto data = pattern(100000);
  struct Case {
    const char* name;
    std::uintmax_t resize_to;
    bool ok;
  };
  for (const Case& c : {Case{"grew", 150000, true}, Case{"shrank", 50000, false}}) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    auto path = fx.file("src", data);
    ImportOptions o = options_for(fx, true);
    const std::uintmax_t to = c.resize_to;
    o.clone = [to](const Path& from, const Path& dest) -> util::IoResult<void> {
      fs::resize_file(from, to);
      auto r = util::os::clone_or_copy(from, dest);
      if (!r) return util::unexpected(r.error());
      return {};
    };
    api::ImportPathRequest req{path, api::ImportMethod::Copy, BlobKind::Raw, {}};
    auto r = run_import(o, [&](ProgressSender tx, ImportContext ctx) {
      return import_path(req, std::move(tx), std::move(ctx));
    });
    if (!c.ok) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->kind(), util::IoKind::UnexpectedEof);
      EXPECT_FALSE(r.entry);
      EXPECT_TRUE(fx.temp_empty());
      continue;
    }
    ASSERT_FALSE(r.error) << r.error->display();
    ASSERT_TRUE(r.entry);
    EXPECT_EQ(r.entry->hash, Hash::of(util::ByteView(data)));
    const auto& source = std::get<TempFileInput>(r.entry->source.v);
    // The clone had 150000 bytes, so the surplus has to be cut off the stored file and not merely
    // left out of the hash.
    EXPECT_EQ(fs::file_size(source.path.path()), data.size());
  }
}

// Written without run_import, which keeps the receiver until the import is over; here it has to go
// while the import is under way, hence the spawned task.
TEST(ImportPath, DroppedProgressStreamStopsTheCopyAndLeavesNoFile) {
  Fixture fx;
  auto path = fx.file("src", pattern(8 << 20));
  bool handed_over = false;
  rt::block_on([&]() -> rt::awaitable<void> {
    auto [tx, rx] = api::mpsc::channel<ImportProgressItem>(32);
    auto [ftx, frx] = api::mpsc::channel<FinishImport>(4);
    ImportContext ctx{options_for(fx), hand_over_to(std::move(ftx))};
    api::ImportPathRequest req{path, api::ImportMethod::Copy, BlobKind::Raw, {}};
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = rt::spawn(ex, import_path(std::move(req), std::move(tx), std::move(ctx)));
    // Receiving Size shows that the import has started. The block further down then moves the
    // receiver into a local that dies at once, which closes the channel under the running import.
    auto first = co_await rx.recv();
    EXPECT_TRUE(first && first->kind == K::Size);
    { auto gone = std::move(rx); }
    auto joined = co_await task.join();
    EXPECT_TRUE(joined);
    // Looked at after the join, when no hand-over can still follow, and kept in a variable outside
    // because the channel ends with the coroutine.
    handed_over = frx.try_recv().has_value();
  }());
  EXPECT_FALSE(handed_over);
  EXPECT_TRUE(fx.temp_empty());
}

TEST(ImportBytes, SmallAndLarge) {
  struct Case {
    std::size_t size;
    Items want;
  };
  // The data is in memory already, so there are no CopyOffset items even for the size that is
  // written to a file. Unlike a small path import, a small bytes import reports no HashOffset.
  const Case cases[] = {
      {0, {{K::Size, 0}, {K::CopyFinished, 0}}},
      {16384, {{K::Size, 16384}, {K::CopyFinished, 0}}},
      {16385, {{K::Size, 16385}, {K::CopyFinished, 0}, {K::HashOffset, 0}, {K::HashOffset, 16384}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    Fixture fx;
    auto data = pattern(c.size);
    api::ImportBytes req{util::Bytes::copy_from(util::ByteView(data)), BlobKind::HashSeq, {}};
    auto r = run_import(options_for(fx), [&](ProgressSender tx, ImportContext ctx) {
      return import_bytes(req, std::move(tx), std::move(ctx));
    });
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.items, c.want);
    ASSERT_TRUE(r.entry);
    EXPECT_EQ(r.entry->hash, Hash(blake3::hash(data)));
    EXPECT_EQ(r.entry->format, BlobKind::HashSeq);
    EXPECT_EQ(r.entry->source.v.index(), c.size > 16384 ? 0u : 2u);
  }
}

// Each chunk is filled with its own number, starting at 0. The sender belongs to the coroutine and
// closes when it ends, so done = false gives a stream that stops without its done message.
awaitable<void> feed(api::mpsc::Sender<api::ByteStreamMessage> tx, std::vector<std::size_t> chunks, bool done) {
  std::uint8_t fill = 0;
  for (auto n : chunks) {
    auto m = api::ByteStreamMessage::chunk(util::Bytes(std::vector<std::uint8_t>(n, fill++)));
    (void)co_await tx.send(std::move(m));
  }
  if (done) {
    auto m = api::ByteStreamMessage::done();
    (void)co_await tx.send(std::move(m));
  }
}

TEST(ImportByteStream, Table) {
  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;
    bool done;
    Items want;  // before the HashOffset items
    bool fails;
  };
  // CopyOffset carries the total received so far, and Size follows it because the length is known
  // only at the end. A lone chunk has no CopyOffset. With three chunks of 10000 the second takes
  // the total to 20000, past 16384, and has no item of its own; the next one reports 30000.
  const Case cases[] = {
      {"empty", {}, true, {{K::Size, 0}, {K::CopyFinished, 0}}, false},
      {"one chunk", {100}, true, {{K::Size, 100}, {K::CopyFinished, 0}}, false},
      {"two chunks", {10, 10}, true, {{K::CopyOffset, 10}, {K::CopyOffset, 20}, {K::Size, 20}, {K::CopyFinished, 0}}, false},
      {"three chunks of 10000",
       {10000, 10000, 10000},
       true,
       {{K::CopyOffset, 10000}, {K::CopyOffset, 30000}, {K::Size, 30000}, {K::CopyFinished, 0}},
       false},
      {"no done after a file was started", {10000, 10000, 10000}, false, {{K::CopyOffset, 10000}, {K::CopyOffset, 30000}},
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    std::size_t total = 0;
    for (auto n : c.chunks) total += n;
    auto r = run_import(options_for(fx), [&](ProgressSender tx, ImportContext ctx) {
      // feed runs to its end before the import starts, so the channel must hold all chunks and the
      // done message: 4 at most here. A case with more than 16 messages would wait forever.
      auto [utx, urx] = api::mpsc::channel<api::ByteStreamMessage>(16);
      // The lambda captures nothing and gets everything as parameters: those are kept in the
      // coroutine's frame, while captures would die with the lambda object before the coroutine is
      // awaited.
      return [](std::vector<std::size_t> chunks, bool done, api::mpsc::Sender<api::ByteStreamMessage> utx,
                api::mpsc::Receiver<api::ByteStreamMessage> urx, ProgressSender tx,
                ImportContext ctx) -> rt::awaitable<void> {
        auto f = feed(std::move(utx), std::move(chunks), done);
        co_await std::move(f);
        api::ImportByteStreamRequest req{BlobKind::Raw, {}};
        auto aw = import_byte_stream(req, std::move(urx), std::move(tx), std::move(ctx));
        co_await std::move(aw);
      }(c.chunks, c.done, std::move(utx), std::move(urx), std::move(tx), std::move(ctx));
    });
    if (c.fails) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->kind(), util::IoKind::UnexpectedEof);
      EXPECT_FALSE(r.entry);
      // Progress sent before the failure still arrives, but neither Size nor CopyFinished does.
      EXPECT_EQ(r.items, c.want);
    } else {
      ASSERT_FALSE(r.error) << r.error->display();
      EXPECT_EQ(r.items, cat(c.want, hash_offsets(total)));
      ASSERT_TRUE(r.entry);
      EXPECT_EQ(r.entry->source.size(), total);
    }
    r.entry.reset();
    EXPECT_TRUE(fx.temp_empty());
  }
}

}  // namespace
}  // namespace ruvo_blobs::store::fs::import
