// What goes wrong around a transfer between two driver processes in
// network namespaces: the receiver's disk fills up, the sender serves bytes
// that are not what it shared, the collection's names are hostile, the
// sender goes away and comes back; and one sender with three receivers,
// each in its own namespace on a bridge.  Needs root (skipped otherwise).
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "pontivax-core/export_plan.hpp"
#include "pontivax-core/test_dir.hpp"
#include "testing/netns/netns.hpp"
#include "testing/transfer_driver/e2e_support.hpp"

namespace {

using namespace transfer_e2e;
using pontivax_core::testing::TestDir;
using testing_netns::NetnsLan;
using testing_netns::NetnsPair;

// Regular files below `dest` outside the partial store: what a receive
// exported.
std::vector<fs::path> exported_files(const fs::path& dest) {
  std::vector<fs::path> out;
  if (!fs::exists(dest)) return out;
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == pontivax_core::kPartialFolder) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.push_back(it->path());
  }
  return out;
}

std::string last_line(const Driver& d) { return d.lines().empty() ? std::string() : d.lines().back(); }

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

class TransferFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pair_ = NetnsPair::create(&why);
    if (!pair_) GTEST_SKIP() << why;
  }

  // A sender of `paths` in the first namespace, its ticket in `ticket`.
  std::unique_ptr<Driver> start_sender(std::vector<std::string> args, std::string& ticket) {
    args.insert(args.begin(), "send");
    auto sender = std::make_unique<Driver>(pair_->ns_a(), dir_ / "config-a", std::move(args));
    auto t = sender->wait_for("ticket ", 120s);
    ticket = t ? t->substr(7) : std::string();
    return sender;
  }
  std::unique_ptr<Driver> receive(const std::string& ticket, const fs::path& dest,
                                  std::optional<int> max_attempts = std::nullopt, const std::string& config = "config-b") {
    std::vector<std::string> args = {"receive", ticket, dest.string()};
    if (max_attempts) {
      args.push_back("--max-attempts");
      args.push_back(std::to_string(*max_attempts));
    }
    return std::make_unique<Driver>(pair_->ns_b(), dir_ / config, std::move(args));
  }

  std::unique_ptr<NetnsPair> pair_;
  TestDir dir_;
};

// ---- the receiver's disk fills up ----

// A tmpfs of `size` bytes on `dir`, mounted in a mount namespace of the
// calling thread's own (the drivers it starts inherit it, nothing outside
// sees it), unmounted when the value goes.
class Tmpfs {
 public:
  static std::unique_ptr<Tmpfs> mount(const fs::path& dir, std::uint64_t size) {
    static thread_local bool own_ns = false;
    if (!own_ns) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return nullptr;
      own_ns = true;
    }
    fs::create_directories(dir);
    const std::string opts = "size=" + std::to_string(size) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) return nullptr;
    return std::unique_ptr<Tmpfs>(new Tmpfs(dir));
  }
  ~Tmpfs() { ::umount2(dir_.c_str(), MNT_DETACH); }

  std::uint64_t available() const {
    struct statvfs s {};
    if (::statvfs(dir_.c_str(), &s) != 0) return 0;
    return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
  }
  // Takes all but about `left` bytes of the free space with a filler file.
  void leave_free(std::uint64_t left) {
    free_filler();
    const std::uint64_t avail = available();
    if (avail <= left) return;
    const int fd = ::open((dir_ / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(avail - left)), 0);
    ::close(fd);
  }
  void free_filler() {
    std::error_code ec;
    fs::remove(dir_ / "filler", ec);
  }

 private:
  explicit Tmpfs(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

TEST_F(TransferFaults, FullDiskStopsWithItsErrorKeepsWhatWasStoredAndResumesOnceFreed) {
  // Sizes: the data, then the store's own files (the big file's outboard
  // alone is 128 KiB) must not fit in a margin of 64 KiB, which holds what
  // the store's opening writes for a while.
  const std::vector<std::pair<std::string, std::uint64_t>> files = {
      {"share/big.bin", std::uint64_t{32} << 20}, {"share/note.txt", 3000}, {"share/sub/more.bin", 100 << 10}};
  std::uint64_t sum = 0;
  for (std::uint32_t i = 0; i < files.size(); ++i) {
    write_file(dir_ / "src" / files[i].first, files[i].second, 40 + i);
    sum += files[i].second;
  }
  std::string ticket;
  auto sender = start_sender({(dir_ / "src" / "share").string()}, ticket);
  ASSERT_FALSE(ticket.empty());
  auto volume = Tmpfs::mount(dir_ / "vol", std::uint64_t{48} << 20);
  ASSERT_TRUE(volume) << "cannot mount a tmpfs";
  const fs::path dest = dir_ / "vol" / "dest";

  // Before the download: what is missing does not fit.
  volume->leave_free(std::uint64_t{8} << 20);
  {
    auto rx = receive(ticket, dest);
    EXPECT_EQ(rx->wait_exit(60s), 1);
    EXPECT_TRUE(starts_with(last_line(*rx), "error espace disque insuffisant : ")) << last_line(*rx);
    for (const auto& l : rx->lines()) {
      EXPECT_FALSE(starts_with(l, "started ") || starts_with(l, "progress ")) << l;
    }
    EXPECT_TRUE(exported_files(dest).empty());
  }
  // The check passes (the metadata blob is well below 1 KiB) but the
  // store's writes run out of room during the download.
  volume->leave_free(sum + 1024 + (64 << 10));
  {
    auto rx = receive(ticket, dest, 1);
    EXPECT_EQ(rx->wait_exit(120s), 1);

    bool started = false;
    for (const auto& l : rx->lines()) started |= starts_with(l, "started ");
    EXPECT_TRUE(started);
    EXPECT_TRUE(starts_with(last_line(*rx), "error espace disque insuffisant : ")) << last_line(*rx);
    EXPECT_TRUE(exported_files(dest).empty());
  }
  // Room again: the same ticket finishes, from what the first run stored.
  volume->free_filler();
  auto rx = receive(ticket, dest);
  auto started = rx->wait_for("started ", 60s);
  ASSERT_TRUE(started);
  EXPECT_GT(numbers(*started)[2], sum / 2) << *started;
  EXPECT_EQ(rx->wait_exit(120s), 0) << last_line(*rx);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.first);
  expect_received(dir_ / "src", dest, names);
}

// ---- the sender's files are not what it shared ----

TEST_F(TransferFaults, BytesThatDoNotMatchTheShareAreNeverExported) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& share)> change;
    bool arrives;  // with the bytes as shared; otherwise the receive fails
  };
  auto flip = [](const fs::path& p, std::uint64_t at) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    const char c = static_cast<char>(f.get() ^ 0x5a);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(c);
  };
  const std::vector<Case> cases = {
      {"a byte of the big file flipped", [&](const fs::path& s) { flip(s / "big.bin", 5 << 20); }, false},
      {"the big file rewritten", [](const fs::path& s) { write_file(s / "big.bin", 8 << 20, 999); }, false},
      {"the big file cut short", [](const fs::path& s) { fs::resize_file(s / "big.bin", 3 << 20); }, false},
      {"the big file grown", [](const fs::path& s) { fs::resize_file(s / "big.bin", 9 << 20); }, true},
      {"the big file removed", [](const fs::path& s) { fs::remove(s / "big.bin"); }, false},
      // Small files live in the store itself, so a change does not reach it.
      {"the small file rewritten", [](const fs::path& s) { write_file(s / "small.txt", 2000, 998); }, true},
  };
  const std::vector<std::string> names = {"share/big.bin", "share/small.txt"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string n = std::to_string(i);
    const fs::path src = dir_ / ("src" + n), orig = dir_ / ("orig" + n), dest = dir_ / ("dest" + n);
    write_file(src / names[0], 8 << 20, 7);
    write_file(src / names[1], 2000, 8);
    fs::create_directories(orig);
    fs::copy(src / "share", orig / "share", fs::copy_options::recursive);
    std::string ticket;
    auto sender = start_sender({(src / "share").string()}, ticket);
    ASSERT_FALSE(ticket.empty());
    c.change(src / "share");

    auto rx = receive(ticket, dest, 2);
    const auto code = rx->wait_exit(120s);
    if (c.arrives) {
      EXPECT_EQ(code, 0) << last_line(*rx);
      expect_received(orig, dest, names);
      continue;
    }
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(starts_with(last_line(*rx), "error erreur réseau : abandon après 2 tentatives : ")) << last_line(*rx);
    EXPECT_TRUE(exported_files(dest).empty());
    if (i != 0) continue;
    // What was stored had been verified: with the byte put back, the same
    // ticket finishes from it with the bytes as shared.
    flip(src / "share" / "big.bin", 5 << 20);
    auto again = receive(ticket, dest);
    auto started = again->wait_for("started ", 60s);
    ASSERT_TRUE(started);
    EXPECT_GE(numbers(*started)[2], std::uint64_t{4} << 20) << *started;
    EXPECT_EQ(again->wait_exit(120s), 0) << last_line(*again);
    expect_received(orig, dest, names);
  }
}

// ---- hostile names ----

std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TEST_F(TransferFaults, HostileNamesAreExportedUnderSafeNamesInsideTheDestination) {
  using namespace std::string_literals;
  const std::vector<std::string> hostile = {
      "../escape.txt", "../../etc/escape", "/abs/olute.txt", "/", "a/../../up.txt", "C:\\win\\path.txt",
      "\\\\server\\share\\unc.txt", "CON", "nul.txt", "LPT1/inside", "Com9.log", "tab\there", "line\nbreak",
      "bell\x07", "del\x7f", "nul\0inside"s, std::string(300, 'x'), std::string(250, 'y') + "/" + std::string(220, 'z'),
      "dup.txt", "dup.txt", "dup.txt", "", ".", "..", "./.", "trailing. ", " leading", "a:b|c?d*e<f>g\"h",
      "dir/file", "dir",
  };
  write_file(dir_ / "src" / "share" / "one", 1500, 1);
  write_file(dir_ / "src" / "share" / "three", 70000, 3);
  write_file(dir_ / "src" / "share" / "two", 0, 2);
  {
    std::ofstream names(dir_ / "names.txt");
    for (const auto& h : hostile) names << hex(h) << "\n";
  }
  std::string ticket;
  auto sender = start_sender({"--names", (dir_ / "names.txt").string(), (dir_ / "src" / "share").string()}, ticket);
  ASSERT_FALSE(ticket.empty()) << last_line(*sender);
  const fs::path dest = dir_ / "deep" / "dest";
  const auto plan = pontivax_core::build_export_plan(dest, hostile);

  auto rx = receive(ticket, dest);
  ASSERT_EQ(rx->wait_exit(120s), 0) << last_line(*rx);
  // The shared files, in name order: entry i holds file i modulo 3.
  const std::vector<fs::path> shared = {dir_ / "src/share/one", dir_ / "src/share/three", dir_ / "src/share/two"};
  std::set<fs::path> targets;
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    const fs::path& t = plan[i];
    SCOPED_TRACE(hex(hostile[i]));
    // Below the destination, every component its own safe form.
    const auto rel = t.lexically_relative(dest);
    ASSERT_FALSE(rel.empty());
    for (const auto& c : rel) {
      EXPECT_EQ(c.string(), pontivax_core::names::sanitize_component(c.string()));
      EXPECT_NE(c, "..");
      EXPECT_LE(c.string().size(), pontivax_core::names::kMaxComponentBytes);
    }
    EXPECT_TRUE(targets.insert(t).second) << "two entries on " << t;
    EXPECT_TRUE(same_bytes(shared[i % 3], t)) << t;
  }
  // Nothing else in the destination, nothing outside it.
  EXPECT_EQ(exported_files(dest).size(), hostile.size());
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    const auto top = *e.path().lexically_relative(dir_.path()).begin();
    if (e.is_regular_file() && top != "src" && top != "deep" && top != "names.txt" && !starts_with(top, "config-"))
      ADD_FAILURE() << "outside the destination: " << e.path();
  }
  EXPECT_FALSE(fs::exists("/abs/olute.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "deep" / "escape.txt"));
}

// ---- the sender goes away and comes back ----

TEST_F(TransferFaults, GoneSenderGivesRetriesThenItsErrorAndTheSameTicketFinishesWhenItReturns) {
  write_file(dir_ / "src" / "share" / "big.bin", std::uint64_t{64} << 20, 11);
  write_file(dir_ / "src" / "share" / "small.txt", 500, 12);
  const std::vector<std::string> names = {"share/big.bin", "share/small.txt"};
  const std::vector<std::string> args = {"--bind", std::string(NetnsPair::kAddrA) + ":47123",
                                         (dir_ / "src" / "share").string()};
  std::string ticket;
  auto sender = start_sender(args, ticket);
  ASSERT_FALSE(ticket.empty());
  auto rx = receive(ticket, dir_ / "dest");
  ASSERT_TRUE(rx->wait_for("progress ", 60s));
  sender->signal(SIGKILL);
  EXPECT_TRUE(sender->wait_exit(10s));

  // The running receive notices within the connection's idle limit and
  // retries.
  const auto gone = Clock::now();
  auto retry = rx->wait_for("retrying ", 90s);
  ASSERT_TRUE(retry);
  EXPECT_LT(Clock::now() - gone, 80s);
  // A receive with an attempt limit gives up with its error.
  {
    auto limited = receive(ticket, dir_ / "dest2", 2, "config-c");
    EXPECT_EQ(limited->wait_exit(120s), 1);
    EXPECT_TRUE(starts_with(last_line(*limited), "error erreur réseau : abandon après 2 tentatives : ")) << last_line(*limited);
    EXPECT_TRUE(exported_files(dir_ / "dest2").empty());
  }
  // Back with the same identity, address and files: the same ticket, and
  // the waiting receive finishes.
  std::string again;
  sender = start_sender(args, again);
  EXPECT_EQ(again, ticket);
  EXPECT_EQ(rx->wait_exit(240s), 0) << last_line(*rx);
  expect_received(dir_ / "src", dir_ / "dest", names);
}

// ---- one sender, three receivers, four namespaces ----

TEST(TransferLan, ThreeReceiversInTheirOwnNamespacesAllFinish) {
  std::string why;
  auto lan = NetnsLan::create(4, &why);
  if (!lan) GTEST_SKIP() << why;
  TestDir dir;
  write_file(dir / "src" / "share" / "big.bin", std::uint64_t{16} << 20, 21);
  std::vector<std::string> names = {"share/big.bin"};
  for (int i = 0; i < 30; ++i) {
    names.push_back("share/small/f" + std::to_string(i));
    write_file(dir / "src" / names.back(), static_cast<std::uint64_t>(i) * 1013, 30 + static_cast<std::uint32_t>(i));
  }
  Driver sender(lan->ns(0), dir / "config-s", {"send", (dir / "src" / "share").string()});
  auto t = sender.wait_for("ticket ", 120s);
  ASSERT_TRUE(t);
  const std::string ticket = t->substr(7);
  std::vector<std::unique_ptr<Driver>> rx;
  for (std::size_t i = 1; i < 4; ++i) {
    const std::string n = std::to_string(i);
    rx.push_back(std::make_unique<Driver>(lan->ns(i), dir / ("config-" + n),
                                          std::vector<std::string>{"receive", ticket, (dir / ("dest-" + n)).string()}));
  }
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(rx[i - 1]->wait_exit(240s), 0) << i << ": " << last_line(*rx[i - 1]);
    expect_received(dir / "src", dir / ("dest-" + std::to_string(i)), names);
  }
  sender.signal(SIGTERM);
  EXPECT_EQ(sender.wait_exit(20s), 0);
  std::set<std::string> peers;
  for (const auto& l : sender.lines())
    if (starts_with(l, "connected ")) peers.insert(l.substr(10));
  EXPECT_EQ(peers.size(), 3u);
}

}  // namespace
