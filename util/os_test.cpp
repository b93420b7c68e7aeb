/*
 * Checks folder lookup, volume and host identity, file attributes, randomness and desktop calls.
 * Where a function accepts its inputs, such as an environment lookup or a file path, the tests
 * pass made-up ones and compare exact results. Where it asks the real system, they compare with a
 * direct system call or check only relations that hold on any machine. Tests that touch the
 * process environment restore it through a scope guard, and those needing files use a temporary
 * folder of their own.
 */
#include "util/os.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "util/diag.hpp"
#include "util/os_desktop.hpp"
#include "util/os_file.hpp"

namespace util::os {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pontivax-os-XXXXXX").string();
    // googletest's fatal assertions cannot be used in a constructor, so a failure ends the whole
    // run.
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// The returned function owns its copy of the map, so it may outlive the argument. A missing name
// gives nullopt and an empty value gives "", which lets the cases test the two separately.
Getenv env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Sets (or unsets) a variable of the real environment for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the pointer from getenv may become invalid once setenv or
    // unsetenv changes the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is unset again, not left behind as an empty one.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The cases go down the order of precedence: the override, then XDG_CONFIG_HOME with a folder name
// added, then .config below HOME.
TEST(OsFolders, ConfigDirResolution) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {{{"PONTIVAX_CONFIG_DIR", "/x/cfg"}, {"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/h"}}, "/x/cfg"},
      // The override is taken unchanged, relative or not.
      {{{"PONTIVAX_CONFIG_DIR", "rel/cfg"}, {"HOME", "/h"}}, "rel/cfg"},
      // Empty counts as unset.
      {{{"PONTIVAX_CONFIG_DIR", ""}, {"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/h"}}, "/xdg/PONTIVAX"},
      {{{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/h"}}, "/xdg/PONTIVAX"},
      // A relative XDG_CONFIG_HOME is ignored.
      {{{"XDG_CONFIG_HOME", "xdg"}, {"HOME", "/h"}}, "/h/.config/PONTIVAX"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/PONTIVAX"},
      {{{"HOME", "/h"}}, "/h/.config/PONTIVAX"},
  };
  for (const auto& c : cases) {
    auto got = config_dir(env_of(c.env));
    ASSERT_TRUE(got) << c.expected;
    EXPECT_EQ(got->string(), c.expected);
  }
}

TEST(OsFolders, ConfigDirReadsTheProcessEnvironment) {
  {
    ScopedEnv over("PONTIVAX_CONFIG_DIR", "/somewhere/else");
    EXPECT_EQ(config_dir()->string(), "/somewhere/else");
  }
  // The override has to be absent here, or it would win over XDG_CONFIG_HOME and the second lookup
  // would never be tested.
  ScopedEnv over("PONTIVAX_CONFIG_DIR", nullptr);
  ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/xdg-test");
  EXPECT_EQ(config_dir()->string(), "/tmp/xdg-test/PONTIVAX");
}

TEST(OsFolders, HomeWithoutHomeVariableComesFromPasswd) {
  // Called before getpwuid, whose result lies in static storage that a later call may overwrite.
  auto home = home_dir(env_of({}));
  passwd* pw = ::getpwuid(::getuid());
  // An account without an absolute home folder is possible, for instance in a container; the
  // lookup must then report NotFound and not return a useless path.
  if (!pw || !pw->pw_dir || pw->pw_dir[0] != '/') {
    EXPECT_EQ(home.error().kind(), IoKind::NotFound);
    return;
  }
  ASSERT_TRUE(home);
  EXPECT_EQ(home->string(), pw->pw_dir);
  EXPECT_EQ(home_dir(env_of({{"HOME", "/my/home"}}))->string(), "/my/home");
}

TEST(OsVolume, DiskSpaceOfAnExistingFolder) {
  TempDir t;
  auto d = disk_space(t.path());
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_GT(d->available, 0u);
  EXPECT_GT(d->cluster_size, 0u);
  // A file system may reserve free blocks for privileged users, so what is available can be less
  // than what is free.
  EXPECT_LE(d->available, d->free);
  EXPECT_LE(d->free, d->total);
  EXPECT_EQ(disk_space(t / "missing").error().kind(), IoKind::NotFound);
}

TEST(OsIdentity, BootIdFromTheKernel) {
  if (!fs::exists(kBootIdPath)) GTEST_SKIP() << "no " << kBootIdPath;
  auto id = boot_id();
  ASSERT_TRUE(id) << id.error().display();
  // 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_TRUE(is_boot_id(*id));
  EXPECT_EQ(*boot_id(), *id);  // stable within a boot
}

TEST(OsIdentity, BootIdFromAnotherFile) {
  TempDir t;
  struct Case {
    std::string content;
    bool ok;
  };
  // A final newline is optional and never part of the result. The fourth id is one digit short;
  // the fifth has the right 36 characters but no hyphens, so a length check alone would let it
  // pass.
  const Case cases[] = {
      {"0f3c9a52-7d41-4e0b-9a1c-5b2d8e6f7a90\n", true},
      {"0f3c9a52-7d41-4e0b-9a1c-5b2d8e6f7a90", true},
      {"0F3C9A52-7D41-4E0B-9A1C-5B2D8E6F7A90\n", false},  // the kernel writes lower case
      {"0f3c9a52-7d41-4e0b-9a1c-5b2d8e6f7a9\n", false},
      {"0f3c9a527d414e0b9a1c5b2d8e6f7a90abcd\n", false},
      {"", false},
      {std::string(200, 'a'), false},
  };
  for (const auto& c : cases) {
    write_text(t / "boot_id", c.content);
    auto id = boot_id(t / "boot_id");
    EXPECT_EQ(id.has_value(), c.ok) << c.content;
    if (c.ok) {
      EXPECT_EQ(*id, "0f3c9a52-7d41-4e0b-9a1c-5b2d8e6f7a90");
    } else {
      EXPECT_EQ(id.error().kind(), IoKind::InvalidData) << c.content;
    }
  }
  // A missing file is told apart from one with unusable content, which gives InvalidData above.
  EXPECT_EQ(boot_id(t / "missing").error().kind(), IoKind::NotFound);
}

TEST(OsIdentity, HostNameOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> system;
    std::string expected;
  };
  // An empty value is passed over like a missing one at each stage, including the system name,
  // before the fixed fallback applies.
  const Case cases[] = {
      {{{"COMPUTERNAME", "PC-1"}, {"HOSTNAME", "host-1"}}, "sys", "PC-1"},
      {{{"COMPUTERNAME", ""}, {"HOSTNAME", "host-1"}}, "sys", "host-1"},
      {{{"HOSTNAME", "host-1"}}, "sys", "host-1"},
      {{{"HOSTNAME", ""}}, "sys", "sys"},
      {{}, "sys", "sys"},
      {{}, std::nullopt, "Ce poste"},
      {{}, "", "Ce poste"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_name(env_of(c.env), [&] { return c.system; }), c.expected);
  }
  // The default falls through to gethostname().
  char buf[257] = {};
  // The buffer has one byte more than gethostname is told about, so a terminating zero remains
  // even if the name is cut.
  ASSERT_EQ(::gethostname(buf, 256), 0);
  EXPECT_EQ(host_name(env_of({})), buf[0] ? std::string(buf) : "Ce poste");
}

TEST(OsAttributes, ReadOnlyIsTheOwnersWriteBit) {
  TempDir t;
  auto f = t / "file";
  write_text(f, "x");
  // Set explicitly so that the umask does not matter. Taking 0200 away leaves 0464: the file
  // counts as read-only although its group may still write.
  ASSERT_EQ(::chmod(f.c_str(), 0664), 0);
  EXPECT_FALSE(*is_read_only(f));
  ASSERT_TRUE(set_read_only(f, true));
  EXPECT_TRUE(*is_read_only(f));
  struct stat st{};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0464u);  // only the owner's write bit changed
  ASSERT_TRUE(set_read_only(f, false));
  EXPECT_FALSE(*is_read_only(f));
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(set_read_only(t / "missing", true).error().kind(), IoKind::NotFound);
}

TEST(OsRandom, SourcesAreFilledAndDistinct) {
  std::array<std::uint8_t, 32> a{}, b{}, zero{};
  system_random(a);
  system_random(b);
  // A correct source could fail these comparisons only by a chance of about 1 in 2^256.
  EXPECT_NE(a, zero);
  EXPECT_NE(a, b);

  // Each thread has its own stream; a buffer larger than one refill works.
  std::vector<std::uint8_t> big(1000);
  thread_rng_fill(big);
  std::array<std::uint8_t, 32> other{};
  // Joined at once, so `other` is complete before it is compared with the first 32 bytes of this
  // thread's stream.
  std::thread([&] { thread_rng_fill(other); }).join();
  EXPECT_FALSE(std::equal(other.begin(), other.end(), big.begin()));
  EXPECT_NE(thread_rng_u64(), thread_rng_u64());

  std::set<std::uint64_t> seen;
  // With 1000 draws from five values, missing one of them by chance is practically impossible, so
  // a gap means that the range is wrong.
  for (int i = 0; i < 1000; ++i) {
    auto v = thread_rng_below(5);
    ASSERT_LT(v, 5u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(thread_rng_below(1), 0u);
  // No number is below zero, so the call panics instead of returning a made-up value.
  EXPECT_THROW(thread_rng_below(0), util::Panic);
}

TEST(OsRandom, ForkedChildDoesNotRepeatTheParentsStream) {
  (void)thread_rng_u64();  // the parent's generator is seeded
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child sends one draw through the pipe and leaves by _exit, so it neither returns into the
  // test runner nor flushes output buffers inherited from the parent.
  if (pid == 0) {
    std::uint64_t v = thread_rng_u64();
    ssize_t n = ::write(pipefd[1], &v, sizeof v);
    ::_exit(n == sizeof v ? 0 : 1);
  }
  ::close(pipefd[1]);
  std::uint64_t child = 0;
  // The parent has already closed its own write end, so if the child dies without writing, this
  // read returns 0 and fails the test instead of blocking forever.
  ASSERT_EQ(::read(pipefd[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Both processes draw the next value after the same seeded state. A child that merely inherited
  // the generator would have sent exactly this number.
  EXPECT_NE(child, thread_rng_u64());
}

TEST(OsSecrets, WipeZeroes) {
  // Filled with a non-zero pattern first, or the zeroes would prove nothing. The odd length of 17
  // also covers the bytes left over after whole machine words.
  std::array<std::uint8_t, 17> buf;
  buf.fill(0xa5);
  wipe(buf);
  for (auto b : buf) EXPECT_EQ(b, 0);
}

TEST(OsDesktop, KeepAwakeWithoutLogindIsANoOpWithADebugEvent) {
  // Installed before the guard starts, so that the event is captured whenever it is emitted.
  diag::ScopedCapture cap;
  {
    KeepAwake guard = KeepAwake::start({.bus_address = "unix:path=/nonexistent/pontivax-bus"});
    KeepAwake copy = guard;  // copies share one request
    EXPECT_FALSE(copy.wait_settled());
    EXPECT_FALSE(guard.wait_settled());
  }
  // Exactly one event for two guards: the copy did not make a second attempt to reach the bus.
  EXPECT_EQ(cap->count(diag::Level::Debug, "util::os", "keep-awake unavailable: no system bus"),
            1u);
  auto ev = cap->find("keep-awake unavailable");
  ASSERT_TRUE(ev);
  // The reason for the failure travels as a field, so the message itself stays constant and can be
  // matched exactly.
  ASSERT_NE(ev->field("error"), nullptr);
  EXPECT_FALSE(ev->field("error")->empty());
  // A default-constructed guard made no request at all, and asking it is still allowed.
  EXPECT_FALSE(KeepAwake().wait_settled());
}

TEST(OsDesktop, KeepAwakeKeepsOnlyIdleSleepAway) {
  // A "sleep" block would also stop a suspend the user asks for.
  KeepAwake::Options options;
  options.why = "réception";
  auto req = KeepAwake::inhibit_request(options);
  EXPECT_EQ(req.what, "idle");
  EXPECT_EQ(req.mode, "block");
  EXPECT_EQ(req.who, "PONTIVAX");
  // The accented text must reach the request unchanged.
  EXPECT_EQ(req.why, "réception");
}

TEST(OsDesktop, OpenerRefusesMissingItems) {
  TempDir t;
  // Both calls must report a path that does not exist to the caller, not count it as opened.
  EXPECT_EQ(reveal_item(t / "missing").error().kind(), IoKind::NotFound);
  EXPECT_EQ(open_path(t / "missing").error().kind(), IoKind::NotFound);
}

}  // namespace
}  // namespace util::os
