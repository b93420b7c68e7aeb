#pragma once
// Helpers shared by the tree tests.

#include <cstdint>
#include <vector>

#include "util/bytes.hpp"

namespace vorn_tree::testing {

// Deterministic bytes that differ from chunk to chunk.
inline util::Bytes test_data(std::uint64_t size, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> v(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return util::Bytes(std::move(v));
}

}  // namespace vorn_tree::testing
