// export_path: one complete blob written to a file the client names, or,
// with TryReference and data the store owns, the store's data file moved
// there.  Nothing at the target is ever replaced or written through: data
// goes to a new hidden file in the target's folder, created without
// following links, which is renamed onto the target only when whole and
// only if the name is still free.  A failed export leaves the target as it
// was.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "ruvo-blobs/store/fs/actor/handler_support.hpp"
#include "ruvo-blobs/store/fs/actor/handlers.hpp"
#include "vorn-tree/io.hpp"

namespace ruvo_blobs::store::fs {
namespace {

namespace diag = util::diag;
namespace os = util::os;
using util::unexpected;
using Path = std::filesystem::path;
using ProgressSender = api::mpsc::Sender<api::ExportPathItem>;

constexpr std::size_t COPY_BUFFER_BYTES = 1 << 20;
// One in-kernel copy call spans this many chunks: fewer calls and turns
// for a big file, while progress still names every chunk.
constexpr std::size_t KERNEL_COPY_CHUNKS = 32;

enum class CopyOutcome { Reflinked, Copied };
std::string_view outcome_name(CopyOutcome o) { return o == CopyOutcome::Reflinked ? "Reflinked" : "Copied"; }

// A fresh hidden name beside the target: ".{32 hex}.temp".
import::TempPath temp_beside(const Path& target) {
  Path p = import::default_temp_file_name(target.parent_path());
  p.replace_filename("." + p.filename().string());
  return import::TempPath(std::move(p));
}

util::IoError already_exists(const Path& target) {
  return util::IoError(util::IoKind::AlreadyExists, fmt::format("target exists: {}", target.string()));
}

// Copies [offset, offset + n) of `src` to the same place in `dst` inside
// the kernel.  False when the two files cannot be copied that way (then
// nothing was copied); a source that ends first is an unexpected end of
// file.
util::IoResult<bool> kernel_copy(int src, int dst, std::uint64_t offset, std::size_t n) {
  auto in = static_cast<loff_t>(offset);
  auto out = static_cast<loff_t>(offset);
  std::size_t left = n;
  while (left > 0) {
    const ssize_t r = ::copy_file_range(src, &in, dst, &out, left, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
      if (unsupported && left == n) return false;
      return unexpected(util::IoError::last_os_error());
    }
    if (r == 0) return unexpected(vorn_tree::fill_buffer_eof());
    left -= static_cast<std::size_t>(r);
  }
  return true;
}

// A copy-on-write clone, else a loop of 1 MiB chunks that reports the
// offset each chunk began at and gives other commands a turn between
// copies.  The chunks are copied inside the kernel where the file systems
// allow it (several times faster than reading and writing them here), 32
// to a call, else one at a time through one 1 MiB buffer.
awaitable<util::IoResult<CopyOutcome>> copy_with_progress(const Path& source, const Path& target,
                                                           std::uint64_t size, const ProgressSender& tx) {
  if (os::clone_file(source, target)) co_return CopyOutcome::Reflinked;
  // The source is the store's own file or the user's external one, which
  // the import reached through links as well.
  auto follow = os::OpenOptions::read_only();
  follow.follow_symlinks = true;
  auto src = os::open(source, follow);
  if (!src) co_return unexpected(std::move(src.error()));
  auto dst = os::create_new(target);
  if (!dst) co_return unexpected(std::move(dst.error()));
  bool in_kernel = true;
  std::vector<std::uint8_t> buf;
  for (std::uint64_t offset = 0; offset < size;) {
    if (in_kernel) {
      const auto span = static_cast<std::size_t>(
          std::min<std::uint64_t>(COPY_BUFFER_BYTES * KERNEL_COPY_CHUNKS, size - offset));
      auto copied = kernel_copy(src->get(), dst->get(), offset, span);
      if (!copied) co_return unexpected(std::move(copied.error()));
      in_kernel = *copied;
      if (in_kernel) {
        for (std::uint64_t at = offset; at < offset + span; at += COPY_BUFFER_BYTES) {
          auto progress = api::ExportPathItem::copy_offset(at);
          if (!co_await send_item(tx, progress)) co_return unexpected(api::receiver_closed());
        }
        co_await util::rt::yield_now();
        offset += span;
        continue;
      }
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(COPY_BUFFER_BYTES, size - offset));
    {
      buf.resize(COPY_BUFFER_BYTES);
      const std::span<std::uint8_t> chunk(buf.data(), n);
      if (auto r = os::read_exact_at(*src, chunk, offset); !r) co_return unexpected(std::move(r.error()));
      if (auto w = os::write_all_at(*dst, chunk, offset); !w) co_return unexpected(std::move(w.error()));
    }
    auto progress = api::ExportPathItem::copy_offset(offset);
    if (!co_await send_item(tx, progress)) co_return unexpected(api::receiver_closed());
    co_await util::rt::yield_now();
    offset += n;
  }
  if (auto c = dst->close(); !c) co_return unexpected(std::move(c.error()));
  co_return CopyOutcome::Copied;
}

// Copies to a temporary file beside the target, then renames it onto the
// target without replacing; the temporary file goes on any failure.
awaitable<util::IoResult<CopyOutcome>> copy_to_target(const Path& source, const Path& target, std::uint64_t size,
                                                       const ProgressSender& tx) {
  auto temp = temp_beside(target);
  auto copied = co_await copy_with_progress(source, temp.path(), size, tx);
  if (!copied) co_return unexpected(std::move(copied.error()));
  if (auto r = import::TempPath::persist_noreplace(std::move(temp), target); !r) {
    co_return unexpected(r.error().kind() == util::IoKind::AlreadyExists ? already_exists(target)
                                                                         : std::move(r.error()));
  }
  co_return *copied;
}

util::IoResult<void> write_bytes_to_target(const util::Bytes& bytes, const Path& target) {
  auto temp = temp_beside(target);
  auto f = os::create_new(temp.path());
  if (!f) return unexpected(std::move(f.error()));
  if (auto w = os::write_all(*f, bytes.view()); !w) return w;
  if (auto c = f->close(); !c) return c;
  if (auto r = import::TempPath::persist_noreplace(std::move(temp), target); !r) {
    return unexpected(r.error().kind() == util::IoKind::AlreadyExists ? already_exists(target) : std::move(r.error()));
  }
  return {};
}

util::IoResult<void> create_parent(const Path& target) {
  if (!target.has_parent_path()) return {};
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return unexpected(util::IoError::from_errno(ec.value()));
  return {};
}

awaitable<util::IoResult<void>> export_path_body(const EntryContext& ctx, const api::ExportPathRequest& req,
                                                 const ProgressSender& tx) {
  const Path& target = req.target;
  if (!target.is_absolute()) co_return unexpected(util::IoError(util::IoKind::InvalidInput, "path is not absolute"));
  if (auto r = create_parent(target); !r) co_return r;
  // The database's entry says where the data lies (inline, the store's
  // own file, the user's files).  Only an entry that is not complete
  // there needs the hash's state loaded first: loading records a partial
  // entry whose files turn out whole as complete.  A complete one spares
  // the load's own read of the same entry.
  auto got = co_await ctx.store->meta.get(ctx.hash);
  if (!got) co_return unexpected(std::move(got.error()));
  if (!*got || !(*got)->as_complete()) {
    co_await load_state(ctx);
    got = co_await ctx.store->meta.get(ctx.hash);
    if (!got) co_return unexpected(std::move(got.error()));
  }
  if (!*got) co_return unexpected(util::IoError(util::IoKind::NotFound, "no entry found"));
  const auto* complete = (*got)->as_complete();
  if (!complete) co_return unexpected(util::IoError(util::IoKind::InvalidInput, "cannot export partial entry"));
  diag::trace_with(STORE_TARGET,
                   [&] { return fmt::format("exporting {} to {}", ctx.hash.to_hex(), target.string()); });
  // An entry of any kind at the target, a link included, is never replaced;
  // checking first spares a copy that could not be put in place.
  auto exists = os::entry_exists(target);
  if (!exists) co_return unexpected(std::move(exists.error()));
  if (*exists) co_return unexpected(already_exists(target));

  if (const auto* in = std::get_if<meta::DataInline>(&complete->data_location)) {
    auto size_item = api::ExportPathItem::size(in->data.size());
    if (!co_await send_item(tx, size_item)) co_return unexpected(api::receiver_closed());
    if (auto r = write_bytes_to_target(in->data, target); !r) co_return r;
  } else {
    Path source;
    std::uint64_t size = 0;
    std::vector<Path> kept;
    if (const auto* own = std::get_if<meta::DataOwned>(&complete->data_location)) {
      source = ctx.store->options->path.data_path(ctx.hash);
      size = own->size;
    } else {
      const auto& ext = std::get<meta::DataExternal>(complete->data_location);
      if (ext.paths.empty()) co_return unexpected(util::IoError(util::IoKind::NotFound, "no external data path"));
      source = ext.paths.front();
      size = ext.size;
      kept = ext.paths;
    }
    auto size_item = api::ExportPathItem::size(size);
    if (!co_await send_item(tx, size_item)) co_return unexpected(api::receiver_closed());
    if (req.mode == api::ExportMethod::Copy) {
      auto copied = co_await copy_to_target(source, target, size, tx);
      if (!copied) co_return unexpected(std::move(copied.error()));
      diag::trace_with(STORE_TARGET, [&] {
        return fmt::format("exported {} to {}, {}", source.string(), target.string(), outcome_name(*copied));
      });
    } else {
      if (!kept.empty()) {
        auto copied = co_await copy_to_target(source, target, size, tx);
        if (!copied) co_return unexpected(std::move(copied.error()));
        diag::trace_with(STORE_TARGET, [&] {
          return fmt::format("exported {} also to {}, {}", source.string(), target.string(), outcome_name(*copied));
        });
      } else if (auto moved = os::rename_noreplace(source, target); !moved) {
        if (moved.error().kind() == util::IoKind::AlreadyExists) co_return unexpected(already_exists(target));
        if (moved.error().kind() != util::IoKind::CrossesDevices) co_return moved;
        auto copied = co_await copy_to_target(source, target, size, tx);
        if (!copied) co_return unexpected(std::move(copied.error()));
      }
      kept.push_back(target);
      std::sort(kept.begin(), kept.end());
      kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
      EntryState state;
      auto& c = state.state.emplace<meta::Complete>();
      auto& ext = c.data_location.emplace<meta::DataExternal>();
      ext.paths = std::move(kept);
      ext.size = size;
      c.outboard_location = complete->outboard_location;
      auto set = ctx.store->meta.set(ctx.hash, std::move(state));
      if (auto r = co_await std::move(set); !r) co_return r;
    }
  }
  auto done = api::ExportPathItem::done();
  if (!co_await send_item(tx, done)) co_return unexpected(api::receiver_closed());
  co_return util::IoResult<void>();
}

}  // namespace

awaitable<void> export_path(EntryContext ctx, api::ExportPathMsg msg) {
  trace_command(msg.msg);
  auto result = co_await export_path_body(ctx, msg.msg, msg.tx);
  if (!result) {
    auto error = api::ExportPathItem::fail(api::Error(std::move(result.error())));
    (void)co_await send_item(msg.tx, error);
  }
}

}  // namespace ruvo_blobs::store::fs
