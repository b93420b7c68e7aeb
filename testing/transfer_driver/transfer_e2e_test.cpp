// The driver's send and receive as two processes in two network
// namespaces joined by a veth pair: a folder of mixed files arrives
// byte-identical under safe names, and a receiver killed at random moments
// and started again with the same ticket finishes, fetching only what was
// missing; a share stopped mid-download, four receivers at once and
// malformed tickets.  Needs root (skipped otherwise).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "pontivax-core/names.hpp"
#include "pontivax-core/test_dir.hpp"
#include "testing/netns/netns_pair.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pontivax::testing::NetnsPair;
using pontivax_core::testing::TestDir;
using Clock = std::chrono::steady_clock;

// One driver process inside a namespace, its stdout read line by line.
class Driver {
 public:
  Driver(const std::string& ns, const fs::path& config, std::vector<std::string> args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, "env", "PONTIVAX_CONFIG_DIR=" + config.string(),
                                     TRANSFER_DRIVER};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (::posix_spawnp(&pid_, "ip", &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Driver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait_exit(5s);
    }
    ::close(out_);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The next line, or nothing at the end of output or the deadline.
  std::optional<std::string> next_line(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        lines_.push_back(l);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The first line that starts with `prefix`.
  std::optional<std::string> wait_for(std::string_view prefix, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (auto l = next_line(deadline - Clock::now()))
      if (l->rfind(prefix, 0) == 0) return l;
    return std::nullopt;
  }
  // The exit status once the process ended (reading what is left).
  std::optional<int> wait_exit(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (next_line(deadline - Clock::now())) {
    }
    while (Clock::now() < deadline) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // `ip netns exec` replaces itself with the driver, so the pid is the
  // driver's own.
  void signal(int sig) const { ::kill(pid_, sig); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;
};

void write_file(const fs::path& p, std::uint64_t size, std::uint32_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  std::mt19937_64 gen(seed);
  std::vector<std::uint64_t> block(1 << 13);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : block) w = gen();
    const auto n = std::min<std::uint64_t>(left, block.size() * 8);
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

bool heavy() {
  const char* v = std::getenv("PONTIVAX_HEAVY_TESTS");
  return v && *v && std::string_view(v) != "0";
}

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

fs::path safe_path(const fs::path& dest, const std::string& name) {
  fs::path p = dest;
  for (const auto& c : pontivax_core::names::split_relative_name(name)) p /= c;
  return p;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    if (fa.gcount() == 0) return fb.peek() == EOF;
  }
}

// Every file arrived under its safe name with its bytes, and nothing else
// is in the destination.
void expect_received(const fs::path& src, const fs::path& dest, const std::vector<std::string>& names) {
  std::size_t mismatched = 0;
  for (const auto& n : names) {
    const auto target = safe_path(dest, n);
    if (!same_bytes(src / n, target)) {
      if (++mismatched < 5) ADD_FAILURE() << "differs or missing: " << target;
    }
  }
  EXPECT_EQ(mismatched, 0u);
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dest))
    if (!e.is_directory()) ++files;
  EXPECT_EQ(files, names.size()) << "the partial store or a stray file is left in " << dest;
}

std::vector<std::uint64_t> numbers(const std::string& l) {
  std::istringstream in(l);
  std::string word;
  in >> word;
  std::vector<std::uint64_t> out;
  std::uint64_t v = 0;
  while (in >> v) out.push_back(v);
  return out;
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
  const std::uint64_t big = std::uint64_t{64} << 20;
  const auto names = make_share(dir_ / "src", big, 100);
  std::unique_ptr<Driver> sender;
  const std::string ticket = start_sender(sender);
  ASSERT_FALSE(ticket.empty());

  std::mt19937 gen(std::random_device{}());
  // What a kill may lose: data received but not yet in the store.
  constexpr std::uint64_t kInFlight = std::uint64_t{2} << 20;
  std::uint64_t total = 0, fetched = 0, had = 0, reached = 0;
  const int planned = heavy() ? 10 : 4;
  int kills = 0;
  bool finished = false;
  for (int run = 0; run <= planned + 4; ++run) {
    Driver receiver(pair_->ns_b(), dir_ / "config-b", {"receive", ticket, (dir_ / "dest").string()});
    auto started = receiver.wait_for("started ", 60s);
    ASSERT_TRUE(started) << "run " << run;
    const auto s = numbers(*started);
    ASSERT_EQ(s.size(), 4u);
    total = s[1];
    // What an earlier run stored is found again: at most what was in
    // flight at the kill is missing.
    EXPECT_GE(s[2], had) << "run " << run;
    EXPECT_GE(s[2] + kInFlight, reached) << "run " << run;
    had = s[2];
    if (run == planned + 4 || kills == planned) {
      EXPECT_EQ(receiver.wait_exit(120s), 0);
      finished = true;
      fetched += total - had;
      break;
    }
    // Kill once a random share of what is missing has arrived.
    const std::uint64_t at = had + std::uniform_int_distribution<std::uint64_t>(1, (total - had) * 3 / 4)(gen);
    std::uint64_t last = had;
    while (auto l = receiver.wait_for("progress ", 60s)) {
      last = numbers(*l)[0];
      if (last >= at) break;
    }
    receiver.signal(SIGKILL);
    if (receiver.wait_exit(10s) == 0) {
      // It finished before the kill reached it.
      finished = true;
      fetched += total - had;
      break;
    }
    ++kills;
    fetched += last - had;
    reached = last;
  }
  EXPECT_TRUE(finished);
  EXPECT_GE(kills, 1);
  // Only what was missing is fetched: the kills lose at most what was in
  // flight, never a run's whole work.
  EXPECT_LE(fetched, total + static_cast<std::uint64_t>(kills) * kInFlight) << "total " << total;
  expect_received(dir_ / "src", dir_ / "dest", names);
  stop_sender(*sender);
}

TEST_F(TransferE2e, MalformedTicketFailsBeforeAnythingIsMade) {
  for (const std::string& bad : std::vector<std::string>{"", "blob", "blobzz!", "nope" + std::string(60, 'a')}) {
    Driver receiver(pair_->ns_b(), dir_ / "config-b", {"receive", bad, (dir_ / "dest").string()});
    EXPECT_EQ(receiver.wait_exit(30s), 1) << bad;
    EXPECT_TRUE(receiver.lines().empty()) << bad;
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
