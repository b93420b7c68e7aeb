/*
 * Prints the blob tables as text for debugging. dump_tables walks them one after another through
 * each_row, which hands each row to a callback that decodes the stored bytes and prints one line.
 * The first failed read or decode ends the whole dump and is returned, leaving the lines printed
 * before it. entry_state_debug supplies the text of a blob's state and can be used without a
 * database.
 */
#include "ruvo-blobs/store/fs/meta/dump.hpp"

#include <fmt/format.h>

#include "ruvo-blobs/format/tag.hpp"

namespace ruvo_blobs::store::fs::meta {

using util::unexpected;

namespace {

// The inline form prints as an empty unit because a stored state holds no inline bytes.
std::string data_location_debug(const DataLocation& d) {
  if (std::holds_alternative<DataInline>(d)) return "Inline(())";
  if (const auto* o = std::get_if<DataOwned>(&d)) return fmt::format("Owned({})", o->size);
  const auto& e = std::get<DataExternal>(d);
  std::string paths;
  for (const auto& p : e.paths) {
    // An escaped path has at least its two quotes, so an empty string here means that no path has
    // been added yet, even if the first path was empty.
    if (!paths.empty()) paths += ", ";
    paths += escaped_literal(p.native());
  }
  return fmt::format("External([{}], {})", paths, e.size);
}

std::string outboard_location_debug(const OutboardLocation& o) {
  if (std::holds_alternative<OutboardInline>(o)) return "Inline(())";
  if (std::holds_alternative<OutboardOwned>(o)) return "Owned";
  return "NotNeeded";
}

// Every row of `table` in key order through `line`.
template <class F>
ActorResult<void> each_row(const kv::ReadOnlyTable& table, F&& line) {
  auto it = table.iter();
  if (!it) return unexpected(ActorError::storage(std::move(it.error())));
  for (;;) {
    // A step has three outcomes: a storage error, an empty optional at the end of the table, or a
    // row for the callback.
    auto row = it->next();
    if (!row) return unexpected(ActorError::storage(std::move(row.error())));
    if (!*row) return {};
    if (auto r = line(**row); !r) return r;
  }
}

}  // namespace

std::string entry_state_debug(const EntryState& state) {
  if (const auto* p = state.as_partial()) {
    return p->size ? fmt::format("Partial {{ size: Some({}) }}", *p->size) : std::string("Partial { size: None }");
  }
  // A state is either partial or complete, so the pointer cannot be null here.
  const auto& c = *state.as_complete();
  return fmt::format("Complete {{ data_location: {}, outboard_location: {} }}", data_location_debug(c.data_location),
                     outboard_location_debug(c.outboard_location));
}

ActorResult<void> dump_tables(const ReadOnlyTables& tables, std::FILE* out) {
  auto r = each_row(tables.blobs, [&](const kv::Row& row) -> ActorResult<void> {
    auto hash = hash_from_stored(row.key.view());
    if (!hash) return unexpected(std::move(hash.error()));
    auto state = entry_state_from_stored(*hash, row.value.view());
    if (!state) return unexpected(std::move(state.error()));
    fmt::print(out, "blobs: {} -> {}\n", hash->to_hex(), entry_state_debug(*state));
    return {};
  });
  if (!r) return r;
  r = each_row(tables.tags, [&](const kv::Row& row) -> ActorResult<void> {
    auto value = hash_and_format_from_stored(row.value.view());
    if (!value) return unexpected(std::move(value.error()));
    fmt::print(out, "tags: {} -> {}\n", tag_text(row.key.view()), value->debug());
    return {};
  });
  if (!r) return r;
  // Both inline tables are keyed by hash, so one loop serves them. Just the length of the value is
  // printed, not its bytes.
  for (auto [table, prefix] : {std::pair{&tables.inline_data, "inline_data"}, {&tables.inline_outboard, "inline_outboard"}}) {
    r = each_row(*table, [&, prefix = prefix](const kv::Row& row) -> ActorResult<void> {
      auto hash = hash_from_stored(row.key.view());
      if (!hash) return unexpected(std::move(hash.error()));
      fmt::print(out, "{}: {} -> {}\n", prefix, hash->to_hex(), row.value.size());
      return {};
    });
    if (!r) return r;
  }
  std::fflush(out);
  return {};
}

}  // namespace ruvo_blobs::store::fs::meta
