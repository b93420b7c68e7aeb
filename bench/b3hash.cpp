// b3hash FILE...: prints "<hex>  <name>" for each file, like b3sum; "-" or no
// argument reads standard input.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "blake3/blake3.hpp"

namespace {

// Worth the threads from here on.
constexpr std::size_t PARALLEL_FROM = std::size_t{1} << 20;

// Hashes whatever can only be read in sequence, in pieces of up to 1 MiB, so memory use does not
// grow with the input. The digest is set only when the end was reached.
bool hash_stream(int fd, blake3::Digest& out) {
  blake3::Hasher h;
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; try again.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    h.update(blake3::ByteView(buf.data(), static_cast<std::size_t>(n)));
  }
  out = h.finalize();
  return true;
}

bool hash_fd(int fd, blake3::Digest& out) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  // Pipes and devices have no usable size, and a mapping of length zero is an error, so both are
  // read as a stream.
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return hash_stream(fd, out);
  const auto size = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Some files cannot be mapped but can still be read.
  if (p == MAP_FAILED) return hash_stream(fd, out);
  const blake3::ByteView data(static_cast<const std::uint8_t*>(p), size);
  // A file of exactly 1048576 bytes already takes the parallel path; one byte less is hashed on
  // this thread.
  out = size >= PARALLEL_FROM ? blake3::hash_parallel(data) : blake3::hash(data);
  ::munmap(p, size);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names(argv + 1, argv + argc);
  if (names.empty()) names.push_back("-");
  int status = 0;
  for (const std::string& name : names) {
    const bool is_stdin = name == "-";
    const int fd = is_stdin ? 0 : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    blake3::Digest d;
    // A file that fails is reported and the loop goes on; the exit status is then 1.
    if (fd < 0 || !hash_fd(fd, d)) {
      std::fprintf(stderr, "b3hash: %s: %s\n", name.c_str(), std::strerror(errno));
      status = 1;
    } else {
      for (std::uint8_t b : d) std::printf("%02x", b);
      std::printf("  %s\n", name.c_str());
    }
    // Leaves standard input (0) open and skips the -1 of a failed open.
    if (fd > 0) ::close(fd);
  }
  return status;
}
