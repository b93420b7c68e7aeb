/*
 * Plays single download attempts between two file stores in a temporary directory and checks the
 * outcome, the events, the slots and the receiver's bytes before and after. A Scene describes the
 * set-up, run_download carries it out inside one block_on and returns a Result, and the two tests
 * are tables of scenes: attempts that finish, and attempts that end before fetching. A manual
 * clock serves both the dialer and the attempt, so throttling and rates give fixed numbers.
 */
#include "pontivax-core/download.hpp"

#include <gtest/gtest.h>

#include "pontivax-core/provider_test_support.hpp"
#include "pontivax-core/store_test_support.hpp"
#include "pontivax-core/test_dir.hpp"
#include "ruvo-blobs/get/local_info.hpp"
#include "ruvo-blobs/provider/handle.hpp"
#include "ruvo-blobs/store/fs/actor/test_support.hpp"

namespace pontivax_core {
namespace {

namespace api = ruvo_blobs::api;
namespace get = ruvo_blobs::get;
namespace rt = util::rt;
using namespace std::chrono_literals;
using ruvo_blobs::store::fs::FileStore;
using testing::add_all;
using testing::add_root;
using testing::TestCollection;
using testing::TestDir;

using testing::Dialer;
using testing::kDirect;

// The events' kinds in order, and the progress records.
struct Seen {
  std::vector<std::string> kinds;
  std::vector<ReceiveStarted> started;
  std::vector<ProgressRecord> progress;
  std::vector<ConnInfo> paths;
};

// The defaults describe an attempt that finishes: the sender holds all files, the receiver holds
// nothing and the free space is exactly what is missing. The collection is held by reference and
// must outlive the scene; the tables pass namespace-scope constants.
struct Scene {
  const TestCollection& collection;
  bool sender_has_files = true;
  bool receiver_has_root = false;
  std::optional<std::uint64_t> start_bytes = std::nullopt;  // a slot left by an earlier attempt
  Dialer::Mode mode = Dialer::Mode::Provider;
  // The destination's free space given what is still missing; unset: the
  // query fails.
  std::function<std::optional<std::uint64_t>(std::uint64_t missing)> available = [](std::uint64_t m) {
    return m;
  };
  bool cancel_on_started = false;
};

// The outcome starts as a retry that no test expects, so a run that stops before the attempt fails
// the checks instead of passing for a finished one.
struct Result {
  AttemptOutcome outcome = AttemptRetry{"not run"};
  AttemptSlots slots;
  Seen seen;
  std::uint64_t local_before = 0;
  std::uint64_t local_after = 0;
  bool complete_after = false;
};

Result run_download(const Scene& s) {
  TestDir t;
  Result out;
  rt::block_on([&]() -> rt::awaitable<void> {
    auto open_sender = FileStore::load(t / "sender");
    auto sender = co_await std::move(open_sender);
    auto open_receiver = FileStore::load(t / "receiver");
    auto receiver = co_await std::move(open_receiver);
    CO_ASSERT(sender && receiver);
    {
      // The tags outlive the attempt and the second measurement, and go out of scope before the
      // stores are shut down.
      std::vector<ruvo_blobs::TempTag> tags;
      if (s.sender_has_files)
        co_await add_all(sender->store(), s.collection, tags);
      else
        co_await add_root(sender->store(), s.collection, tags);
      if (s.receiver_has_root) co_await add_root(receiver->store(), s.collection, tags);
      auto before = get::local_info(receiver->store(), s.collection.content());
      auto info = co_await std::move(before);
      out.local_before = info ? info->local_bytes() : 0;

      rt::ManualClock manual;
      auto dialer = std::make_shared<Dialer>();
      dialer->mode = s.mode;
      dialer->sender = sender->store();
      dialer->clock = manual.clock();
      rt::CancellationToken token;
      DownloadContext ctx{receiver->store(), s.collection.content(), t / "dest", {}, token, dialer, manual.clock()};
      ctx.on_event = [&](ReceiveEvent ev) {
        std::visit(
            [&](const auto& e) {
              using E = std::decay_t<decltype(e)>;
              if constexpr (std::is_same_v<E, ReceiveStarted>) {
                out.seen.kinds.push_back("Started");
                out.seen.started.push_back(e);
                // The callback runs synchronously inside download, so the token is already
                // cancelled when the attempt continues after Started.
                if (s.cancel_on_started) token.cancel();
              } else if constexpr (std::is_same_v<E, ReceivePathChanged>) {
                out.seen.kinds.push_back("PathChanged");
                out.seen.paths.push_back(e.conn);
              } else if constexpr (std::is_same_v<E, ReceiveProgress>) {
                out.seen.kinds.push_back("Progress");
                out.seen.progress.push_back(e.record);
              } else {
                out.seen.kinds.push_back("other");
              }
            },
            ev);
      };
      const std::uint64_t missing = s.collection.total_bytes() - out.local_before;
      ctx.disk_space = [&, missing](const Path&) -> util::IoResult<util::os::DiskSpace> {
        auto avail = s.available(missing);
        if (!avail) return util::unexpected(util::IoError(util::IoKind::PermissionDenied, "no volume"));
        return util::os::DiskSpace{*avail, *avail, 1u << 30, 4096};
      };
      out.slots.start_bytes = s.start_bytes;
      auto ex = co_await boost::asio::this_coro::executor;
      // Time stands still, except for a dialer that hangs: once its sleep
      // and the connect limit are waiting, the limit is reached.
      std::optional<rt::JoinHandle<void>> ticker;
      if (s.mode == Dialer::Mode::Hang)
        ticker.emplace(rt::spawn(ex, [](rt::ManualClock clock) -> rt::awaitable<void> {
          // Advancing before the limit's sleep is registered would put its deadline 30 seconds
          // past the new time, and nothing would move the clock again. The clock is a parameter
          // because a capture would die with the temporary closure, while parameters live in the
          // coroutine.
          co_await clock.wait_sleepers(2);
          clock.advance(kConnectTimeLimit);
        }(manual)));
      auto attempt = download(ctx, out.slots);
      out.outcome = co_await std::move(attempt);
      auto after = get::local_info(receiver->store(), s.collection.content());
      auto done = co_await std::move(after);
      out.complete_after = done && done->is_complete();
      out.local_after = done ? done->local_bytes() : 0;
    }
    auto close_sender = sender->store().shutdown();
    (void)co_await std::move(close_sender);
    auto close_receiver = receiver->store().shutdown();
    (void)co_await std::move(close_receiver);
  }());
  // Checked after block_on, when the coroutine's store handles are gone, and before the temporary
  // directory is destroyed on return.
  EXPECT_TRUE(ruvo_blobs::store::fs::testing::wait_stores_ended());
  return out;
}

// The big file has 614,403 bytes, 3 more than a multiple of 1024, so its last chunk is partial;
// the empty file adds no bytes of content but still counts as a file.
const TestCollection kFiles({{"big.bin", std::string(600 * 1024 + 3, 'b')}, {"empty.txt", ""}});
// Files the size query brings whole (one of them twice), and one it does not.
const TestCollection kSmallFiles({{"a.txt", std::string(5000, 'a')},
                                  {"b/c.txt", std::string(100, 'c')},
                                  {"d.txt", std::string(5000, 'a')},
                                  {"e.bin", std::string(40000, 'e')}});

TEST(Download, FetchesWhatIsMissingAndMeasuresFromThisAttemptsBytes) {
  struct Case {
    const char* what;
    const TestCollection& files;
    bool receiver_has_root;
    std::optional<std::uint64_t> start_bytes;
  };
  const std::vector<Case> cases = {
      {"first attempt", kFiles, false, std::nullopt},
      // A retry after an earlier attempt stored the root: records keep the
      // receive's start, rates count only this attempt's bytes.
      {"later attempt", kFiles, true, 0},
      // The small ones are stored from the size query, the rest fetched.
      {"small files", kSmallFiles, false, std::nullopt},
      {"small files, root held", kSmallFiles, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s{c.files};
    s.receiver_has_root = c.receiver_has_root;
    s.start_bytes = c.start_bytes;
    auto r = run_download(s);
    ASSERT_TRUE(std::holds_alternative<AttemptFinished>(r.outcome));
    EXPECT_TRUE(r.complete_after);
    const std::uint64_t total = c.files.total_bytes();
    // Guards the set-up: without bytes counted for the held root, the later-attempt rows would
    // repeat the first-attempt ones.
    EXPECT_EQ(c.receiver_has_root, r.local_before > 0);
    ASSERT_GE(r.seen.kinds.size(), 3u);
    EXPECT_EQ(r.seen.kinds[0], "Started");
    EXPECT_EQ(r.seen.kinds[1], "PathChanged");
    for (std::size_t i = 2; i < r.seen.kinds.size(); ++i) EXPECT_EQ(r.seen.kinds[i], "Progress");
    // Space exactly equal to what is missing passes.
    const auto& st = r.seen.started.at(0);
    // Entries are counted, not distinct blobs: a.txt and d.txt have the same content, yet
    // kSmallFiles gives 4.
    EXPECT_EQ(st.count, c.files.entries.size());
    EXPECT_EQ(st.total, total);
    EXPECT_EQ(st.done, r.local_before);
    EXPECT_EQ(st.available, total - r.local_before);
    EXPECT_EQ(r.seen.paths.at(0), kDirect);
    // Time stands still: the first item is reported, the rest fall within
    // 100 ms of it, and the final record always comes.
    EXPECT_LE(r.seen.progress.size(), 2u);
    const auto& last = r.seen.progress.back();
    EXPECT_EQ(last.done, total);
    EXPECT_EQ(last.total, total);
    EXPECT_EQ(last.start, 0u);
    EXPECT_EQ(last.conn, kDirect);
    // No time has passed, and the expected average is that of one millisecond: 50,000 newly
    // arrived bytes give 50,000,000. The root's bytes are subtracted because they were there
    // before this attempt.
    EXPECT_DOUBLE_EQ(last.avg, static_cast<double>(total - r.local_before) / 0.001);
    // An empty slot takes the bytes found present, 0 in the first-attempt rows; a slot already
    // holding 0 keeps it although the root's bytes are now present.
    EXPECT_EQ(r.slots.start_bytes, std::optional<std::uint64_t>(0));
    EXPECT_EQ(r.slots.total, total);
    EXPECT_EQ(r.slots.conn, kDirect);
    ASSERT_TRUE(r.slots.last_progress.has_value());
    EXPECT_EQ(r.slots.last_progress->done, total);
  }
}

// The rows follow the attempt's order: connect, size query, space check, Started. Failures to
// connect or to learn the sizes ask for a retry; lack of space, an unreadable volume and
// cancellation are fatal.
TEST(Download, EndsBeforeTheFetch) {
  struct Case {
    const char* what;
    Scene setup;
    const char* retry;     // the Retry message's start, or
    const char* fatal;     // the Fatal error's text (its start for Io)
    bool started;          // whether Started was emitted
  };
  std::vector<Case> cases = {
      {"refused", Scene{kFiles, true, false, {}, Dialer::Mode::Refuse}, "connexion impossible : refused", nullptr,
       false},
      {"connect time limit", Scene{kFiles, true, false, {}, Dialer::Mode::Hang}, "délai de connexion dépassé",
       nullptr, false},
      {"sizes unprovable", Scene{kFiles, false}, "liste des fichiers : ", nullptr, false},
      {"one byte short", Scene{kFiles}, nullptr, "espace disque insuffisant : ", false},
      {"small files, one byte short", Scene{kSmallFiles}, nullptr, "espace disque insuffisant : ", false},
      {"space unknown", Scene{kFiles}, nullptr, "erreur de fichier : no volume", false},
      {"cancelled", Scene{kFiles}, nullptr, "transfert annulé", true},
  };
  // Rows are addressed by index, so inserting one above means renumbering these lines. The
  // receiver starts empty here, so the missing bytes are above 0 and m - 1 does not wrap.
  cases[3].setup.available = [](std::uint64_t m) { return m - 1; };
  cases[4].setup.available = [](std::uint64_t m) { return m - 1; };
  cases[5].setup.available = [](std::uint64_t) { return std::nullopt; };
  cases[6].setup.cancel_on_started = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run_download(c.setup);
    if (c.retry) {
      auto* retry = std::get_if<AttemptRetry>(&r.outcome);
      ASSERT_NE(retry, nullptr);
      EXPECT_EQ(retry->message.rfind(c.retry, 0), 0u) << retry->message;
    } else {
      auto* fatal = std::get_if<AttemptFatal>(&r.outcome);
      ASSERT_NE(fatal, nullptr);
      EXPECT_EQ(fatal->error.display().rfind(c.fatal, 0), 0u) << fatal->error.display();
    }
    EXPECT_EQ(!r.seen.started.empty(), c.started);
    // Nothing is stored before the space check passed.
    if (!c.started) {
      // The small-files row matters most here: its size query has already received whole children,
      // which must not reach the store when space is one byte short.
      EXPECT_EQ(r.local_after, r.local_before);
    }
    // Also holds for the cancelled row: the token is seen before a first record goes out.
    EXPECT_TRUE(r.seen.progress.empty());
    EXPECT_FALSE(r.complete_after);
  }
}

}  // namespace
}  // namespace pontivax_core
