/*
 * Answers questions about folders, volumes, identity and permissions through system calls, and
 * supplies random bytes. Folder and name lookups try their sources in a fixed order and take the
 * first usable one, reading the environment through a function the caller may replace. Random data
 * flows from the kernel into a ChaCha20 generator held by each thread, and the integer draws are
 * built on that. Apart from this generator, only the result of initialising libsodium is kept
 * between calls.
 */
#include "util/os.hpp"

#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <glib.h>
#include <sodium.h>

#include "util/codec.hpp"
#include "util/os_file.hpp"

namespace util::os {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copied because a later setenv or putenv may change the storage getenv points to.
  return std::string(v);
}

namespace {
// Folds "set but empty" into "not set", so callers may look at front() without a length check.
std::optional<std::string> non_empty(const Getenv& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}
}  // namespace

// ---- folders ----

IoResult<Path> home_dir(const Getenv& env) {
  if (auto h = non_empty(env, "HOME"); h && h->front() == '/') return Path(*h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report; the size is only a first guess either way.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  // ERANGE means the entry did not fit, so the buffer doubles, for example from 16384 to 32768,
  // and the lookup runs again. Other errors end the loop.
  while ((rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  // A missing entry gives rc 0 with `found` null, so both are tested. pw_dir points into buf and
  // has to be copied into the Path before returning.
  if (rc == 0 && found && found->pw_dir && found->pw_dir[0] == '/') return Path(found->pw_dir);
  return unexpected(IoError(IoKind::NotFound, "home folder not found"));
}

IoResult<Path> config_dir(const Getenv& env) {
  // Used exactly as given, with no "PONTIVAX" appended, whereas XDG_CONFIG_HOME=/x/cfg yields
  // /x/cfg/PONTIVAX.
  if (auto v = non_empty(env, "PONTIVAX_CONFIG_DIR")) return Path(*v);
  // The XDG rules ignore a relative XDG_CONFIG_HOME.
  if (auto x = non_empty(env, "XDG_CONFIG_HOME"); x && x->front() == '/') {
    return Path(*x) / "PONTIVAX";
  }
  auto home = home_dir(env);
  if (!home) return unexpected(IoError(IoKind::NotFound, "configuration folder not found"));
  return *home / ".config" / "PONTIVAX";
}

IoResult<Path> downloads_dir() {
  // The string belongs to GLib and must not be freed here.
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d && d[0] == '/') {
    return Path(d);
  }
  if (auto home = home_dir()) {
    std::error_code ec;
    Path p = *home / "Downloads";
    // With the error_code overload a failed lookup reads as "not a folder" instead of throwing.
    if (std::filesystem::is_directory(p, ec)) return p;
  }
  return unexpected(IoError(IoKind::NotFound, "downloads folder not found"));
}

// ---- volume ----

namespace {
// Saturates instead of wrapping: 2^62 blocks of 4096 bytes would be 2^74, so the result is 2^64 -
// 1.
std::uint64_t mul_capped(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}
}  // namespace

IoResult<DiskSpace> disk_space(const Path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return unexpected(IoError::last_os_error());
  // statvfs counts blocks in f_frsize units, and f_bsize stands in only when that is zero. With
  // f_frsize 4096, 1000 free blocks make 4096000 bytes.
  std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  DiskSpace d;
  d.free = mul_capped(st.f_bfree, unit);
  d.available = mul_capped(st.f_bavail, unit);
  d.total = mul_capped(st.f_blocks, unit);
  d.cluster_size = unit;
  return d;
}

// ---- identity ----

bool is_boot_id(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (codec::hex_digit_value(c, /*lower_only=*/true) < 0) {
      return false;
    }
  }
  return true;
}

IoResult<std::string> boot_id(const Path& source) {
  auto fd = open(source, OpenOptions::read_only());
  if (!fd) return unexpected(fd.error());
  // An id and its newline take 37 bytes; reading stops at 64 even if the file goes on.
  std::uint8_t buf[64];
  std::size_t len = 0;
  // The file is tiny; read until end or until it is clearly too long.
  while (len < sizeof buf) {
    auto n = read_at(*fd, std::span(buf + len, sizeof buf - len), len);
    if (!n) return unexpected(n.error());
    if (*n == 0) break;
    len += *n;
  }
  // Trailing blanks and line ends go first, because is_boot_id accepts exactly 36 characters.
  std::string s(reinterpret_cast<const char*>(buf), len);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  if (!is_boot_id(s)) return unexpected(IoError(IoKind::InvalidData, "malformed boot id"));
  return s;
}

std::optional<std::string> system_host_name() {
  // gethostname may leave a truncated name unterminated, so the last byte is kept out of the call.
  char buf[256 + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  buf[sizeof buf - 1] = 0;
  if (buf[0] == 0) return std::nullopt;
  return std::string(buf);
}

std::string host_name(const Getenv& env,
                      const std::function<std::optional<std::string>()>& system_name) {
  if (auto v = non_empty(env, "COMPUTERNAME")) return *v;
  if (auto v = non_empty(env, "HOSTNAME")) return *v;
  // An empty function selects the real lookup. A failed lookup and an empty name both lead to the
  // fixed text below.
  auto sys = system_name ? system_name() : system_host_name();
  if (sys && !sys->empty()) return *sys;
  return "Ce poste";
}

// ---- read-only attribute ----

IoResult<bool> is_read_only(const Path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return unexpected(IoError::last_os_error());
  // Looks at the mode bit alone, not at what the caller may do: 0464 counts as read-only although
  // the group can write.
  return (st.st_mode & S_IWUSR) == 0;
}

IoResult<void> set_read_only(const Path& path, bool read_only) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return unexpected(IoError::last_os_error());
  // Drops the file type but keeps setuid, setgid and sticky, so chmod does not clear them. Setting
  // read-only turns 0644 into 0444.
  mode_t mode = st.st_mode & 07777;
  mode = read_only ? (mode & ~S_IWUSR) : (mode | S_IWUSR);
  if (::chmod(path.c_str(), mode) != 0) return unexpected(IoError::last_os_error());
  return {};
}

// ---- randomness ----

namespace {
void ensure_sodium() {
  // The static runs sodium_init once even with several threads. It returns 1 if the library was
  // already initialised, so only negative values are failures.
  static const int rc = sodium_init();
  if (rc < 0) util::panic("libsodium failed to initialise");
}
}  // namespace

void system_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The kernel may deliver fewer bytes than asked, so each round requests the remainder; an
    // interrupted call is simply repeated.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Kernels without getrandom: libsodium finds another source.
      ensure_sodium();
      // Fills only what is still missing; bytes already delivered by the kernel stay.
      randombytes_buf(out.data() + done, out.size() - done);
      return;
    }
  }
}

namespace {
// ChaCha20 with fast key erasure: every refill draws the next key and a
// block of output from the current key, then forgets the current key, so a
// later look at the state reveals nothing already handed out.
class ThreadGenerator {
 public:
  ~ThreadGenerator() {
    wipe(key_, sizeof key_);
    wipe(buf_, sizeof buf_);
  }

  void fill(std::span<std::uint8_t> out) {
    while (!out.empty()) {
      // After fork() the child holds a copy of the unread bytes, so a changed pid forces a refill
      // even when some remain. A first request for 300 bytes takes 256, refills, takes 44 and
      // leaves pos_ at 44.
      if (pos_ == sizeof buf_ || pid_ != ::getpid()) refill();
      std::size_t n = std::min(out.size(), sizeof buf_ - pos_);
      std::memcpy(out.data(), buf_ + pos_, n);
      // Erased as soon as they are copied out, so served bytes do not linger in the buffer.
      wipe(buf_ + pos_, n);
      pos_ += n;
      out = out.subspan(n);
    }
  }

 private:
  void refill() {
    pid_t pid = ::getpid();
    if (pid != pid_) {
      // First use, or a child after fork(): never share a stream.
      system_random(std::span(key_));
      pid_ = pid;
    }
    std::uint8_t block[sizeof key_ + sizeof buf_];
    // The nonce can stay constant because each key encrypts one block only and is then replaced by
    // that block's first bytes.
    std::uint8_t nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
    crypto_stream_chacha20_ietf(block, sizeof block, nonce, key_);
    std::memcpy(key_, block, sizeof key_);
    std::memcpy(buf_, block + sizeof key_, sizeof buf_);
    wipe(block, sizeof block);
    pos_ = 0;
  }

  std::uint8_t key_[crypto_stream_chacha20_ietf_KEYBYTES] = {};
  std::uint8_t buf_[256] = {};
  // Starting at the end marks the buffer as empty, and the zero pid_ below matches no running
  // process, so the first fill seeds the key.
  std::size_t pos_ = sizeof buf_;
  pid_t pid_ = 0;
};

ThreadGenerator& thread_generator() {
  thread_local ThreadGenerator g;
  return g;
}
}  // namespace

void thread_rng_fill(std::span<std::uint8_t> out) { thread_generator().fill(out); }

std::uint64_t thread_rng_u64() {
  std::uint8_t b[8];
  thread_rng_fill(b);
  std::uint64_t v = 0;
  // The first byte drawn becomes the lowest: 01 02 followed by zeros gives 513, whatever the
  // machine's byte order.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

std::uint64_t thread_rng_below(std::uint64_t bound) {
  if (bound == 0) util::panic("thread_rng_below: empty range");
  // Reject the low values that would make some residues more likely.
  std::uint64_t threshold = (0 - bound) % bound;
  // Unsigned wrap-around makes the threshold 2^64 mod bound, which leaves a whole multiple of
  // bound to draw from. For bound 10 it is 6, so draws 0 to 5 are repeated; for a power of two it
  // is 0 and nothing is rejected.
  for (;;) {
    std::uint64_t r = thread_rng_u64();
    if (r >= threshold) return r % bound;
  }
}

// ---- secrets ----

void wipe(void* data, std::size_t size) {
  if (size) sodium_memzero(data, size);
}

}  // namespace util::os
