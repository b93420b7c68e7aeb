// finish_import: a finished import's data and outboard move into the
// store's places, the hash's state becomes complete and the entry is
// recorded; the import's last progress item is Done with its temporary tag,
// or Error.
#include <fmt/format.h>

#include "ruvo-blobs/store/fs/actor/handler_support.hpp"
#include "ruvo-blobs/store/fs/actor/handlers.hpp"
#include "vorn-tree/tree.hpp"

namespace ruvo_blobs::store::fs {
namespace {

namespace diag = util::diag;
namespace os = util::os;
using util::unexpected;

// Flushes a temporary file to stable storage.
util::IoResult<void> flush_file(const import::TempPath& temp) {
  auto f = os::open(temp.path(), os::OpenOptions::read_only());
  if (!f) return unexpected(std::move(f.error()));
  return os::sync_all(*f);
}

// Renames a temporary file onto the store's file of the hash.  A failed
// rename is only logged: the file may be there already from an earlier
// import of the same blob, and the open that follows decides.
void move_into_place(import::TempPath temp, const std::filesystem::path& target, std::string_view what) {
  diag::trace_with(STORE_TARGET, [&] {
    return fmt::format("moving temp file to owned {} location: {} -> {}", what, temp.path().string(),
                       target.string());
  });
  if (auto r = import::TempPath::persist_to(std::move(temp), target); !r) {
    diag::error(STORE_TARGET, fmt::format("failed to move temp file to owned {} location {}: {}", what,
                                          target.string(), r.error().display()));
  }
}

util::IoResult<FileAndSize> open_for_reading(const std::filesystem::path& path, std::uint64_t size) {
  auto f = os::open(path, os::OpenOptions::read_only());
  if (!f) return unexpected(std::move(f.error()));
  return FileAndSize{std::move(*f), size};
}

awaitable<util::IoResult<void>> finish_import_body(const EntryContext& ctx, import::ImportEntry entry) {
  const Options& options = *ctx.store->options;
  const auto& paths = options.path;
  // A deletion that an earlier metadata transaction scheduled must not
  // remove the files about to be put in place.
  ctx.store->protect.protect_files(ctx.hash, {FilePart::Data, FilePart::Outboard});

  const std::uint64_t size = entry.source.size();
  meta::DataLocation data_location;
  if (auto* mem = std::get_if<import::MemoryInput>(&entry.source.v)) {
    data_location = meta::DataInline{mem->data};
  } else if (auto* ext = std::get_if<import::ExternalInput>(&entry.source.v)) {
    data_location.emplace<meta::DataExternal>();
    std::get<meta::DataExternal>(data_location).paths = {ext->path};
    std::get<meta::DataExternal>(data_location).size = ext->size;
    ext->file.reset();
  } else {
    auto& temp = std::get<import::TempFileInput>(entry.source.v);
    if (options.sync_files) {
      if (auto r = flush_file(temp.path); !r) co_return unexpected(std::move(r.error()));
    }
    move_into_place(std::move(temp.path), paths.data_path(ctx.hash), "data");
    data_location = meta::DataOwned{temp.size};
    temp.file.reset();
  }

  meta::OutboardLocation outboard_location;
  if (entry.outboard.is_mem()) {
    if (entry.outboard.mem().empty()) {
      outboard_location = meta::OutboardNotNeeded{};
    } else {
      outboard_location = meta::OutboardInline{entry.outboard.mem()};
    }
  } else {
    auto& temp = std::get<import::TempPath>(entry.outboard.v);
    if (options.sync_files) {
      if (auto r = flush_file(temp); !r) co_return unexpected(std::move(r.error()));
    }
    move_into_place(std::move(temp), paths.outboard_path(ctx.hash), "outboard");
    outboard_location = meta::OutboardOwned{};
  }

  MemoryOrFile data;
  if (const auto* in = std::get_if<meta::DataInline>(&data_location)) {
    data.v = in->data;
  } else if (std::holds_alternative<meta::DataOwned>(data_location)) {
    auto f = open_for_reading(paths.data_path(ctx.hash), size);
    if (!f) co_return unexpected(std::move(f.error()));
    data.v = std::move(*f);
  } else {
    auto f = open_external_data(std::get<meta::DataExternal>(data_location).paths);
    if (!f) co_return unexpected(std::move(f.error()));
    data.v = FileAndSize{std::move(*f), size};
  }
  MemoryOrFile outboard;
  if (const auto* in = std::get_if<meta::OutboardInline>(&outboard_location)) {
    outboard.v = in->data;
  } else if (std::holds_alternative<meta::OutboardOwned>(outboard_location)) {
    const std::uint64_t bytes = vorn_tree::VornTree(size, vorn_tree::CHUNK_GROUP_LOG).outboard_size();
    auto f = open_for_reading(paths.outboard_path(ctx.hash), bytes);
    if (!f) co_return unexpected(std::move(f.error()));
    outboard.v = std::move(*f);
  } else {
    outboard.v = util::Bytes();
  }
  // A hash nobody has loaded (the usual case: a fresh actor) completes
  // without reading its entry first; the update below merges with it.
  VornFileEntry entry_cell = ctx.entry;
  if (!entry_cell.complete_unloaded(data, outboard)) {
    co_await load_state(ctx);
    entry_cell.complete(std::move(data), std::move(outboard));
  }

  EntryState state;
  auto& complete = state.state.emplace<meta::Complete>();
  complete.data_location = std::move(data_location);
  complete.outboard_location = std::move(outboard_location);
  auto update = ctx.store->meta.update(ctx.hash, std::move(state));
  co_return co_await std::move(update);
}

}  // namespace

awaitable<void> finish_import(EntryContext ctx, FinishImport cmd, TempTag tag) {
  trace_command(cmd.entry);
  auto body = finish_import_body(ctx, std::move(cmd.entry));
  auto result = co_await std::move(body);
  std::optional<api::ImportProgressItem> last;
  if (result) {
    last = api::ImportProgressItem::done(std::move(tag));
  } else {
    { auto dropped = std::move(tag); }
    last = api::ImportProgressItem::fail(std::move(result.error()));
  }
  (void)co_await send_item(cmd.tx, *last);
}

}  // namespace ruvo_blobs::store::fs
