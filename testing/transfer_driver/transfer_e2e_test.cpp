// The driver's send and receive as two processes in two network
// namespaces joined by a veth pair: a folder of mixed files arrives
// byte-identical under safe names, and a receiver killed at random moments
// and started again with the same ticket finishes, fetching only what was
// missing; a share stopped mid-download, four receivers at once and
// malformed tickets.  Needs root (skipped otherwise).
#include <algorithm>
#include <chrono>
#include <deque>

#include <gtest/gtest.h>

#include "pontivax-core/test_dir.hpp"
#include "testing/netns/netns.hpp"
#include "testing/transfer_driver/e2e_support.hpp"

namespace {

using namespace transfer_e2e;
using pontivax::testing::NetnsPair;
using pontivax_core::testing::TestDir;

// The folder "share" under `root`: empty files, one big file, `small` small
// files in nested folders, names with spaces, non-ASCII and characters the
// safe-name rules replace.  Gives the relative names of its files.
std::vector<std::string> make_share(const fs::path& root, std::uint64_t big, int small) {
  std::vector<std::string> names = {"share/empty one", "share/deep/er/empty two", "share/big file.bin",
                                    "share/été à Zürich/naïve — 日本語.txt", "share/a:b?c.txt",
                                    "share/trailing dot."};
  write_file(root / names[0], 0, 1);
  write_file(root / names[1], 0, 2);
  write_file(root / names[2], big, 3);
  write_file(root / names[3], 5000, 4);
  write_file(root / names[4], 17, 5);
  write_file(root / names[5], 1025, 6);
  for (int i = 0; i < small; ++i) {
    const std::string n = "share/small/d" + std::to_string(i % 7) + "/sub " + std::to_string(i % 3) + "/f" +
                          std::to_string(i) + ".dat";
    write_file(root / n, static_cast<std::uint64_t>(i * 97 % 20000), 100 + static_cast<std::uint32_t>(i));
    names.push_back(n);
  }
  return names;
}

class TransferE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pair_ = NetnsPair::create(&why);
    if (!pair_) GTEST_SKIP() << why;
  }

  // Starts the sender of dir/"share" and gives its ticket.
  std::string start_sender(std::unique_ptr<Driver>& sender) {
    sender = std::make_unique<Driver>(pair_->ns_a(), dir_ / "config-a", std::vector<std::string>{"send", (dir_ / "src" / "share").string()});
    auto t = sender->wait_for("ticket ", 600s);
    if (!t) return {};
    return t->substr(7);
  }

  void stop_sender(Driver& sender) {
    sender.signal(SIGTERM);
    EXPECT_EQ(sender.wait_exit(20s), 0);
    ASSERT_FALSE(sender.lines().empty());
    EXPECT_EQ(sender.lines().back(), "stopped");
    // The share's store folder went with the share.
    EXPECT_TRUE(fs::is_empty(dir_ / "config-a" / "send"));
  }

  std::unique_ptr<NetnsPair> pair_;
  TestDir dir_;
};

TEST_F(TransferE2e, MixedFolderArrivesByteIdenticalUnderSafeNames) {
  const std::uint64_t big = heavy() ? (std::uint64_t{1} << 30) : (std::uint64_t{64} << 20);
  const auto names = make_share(dir_ / "src", big, heavy() ? 1000 : 300);
  std::unique_ptr<Driver> sender;
  const std::string ticket = start_sender(sender);
  ASSERT_FALSE(ticket.empty());

  Driver receiver(pair_->ns_b(), dir_ / "config-b", {"receive", ticket, (dir_ / "dest").string()});
  EXPECT_EQ(receiver.wait_exit(heavy() ? 1200s : 240s), 0);
  ASSERT_FALSE(receiver.lines().empty());
  // The count of files; the total also counts the collection's own
  // metadata.
  const std::string done = "done " + std::to_string(names.size()) + " ";
  EXPECT_EQ(receiver.lines().back().substr(0, done.size()), done);
  bool direct = false;
  for (const auto& l : receiver.lines()) direct |= l.rfind("path direct ", 0) == 0;
  EXPECT_TRUE(direct);
  expect_received(dir_ / "src", dir_ / "dest", names);
  stop_sender(*sender);
}

TEST_F(TransferE2e, ReceiverKilledAtRandomMomentsResumesWithWhatItHad) {
  // Progress lines come every 100 ms: the heavy variant's file takes long
  // enough to arrive for each of its ten kills to land inside the fetch.
  const std::uint64_t big = heavy() ? (std::uint64_t{1} << 30) : (std::uint64_t{64} << 20);
  const auto names = make_share(dir_ / "src", big, 100);
  std::unique_ptr<Driver> sender;
  const std::string ticket = start_sender(sender);
  ASSERT_FALSE(ticket.empty());

  std::mt19937 gen(std::random_device{}());
  // What a kill may lose: data received but not yet in the store, and
  // what arrived while the store's metadata batch was still open (it
  // commits at most 500 ms after its first write).
  constexpr std::uint64_t kInFlight = std::uint64_t{2} << 20;
  constexpr auto kCommitWindow = std::chrono::milliseconds(1000);
  std::uint64_t total = 0, fetched = 0, had = 0, reached = 0, allowed = 0, lost_allowance = 0;
  const int planned = heavy() ? 10 : 4;
  int kills = 0;
  bool finished = false;
  for (int run = 0; run <= planned + 4; ++run) {
    Driver receiver(pair_->ns_b(), dir_ / "config-b", {"receive", ticket, (dir_ / "dest").string()});
    // A run killed after its fetch had ended (while exporting) left the
    // whole collection stored: the next one goes straight to the export.
    std::optional<std::string> started;
    while ((started = receiver.next_line(60s)) && started->rfind("started ", 0) != 0 &&
           started->rfind("exporting ", 0) != 0) {
    }
    ASSERT_TRUE(started) << "run " << run << ", the receiver said:\n" << joined(receiver.lines());
    if (started->rfind("exporting ", 0) == 0) {
      ASSERT_GT(run, 0);
      EXPECT_EQ(receiver.wait_exit(120s), 0);
      finished = true;
      fetched += total - reached;
      break;
    }
    const auto s = numbers(*started);
    ASSERT_EQ(s.size(), 4u);
    total = s[1];
    // What an earlier run stored is found again: at most what was in
    // flight at the kill is missing.
    EXPECT_GE(s[2], had) << "run " << run;
    EXPECT_GE(s[2] + allowed, reached) << "run " << run;
    had = s[2];
    if (run == planned + 4 || kills == planned) {
      EXPECT_EQ(receiver.wait_exit(120s), 0);
      finished = true;
      fetched += total - had;
      break;
    }
    // Kill once a random share of what is missing has arrived, small
    // enough that the kills still planned find something left to cut.
    const std::uint64_t span = std::max<std::uint64_t>((total - had) / static_cast<std::uint64_t>(planned - kills + 1), 1);
    const std::uint64_t at = had + std::uniform_int_distribution<std::uint64_t>(1, span)(gen);
    std::uint64_t last = had;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> seen;
    while (auto l = receiver.wait_for("progress ", 60s)) {
      last = numbers(*l)[0];
      seen.emplace_back(std::chrono::steady_clock::now(), last);
      if (last >= at) break;
    }
    receiver.signal(SIGKILL);
    // Bytes that arrived within the commit window before the kill.
    const auto window_start = std::chrono::steady_clock::now() - kCommitWindow;
    std::uint64_t committed_by = had;
    for (const auto& [when, bytes] : seen) {
      if (when < window_start) committed_by = bytes;
    }
    if (receiver.wait_exit(10s) == 0) {
      // It finished before the kill reached it.
      finished = true;
      fetched += total - had;
      break;
    }
    ++kills;
    fetched += last - had;
    reached = last;
    allowed = last - committed_by + kInFlight;
    lost_allowance += allowed;
  }
  EXPECT_TRUE(finished);
  if (heavy()) {
    EXPECT_EQ(kills, planned);
  } else {
    EXPECT_GE(kills, 1);
  }
  // Only what was missing is fetched: the kills lose at most what was in
  // flight, never a run's whole work.
  EXPECT_LE(fetched, total + lost_allowance) << "total " << total;
  expect_received(dir_ / "src", dir_ / "dest", names);
  stop_sender(*sender);
}

TEST_F(TransferE2e, MalformedTicketFailsBeforeAnythingIsMade) {
  for (const std::string& bad : std::vector<std::string>{"", "blob", "blobzz!", "nope" + std::string(60, 'a')}) {
    Driver receiver(pair_->ns_b(), dir_ / "config-b", {"receive", bad, (dir_ / "dest").string()});
    EXPECT_EQ(receiver.wait_exit(30s), 1) << bad;
    // One line, its error, and no event before it.
    ASSERT_EQ(receiver.lines().size(), 1u) << bad;
    EXPECT_EQ(receiver.lines()[0].rfind("error ", 0), 0u) << receiver.lines()[0];
  }
  EXPECT_FALSE(fs::exists(dir_ / "dest"));
  EXPECT_FALSE(fs::exists(dir_ / "config-b"));
}

TEST_F(TransferE2e, ShareStoppedDuringADownloadEndsWithinItsLimitAndTheReceiverRetries) {
  const auto names = make_share(dir_ / "src", std::uint64_t{64} << 20, 10);
  std::unique_ptr<Driver> sender;
  const std::string ticket = start_sender(sender);
  ASSERT_FALSE(ticket.empty());
  Driver receiver(pair_->ns_b(), dir_ / "config-b", {"receive", ticket, (dir_ / "dest").string()});
  ASSERT_TRUE(receiver.wait_for("progress ", 60s));
  ASSERT_TRUE(sender->wait_for("connected ", 10s));
  const auto asked = Clock::now();
  // The router's stop is bounded by 3 s even with a receiver connected;
  // the rest is the store's shutdown and the process's end.
  stop_sender(*sender);
  EXPECT_LT(Clock::now() - asked, 15s);
  // The receiver's transfer fails on its side and is tried again.
  const auto retry = receiver.wait_for("retrying ", 60s);
  EXPECT_TRUE(retry);
  if (retry) {
    EXPECT_EQ(retry->substr(0, 14), "retrying 1000 ");
  }
}

TEST_F(TransferE2e, FourReceiversOfOneShareAtOnceAllFinish) {
  const auto names = make_share(dir_ / "src", std::uint64_t{8} << 20, 40);
  std::unique_ptr<Driver> sender;
  const std::string ticket = start_sender(sender);
  ASSERT_FALSE(ticket.empty());
  std::vector<std::unique_ptr<Driver>> receivers;
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    receivers.push_back(std::make_unique<Driver>(pair_->ns_b(), dir_ / ("config-" + n),
                                                 std::vector<std::string>{"receive", ticket, (dir_ / ("dest-" + n)).string()}));
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(receivers[static_cast<std::size_t>(i)]->wait_exit(240s), 0) << i;
    expect_received(dir_ / "src", dir_ / ("dest-" + std::to_string(i)), names);
  }
  // Every receiver's connection was announced.
  sender->signal(SIGTERM);
  EXPECT_EQ(sender->wait_exit(20s), 0);
  int connected = 0;
  for (const auto& l : sender->lines()) connected += l.rfind("connected ", 0) == 0;
  EXPECT_GE(connected, 4);
}

}  // namespace
