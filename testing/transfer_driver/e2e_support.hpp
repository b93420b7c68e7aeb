#pragma once
// What the driver's end-to-end tests share: a driver process inside a
// network namespace, files of seeded random bytes, and the checks of what
// arrived.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pontivax-core/names.hpp"
#include "testing/transfer_driver/driver_process.hpp"

namespace transfer_e2e {

// One driver process inside a namespace.
class Driver : public DriverProcess {
 public:
  Driver(const std::string& ns, const fs::path& config, std::vector<std::string> args)
      : DriverProcess(driver_argv(ns, config, std::move(args))) {}
};

inline void write_file(const fs::path& p, std::uint64_t size, std::uint32_t seed) {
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

inline bool heavy() {
  const char* v = std::getenv("PONTIVAX_HEAVY_TESTS");
  return v && *v && std::string_view(v) != "0";
}

inline fs::path safe_path(const fs::path& dest, const std::string& name) {
  fs::path p = dest;
  for (const auto& c : pontivax_core::names::split_relative_name(name)) p /= c;
  return p;
}

inline bool same_bytes(const fs::path& a, const fs::path& b) {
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
inline void expect_received(const fs::path& src, const fs::path& dest, const std::vector<std::string>& names) {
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

inline std::vector<std::uint64_t> numbers(const std::string& l) {
  std::istringstream in(l);
  std::string word;
  in >> word;
  std::vector<std::uint64_t> out;
  std::uint64_t v = 0;
  while (in >> v) out.push_back(v);
  return out;
}

// A driver's lines, one per line, for a failure's message.
inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace transfer_e2e
