#include "ruvo-blobs/store/fs/import/outboard.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <csetjmp>
#include <csignal>
#include <sys/mman.h>

#include <fmt/format.h>

#include "blake3/blake3.hpp"
#include "util/diag.hpp"

namespace ruvo_blobs::store::fs::import {

using vorn_tree::ChunkNum;
using vorn_tree::Hash32;

namespace {

constexpr std::uint64_t GROUP_BYTES = vorn_tree::CHUNK_GROUP_BYTES;
constexpr std::size_t READ_BUFFER = 1 << 20;
// The smallest input worth hashing on several threads.
// Groups one worker takes at a time (1 MiB).
constexpr std::uint64_t GROUPS_PER_SLICE = 64;
constexpr std::uint64_t PARALLEL_MIN_BYTES = 8 << 20;
// Outboard pairs kept before they are written to the outboard file.
constexpr std::size_t PENDING_PAIRS = 1024;

// Files are read through a read-only mapping when they are large: no copy
// on the way to the hasher.  A file that shrinks while it is hashed makes
// the mapping fault (SIGBUS); the hashing thread then jumps back out of the
// hash and the import fails like a short read.  Faults of other threads go
// to whatever handled SIGBUS before.
constexpr std::uint64_t MAP_MIN_BYTES = 1 << 20;

thread_local sigjmp_buf* t_fault_guard = nullptr;
struct sigaction g_previous_bus;
std::once_flag g_bus_once;

void on_sigbus(int sig, siginfo_t* info, void* ctx) {
  if (t_fault_guard) siglongjmp(*t_fault_guard, 1);
  if (g_previous_bus.sa_flags & SA_SIGINFO) {
    if (g_previous_bus.sa_sigaction) {
      g_previous_bus.sa_sigaction(sig, info, ctx);
      return;
    }
  } else if (g_previous_bus.sa_handler != SIG_DFL && g_previous_bus.sa_handler != SIG_IGN) {
    g_previous_bus.sa_handler(sig);
    return;
  }
  std::signal(SIGBUS, SIG_DFL);
  std::raise(SIGBUS);
}

void install_bus_handler() {
  struct sigaction sa {};
  sa.sa_sigaction = on_sigbus;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, &g_previous_bus);
}

// Runs `f`, which reads mapped memory; false when the mapping faulted.
// `f` must own nothing that needs destroying.
template <class F>
bool fault_guarded(F&& f) {
  sigjmp_buf jb;
  sigjmp_buf* const outer = t_fault_guard;
  if (sigsetjmp(jb, 1) != 0) {
    t_fault_guard = outer;
    return false;
  }
  t_fault_guard = &jb;
  f();
  t_fault_guard = outer;
  return true;
}

unsigned resolve_threads(unsigned n) {
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  return n;
}

}  // namespace

struct OutboardComputation::State {
  State(vorn_tree::VornTree t) : walk(t) {}

  const ImportInput* input = nullptr;
  util::ByteView mem;  // memory input, or the mapped file
  int fd = -1;         // file input read with pread
  void* mapping = nullptr;
  std::size_t mapped_len = 0;
  vorn_tree::OutboardWalk walk;
  std::vector<Hash32> stack;
  bool done = false;

  // Outboard target.
  std::vector<std::uint8_t> ob_mem;
  std::optional<TempPath> ob_path;
  util::os::Fd ob_file;
  std::vector<std::pair<std::uint64_t, std::array<std::uint8_t, 64>>> pending;

  // Sequential reading of a file.
  std::vector<std::uint8_t> buf;

  // Parallel hashing: workers hash the groups of the next window while this
  // thread walks the tree over the current one.
  struct Window {
    std::uint64_t first = 0;
    std::vector<Hash32> cvs;
    std::size_t remaining = 0;  // slices not yet done
    bool submitted = false;
    std::optional<util::IoError> error;
  };
  struct Slice {
    Window* w;
    std::uint64_t first;
    std::uint64_t count;
    Hash32* out;
  };
  unsigned threads = 1;
  std::uint64_t window_per_thread = 1024;
  std::uint64_t total_groups = 0;
  Window windows[2];
  int current = -1;  // index of the window being walked
  std::mutex pool_mu;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::deque<Slice> queue;
  bool stopping = false;
  std::vector<std::thread> workers;

  ~State() {
    stop_workers();
    if (mapping) ::munmap(mapping, mapped_len);
  }

  // Hashes a run, watching for faults of a mapped file.
  util::IoResult<void> hash_run_checked(std::uint64_t first, util::ByteView data, Hash32* out) {
    if (!mapping) {
      hash_run(first, data, out);
      return {};
    }
    if (!fault_guarded([&] { hash_run(first, data, out); })) return util::unexpected(vorn_tree::fill_buffer_eof());
    return {};
  }

  void stop_workers() {
    {
      std::lock_guard lk(pool_mu);
      stopping = true;
      queue.clear();
    }
    work_cv.notify_all();
    for (auto& t : workers) t.join();
    workers.clear();
  }

  void start_workers() {
    // This thread walks the tree meanwhile: one worker fewer than threads.
    for (unsigned i = 0; i + 1 < threads; ++i) {
      try {
        workers.emplace_back([this] { worker_loop(); });
      } catch (const std::system_error&) {
        break;  // fewer workers; slices then run here
      }
    }
  }

  void worker_loop() {
    std::vector<std::uint8_t> scratch;
    if (fd >= 0) scratch.resize(READ_BUFFER);
    for (;;) {
      Slice sl;
      {
        std::unique_lock lk(pool_mu);
        work_cv.wait(lk, [this] { return stopping || !queue.empty(); });
        if (stopping) return;
        sl = queue.front();
        queue.pop_front();
      }
      run_slice(sl, scratch);
    }
  }

  void run_slice(const Slice& sl, std::vector<std::uint8_t>& scratch) {
    auto r = hash_groups(sl.first, sl.count, sl.out, scratch);
    std::lock_guard lk(pool_mu);
    if (!r && !sl.w->error) sl.w->error = std::move(r.error());
    if (--sl.w->remaining == 0) done_cv.notify_all();
  }

  void submit(Window& w, std::uint64_t first) {
    const std::uint64_t count = std::min<std::uint64_t>(window_per_thread * threads, total_groups - first);
    w.first = first;
    w.cvs.resize(count);
    w.error.reset();
    w.submitted = true;
    std::vector<Slice> slices;
    for (std::uint64_t s = 0; s < count; s += GROUPS_PER_SLICE) {
      slices.push_back(Slice{&w, first + s, std::min(GROUPS_PER_SLICE, count - s), w.cvs.data() + s});
    }
    if (workers.empty()) {
      std::vector<std::uint8_t> scratch(fd >= 0 ? READ_BUFFER : 0);
      w.remaining = slices.size();
      for (auto& sl : slices) run_slice(sl, scratch);
      return;
    }
    {
      std::lock_guard lk(pool_mu);
      w.remaining = slices.size();
      for (auto& sl : slices) queue.push_back(sl);
    }
    work_cv.notify_all();
  }

  util::IoResult<void> wait_for(Window& w) {
    std::unique_lock lk(pool_mu);
    done_cv.wait(lk, [&] { return w.remaining == 0; });
    if (w.error) return util::unexpected(*w.error);
    return {};
  }

  util::IoResult<Hash32> parallel_cv(std::uint64_t g) {
    if (current >= 0) {
      Window& w = windows[current];
      if (g >= w.first && g < w.first + w.cvs.size()) return w.cvs[g - w.first];
    }
    const int next = current < 0 ? 0 : 1 - current;
    Window& w = windows[next];
    if (!w.submitted || w.first != g) submit(w, g);
    if (auto r = wait_for(w); !r) return util::unexpected(std::move(r.error()));
    w.submitted = false;
    current = next;
    const std::uint64_t after = g + w.cvs.size();
    if (after < total_groups) submit(windows[1 - current], after);
    return w.cvs[0];
  }

  // Sequential reading: the chaining values of the groups in `buf`.
  std::vector<Hash32> seq_cvs;
  std::uint64_t seq_first = 0;

  // The chaining values of the groups of `data`, which starts at group
  // `first`: whole groups side by side in the widest SIMD lanes, a short
  // last group on its own.
  static void hash_run(std::uint64_t first, util::ByteView data, Hash32* out) {
    const std::size_t whole = data.size() / GROUP_BYTES;
    constexpr std::size_t BATCH = blake3::MAX_WIDE_CHUNKS >> vorn_tree::CHUNK_GROUP_LOG;
    std::array<const std::uint8_t*, BATCH> ptrs;
    for (std::size_t i = 0; i < whole; i += BATCH) {
      const std::size_t n = std::min(BATCH, whole - i);
      for (std::size_t k = 0; k < n; ++k) ptrs[k] = data.data() + (i + k) * GROUP_BYTES;
      blake3::hash_subtrees_at((first + i) << vorn_tree::CHUNK_GROUP_LOG, std::span(ptrs.data(), n),
                               vorn_tree::CHUNK_GROUP_LOG, std::span(out + i, n));
    }
    if (data.size() % GROUP_BYTES != 0) {
      out[whole] = vorn_tree::hash_subtree_data(ChunkNum((first + whole) << vorn_tree::CHUNK_GROUP_LOG),
                                                data.subspan(whole * GROUP_BYTES), false);
    }
  }

  util::IoResult<Hash32> group_cv(const vorn_tree::WalkItem& leaf) {
    const std::uint64_t offset = leaf.start_chunk.to_bytes();
    const std::uint64_t g = offset / GROUP_BYTES;
    if (threads > 1) return parallel_cv(g);
    if (leaf.is_root) {
      // The whole blob is this one group.
      if (fd < 0) return vorn_tree::hash_subtree_data(leaf.start_chunk, mem, true);
      std::vector<std::uint8_t> one(leaf.size);
      if (auto r = util::os::read_exact_at(fd, one, 0); !r) return util::unexpected(std::move(r.error()));
      return vorn_tree::hash_subtree_data(leaf.start_chunk, one, true);
    }
    if (g < seq_first || g >= seq_first + seq_cvs.size()) {
      const std::uint64_t n = std::min<std::uint64_t>(READ_BUFFER, input->size() - offset);
      util::ByteView data;
      if (fd >= 0) {
        auto r = util::os::read_exact_at(fd, std::span(buf.data(), n), offset);
        if (!r) return util::unexpected(std::move(r.error()));
        data = util::ByteView(buf.data(), n);
      } else {
        data = mem.subspan(offset, n);
      }
      seq_cvs.resize((n + GROUP_BYTES - 1) / GROUP_BYTES);
      seq_first = g;
      if (auto r = hash_run_checked(g, data, seq_cvs.data()); !r) {
        seq_cvs.clear();
        return util::unexpected(std::move(r.error()));
      }
    }
    return seq_cvs[g - seq_first];
  }

  // Hashes groups [first, first + count) into out (never the root: a
  // parallel input has many groups), reading through `scratch`.
  util::IoResult<void> hash_groups(std::uint64_t first, std::uint64_t count, Hash32* out,
                                   std::vector<std::uint8_t>& scratch) {
    const std::uint64_t size = input->size();
    const std::uint64_t per_read = fd >= 0 ? std::max<std::uint64_t>(1, scratch.size() / GROUP_BYTES) : count;
    for (std::uint64_t i = 0; i < count;) {
      const std::uint64_t n = std::min(per_read, count - i);
      const std::uint64_t start = (first + i) * GROUP_BYTES;
      const std::uint64_t end = std::min(size, start + n * GROUP_BYTES);
      util::ByteView data;
      if (fd >= 0) {
        auto r = util::os::read_exact_at(fd, std::span(scratch.data(), end - start), start);
        if (!r) return util::unexpected(std::move(r.error()));
        data = util::ByteView(scratch.data(), end - start);
      } else {
        data = mem.subspan(start, end - start);
      }
      if (auto r = hash_run_checked(first + i, data, out + i); !r) return r;
      i += n;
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
    if (input.size() >= MAP_MIN_BYTES && input.size() <= SIZE_MAX) {
      void* m = ::mmap(nullptr, input.size(), PROT_READ, MAP_SHARED, st->fd, 0);
      if (m != MAP_FAILED) {
        std::call_once(g_bus_once, install_bus_handler);
        ::madvise(m, input.size(), MADV_SEQUENTIAL);
        st->mapping = m;
        st->mapped_len = input.size();
        st->mem = util::ByteView(static_cast<const std::uint8_t*>(m), input.size());
        st->fd = -1;
      }
    }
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
    st->window_per_thread = std::max<std::uint64_t>(1, options.window_groups_per_thread);
    st->total_groups = (input.size() + GROUP_BYTES - 1) / GROUP_BYTES;
    st->start_workers();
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
      // Bytes of a mapped file's last page past its end read as zeros
      // rather than faulting: check that the file still holds them all.
      if (s.mapping) {
        auto info = util::os::file_info(s.input->fd());
        if (!info) return util::unexpected(std::move(info.error()));
        if (info->size < tree_.size) return util::unexpected(vorn_tree::fill_buffer_eof());
      }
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
