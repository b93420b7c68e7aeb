/*
 * Turns bytes, streams and paths into a finished ImportEntry and hands it over through the
 * context's finish callable. Each public import opens a diagnostic span and runs a body that
 * decides where the data sits, reports its size, has compute_outboard hash it, and passes the
 * entry on together with the progress sender. An error returned inside a body ends as one failure
 * item on that sender. Items that mark a stage are awaited, while hash offsets may be dropped when
 * the channel is full.
 */
#include "ruvo-blobs/store/fs/import/import.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "ruvo-blobs/store/fs/import/outboard.hpp"
#include "util/codec.hpp"
#include "util/utf8.hpp"
#include "vorn-tree/outboard.hpp"

namespace ruvo_blobs::store::fs::import {

using api::ImportProgressItem;
using util::IoError;
using util::IoKind;
using util::IoResult;

namespace {

// Waits for room in the channel, so a slow requester slows the import, and one that has gone ends
// it through the returned error.
awaitable<IoResult<void>> send_awaited(const ProgressSender& tx, ImportProgressItem item) {
  auto aw = tx.send(std::move(item));
  auto r = co_await std::move(aw);
  if (!r) co_return util::unexpected(api::receiver_closed());
  co_return IoResult<void>{};
}

// Never waits: a full channel drops the item.
IoResult<void> send_try(const ProgressSender& tx, ImportProgressItem item) {
  auto r = tx.try_send(std::move(item));
  // A full channel counts as success; only a closed one is an error, which stops work that nobody
  // waits for any more.
  if (!r && r.error().is_closed()) return util::unexpected(api::receiver_closed());
  return {};
}

// The result of the send is ignored: with the receiver gone there is nobody left to tell.
awaitable<void> send_error(const ProgressSender& tx, IoError e) {
  auto item = ImportProgressItem::fail(std::move(e));
  auto aw = tx.send(std::move(item));
  (void)co_await std::move(aw);
}

// The entry, with any temporary file it guards, and the progress sender move into the command.
// Callers return success right after this, so no failure item from here can follow a hand-over.
awaitable<void> hand_over(ImportContext& ctx, ImportEntry entry, ProgressSender tx) {
  FinishImport cmd{std::move(entry), std::move(tx), api::current_span()};
  auto aw = ctx.finish()(std::move(cmd));
  co_await std::move(aw);
}

// The sender is taken by value so that the coroutine frame owns a copy; a reference would point
// into the callable that started it, which may be gone when the send resumes.
awaitable<void> send_finish(api::mpsc::Sender<FinishImport> tx, FinishImport cmd) {
  auto aw = tx.send(std::move(cmd));
  (void)co_await std::move(aw);  // a closed channel drops the command
}

bool is_link_itself(const Path& p) {
  struct stat st {};
  // lstat does not follow the last component, so a link whose target is missing still counts as a
  // link.
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

IoResult<util::os::Fd> open_following(const Path& p) {
  util::os::OpenOptions o = util::os::OpenOptions::read_only();
  // Follows a final link just as the stat that gave the size did, so both look at the target.
  o.follow_symlinks = true;
  return util::os::open(p, o);
}

// Brings a cloned data file to the size the import recorded.
IoResult<void> fit_clone(const util::os::Fd& f, std::uint64_t size) {
  auto info = util::os::file_info(f);
  if (!info) return util::unexpected(std::move(info.error()));
  // The size item may already have gone out, so the clone has to match the size and not the other
  // way round. With 20000 recorded, a clone of 25000 bytes is cut to 20000 and one of 18000 is
  // refused.
  if (info->size < size) return util::unexpected(vorn_tree::fill_buffer_eof());
  if (info->size > size) return util::os::set_len(f, size);
  return {};
}

// Chunks of a streamed import.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // Nothing means the end of the data; a present value is either the next chunk or the error that
  // ends the import.
  virtual awaitable<std::optional<IoResult<util::Bytes>>> next() = 0;
};

class ReaderSource final : public ChunkSource {
 public:
  explicit ReaderSource(api::mpsc::Receiver<api::ByteStreamMessage> rx) : reader_(std::move(rx)) {}
  awaitable<std::optional<IoResult<util::Bytes>>> next() override { return reader_.next(); }

 private:
  api::ImportByteStreamReader reader_;
};

// Lets in-memory data that is too large for the inline route take the same path as a stream.
class OneChunk final : public ChunkSource {
 public:
  explicit OneChunk(util::Bytes b) : b_(std::move(b)) {}
  awaitable<std::optional<IoResult<util::Bytes>>> next() override {
    if (!b_) co_return std::nullopt;
    auto b = std::move(*b_);
    // A moved-from optional still counts as holding a value; without the reset every later call
    // would give another chunk and the end would never come.
    b_.reset();
    co_return std::optional<IoResult<util::Bytes>>(std::move(b));
  }

 private:
  std::optional<util::Bytes> b_;
};

// Collects the chunks in memory up to the inline limit, then in a temporary
// file; gives the input.
awaitable<IoResult<ImportInput>> collect_stream(ChunkSource& src, const ProgressSender& tx,
                                                const ImportOptions& options) {
  using Out = IoResult<ImportInput>;
  auto first = co_await src.next();
  if (!first) co_return Out(ImportInput{MemoryInput{}});
  if (!*first) co_return Out(util::unexpected(std::move(first->error())));
  // Looking one chunk ahead shows whether the first is the whole data. If so and it fits the
  // inline limit, it becomes the input directly, with no gathering in `mem` and no copy offset
  // sent.
  auto second = co_await src.next();
  if (second && !*second) co_return Out(util::unexpected(std::move(second->error())));
  if (!second && (*first)->size() <= options.max_data_inline) co_return Out(ImportInput{MemoryInput{**first}});

  std::uint64_t total = 0;
  std::vector<std::uint8_t> mem;
  std::optional<TempPath> guard;
  util::os::Fd file;
  std::vector<util::Bytes> pulled;
  pulled.push_back(std::move(**first));
  if (second) pulled.push_back(std::move(**second));
  // When the look-ahead already met the end, the source is not asked again.
  bool ended = !second;
  std::size_t next_pulled = 0;
  for (;;) {
    util::Bytes chunk;
    // The chunks pulled ahead go through the same loop as later ones, so they are counted, stored
    // and reported by the same rules.
    if (next_pulled < pulled.size()) {
      chunk = std::move(pulled[next_pulled++]);
    } else {
      if (ended) break;
      auto c = co_await src.next();
      if (!c) break;
      if (!*c) co_return Out(util::unexpected(std::move(c->error())));
      chunk = std::move(**c);
    }
    if (!guard) {
      // In memory the total is raised before the chunk is stored; in file mode after, since the
      // old total is the write offset. With a limit of 16384 and chunks of 10000, 10000 and 5000
      // bytes, the first stays in memory. The second raises the total to 20000, so the file gets
      // the first at 0 and the second at 10000. The third is written at 20000, for a total of
      // 25000.
      total += chunk.size();
      if (total <= options.max_data_inline) {
        mem.insert(mem.end(), chunk.begin(), chunk.end());
        if (auto r = send_try(tx, ImportProgressItem::copy_offset(total)); !r) co_return Out(util::unexpected(r.error()));
        continue;
      }
      TempPath p(options.new_temp_path());
      util::diag::trace(TARGET, fmt::format("writing to temp file: {}", p.debug()));
      auto f = util::os::open(p.path(), {.read = true, .write = true, .create_new = true});
      if (!f) co_return Out(util::unexpected(std::move(f.error())));
      guard.emplace(std::move(p));
      file = std::move(*f);
      if (auto r = util::os::write_all_at(file, mem, 0); !r) co_return Out(util::unexpected(std::move(r.error())));
      if (auto r = util::os::write_all_at(file, chunk, mem.size()); !r) {
        co_return Out(util::unexpected(std::move(r.error())));
      }
      // Cleared only after both writes, because its size was the offset of the second. The
      // spilling chunk sends no offset itself; the next chunk's item includes it.
      mem.clear();
      mem.shrink_to_fit();
      continue;
    }
    if (auto r = util::os::write_all_at(file, chunk, total); !r) co_return Out(util::unexpected(std::move(r.error())));
    total += chunk.size();
    auto item = ImportProgressItem::copy_offset(total);
    auto sent = co_await send_awaited(tx, std::move(item));
    if (!sent) co_return Out(util::unexpected(std::move(sent.error())));
  }
  if (guard) co_return Out(ImportInput{TempFileInput{std::move(*guard), std::move(file), total}});
  co_return Out(ImportInput{MemoryInput{util::Bytes(std::move(mem))}});
}

awaitable<IoResult<void>> stream_import(ChunkSource& src, const ProgressSender& tx, ImportContext& ctx,
                                        BlobKind format, api::TempTagScope scope) {
  auto collected = co_await collect_stream(src, tx, ctx.options());
  if (!collected) co_return util::unexpected(std::move(collected.error()));
  ImportInput input = std::move(*collected);
  {
    // The length of a stream is known only once it has been collected, so here the size follows
    // the copy offsets instead of leading them.
    auto item_ = ImportProgressItem::size(input.size());
    auto r = co_await send_awaited(tx, std::move(item_));
    if (!r) co_return r;
  }
  {
    auto item_ = ImportProgressItem::copy_finished();
    auto r = co_await send_awaited(tx, std::move(item_));
    if (!r) co_return r;
  }
  auto aw = compute_outboard(std::move(input), tx, ctx.options(), scope, format);
  auto entry = co_await std::move(aw);
  if (!entry) co_return util::unexpected(std::move(entry.error()));
  co_await hand_over(ctx, std::move(*entry), tx);
  co_return IoResult<void>{};
}

awaitable<IoResult<void>> import_path_inner(api::ImportPathRequest req, ProgressSender tx, ImportContext& ctx) {
  const Path& path = req.path;
  if (!path.is_absolute()) co_return util::unexpected(IoError(IoKind::InvalidInput, "path must be absolute"));
  // One look at what the path leads to gives both the kind and the size;
  // only what is not a regular file is looked at again, as a link.
  struct stat followed {};
  const bool found = ::stat(path.c_str(), &followed) == 0;
  // Saved at once, because the lstat in is_link_itself can overwrite errno.
  const int stat_errno = errno;
  // A regular file passes without a second look. A missing path or a plain directory is refused
  // here as invalid input. A link passes whatever it leads to: if its target is missing, the next
  // check returns the error of the stat.
  if (!(found && S_ISREG(followed.st_mode)) && !is_link_itself(path)) {
    co_return util::unexpected(IoError(IoKind::InvalidInput, "path is not a file or symlink"));
  }
  if (!found) co_return util::unexpected(IoError::from_errno(stat_errno));
  const std::uint64_t size = static_cast<std::uint64_t>(followed.st_size);

  const bool small = size <= ctx.options().max_data_inline;
  // The size of a large file goes out before the copy starts, so the requester can relate the
  // offsets that follow to it.
  if (!small) {
    auto item_ = ImportProgressItem::size(size);
    auto r = co_await send_awaited(tx, std::move(item_));
    if (!r) co_return r;
  }
  std::optional<ImportInput> input;
  if (small) {
    // Exactly the stated size: a link to a device or a pipe must not be
    // read (or even opened, which waits for a writer) for ever.  The file
    // is read before its first progress item: the items of a small file
    // then reach the requester together (one wake-up instead of one per
    // item).
    std::vector<std::uint8_t> data(size);
    // With size 0 the file is not opened at all, so a link to a device that states size 0 imports
    // as empty data.
    if (size > 0) {
      auto f = open_following(path);
      if (!f) co_return util::unexpected(std::move(f.error()));
      // A file that has shrunk since the stat fails here; bytes added since are not read.
      if (auto r = util::os::read_exact_at(*f, data, 0); !r) co_return util::unexpected(std::move(r.error()));
    }
    {
      auto item_ = ImportProgressItem::size(size);
      auto r = co_await send_awaited(tx, std::move(item_));
      if (!r) co_return r;
    }
    {
      auto item_ = ImportProgressItem::copy_finished();
      auto r = co_await send_awaited(tx, std::move(item_));
      if (!r) co_return r;
    }
    input.emplace(ImportInput{MemoryInput{util::Bytes(std::move(data))}});
  } else if (req.mode == api::ImportMethod::Copy || !util::is_utf8(path.native())) {
    // The store records a referenced file by its path as UTF-8 text; a path
    // without that form (a folder named in another encoding) is copied.
    TempPath temp(ctx.options().new_temp_path());
    bool cloned = false;
    {
      // A failed clone is not an error, since many file systems cannot do it; the copy below takes
      // over. The clone must then leave nothing at the temporary path, because the copy opens it
      // with create_new, which refuses an existing file.
      auto c = ctx.options().clone ? ctx.options().clone(path, temp.path()) : util::os::clone_file(path, temp.path());
      cloned = c.has_value();
    }
    if (!cloned) {
      // The copy and the hash are one pass over the source: each piece is
      // read once, hashed and written to the temporary file.  Its progress
      // is the copy's (one CopyOffset per 1 MiB), and the hash is done
      // when the copy is.
      auto src = open_following(path);
      if (!src) co_return util::unexpected(std::move(src.error()));
      auto dst = util::os::open(temp.path(), {.read = true, .write = true, .create_new = true});
      if (!dst) co_return util::unexpected(std::move(dst.error()));
      util::diag::trace(TARGET, fmt::format("importing {} to {}, Copied", path.string(), temp.debug()));
      ImportInput copied{TempFileInput{std::move(temp), std::move(*dst), size}};
      // Only the raw descriptor of the source is passed on. `src` owns it and lives in this
      // coroutine's frame, so it stays open until the awaited copy is done.
      auto aw = compute_outboard(std::move(copied), tx, ctx.options(), req.scope, req.format, src->get());
      auto entry = co_await std::move(aw);
      if (!entry) co_return util::unexpected(std::move(entry.error()));
      {
        // A write the file system still held can fail at the close.
        auto& file = std::get<TempFileInput>(entry->source.v);
        if (auto r = file.file.close(); !r) co_return util::unexpected(std::move(r.error()));
        auto f = util::os::open(file.path.path(), util::os::OpenOptions::read_only());
        if (!f) co_return util::unexpected(std::move(f.error()));
        file.file = std::move(*f);
      }
      {
        // Sent only after the close and the reopening succeeded, so the requester does not hear of
        // a finished copy whose last writes failed.
        auto item_ = ImportProgressItem::copy_finished();
        auto r = co_await send_awaited(tx, std::move(item_));
        if (!r) co_return r;
      }
      co_await hand_over(ctx, std::move(*entry), tx);
      co_return IoResult<void>{};
    }
    util::diag::trace(TARGET, fmt::format("imported {} to {}, Reflinked", path.string(), temp.debug()));
    // A clone takes the file as it is now, not as it was when its size was
    // read: cut what was added since, refuse a file that shrank.
    auto f = util::os::open(temp.path(), util::os::OpenOptions{.read = true, .write = true});
    if (!f) co_return util::unexpected(std::move(f.error()));
    if (auto r = fit_clone(*f, size); !r) co_return util::unexpected(std::move(r.error()));
    {
      auto item_ = ImportProgressItem::copy_finished();
      auto r = co_await send_awaited(tx, std::move(item_));
      if (!r) co_return r;
    }
    // The guard moves into the input and later into the entry, so a failure on the way still
    // removes the clone.
    input.emplace(ImportInput{TempFileInput{std::move(temp), std::move(*f), size}});
  } else {
    // The user's file is used where it lies: this input has no guard, so dropping it removes
    // nothing. No copy-finished item is sent, as nothing was copied.
    auto f = open_following(path);
    if (!f) co_return util::unexpected(std::move(f.error()));
    input.emplace(ImportInput{ExternalInput{path, std::move(*f), size}});
  }
  auto aw = compute_outboard(std::move(*input), tx, ctx.options(), req.scope, req.format);
  auto entry = co_await std::move(aw);
  if (!entry) co_return util::unexpected(std::move(entry.error()));
  co_await hand_over(ctx, std::move(*entry), tx);
  co_return IoResult<void>{};
}

// The body works on a copy of the sender and a reference to `ctx`. Both originals stay in this
// frame until it ends, so a failure can still be reported.
awaitable<void> run_path(api::ImportPathRequest req, ProgressSender tx, ImportContext ctx) {
  auto aw = import_path_inner(std::move(req), tx, ctx);
  auto r = co_await std::move(aw);
  if (!r) co_await send_error(tx, std::move(r.error()));
}

awaitable<IoResult<void>> import_bytes_inner(api::ImportBytes req, ProgressSender tx, ImportContext& ctx) {
  const std::uint64_t n = req.data.size();
  const std::uint64_t groups = (n + vorn_tree::CHUNK_GROUP_BYTES - 1) / vorn_tree::CHUNK_GROUP_BYTES;
  // A binary tree over g groups has g - 1 parent nodes, each storing two 32-byte hashes: 5 groups
  // need 4 * 64 = 256 bytes. The test keeps empty data, with 0 groups, from wrapping below zero.
  const std::uint64_t ob = groups > 1 ? (groups - 1) * 64 : 0;
  // This route hashes in one go without yielding to other tasks, so both the data and its outboard
  // must be within the inline limits; anything larger takes the streamed route below.
  if (n <= ctx.options().max_data_inline && ob <= ctx.options().max_outboard_inline) {
    {
      auto item_ = ImportProgressItem::size(n);
      auto r = co_await send_awaited(tx, std::move(item_));
      if (!r) co_return r;
    }
    {
      auto item_ = ImportProgressItem::copy_finished();
      auto r = co_await send_awaited(tx, std::move(item_));
      if (!r) co_return r;
    }
    Hash hash;
    util::Bytes outboard;
    // Up to one group there are no parent nodes to keep, so the plain hash is enough and the
    // outboard stays empty.
    if (groups <= 1) {
      hash = Hash::of(req.data.view());
    } else {
      auto mem = vorn_tree::create_outboard(req.data);
      hash = Hash(mem.root());
      outboard = util::Bytes(std::move(mem.data()));
    }
    ImportEntry entry{hash, req.format, req.scope, ImportInput{MemoryInput{req.data}}, MemoryOrFile{outboard}};
    co_await hand_over(ctx, std::move(entry), tx);
    co_return IoResult<void>{};
  }
  // The source is a local that stream_import takes by reference; awaiting the import in this same
  // frame keeps it alive throughout.
  OneChunk src(std::move(req.data));
  auto aw = stream_import(src, tx, ctx, req.format, req.scope);
  co_return co_await std::move(aw);
}

awaitable<void> run_bytes(api::ImportBytes req, ProgressSender tx, ImportContext ctx) {
  auto aw = import_bytes_inner(std::move(req), tx, ctx);
  auto r = co_await std::move(aw);
  if (!r) co_await send_error(tx, std::move(r.error()));
}

awaitable<void> run_stream(api::ImportByteStreamRequest req, api::mpsc::Receiver<api::ByteStreamMessage> updates,
                           ProgressSender tx, ImportContext ctx) {
  // Declared here because stream_import holds only a reference to it; it must last until the await
  // below has finished.
  ReaderSource src(std::move(updates));
  auto aw = stream_import(src, tx, ctx, req.format, req.scope);
  auto r = co_await std::move(aw);
  if (!r) co_await send_error(tx, std::move(r.error()));
}

}  // namespace

HandOver hand_over_to(api::mpsc::Sender<FinishImport> tx) {
  // Each call copies the captured sender into its own coroutine, so one HandOver can serve many
  // imports.
  return [tx](FinishImport cmd) { return send_finish(tx, std::move(cmd)); };
}

// Hashes `input` in steps and builds its entry. With a `copy_from` descriptor of 0 or more the
// same pass also copies from it into the input's file, and progress then counts as copying; a
// negative one means that the data is already in place.
awaitable<util::IoResult<ImportEntry>> compute_outboard(ImportInput input, ProgressSender tx, ImportOptions options,
                                                        api::TempTagScope scope, BlobKind format, int copy_from) {
  using Out = util::IoResult<ImportEntry>;
  auto started = OutboardComputation::start(input, options, copy_from);
  if (!started) co_return Out(util::unexpected(std::move(started.error())));
  OutboardComputation c = std::move(*started);
  GroupProgress progress;
  if (copy_from < 0) {
    // The callback refers to `tx`, a parameter kept in the coroutine frame, so it stays valid
    // across the yields below.
    progress = [&tx](std::uint64_t offset) { return send_try(tx, ImportProgressItem::hash_offset(offset)); };
  } else {
    // Each offset the walk reaches has been copied: report every 1 MiB.
    progress = [&tx](std::uint64_t offset) -> IoResult<void> {
      // Offsets 1048576 and 2097152 are reported, 1572864 is not. A shorter last piece gets no
      // offset; the caller's copy-finished item covers it.
      if (offset % util::os::kCopyBufferSize != 0) return {};
      return send_try(tx, ImportProgressItem::copy_offset(offset));
    };
  }
  // An option of 0 would ask each run for no groups at all, so at least one is taken.
  const std::size_t step = std::max<std::size_t>(1, options.groups_per_yield);
  for (;;) {
    auto r = c.run(step, progress);
    if (!r) co_return Out(util::unexpected(std::move(r.error())));
    // True means that the last group is done; false gives other tasks a turn and then continues
    // where the run stopped.
    if (*r) break;
    // Hashing a large blob must not keep the store's actors from running.
    co_await util::rt::yield_now();
  }
  auto done = c.finish();
  if (!done) co_return Out(util::unexpected(std::move(done.error())));
  // `input` stays in this frame until the computation has finished and moves into the entry only
  // now.
  co_return Out(ImportEntry{done->first, format, scope, std::move(input), std::move(done->second)});
}

awaitable<void> import_path(api::ImportPathRequest req, ProgressSender tx, ImportContext ctx) {
  // Built first, because it reads the path from `req`, which the next statement moves away.
  util::diag::Span span(util::diag::Level::Info, TARGET, "import_path", {{"path", req.path.string()}});
  auto body = run_path(std::move(req), std::move(tx), std::move(ctx));
  auto aw = util::rt::with_span(std::move(span), std::move(body));
  co_await std::move(aw);
}

awaitable<void> import_bytes(api::ImportBytes req, ProgressSender tx, ImportContext ctx) {
  // The field records only the number of bytes, and is read before `req` is moved into the body.
  util::diag::Span span(util::diag::Level::Info, TARGET, "import_bytes", {{"data", req.data.size()}});
  auto body = run_bytes(std::move(req), std::move(tx), std::move(ctx));
  auto aw = util::rt::with_span(std::move(span), std::move(body));
  co_await std::move(aw);
}

awaitable<void> import_byte_stream(api::ImportByteStreamRequest req, api::mpsc::Receiver<api::ByteStreamMessage> updates,
                                   ProgressSender tx, ImportContext ctx) {
  // Has no field for the data, since the length of a stream is unknown when it starts.
  util::diag::Span span(util::diag::Level::Info, TARGET, "import_byte_stream");
  auto body = run_stream(std::move(req), std::move(updates), std::move(tx), std::move(ctx));
  auto aw = util::rt::with_span(std::move(span), std::move(body));
  co_await std::move(aw);
}

}  // namespace ruvo_blobs::store::fs::import
