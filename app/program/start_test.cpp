// The program's failed starts: the text on the standard error stream and the
// exit status, with no display to open a window on.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// The status stays -1 when the pipe or the spawn failed. No exit status takes that value, so a
// check for 101 cannot pass by accident.
struct Outcome {
  int status = -1;
  std::string err;
};

Outcome run_program(std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<std::string> argv = {PONTIVAX_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers aim into the strings of argv and env, so neither vector may change until
  // posix_spawn has returned. A null pointer ends each array.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  int fds[2];
  // Both ends close on exec, so the child keeps just the duplicate made as descriptor 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, PONTIVAX_PROGRAM, &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  Outcome out;
  if (rc != 0) {
    ::close(fds[0]);
    return out;
  }
  char buf[4096];
  // Reads to end of file before waiting: a child writing more than the pipe holds would block
  // while the parent waited for it. The parent's own write end has to be closed by now, or the end
  // would not come.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.err.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Death by a signal gives 128 plus its number, so an abort (6) reads as 134.
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return out;
}

TEST(ProgramStart, FailuresGiveTheirTextAndStatus101) {
  const std::filesystem::path home = std::filesystem::path(PONTIVAX_BUILD_DIR) / "app" / "start-test-home";
  std::filesystem::create_directories(home);
  // No display of any kind: the window cannot open.
  const std::vector<std::string> base = {"HOME=" + home.string(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                                         "PONTIVAX_CONFIG_DIR=" + (home / "config").string(),
                                         "ASAN_OPTIONS=detect_leaks=0"};
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string first_line;
  } cases[] = {
      {{}, {}, "erreur au lancement d'PONTIVAX: cannot open the display"},
      // A test setting is looked at only under automation, before the window.
      {{}, {"PONTIVAX_TEST_BIND=nonsense"}, "erreur au lancement d'PONTIVAX: cannot open the display"},
      {{"--automation"},
       {"PONTIVAX_TEST_BIND=nonsense"},
       "erreur au lancement d'PONTIVAX: PONTIVAX_TEST_BIND: adresse invalide : nonsense"},
  };
  for (const auto& c : cases) {
    // This is the child's whole environment; a DISPLAY set for the test run itself is not
    // inherited.
    std::vector<std::string> env = base;
    env.insert(env.end(), c.env.begin(), c.env.end());
    const Outcome r = run_program(c.args, env);
    EXPECT_EQ(r.status, 101) << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line) << r.err;
  }
}

}  // namespace
