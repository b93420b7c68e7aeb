// Multi-threaded hashing of one large contiguous input.

#include <algorithm>
#include <atomic>
#include <bit>
#include <system_error>
#include <thread>
#include <vector>

#include "blake3/blake3.hpp"

namespace blake3 {
namespace {

// Below this a task is not worth a thread of its own.
constexpr std::size_t MIN_TASK = 256 * 1024;

struct Node {
  std::size_t offset = 0;
  std::size_t len = 0;
  int left = -1;
  int right = -1;
  Digest cv{};
};

// Splits [offset, offset + len) along the tree's own shape (left subtree:
// the largest power of two of chunks smaller than the run) until tasks are
// at most `task` bytes; every task is then a node of the tree.
int split(std::vector<Node>& nodes, std::vector<int>& leaves, std::size_t offset, std::size_t len,
          std::size_t task) {
  const int id = static_cast<int>(nodes.size());
  nodes.push_back({offset, len});
  const std::size_t chunks = (len + CHUNK_LEN - 1) / CHUNK_LEN;
  if (len <= task || chunks <= 1) {
    leaves.push_back(id);
    return id;
  }
  const std::size_t left_len = std::bit_floor(chunks - 1) * CHUNK_LEN;
  const int l = split(nodes, leaves, offset, left_len, task);
  const int r = split(nodes, leaves, offset + left_len, len - left_len, task);
  nodes[id].left = l;
  nodes[id].right = r;
  return id;
}

Digest combine(const std::vector<Node>& nodes, int id, bool is_root) {
  const Node& n = nodes[id];
  if (n.left < 0) return n.cv;
  return parent_cv(combine(nodes, n.left, false), combine(nodes, n.right, false), is_root);
}

}  // namespace

Digest hash_parallel(ByteView data, unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  if (threads == 1 || data.size() < 2 * MIN_TASK) return hash(data);

  // A few tasks per thread so that a thread slowed down by other work on
  // the machine does not hold up the rest.
  const std::size_t task = std::max(MIN_TASK, std::bit_ceil(data.size() / (std::size_t{threads} * 4)));
  std::vector<Node> nodes;
  std::vector<int> leaves;
  split(nodes, leaves, 0, data.size(), task);
  if (leaves.size() == 1) return hash(data);

  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < leaves.size();) {
      Node& n = nodes[leaves[i]];
      n.cv = hash_subtree(n.offset / CHUNK_LEN, data.subspan(n.offset, n.len), false);
    }
  };
  const unsigned helpers = static_cast<unsigned>(std::min<std::size_t>(threads, leaves.size()) - 1);
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads; the calling thread still does the rest
    }
  }
  work();
  for (auto& t : pool) t.join();
  return combine(nodes, 0, true);
}

}  // namespace blake3
