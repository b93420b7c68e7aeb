#include "ruvo-blobs/store/fs/import/outboard.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <fcntl.h>

#include <fmt/format.h>

#include "blake3/blake3.hpp"
#include "util/diag.hpp"
#include "util/rt_task.hpp"

namespace ruvo_blobs::store::fs::import {

using vorn_tree::ChunkNum;
using vorn_tree::Hash32;

namespace {

constexpr std::uint64_t GROUP_BYTES = vorn_tree::CHUNK_GROUP_BYTES;
// Small enough to stay in the core's cache between the read and the hash.
constexpr std::size_t READ_BUFFER = 256 << 10;
// The smallest input worth hashing on several threads.
// Groups one worker takes at a time (1 MiB).
constexpr std::uint64_t GROUPS_PER_SLICE = 64;
constexpr std::uint64_t PARALLEL_MIN_BYTES = 8 << 20;
// Outboard pairs kept before they are written to the outboard file.
constexpr std::size_t PENDING_PAIRS = 1024;

// Files are read with pread into a buffer of the reading thread, kept for
// the thread's next reads: a file that shrinks while it is hashed is a
// short read, never a fault.
std::span<std::uint8_t> read_buffer() {
  thread_local std::vector<std::uint8_t> buf;
  if (buf.size() < READ_BUFFER) buf.resize(READ_BUFFER);
  return std::span(buf.data(), READ_BUFFER);
}

// Reading ahead of a large file hashed on one thread: a job on the pool
// reads the next windows into a small ring while the hashing thread hashes
// the current one, so the copy out of the page cache (or the wait for the
// disk) overlaps the hash.  The hashing thread never waits for the reader:
// a window not read yet it reads itself, so a job the pool has not started
// (or a reader the machine keeps waiting) costs no more than reading on one
// thread.  Dropping it waits only for a read in progress, never for a
// queued job.
class ReadAhead {
 public:
  static constexpr std::size_t WINDOW = READ_BUFFER;
  // 1 MiB per import; the reader is woken again once half is free.
  static constexpr std::size_t SLOTS = 4;
  static constexpr std::uint64_t MIN_BYTES = SLOTS * WINDOW;

  ReadAhead(int fd, std::uint64_t size, util::rt::BlockingPool& pool) : pool_(&pool), sh_(std::make_shared<Shared>()) {
    sh_->fd = fd;
    sh_->size = size;
    sh_->windows = (size + WINDOW - 1) / WINDOW;
    sh_->ring.reset(static_cast<std::uint8_t*>(::operator new(SLOTS * WINDOW, RING_ALIGN)));
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    std::unique_lock lk(sh_->mu);
    sh_->stopping = true;
    sh_->cv.notify_all();
    sh_->cv.wait(lk, [this] { return !sh_->reading; });
  }

  // The bytes of window `w`, the one after the last released: from the
  // ring when the reader has read it, else read here into `scratch`.
  util::IoResult<util::ByteView> acquire(std::uint64_t w, std::span<std::uint8_t> scratch) {
    Shared& s = *sh_;
    std::unique_lock lk(s.mu);
    start_reader(lk);
    const std::size_t slot = w % SLOTS;
    if (s.have[slot] == w + 1) {
      if (s.error[slot]) return util::unexpected(*s.error[slot]);
      const std::span<std::uint8_t> buf = s.window(w);
      return util::ByteView(buf.data(), buf.size());
    }
    // Not read yet: take it from the reader, or read it again when the
    // reader is on it now.
    if (s.claimed == w) ++s.claimed;
    lk.unlock();
    const std::span<std::uint8_t> buf = scratch.first(s.window(w).size());
    if (auto r = util::os::read_exact_at(s.fd, buf, w * WINDOW); !r) return util::unexpected(std::move(r.error()));
    return util::ByteView(buf.data(), buf.size());
  }

  // Window `w` is hashed: its slot may take another.
  void release(std::uint64_t w) {
    Shared& s = *sh_;
    std::unique_lock lk(s.mu);
    s.released = w + 1;
    if (s.free_slots() < SLOTS / 2) return;
    if (s.reader_waiting) {
      s.cv.notify_all();
    } else {
      start_reader(lk);
    }
  }

  static bool wanted(std::uint64_t size) { return size >= MIN_BYTES; }

 private:
  static constexpr std::align_val_t RING_ALIGN{4096};
  struct RingFree {
    void operator()(std::uint8_t* p) const { ::operator delete(p, RING_ALIGN); }
  };
  // What the reader job shares: a job the pool starts after the owner is
  // gone only sees `stopping`.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;  // the reader waits for room; the owner for a read to end
    std::unique_ptr<std::uint8_t, RingFree> ring;
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t windows = 0;
    std::uint64_t claimed = 0;   // windows taken for reading, by either side
    std::uint64_t released = 0;  // windows hashed
    std::array<std::uint64_t, SLOTS> have{};  // per slot: the window read into it, plus one
    std::array<std::optional<util::IoError>, SLOTS> error;
    bool reader = false;          // a reader job is queued or running
    bool reader_waiting = false;  // ... and waits for room
    bool reading = false;         // ... and reads now
    bool failed = false;          // a read failed: the hashing thread reads the rest
    bool stopping = false;

    std::uint64_t free_slots() const { return released + SLOTS - claimed; }
    std::span<std::uint8_t> window(std::uint64_t w) {
      const std::uint64_t start = w * WINDOW;
      return std::span(ring.get() + (w % SLOTS) * WINDOW,
                       static_cast<std::size_t>(std::min<std::uint64_t>(WINDOW, size - start)));
    }
  };

  // How long a reader with a full ring waits for room before it ends.
  static constexpr auto PARK = std::chrono::milliseconds(20);

  // A job's hold on the shared state: a job the pool drops without running
  // it still gives up the reader's place.
  struct Ticket {
    std::shared_ptr<Shared> s;
    explicit Ticket(std::shared_ptr<Shared> st) : s(std::move(st)) {}
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (!s) return;
      std::lock_guard lk(s->mu);
      s->reader = false;
    }
  };

  static void read_on(Shared& s) {
    std::unique_lock lk(s.mu);
    while (!s.stopping && s.claimed < s.windows) {
      if (s.free_slots() == 0) {
        s.reader_waiting = true;
        const bool room = s.cv.wait_for(lk, PARK, [&] { return s.stopping || s.free_slots() >= SLOTS / 2; });
        s.reader_waiting = false;
        if (!room) break;  // started again once there is room
        continue;
      }
      const std::uint64_t w = s.claimed++;
      const std::span<std::uint8_t> buf = s.window(w);
      s.reading = true;
      lk.unlock();
      auto r = util::os::read_exact_at(s.fd, buf, w * WINDOW);
      lk.lock();
      s.reading = false;
      s.have[w % SLOTS] = w + 1;
      s.error[w % SLOTS] = r ? std::nullopt : std::optional(std::move(r.error()));
      if (s.stopping) s.cv.notify_all();
      if (!r) {
        s.failed = true;
        break;
      }
    }
  }

  // Called with the lock held.
  void start_reader(std::unique_lock<std::mutex>& lk) {
    Shared& s = *sh_;
    if (s.reader || s.failed || s.stopping || s.claimed == s.windows || s.free_slots() < SLOTS / 2) return;
    s.reader = true;
    lk.unlock();
    try {
      pool_->execute([t = Ticket(sh_)]() { read_on(*t.s); });
    } catch (const std::system_error&) {
      // No thread to be had: the ticket gave the place up and this thread
      // reads every window itself.
    }
    lk.lock();
  }

  util::rt::BlockingPool* pool_;
  std::shared_ptr<Shared> sh_;
};

unsigned resolve_threads(unsigned n) {
  // Asked once: the count is read from the system each time (a file read).
  static const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  return n == 0 ? processors : n;
}

}  // namespace

struct OutboardComputation::State {
  State(vorn_tree::VornTree t) : walk(t) {}

  const ImportInput* input = nullptr;
  util::ByteView mem;  // memory input
  int fd = -1;         // file input read with pread
  int copy_to = -1;    // copying: where every piece read is written as well
  vorn_tree::OutboardWalk walk;
  std::vector<Hash32> stack;
  bool done = false;

  // Outboard target.
  std::vector<std::uint8_t> ob_mem;
  std::optional<TempPath> ob_path;
  util::os::Fd ob_file;
  std::vector<std::pair<std::uint64_t, std::array<std::uint8_t, 64>>> pending;

  // Parallel hashing: jobs on a shared pool hash the groups of the next
  // window while this thread walks the tree over the current one.  At most
  // threads - 1 jobs run at once; each takes slices from the queue until it
  // is empty.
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
  util::rt::BlockingPool* pool = nullptr;
  std::uint64_t window_per_thread = 1024;
  std::uint64_t total_groups = 0;
  Window windows[2];
  int current = -1;  // index of the window being walked
  std::mutex pool_mu;
  std::condition_variable done_cv;
  std::deque<Slice> queue;
  std::size_t runners = 0;  // jobs handed to the pool and not yet ended
  bool stopping = false;

  // A job's hold on the state: a job the pool drops without running it
  // still counts itself out.
  struct RunnerTicket {
    State* s;
    bool ran = false;
    explicit RunnerTicket(State* st) : s(st) {}
    RunnerTicket(RunnerTicket&& o) noexcept : s(std::exchange(o.s, nullptr)), ran(o.ran) {}
    RunnerTicket& operator=(RunnerTicket&&) = delete;
    ~RunnerTicket() {
      if (!s || ran) return;
      std::lock_guard lk(s->pool_mu);
      --s->runners;
      s->done_cv.notify_all();
    }
  };

  ~State() {
    std::unique_lock lk(pool_mu);
    stopping = true;
    queue.clear();
    done_cv.wait(lk, [this] { return runners == 0; });
  }

  void runner(RunnerTicket& t) {
    t.ran = true;
    const std::span<std::uint8_t> scratch = fd >= 0 ? read_buffer() : std::span<std::uint8_t>();
    for (;;) {
      Slice sl;
      {
        std::lock_guard lk(pool_mu);
        if (stopping || queue.empty()) {
          --runners;
          done_cv.notify_all();
          return;
        }
        sl = queue.front();
        queue.pop_front();
      }
      run_slice(sl, scratch);
    }
  }

  void run_slice(const Slice& sl, std::span<std::uint8_t> scratch) {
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
    std::size_t start = 0;
    {
      std::lock_guard lk(pool_mu);
      w.remaining = 0;
      for (std::uint64_t s = 0; s < count; s += GROUPS_PER_SLICE) {
        queue.push_back(Slice{&w, first + s, std::min(GROUPS_PER_SLICE, count - s), w.cvs.data() + s});
        ++w.remaining;
      }
      const std::size_t room = threads - 1 > runners ? threads - 1 - runners : 0;
      start = std::min(room, queue.size());
      runners += start;
    }
    for (std::size_t i = 0; i < start; ++i) {
      try {
        pool->execute([this, t = RunnerTicket(this)]() mutable { runner(t); });
      } catch (const std::system_error&) {
        // No thread to be had: the ticket counted itself out and the
        // waiting thread hashes the slices itself.
      }
    }
  }

  // Waits for `w`, hashing its slices still queued on this thread rather
  // than idling.
  util::IoResult<void> wait_for(Window& w) {
    std::unique_lock lk(pool_mu);
    while (w.remaining != 0) {
      if (!queue.empty() && queue.front().w == &w) {
        const Slice sl = queue.front();
        queue.pop_front();
        lk.unlock();
        run_slice(sl, fd >= 0 ? read_buffer() : std::span<std::uint8_t>());
        lk.lock();
        continue;
      }
      done_cv.wait(lk);
    }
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
  std::optional<ReadAhead> ahead;
  std::uint64_t ahead_next = 0;  // the window to hash next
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
      if (auto r = keep(one, 0); !r) return util::unexpected(std::move(r.error()));
      return vorn_tree::hash_subtree_data(leaf.start_chunk, one, true);
    }
    if (g < seq_first || g >= seq_first + seq_cvs.size()) {
      if (ahead && offset == ahead_next * ReadAhead::WINDOW) {
        const std::uint64_t w = ahead_next;
        auto data = ahead->acquire(w, read_buffer());
        if (!data) return util::unexpected(std::move(data.error()));
        seq_cvs.resize((data->size() + GROUP_BYTES - 1) / GROUP_BYTES);
        seq_first = g;
        hash_run(g, *data, seq_cvs.data());
        auto kept = keep(*data, offset);
        ahead->release(w);
        if (!kept) return util::unexpected(std::move(kept.error()));
        ahead_next = w + 1;
        return seq_cvs[0];
      }
      const std::uint64_t n = std::min<std::uint64_t>(READ_BUFFER, input->size() - offset);
      util::ByteView data;
      if (fd >= 0) {
        const std::span<std::uint8_t> buf = read_buffer().first(static_cast<std::size_t>(n));
        auto r = util::os::read_exact_at(fd, buf, offset);
        if (!r) return util::unexpected(std::move(r.error()));
        data = util::ByteView(buf.data(), buf.size());
      } else {
        data = mem.subspan(offset, n);
      }
      seq_cvs.resize((n + GROUP_BYTES - 1) / GROUP_BYTES);
      seq_first = g;
      hash_run(g, data, seq_cvs.data());
      if (auto r = keep(data, offset); !r) return util::unexpected(std::move(r.error()));
    }
    return seq_cvs[g - seq_first];
  }

  // Hashes groups [first, first + count) into out (never the root: a
  // parallel input has many groups), reading through `scratch`.
  util::IoResult<void> hash_groups(std::uint64_t first, std::uint64_t count, Hash32* out,
                                   std::span<std::uint8_t> scratch) {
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
      hash_run(first + i, data, out + i);
      if (auto r = keep(data, start); !r) return r;
      i += n;
    }
    return {};
  }

  // A copying computation writes each piece it read, once hashed, to the
  // same place in the copy (still in the core's cache).
  util::IoResult<void> keep(util::ByteView data, std::uint64_t offset) const {
    if (copy_to < 0) return {};
    return util::os::write_all_at(copy_to, data, offset);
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
                                                               const ImportOptions& options, int copy_from) {
  const vorn_tree::VornTree tree(input.size(), vorn_tree::CHUNK_GROUP_LOG);
  auto st = std::make_unique<State>(tree);
  st->input = &input;
  if (auto* m = std::get_if<MemoryInput>(&input.v)) {
    st->mem = m->data.view();
  } else {
    st->fd = copy_from >= 0 ? copy_from : input.fd();
    if (copy_from >= 0) st->copy_to = input.fd();
    // One pass from the first byte: let the kernel read well ahead.
    ::posix_fadvise(st->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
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
  const unsigned threads = input.size() >= PARALLEL_MIN_BYTES ? resolve_threads(options.hash_threads) : 1;
  if (threads > 1) {
    st->threads = threads;
    st->window_per_thread = std::max<std::uint64_t>(1, options.window_groups_per_thread);
    st->total_groups = (input.size() + GROUP_BYTES - 1) / GROUP_BYTES;
    st->pool = options.hash_pool ? options.hash_pool : &util::rt::default_blocking_pool();
  } else if (st->fd >= 0 && ReadAhead::wanted(input.size())) {
    st->ahead.emplace(st->fd, input.size(), options.hash_pool ? *options.hash_pool : util::rt::default_blocking_pool());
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
