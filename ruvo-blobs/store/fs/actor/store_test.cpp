// The file store as its users see it: opening, the folder lock, the
// temporary folder, temporary tags and batches, idleness, the empty blob,
// requests after Shutdown and the store's own threads.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "ruvo-blobs/store/fs/actor/test_support.hpp"

namespace ruvo_blobs::store::fs {
namespace {

using namespace testing;
namespace fsys = std::filesystem;

// A batch as its requester holds it. Dropping `updates` closes the message stream, which ends the
// receive loop of batch_task and leads to ClearScope, so resetting the optional that holds this
// struct is how a batch is closed here.
struct OpenBatch {
  api::TempTagScope scope;
  api::mpsc::Sender<api::BatchMessage> updates;
};

// Sends a Batch request and waits for its scope id. The id is sent by the batch task itself, so a
// returned batch has a running task behind it. Gives nullopt when the request can't be sent or the
// reply channel closes without an id.
rt::awaitable<std::optional<OpenBatch>> open_batch(api::Store store) {
  auto [stx, srx] = api::oneshot::channel<api::TempTagScope>();
  auto [utx, urx] = api::mpsc::channel<api::BatchMessage>(32);
  // The request takes the reply sender and the update receiver; the ends kept here are the ones
  // the requester uses.
  api::RequestKind kind(api::BatchMsg{api::BatchRequest{}, std::move(stx), std::move(urx)});
  auto aw = store.send(std::move(kind));
  if (!co_await std::move(aw)) co_return std::nullopt;
  auto scope = co_await srx.recv();
  if (!scope) co_return std::nullopt;
  co_return OpenBatch{*scope, std::move(utx)};
}

// The two values differ in both hash and format, so finding one in a listing can't be mistaken for
// the other.
const HashAndFormat SOME = HashAndFormat::raw(Hash::of(std::string_view("some blob")));
const HashAndFormat OTHER = HashAndFormat::hash_seq(Hash::of(std::string_view("other blob")));

TEST(FileStore, OpeningCreatesTheFoldersAndEmptiesTheTempFolder) {
  TempDir dir;
  const fsys::path root = dir / "a" / "b";
  // The root and its temp folder exist before the opening, so what the opening has to create is
  // the data folder and the database.
  fsys::create_directories(root / "temp" / "sub");
  write_file(root / "temp" / "0123456789abcdef0123456789abcdef.temp", "left over");
  write_file(root / "temp" / "fedcba9876543210fedcba9876543210.temp", "left over");
  write_file(root / "temp" / "notes.txt", "any name goes");
  write_file(root / "temp" / "sub" / "kept.temp", "inside a folder");
  // The link points to a file that exists. Both the link and its target are expected to stay, so
  // the cleaning must neither remove links nor follow them.
  fsys::create_symlink(root / "temp" / "sub" / "kept.temp", root / "temp" / "link.temp");

  rt::block_on([&]() -> rt::awaitable<void> {
    auto store = co_await FileStore::load(root);
    EXPECT_TRUE(store) << store.error().display();
    if (!store) co_return;
    co_await close_store(std::move(*store));
  }());
  ASSERT_TRUE(wait_stores_ended());
  EXPECT_TRUE(fsys::is_directory(root / "data"));
  EXPECT_TRUE(fsys::exists(root / "blobs.db"));
  std::vector<std::string> left;
  // A directory iterator gives its entries in no fixed order, hence the sort before the
  // comparison.
  for (const auto& e : fsys::directory_iterator(root / "temp")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"link.temp", "sub"}));
  EXPECT_TRUE(fsys::exists(root / "temp" / "sub" / "kept.temp"));
}

// The second opening comes from the same process, so the lock has to exclude other stores here as
// well as other processes. Once the first store has ended, the same folder must open again.
TEST(FileStore, AFolderIsOpenOnceAtATime) {
  TempDir dir;
  rt::block_on([&]() -> rt::awaitable<void> {
    auto first = co_await FileStore::load(dir.path());
    EXPECT_TRUE(first);
    if (!first) co_return;
    // A temporary file of the open store: a refused second opening must
    // not clean it away.
    write_file(dir / "temp" / "00000000000000000000000000000000.temp", "in use");
    auto second = co_await FileStore::load(dir.path());
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error().kind(), util::IoKind::ResourceBusy);
      EXPECT_EQ(second.error().display(),
                fmt::format("store folder {} is in use by another open store", dir.path().string()));
    }
    EXPECT_TRUE(fsys::exists(dir / "temp" / "00000000000000000000000000000000.temp"));
    // The first store still serves.
    EXPECT_TRUE(co_await wait_idle(first->store()));
    co_await close_store(std::move(*first));
  }());
  // Shutdown alone does not mean that the store has ended. Without this wait the reopening below
  // could still meet the first store's lock.
  ASSERT_TRUE(wait_stores_ended());
  rt::block_on([&]() -> rt::awaitable<void> {
    auto again = co_await FileStore::load(dir.path());
    EXPECT_TRUE(again) << again.error().display();
    if (again) co_await close_store(std::move(*again));
  }());
  EXPECT_TRUE(wait_stores_ended());
}

// A read-only mount in a mount namespace of a child process; root can
// write through permission bits, not through a read-only mount.
TEST(FileStore, ReadOnlyFolderGivesAClearError) {
  // fork copies only the calling thread. A store thread running now could leave a lock held in the
  // child with nobody there to release it.
  ASSERT_TRUE(wait_stores_ended());
  TempDir dir;
  const fsys::path mnt = dir / "ro";
  fsys::create_directories(mnt);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit status 77 stands for a setup step that the system refused, which the parent turns into
    // a skip instead of a failure.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    // Mounts may be shared between namespaces. Making the whole tree private keeps the tmpfs below
    // out of the parent's view, and the mount goes away with the child, so nothing has to unmount
    // it.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) ::_exit(77);
    // The folder "store" does not exist on the empty mount, so the opening has to create it and
    // meets the read-only file system there.
    const auto r = rt::block_on(FileStore::load(mnt / "store"));
    if (r) ::_exit(1);
    const std::string text = r.error().display();
    // Both halves are required: what the store was doing and the system's reason for the failure.
    const bool clear = text.find("cannot create data directory") != std::string::npos &&
                       text.find("Read-only file system") != std::string::npos;
    ::_exit(clear ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that died from a signal has no exit status to read, so this comes before the status is
  // examined.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here (needs CAP_SYS_ADMIN)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the store opened; 2: the error did not name the folder and the cause";
}

TEST(FileStore, TemporaryTagsAndBatches) {
  TempDir dir;
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    // Listed while held, gone once dropped.
    {
      auto tag = co_await create_temp_tag(store, api::TempTagScope::global(), SOME);
      EXPECT_TRUE(tag);
      EXPECT_TRUE(contains(co_await temp_tags(store), SOME));
    }
    EXPECT_FALSE(contains(co_await temp_tags(store), SOME));

    auto b1 = co_await open_batch(store);
    auto b2 = co_await open_batch(store);
    EXPECT_TRUE(b1 && b2);
    if (!b1 || !b2) co_return;
    // A store counts its batch scopes from 1, and this one is fresh, so the two batches get 1 and
    // 2. Scope 0 is left for tags outside a batch.
    EXPECT_EQ(b1->scope.id, 1u);
    EXPECT_EQ(b2->scope.id, 2u);

    // A batch closed without releasing its tags: the scope goes, and the
    // tags protect nothing any more.
    auto held = co_await create_temp_tag(store, b1->scope, SOME);
    auto other = co_await create_temp_tag(store, b2->scope, OTHER);
    EXPECT_TRUE(held && other);
    EXPECT_TRUE(contains(co_await temp_tags(store), SOME));
    // Drops the sender while `held` is still alive, so a disappearance of SOME from the listing
    // can come only from the end of the scope, not from the tag's destruction.
    b1.reset();
    // The scope is ended once ClearScope is handled; poll the listing.
    bool gone = false;
    // At most 200 rounds of 5 ms, about one second of sleeping, before the check gives up.
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = !contains(co_await temp_tags(store), SOME);
      if (!gone) co_await rt::Clock().sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone);
    // The tag object outlives its scope. It refers to the counters weakly, so it has no link once
    // their owners have let go.
    EXPECT_FALSE(held->has_link());
    // Ending one scope must leave the other's counters alone.
    EXPECT_TRUE(contains(co_await temp_tags(store), OTHER));

    // Release counts down in the batch's scope.
    {
      // OTHER was counted once in this scope, so one Release takes its count from 1 to 0 and it
      // leaves the listing, although the batch is still open and the tag object still exists.
      auto msg = api::BatchMessage::release(OTHER);
      auto aw = b2->updates.send(std::move(msg));
      EXPECT_TRUE(co_await std::move(aw));
    }
    other->leak();  // its count went with the Release above
    gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = !contains(co_await temp_tags(store), OTHER);
      if (!gone) co_await rt::Clock().sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone);
  });
}

// Two requests wait at the same time, so the main actor has to keep a list of waiters and answer
// all of them, not just the latest.
TEST(FileStore, WaitIdleWaitsForEveryTask) {
  TempDir dir;
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    EXPECT_TRUE(co_await wait_idle(store));  // nothing runs: at once

    auto batch = co_await open_batch(store);
    EXPECT_TRUE(batch);
    auto [tx1, rx1] = api::oneshot::channel<api::Empty>();
    auto [tx2, rx2] = api::oneshot::channel<api::Empty>();
    {
      api::RequestKind k1(api::WaitIdleMsg{{}, std::move(tx1), {}});
      auto a1 = store.send(std::move(k1));
      EXPECT_TRUE(co_await std::move(a1));
      api::RequestKind k2(api::WaitIdleMsg{{}, std::move(tx2), {}});
      auto a2 = store.send(std::move(k2));
      EXPECT_TRUE(co_await std::move(a2));
    }
    // A request served after both: the batch task still runs.
    (void)co_await temp_tags(store);
    // Empty means that the reply sender is still held. A waiter that had been dropped would show a
    // closed channel instead.
    EXPECT_EQ(rx1.try_recv().error(), util::rt::TryRecvError::Empty);
    EXPECT_EQ(rx2.try_recv().error(), util::rt::TryRecvError::Empty);
    batch.reset();  // the batch ends, then its ClearScope is handled
    EXPECT_TRUE(co_await rx1.recv());
    EXPECT_TRUE(co_await rx2.recv());
  });
}

// Imports and entity actors are counted, not joined: the last one to end
// wakes a waiting main actor.
TEST(FileStore, WaitIdleWaitsForAnImportAndItsEntityActor) {
  // The import is held open by withholding its bytes, which makes the moment when the store may
  // become idle controllable from here.
  TempDir dir;
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    auto [ftx, frx] = api::mpsc::channel<api::ByteStreamMessage>(4);
    auto [ptx, prx] = api::mpsc::channel<api::ImportProgressItem>(32);
    auto [itx, irx] = api::oneshot::channel<api::Empty>();
    {
      api::RequestKind import(api::ImportByteStreamMsg{{}, std::move(ptx), std::move(frx)});
      EXPECT_TRUE(co_await store.send(std::move(import)));
      api::RequestKind idle(api::WaitIdleMsg{{}, std::move(itx), {}});
      EXPECT_TRUE(co_await store.send(std::move(idle)));
    }
    (void)co_await temp_tags(store);  // served after both: the import waits for its bytes
    EXPECT_EQ(irx.try_recv().error(), util::rt::TryRecvError::Empty);
    // A chunk and then the end marker let the import run to its finish. Until the marker arrives
    // it can't know the blob's full size.
    EXPECT_TRUE(co_await ftx.send(api::ByteStreamMessage::chunk(util::Bytes::copy_from(std::string_view("idle")))));
    EXPECT_TRUE(co_await ftx.send(api::ByteStreamMessage::done()));
    bool done = false;
    while (auto item = co_await prx.recv()) done = done || item->kind == api::ImportProgressItem::Kind::Done;
    EXPECT_TRUE(done);
    // The progress stream may close before the import's remaining work is over, so the idle reply
    // is awaited, not polled.
    EXPECT_TRUE(co_await irx.recv());
  });
}

TEST(FileStore, TheEmptyBlobNeedsNoStorage) {
  TempDir dir;
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    // Zero bytes: Done with a tag of the empty blob that counts nowhere.
    auto progress = store.blobs().add_bytes(api::ImportBytes{util::Bytes(), BlobKind::Raw, {}});
    // Waits for the import to finish and takes the tag from its last step.
    auto tag = co_await std::move(progress).temp_tag();
    EXPECT_TRUE(tag) << (tag ? "" : tag.error().display());
    if (tag) {
      EXPECT_EQ(tag->hash(), EMPTY_HASH);
      // A tag without a link has no counters behind it, which is why the listing below is empty
      // while this tag is still held.
      EXPECT_FALSE(tag->has_link());
    }
    EXPECT_TRUE((co_await temp_tags(store)).empty());

    // One export of the empty blob; `outcome` is the whole progress stream written as text, its
    // items joined by a comma and a space.
    struct Case {
      fsys::path target;
      std::string outcome;
    };
    write_file(dir / "exists", "mine");
    // A relative target is refused before a Size is sent. The second target lacks its parents x
    // and y, which the export must create. The third already exists, and the export must fail
    // instead of replacing it.
    const std::vector<Case> cases = {
        {"relative/file", "Error: path is not absolute"},
        {dir / "x" / "y" / "empty", "Size 0, Done"},
        {dir / "exists", "Error: File exists (os error 17)"},
    };
    for (const auto& c : cases) {
      auto [tx, rx] = api::mpsc::channel<api::ExportPathItem>(32);
      api::RequestKind kind(api::ExportPathMsg{api::ExportPathRequest{EMPTY_HASH, api::ExportMethod::Copy, c.target},
                                               std::move(tx), {}});
      auto sent = store.send(std::move(kind));
      EXPECT_TRUE(co_await std::move(sent));
      std::string got;
      // Reads until the sender is dropped, so an item after Done or Error would show up in the
      // text and fail the comparison. Size 0 followed by Done becomes "Size 0, Done".
      while (auto item = co_await rx.recv()) {
        if (!got.empty()) got += ", ";
        if (item->kind == api::ExportPathItem::Kind::Size) got += fmt::format("Size {}", item->value);
        if (item->kind == api::ExportPathItem::Kind::Done) got += "Done";
        if (item->kind == api::ExportPathItem::Kind::Error) got += "Error: " + item->error->io().display();
      }
      EXPECT_EQ(got, c.outcome) << c.target;
    }
    EXPECT_TRUE(fsys::is_regular_file(dir / "x" / "y" / "empty"));
    EXPECT_EQ(fsys::file_size(dir / "x" / "y" / "empty"), 0u);
    // The four bytes of "mine" are still there, so the refused export did not truncate the file.
    EXPECT_EQ(fsys::file_size(dir / "exists"), 4u);
  });
  // Nothing was stored: the data folder stays empty.
  EXPECT_TRUE(fsys::is_empty(dir / "data"));
}

TEST(FileStore, AfterShutdownMetadataRequestsFailAndListingsGiveOneError) {
  TempDir dir;
  rt::block_on([&]() -> rt::awaitable<void> {
    auto opened = co_await FileStore::load(dir.path());
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    // This handle and `opened` both live to the end of the coroutine. They keep the main actor
    // running after the shutdown, and the store can end only when they are gone.
    const api::Store store = opened->store();
    {
      // The same kind of request succeeds before the shutdown, so the later failure can be put
      // down to the shutdown.
      auto set = api::rpc_oneshot<api::ApiResult, api::SetTagMsg>(store, api::SetTagRequest{Tag(util::Bytes::copy_from(std::string_view("t"))), SOME});
      auto r = co_await std::move(set);
      EXPECT_TRUE(r && *r);
    }
    EXPECT_TRUE(co_await store.shutdown());
    {
      auto set = api::rpc_oneshot<api::ApiResult, api::SetTagMsg>(store, api::SetTagRequest{Tag(util::Bytes::copy_from(std::string_view("u"))), SOME});
      auto r = co_await std::move(set);
      // The failure sits in the outer result: the reply channel closed without an answer, as
      // opposed to an ApiResult that carries an error.
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().kind(), api::RpcErrorKind::ReplyClosed);
      }
    }
    auto listing = co_await store.blobs().list();
    EXPECT_TRUE(listing);
    if (listing) {
      auto first = co_await listing->next();
      // Three layers are unwrapped: whether the stream gave an item, whether that item is a value,
      // and the hash itself. The empty blob is listed first even though the metadata can't be read
      // any more.
      EXPECT_TRUE(first && *first && **first == EMPTY_HASH);
      auto second = co_await listing->next();
      EXPECT_TRUE(second && !*second);
      // The snapshot request found the metadata actor gone, before or after
      // it was handed over.
      if (second && !*second) {
        EXPECT_TRUE(second->error().display() == "send snapshot" || second->error().display() == "receive snapshot")
            << second->error().display();
      }
      // The error is the last item; the stream ends after it and does not repeat it.
      EXPECT_FALSE(co_await listing->next());
    }
    // The actor itself still serves.
    EXPECT_TRUE(co_await wait_idle(store));
  }());
  EXPECT_TRUE(wait_stores_ended());
}

// More imports than the internal channel holds finish after the last
// handle went: their hand-overs are dropped, the store still ends.
TEST(FileStore, ImportsFinishingAfterTheLastHandleDoNotKeepTheStoreFromEnding) {
  TempDir dir;
  constexpr int IMPORTS = 150;
  // Both lists live outside the first coroutine, so the imports' channels stay open after the
  // store's handles have gone.
  std::vector<api::mpsc::Sender<api::ByteStreamMessage>> feeds;
  std::vector<api::mpsc::Receiver<api::ImportProgressItem>> progress;
  rt::block_on([&]() -> rt::awaitable<void> {
    // No shutdown is sent here: `opened` simply goes out of scope, and the store has to end
    // through the loss of its last handle.
    auto opened = co_await FileStore::load(dir.path());
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    for (int i = 0; i < IMPORTS; ++i) {
      auto [ftx, frx] = api::mpsc::channel<api::ByteStreamMessage>(4);
      auto [ptx, prx] = api::mpsc::channel<api::ImportProgressItem>(32);
      api::RequestKind kind(api::ImportByteStreamMsg{{}, std::move(ptx), std::move(frx)});
      auto sent = opened->store().send(std::move(kind));
      EXPECT_TRUE(co_await std::move(sent));
      feeds.push_back(std::move(ftx));
      progress.push_back(std::move(prx));
    }
  }());
  // Every handle is gone; the imports are still waiting for their bytes.
  // Give the main actor time to serve what was queued and reach its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rt::block_on([&]() -> rt::awaitable<void> {
    for (int i = 0; i < IMPORTS; ++i) {
      // Each import gets its own content, "blob 0" to "blob 149", and so its own hash. The results
      // of the sends are ignored, because an import may already have ended together with its
      // store.
      auto chunk = api::ByteStreamMessage::chunk(util::Bytes::copy_from(std::string_view(fmt::format("blob {}", i))));
      auto a = feeds[i].send(std::move(chunk));
      (void)co_await std::move(a);
      auto done = api::ByteStreamMessage::done();
      auto b = feeds[i].send(std::move(done));
      (void)co_await std::move(b);
    }
  }());
  // A hand-over stuck on a full channel that nobody reads would keep a store thread alive, and
  // this wait would time out.
  EXPECT_TRUE(wait_stores_ended());
}

TEST(FileStore, ItsThreadsAreItsOwnAndEndWithIt) {
  // Threads left by an earlier store would be counted as belonging to the first store below.
  ASSERT_TRUE(wait_stores_ended());
  TempDir dir;
  // Cuts the common prefix off each name and sorts by number, so that 9 comes before 10, which
  // sorting the names as text would reverse.
  auto numbers = [] {
    std::vector<unsigned long> n;
    for (const auto& name : store_threads()) n.push_back(std::stoul(name.substr(std::string("ruvo-blobs-").size())));
    std::sort(n.begin(), n.end());
    return n;
  };
  std::vector<unsigned long> first, second;
  rt::block_on([&]() -> rt::awaitable<void> {
    auto a = co_await FileStore::load(dir / "a");
    EXPECT_TRUE(a);
    // Taken while only the first store is open, so these numbers are its own.
    first = numbers();
    auto b = co_await FileStore::load(dir / "b");
    EXPECT_TRUE(b);
    second = numbers();
    // The second listing covers both stores; what remains is the second one's threads. With 1 and
    // 2 before and 1 to 4 now, 3 and 4 are left.
    for (auto n : first) std::erase(second, n);
    if (a) co_await close_store(std::move(*a));
    if (b) co_await close_store(std::move(*b));
  }());
  EXPECT_FALSE(first.empty());
  EXPECT_FALSE(second.empty());
  if (!first.empty() && !second.empty()) {
    // Both lists are sorted, so this compares the highest number of the first store with the
    // lowest of the second: the numbering goes on from store to store and does not start again.
    EXPECT_LT(first.back(), second.front());
  }
  EXPECT_TRUE(wait_stores_ended());
}

}  // namespace
}  // namespace ruvo_blobs::store::fs
