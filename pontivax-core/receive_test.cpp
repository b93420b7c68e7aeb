/*
 * Drives receive_collection with scripted attempts instead of a network, over a real store in a
 * temporary directory. A test fills a Receive with its options and hands run() a list of steps;
 * run() opens the store, feeds the steps to the loop one per attempt and records the events as
 * short strings. Retry waits use a manual clock moved by a helper task, so a minute of backoff
 * passes without real waiting. The tests then compare event strings and outcomes.
 */
#include "pontivax-core/receive.hpp"

#include <gtest/gtest.h>

#include "pontivax-core/store_test_support.hpp"
#include "pontivax-core/test_dir.hpp"
#include "ruvo-blobs/store/fs/actor/test_support.hpp"

namespace pontivax_core {
namespace {

namespace api = ruvo_blobs::api;
namespace rt = util::rt;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ruvo_blobs::store::fs::testing::with_store;
using testing::add_all;
using testing::add_files;
using testing::add_root;
using testing::read_text;
using testing::TestCollection;
using testing::TestDir;

// An attempt step: what the scripted attempt number n (0-based) does.
using Step = std::function<rt::awaitable<AttemptOutcome>(api::Store, AttemptSlots&)>;

rt::awaitable<AttemptOutcome> retry(std::string message) { co_return AttemptRetry{std::move(message)}; }

// The events of a receive in a compact form, for comparing sequences.
std::string brief(const ReceiveEvent& ev) {
  // Connecting for attempt 2 reads "C2"; a retry event for attempt 3 with a delay of 4 s and
  // message e3 reads "R4s/3:e3"; the first of two exports reads "E1/2". Delays are cut to whole
  // seconds.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ReceiveConnecting>) return fmt::format("C{}", e.attempt);
        if constexpr (std::is_same_v<E, ReceiveRetrying>)
          return fmt::format("R{}s/{}:{}", std::chrono::duration_cast<std::chrono::seconds>(e.delay).count(),
                             e.attempt, e.message);
        if constexpr (std::is_same_v<E, ReceiveExporting>) return fmt::format("E{}/{}", e.index, e.count);
        return "other";
      },
      ev);
}

struct Run {
  CoreResult<ReceiveOutcome> result = util::unexpected(CoreError::message("not run"));
  std::vector<std::string> events;
  int attempts_run = 0;
};

// Runs receive_collection over a real store at `store_dir` with scripted
// attempts (`steps[n]` for attempt n; running out is a failure).  The
// retry waits are on a manual clock that a helper task moves forward by
// each announced delay once the receive sleeps.
struct Receive {
  TestDir& t;
  const TestCollection& collection;
  std::optional<std::uint32_t> max_attempts = std::nullopt;
  // Done to the store before the receive starts.
  std::function<rt::awaitable<void>(api::Store, std::vector<ruvo_blobs::TempTag>&)> before = {};
  // Called with each event after it is recorded; may cancel.
  std::function<void(const ReceiveEvent&, const rt::CancellationToken&)> on_event = {};
  bool cancel_first = false;

  Run run(std::vector<Step> steps) {
    Run out;
    const Path store_dir = t / "partial";
    with_store(store_dir, [&](api::Store store) -> rt::awaitable<void> {
      std::vector<ruvo_blobs::TempTag> tags;
      if (before) co_await before(store, tags);
      rt::ManualClock manual;
      rt::Duration next_advance{};
      rt::CancellationToken token;
      if (cancel_first) token.cancel();
      auto ex = co_await boost::asio::this_coro::executor;
      // The clock and the delay come in as parameters, since captures would die with the lambda
      // object at the end of this statement while the coroutine goes on. The delay is a reference,
      // so the ticker sees the value that the event callback writes later.
      auto ticker = rt::spawn(ex, [](rt::ManualClock clock, rt::Duration& by) -> rt::awaitable<void> {
        for (;;) {
          co_await clock.wait_sleepers(1);
          clock.advance(by);
        }
      }(manual, next_advance));
      CollectionReceive what{store_dir, t / "dest", collection.content(), max_attempts, manual.clock()};
      ReceiveCallback cb = [&](ReceiveEvent ev) {
        // The new delay must be in place before the loop goes to sleep, because the ticker
        // advances by it as soon as a sleeper appears.
        if (auto* r = std::get_if<ReceiveRetrying>(&ev)) next_advance = r->delay;
        out.events.push_back(brief(ev));
        if (on_event) on_event(ev, token);
      };
      DownloadAttempt attempt = [&](AttemptSlots& slots) -> rt::awaitable<AttemptOutcome> {
        std::size_t n = static_cast<std::size_t>(out.attempts_run++);
        if (n >= steps.size()) {
          ADD_FAILURE() << "attempt " << n << " was not expected";
          co_return AttemptFatal{CoreError::message("unexpected attempt")};
        }
        // The step stays in `steps` while it is awaited, which keeps the captures its coroutine
        // uses alive.
        co_return co_await steps[n](store, slots);
      };
      auto receiving = receive_collection(store, what, token, cb, attempt);
      out.result = co_await std::move(receiving);
    });
    return out;
  }
};

const TestCollection kTwoFiles({{"a.txt", "alpha"}, {"b/c.txt", "gamma"}});

// Puts the whole collection into the store, as a fetch would, and fills
// the slots as a finished attempt does.
Step finish_with(ConnKind kind, double avg, double max) {
  return [=](api::Store store, AttemptSlots& slots) -> rt::awaitable<AttemptOutcome> {
    std::vector<ruvo_blobs::TempTag> tags;
    co_await add_all(store, kTwoFiles, tags);
    // The outcome takes its connection kind and rates from these slots; when no attempt fills
    // them, it carries ConnKind::None and zero rates, as the export-only test expects.
    slots.total = kTwoFiles.total_bytes();
    slots.conn = ConnInfo{std::chrono::nanoseconds(5ms), kind};
    ProgressRecord rec;
    rec.avg = avg;
    rec.max = max;
    slots.last_progress = rec;
    co_return AttemptFinished{};
  };
}

Step fail(std::string message) {
  return [message](api::Store, AttemptSlots&) { return retry(message); };
}

// Stores part of the collection (the root), then fails.
Step progress_then_fail(std::string message) {
  // Storing the root is enough for the loop to see progress, which sets this step apart from
  // fail().
  return [message](api::Store store, AttemptSlots&) -> rt::awaitable<AttemptOutcome> {
    std::vector<ruvo_blobs::TempTag> tags;
    co_await add_root(store, kTwoFiles, tags);
    co_return AttemptRetry{message};
  };
}

TEST(ReceiveCollection, RetriesWithDoublingDelaysThenExports) {
  TestDir t;
  Receive r{t, kTwoFiles};
  std::vector<Step> steps;
  for (int i = 1; i <= 6; ++i) steps.push_back(fail("e" + std::to_string(i)));
  steps.push_back(finish_with(ConnKind::Direct, 10, 20));
  auto run = r.run(steps);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
  // The delay doubles from 1 s to 16 s, and the sixth, which would be 32 s, is held at 30 s. Seven
  // attempts run, and the numbers after C count them from 1.
  EXPECT_EQ(run.events, (std::vector<std::string>{"C1", "R1s/1:e1", "C2", "R2s/2:e2", "C3", "R4s/3:e3", "C4",
                                                  "R8s/4:e4", "C5", "R16s/5:e5", "C6", "R30s/6:e6", "C7", "E1/2",
                                                  "E2/2"}));
  const auto& o = *run.result;
  // 1 + 2 + 4 + 8 + 16 + 30 s, the waits alone: the manual clock stands still during the attempts.
  EXPECT_EQ(o.elapsed, 61s);
  EXPECT_EQ(o.count, 2u);
  EXPECT_EQ(o.total, kTwoFiles.total_bytes());
  EXPECT_EQ(o.conn, ConnKind::Direct);
  EXPECT_EQ(o.avg, 10);
  EXPECT_EQ(o.max, 20);
  // b/c.txt is reported by its top folder, b, and not by its own path.
  EXPECT_EQ(o.paths, (std::vector<Path>{t / "dest" / "a.txt", t / "dest" / "b"}));
  EXPECT_EQ(read_text(t / "dest" / "b" / "c.txt"), "gamma");
}

TEST(ReceiveCollection, PeakRateIsNeverBelowTheAverage) {
  TestDir t;
  Receive r{t, kTwoFiles};
  // The recorded peak, 985, is below the average of 1.9e6, so the outcome is expected to raise it
  // to the average.
  auto run = r.run({finish_with(ConnKind::Direct, 1.9e6, 985)});
  ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
  EXPECT_EQ(run.result->avg, 1.9e6);
  EXPECT_EQ(run.result->max, 1.9e6);
}

TEST(ReceiveCollection, AnAttemptThatStoredMoreResetsDelayAndCount) {
  TestDir t;
  Receive r{t, kTwoFiles};
  auto run = r.run({fail("none"), progress_then_fail("some"), fail("none"),
                    finish_with(ConnKind::Relay, 1, 2)});
  ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
  // The second attempt stores the root: its retry shows count 0 and a delay back at 1 s, and the
  // next attempt is C1 again. The failure after that waits 2 s, since the reset delay of 1 s has
  // already been used once.
  EXPECT_EQ(run.events, (std::vector<std::string>{"C1", "R1s/1:none", "C2", "R1s/0:some", "C1", "R2s/1:none",
                                                  "C2", "E1/2", "E2/2"}));
  EXPECT_EQ(run.result->conn, ConnKind::Relay);
}

TEST(ReceiveCollection, EndsWithoutRetry) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> max_attempts;
    Step step;
    const char* text;
  };
  const std::vector<Case> cases = {
      // The limit is checked before progress: an attempt that stored data
      // still ends the receive.
      {"limit", 1, progress_then_fail("boom"), "erreur réseau : abandon après 1 tentatives : boom"},
      {"fatal", std::nullopt,
       [](api::Store, AttemptSlots&) -> rt::awaitable<AttemptOutcome> {
         // No limit is set in this case, so it is the fatal outcome itself that ends the receive
         // after one attempt.
         co_return AttemptFatal{CoreError::insufficient_space("2 o", "1 o")};
       },
       "espace disque insuffisant : 2 o requis, 1 o disponibles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir t;
    Receive r{t, kTwoFiles, c.max_attempts};
    auto run = r.run({c.step});
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().display(), c.text);
    EXPECT_EQ(run.events, std::vector<std::string>{"C1"});
    EXPECT_FALSE(fs::exists(t / "dest"));
  }
}

TEST(ReceiveCollection, CancellationAtEachCheck) {
  struct Case {
    const char* what;
    bool cancel_first;
    const char* cancel_on;  // event after which the token fires
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"before the first pass", true, "", {}},
      {"during an attempt", false, "C1", {"C1"}},
      {"during the wait", false, "R1s/1:e", {"C1", "R1s/1:e"}},
  };
  // An attempt that fails at once the first time and waits for ever after.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir t;
    Receive r{t, kTwoFiles};
    r.cancel_first = c.cancel_first;
    std::string on = c.cancel_on;
    // Cancels from inside the callback, so in the wait case the token has already fired when the
    // wait begins.
    r.on_event = [on](const ReceiveEvent& ev, const rt::CancellationToken& token) {
      if (brief(ev) == on) token.cancel();
    };
    // Waits on a fresh token that nobody cancels, so only the loop's reaction to its own token can
    // end the attempt.
    Step hang = [](api::Store, AttemptSlots&) -> rt::awaitable<AttemptOutcome> {
      co_await rt::CancellationToken().cancelled();
      co_return AttemptFinished{};
    };
    // The second step is there in case the loop goes on after its wait; a C2 event would then
    // break the comparison.
    auto run = r.run({on == "C1" ? hang : fail("e"), hang});
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().kind(), CoreErrorKind::Cancelled);
    EXPECT_EQ(run.events, c.events);
  }
}

TEST(ReceiveCollection, ExportOnlyResumeKeepsTheCollectionsTotal) {
  // Everything was fetched by an earlier run whose export did not finish:
  // no attempt runs, a cancellation during the export changes nothing, and
  // the outcome still carries the collection's size.
  TestDir t;
  Receive r{t, kTwoFiles};
  // The tags go into the vector that run() owns, so they are held until the receive is over.
  r.before = [](api::Store store, std::vector<ruvo_blobs::TempTag>& tags) -> rt::awaitable<void> {
    co_await add_files(store, kTwoFiles, tags);
    co_await add_root(store, kTwoFiles, tags);
  };
  // Fires at E1/2, yet E2/2 is still expected, so the second file is exported after the
  // cancellation.
  r.on_event = [](const ReceiveEvent& ev, const rt::CancellationToken& token) {
    if (std::holds_alternative<ReceiveExporting>(ev)) token.cancel();
  };
  auto run = r.run({});
  ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
  EXPECT_EQ(run.events, (std::vector<std::string>{"E1/2", "E2/2"}));
  EXPECT_EQ(run.result->total, kTwoFiles.total_bytes());
  EXPECT_EQ(run.result->count, 2u);
  EXPECT_EQ(run.result->conn, ConnKind::None);
  EXPECT_EQ(run.result->avg, 0);
  EXPECT_EQ(run.result->max, 0);
  EXPECT_EQ(read_text(t / "dest" / "a.txt"), "alpha");
}

}  // namespace
}  // namespace pontivax_core
