#pragma once
// The platform layer: what the program asks of the operating system beyond
// plain files.  Linux implementation; every call is synchronous.
//
//   folders      config_dir, home_dir, downloads_dir
//   volume       disk_space
//   identity     boot_id, host_name
//   attributes   is_read_only, set_read_only (the owner's write bit)
//   randomness   system_random, the per-thread generator (thread_rng_*)
//   secrets      wipe
//
// File primitives live in util/os_file.hpp, desktop integration (keep-awake,
// reveal, open) in util/os_desktop.hpp.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace util::os {

using Path = std::filesystem::path;

// Reads one environment variable; nothing when it is not set.  Functions that
// consult the environment take one so tests need not touch the real one.
using Getenv = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// ---- folders ----

// PONTIVAX_CONFIG_DIR when set to a non-empty value, else $XDG_CONFIG_HOME
// (when absolute) or $HOME/.config, joined with "PONTIVAX".  Does not create
// the folder.  NotFound when no home folder is known.
//
// An empty PONTIVAX_CONFIG_DIR counts as unset: an empty path would put the
// identity key and the "send" folder (removed at start-up) in whatever the
// current folder is.
IoResult<Path> config_dir(const Getenv& env = process_env);

// $HOME when set to an absolute path, else the password database's entry.
IoResult<Path> home_dir(const Getenv& env = process_env);

// The XDG user directory for downloads (user-dirs.dirs, through GLib), else
// an existing "Downloads" folder in the home folder.  NotFound otherwise.
IoResult<Path> downloads_dir();

// ---- volume ----

struct DiskSpace {
  std::uint64_t free = 0;          // free bytes on the volume
  std::uint64_t available = 0;     // free bytes this user may use
  std::uint64_t total = 0;         // size of the volume, capped at 2^64 - 1
  std::uint64_t cluster_size = 0;  // allocation unit

  friend bool operator==(const DiskSpace&, const DiskSpace&) = default;
};

// The figures of the volume that holds `path` (which must exist).
IoResult<DiskSpace> disk_space(const Path& path);

// ---- identity of this boot and this computer ----

inline constexpr const char* kBootIdPath = "/proc/sys/kernel/random/boot_id";

// The kernel's id of the current boot: 36 characters, 8-4-4-4-12 lower-case
// hex digits and dashes.  `source` is the file to read (tests pass their own).
// InvalidData when the file does not hold such an id.
IoResult<std::string> boot_id(const Path& source = kBootIdPath);
bool is_boot_id(std::string_view s);

// The name shown to the user for this computer: COMPUTERNAME, then HOSTNAME
// (the first that is set and not empty), then the system's host name, then
// "Ce poste".  `system_name` stands for gethostname() in tests.
std::string host_name(const Getenv& env = process_env,
                      const std::function<std::optional<std::string>()>& system_name = {});
std::optional<std::string> system_host_name();

// ---- read-only attribute ----

// Read-only means the owner's write bit is clear.  Symbolic links are followed.
IoResult<bool> is_read_only(const Path& path);
// Clears (read_only) or sets the owner's write bit; other bits are kept.
IoResult<void> set_read_only(const Path& path, bool read_only);

// ---- randomness ----

// Bytes from the kernel's random source.  Never fails (blocks only before the
// kernel's pool is first initialised).
void system_random(std::span<std::uint8_t> out);

// A cryptographic generator owned by the calling thread, seeded from
// system_random on first use and again in a child after fork().
void thread_rng_fill(std::span<std::uint8_t> out);
std::uint64_t thread_rng_u64();
// Uniform in [0, bound); bound must be > 0.
std::uint64_t thread_rng_below(std::uint64_t bound);

// The per-thread generator as a UniformRandomBitGenerator (std::shuffle,
// distributions).  Stateless: every instance draws from the thread's stream.
struct ThreadRng {
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() const { return thread_rng_u64(); }
};

// ---- secrets ----

// Overwrites the bytes with zeros in a way the optimiser keeps.
void wipe(void* data, std::size_t size);
inline void wipe(std::span<std::uint8_t> bytes) { wipe(bytes.data(), bytes.size()); }

}  // namespace util::os
