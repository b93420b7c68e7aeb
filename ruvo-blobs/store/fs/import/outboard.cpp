#include "ruvo-blobs/store/fs/import/outboard.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "util/diag.hpp"

namespace ruvo_blobs::store::fs::import {

using vorn_tree::ChunkNum;
using vorn_tree::Hash32;

namespace {

constexpr std::uint64_t GROUP_BYTES = vorn_tree::CHUNK_LEN << vorn_tree::CHUNK_GROUP_LOG;  // 16384
constexpr std::size_t READ_BUFFER = 1 << 20;
// Groups per thread in one parallel window (4 MiB), and the smallest input
// worth hashing on several threads.
constexpr std::uint64_t GROUPS_PER_THREAD = 256;
constexpr std::uint64_t PARALLEL_MIN_BYTES = 8 << 20;
// Outboard pairs kept before they are written to the outboard file.
constexpr std::size_t PENDING_PAIRS = 1024;

unsigned resolve_threads(unsigned n) {
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  return n;
}

}  // namespace

struct OutboardComputation::State {
  State(vorn_tree::VornTree t) : walk(t) {}

  const ImportInput* input = nullptr;
  util::ByteView mem;  // memory input
  int fd = -1;         // file input
  vorn_tree::OutboardWalk walk;
  std::vector<Hash32> stack;
  bool done = false;

  // Outboard target.
  std::vector<std::uint8_t> ob_mem;
  std::optional<TempPath> ob_path;
  util::os::Fd ob_file;
  std::vector<std::pair<std::uint64_t, std::array<std::uint8_t, 64>>> pending;

  // Sequential reading.
  std::vector<std::uint8_t> buf;
  std::uint64_t buf_start = 0;
  std::uint64_t buf_len = 0;

  // Parallel hashing.
  unsigned threads = 1;
  std::vector<Hash32> window;
  std::uint64_t window_first = 0;  // group index of window[0]

  util::IoResult<util::ByteView> group_bytes(std::uint64_t offset, std::uint64_t len) {
    if (fd < 0) return mem.subspan(offset, len);
    if (offset < buf_start || offset + len > buf_start + buf_len) {
      std::uint64_t n = std::min<std::uint64_t>(buf.size(), input->size() - offset);
      auto r = util::os::read_exact_at(fd, std::span(buf.data(), n), offset);
      if (!r) return util::unexpected(std::move(r.error()));
      buf_start = offset;
      buf_len = n;
    }
    return util::ByteView(buf.data() + (offset - buf_start), len);
  }

  util::IoResult<Hash32> group_cv(const vorn_tree::WalkItem& leaf) {
    const std::uint64_t offset = leaf.start_chunk.to_bytes();
    if (threads > 1) {
      const std::uint64_t g = offset / GROUP_BYTES;
      if (g < window_first || g >= window_first + window.size()) {
        if (auto r = fill_window(g); !r) return util::unexpected(std::move(r.error()));
      }
      return window[g - window_first];
    }
    auto data = group_bytes(offset, leaf.size);
    if (!data) return util::unexpected(std::move(data.error()));
    return vorn_tree::hash_subtree_data(leaf.start_chunk, *data, leaf.is_root);
  }

  // Hashes groups [first, first + count) into out (never the root: a
  // parallel input has many groups).
  util::IoResult<void> hash_groups(std::uint64_t first, std::uint64_t count, Hash32* out) {
    const std::uint64_t size = input->size();
    std::vector<std::uint8_t> local;
    if (fd >= 0) local.resize(std::min<std::uint64_t>(READ_BUFFER, count * GROUP_BYTES));
    const std::uint64_t per_read = std::max<std::uint64_t>(1, local.size() / GROUP_BYTES);
    for (std::uint64_t i = 0; i < count;) {
      const std::uint64_t n = fd >= 0 ? std::min(per_read, count - i) : count - i;
      const std::uint64_t start = (first + i) * GROUP_BYTES;
      const std::uint64_t end = std::min(size, start + n * GROUP_BYTES);
      util::ByteView data;
      if (fd >= 0) {
        auto r = util::os::read_exact_at(fd, std::span(local.data(), end - start), start);
        if (!r) return util::unexpected(std::move(r.error()));
        data = util::ByteView(local.data(), end - start);
      } else {
        data = mem.subspan(start, end - start);
      }
      for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t gs = k * GROUP_BYTES;
        const std::uint64_t gl = std::min<std::uint64_t>(GROUP_BYTES, data.size() - gs);
        out[i + k] = vorn_tree::hash_subtree_data(ChunkNum((first + i + k) << vorn_tree::CHUNK_GROUP_LOG),
                                                  data.subspan(gs, gl), false);
      }
      i += n;
    }
    return {};
  }

  util::IoResult<void> fill_window(std::uint64_t first) {
    const std::uint64_t groups = (input->size() + GROUP_BYTES - 1) / GROUP_BYTES;
    const std::uint64_t count = std::min<std::uint64_t>(GROUPS_PER_THREAD * threads, groups - first);
    window.resize(count);
    window_first = first;
    const std::uint64_t per = (count + threads - 1) / threads;
    std::vector<std::optional<util::IoError>> errors(threads);
    std::vector<std::thread> helpers;
    unsigned parts = 0;
    for (std::uint64_t s = 0; s < count; s += per) ++parts;
    for (unsigned t = 1; t < parts; ++t) {
      const std::uint64_t s = t * per;
      const std::uint64_t n = std::min(per, count - s);
      try {
        helpers.emplace_back([this, first, s, n, &errors, t] {
          if (auto r = hash_groups(first + s, n, window.data() + s); !r) errors[t] = std::move(r.error());
        });
      } catch (const std::system_error&) {
        if (auto r = hash_groups(first + s, n, window.data() + s); !r) errors[t] = std::move(r.error());
      }
    }
    if (auto r = hash_groups(first, std::min(per, count), window.data()); !r) errors[0] = std::move(r.error());
    for (auto& h : helpers) h.join();
    for (auto& e : errors) {
      if (e) {
        window.clear();
        return util::unexpected(std::move(*e));
      }
    }
    return {};
  }

  util::IoResult<void> flush_pairs() {
    if (pending.empty()) return {};
    std::sort(pending.begin(), pending.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<std::uint8_t> run;
    std::size_t i = 0;
    while (i < pending.size()) {
      std::size_t j = i;
      run.clear();
      while (j < pending.size() && pending[j].first == pending[i].first + (j - i)) {
        run.insert(run.end(), pending[j].second.begin(), pending[j].second.end());
        ++j;
      }
      if (auto r = util::os::write_all_at(ob_file, run, pending[i].first * 64); !r) return r;
      i = j;
    }
    pending.clear();
    return {};
  }

  util::IoResult<void> put_pair(std::uint64_t slot, const Hash32& left, const Hash32& right) {
    std::array<std::uint8_t, 64> pair;
    std::memcpy(pair.data(), left.data(), 32);
    std::memcpy(pair.data() + 32, right.data(), 32);
    if (!ob_path) {
      const std::uint64_t at = slot * 64;
      if (ob_mem.size() < at + 64) ob_mem.resize(at + 64);
      std::memcpy(ob_mem.data() + at, pair.data(), 64);
      return {};
    }
    pending.emplace_back(slot, pair);
    if (pending.size() >= PENDING_PAIRS) return flush_pairs();
    return {};
  }
};

OutboardComputation::OutboardComputation(vorn_tree::VornTree tree, std::unique_ptr<State> st)
    : tree_(tree), st_(std::move(st)) {}
OutboardComputation::OutboardComputation(OutboardComputation&&) noexcept = default;
OutboardComputation& OutboardComputation::operator=(OutboardComputation&&) noexcept = default;
OutboardComputation::~OutboardComputation() = default;

bool OutboardComputation::in_memory() const { return !st_->ob_path; }

util::IoResult<OutboardComputation> OutboardComputation::start(const ImportInput& input,
                                                               const ImportOptions& options) {
  const vorn_tree::VornTree tree(input.size(), vorn_tree::CHUNK_GROUP_LOG);
  auto st = std::make_unique<State>(tree);
  st->input = &input;
  if (auto* m = std::get_if<MemoryInput>(&input.v)) {
    st->mem = m->data.view();
  } else {
    st->fd = input.fd();
  }
  if (tree.outboard_size() <= options.max_outboard_inline) {
    util::diag::trace(TARGET, "Creating outboard in memory");
  } else {
    TempPath guard(options.new_temp_path());
    util::diag::trace(TARGET, fmt::format("Creating outboard file in {}", guard.debug()));
    auto f = util::os::open(guard.path(), {.write = true, .create_new = true});
    if (!f) return util::unexpected(std::move(f.error()));
    st->ob_file = std::move(*f);
    st->ob_path.emplace(std::move(guard));
    st->pending.reserve(PENDING_PAIRS);
  }
  const unsigned threads = resolve_threads(options.hash_threads);
  if (threads > 1 && input.size() >= PARALLEL_MIN_BYTES) {
    st->threads = threads;
  } else if (st->fd >= 0 && input.size() > 0) {
    st->buf.resize(std::min<std::uint64_t>(input.size(), READ_BUFFER));
  }
  return OutboardComputation(tree, std::move(st));
}

util::IoResult<bool> OutboardComputation::run(std::size_t max_groups, const GroupProgress& progress) {
  State& s = *st_;
  std::size_t taken = 0;
  while (!s.done) {
    auto it = s.walk.next();
    if (!it) {
      s.done = true;
      break;
    }
    if (!it->is_parent()) {
      if (progress) {
        if (auto r = progress(it->start_chunk.to_bytes()); !r) return util::unexpected(std::move(r.error()));
      }
      auto cv = s.group_cv(*it);
      if (!cv) return util::unexpected(std::move(cv.error()));
      s.stack.push_back(*cv);
      if (++taken >= std::max<std::size_t>(max_groups, 1)) return false;
    } else {
      Hash32 right = s.stack.back();
      s.stack.pop_back();
      Hash32 left = s.stack.back();
      s.stack.pop_back();
      if (auto slot = vorn_tree::outboard_pair_offset(tree_, it->node)) {
        if (auto r = s.put_pair(*slot, left, right); !r) return util::unexpected(std::move(r.error()));
      }
      s.stack.push_back(vorn_tree::combine_parent_hash(left, right, it->is_root));
    }
  }
  return true;
}

util::IoResult<std::pair<Hash, MemoryOrFile>> OutboardComputation::finish() {
  State& s = *st_;
  if (!s.done || s.stack.size() != 1) util::panic("outboard computation not finished");
  Hash hash(s.stack.back());
  if (!s.ob_path) {
    s.ob_mem.resize(tree_.outboard_size());
    return std::pair{hash, MemoryOrFile{util::Bytes(std::move(s.ob_mem))}};
  }
  if (auto r = s.flush_pairs(); !r) return util::unexpected(std::move(r.error()));
  if (auto r = s.ob_file.close(); !r) return util::unexpected(std::move(r.error()));
  TempPath p = std::move(*s.ob_path);
  s.ob_path.reset();
  return std::pair{hash, MemoryOrFile{std::move(p)}};
}

util::IoResult<std::pair<Hash, MemoryOrFile>> compute_outboard_blocking(const ImportInput& input,
                                                                        const ImportOptions& options,
                                                                        const GroupProgress& progress) {
  auto c = OutboardComputation::start(input, options);
  if (!c) return util::unexpected(std::move(c.error()));
  for (;;) {
    auto r = c->run(SIZE_MAX, progress);
    if (!r) return util::unexpected(std::move(r.error()));
    if (*r) break;
  }
  return c->finish();
}

}  // namespace ruvo_blobs::store::fs::import
