/*
 * Changes and queries the blob and tag rows through the tables it is handed, so a later handler
 * using the same tables sees what an earlier one wrote. Deletion takes the entry's row out first
 * and decodes it to learn which inline rows and files go with it. The tag handlers that write a
 * new value share one fixed encoding, while a rename moves the stored bytes as they are. A storage
 * error returns at once and undoes nothing, so discarding the steps already made is up to the
 * owner of the transaction.
 */
#include "ruvo-blobs/store/fs/meta/write_commands.hpp"

#include <ctime>

#include <fmt/format.h>

#include "util/diag.hpp"

namespace ruvo_blobs::store::fs::meta {

using util::unexpected;
namespace diag = util::diag;

// The hash fills bytes 0 to 31 and the format's numeric value goes into byte 32. Tags already
// stored depend on this layout and on those numeric values.
std::array<std::uint8_t, 33> hash_and_format_to_stored(const HashAndFormat& v) {
  std::array<std::uint8_t, 33> out{};
  std::copy(v.hash.as_bytes().begin(), v.hash.as_bytes().end(), out.begin());
  out[32] = static_cast<std::uint8_t>(v.format);
  return out;
}

ActorResult<void> delete_blobs(Tables& tables, const ProtectedHashes& protected_hashes,
                               const api::BlobDeleteRequest& request) {
  // With `force`, or with nothing protected, the set is not looked up at all.
  const bool check = !request.force && !protected_hashes.empty();
  for (const Hash& hash : request.hashes) {
    if (check && protected_hashes.contains(hash)) {
      diag::trace(TARGET, fmt::format("delete {}: skip (protected)", hash.to_hex()));
      continue;
    }
    // The removal hands back the old row, which is the only source for what else must go. A hash
    // listed twice finds no row the second time and is skipped, so its parts are not scheduled
    // again.
    auto removed = tables.blobs.remove(hash.view());
    if (!removed) return unexpected(ActorError::storage(std::move(removed.error())));
    if (!*removed) continue;
    // The row is already out of the table here, so an entry that fails to decode survives only if
    // the transaction is not committed.
    auto state = entry_state_from_stored(hash, (*removed)->view());
    if (!state) return unexpected(std::move(state.error()));
    if (const auto* c = state->as_complete()) {
      diag::trace(TARGET, fmt::format("delete {}: currently complete. will be deleted.", hash.to_hex()));
      // Data and outboard are placed independently, so each gets its own test. A location that is
      // neither inline nor owned matches no branch and leaves nothing to remove.
      if (std::holds_alternative<DataInline>(c->data_location)) {
        if (auto r = tables.inline_data.remove(hash.view()); !r) return unexpected(ActorError::storage(std::move(r.error())));
      } else if (std::holds_alternative<DataOwned>(c->data_location)) {
        schedule_delete(*tables.delete_after_commit, hash, {FilePart::Data});
      }
      if (std::holds_alternative<OutboardInline>(c->outboard_location)) {
        if (auto r = tables.inline_outboard.remove(hash.view()); !r) {
          return unexpected(ActorError::storage(std::move(r.error())));
        }
      } else if (std::holds_alternative<OutboardOwned>(c->outboard_location)) {
        schedule_delete(*tables.delete_after_commit, hash, {FilePart::Outboard});
      }
    } else {
      diag::trace(TARGET, fmt::format("delete {}: currently partial. will be deleted.", hash.to_hex()));
      // All four parts are scheduled without asking which of them exist.
      schedule_delete(*tables.delete_after_commit, hash,
                      {FilePart::Outboard, FilePart::Data, FilePart::Sizes, FilePart::Bitfield});
    }
  }
  return {};
}

util::IoResult<void> set_tag(Tables& tables, const api::SetTagRequest& request) {
  diag::trace_with(TARGET, [&] { return request.debug(); });
  const auto value = hash_and_format_to_stored(request.value);
  if (auto r = tables.tags.insert(request.name.view(), value); !r) return unexpected(storage_error_to_io(r.error()));
  return {};
}

ActorResult<std::uint64_t> delete_tags(Tables& tables, const api::DeleteTagsRequest& request) {
  diag::trace_with(TARGET, [&] { return request.debug(); });
  // These views borrow the bytes of the request's tags and are used only during this call.
  std::optional<util::ByteView> from, to;
  if (request.from) from = request.from->view();
  if (request.to) to = request.to->view();
  // An empty or inverted range removes nothing.
  if (from && to && !std::lexicographical_compare(from->begin(), from->end(), to->begin(), to->end())) {
    // The comparison is bytewise and strict, so equal bounds end here as well as a range from "b"
    // to "ab".
    return std::uint64_t{0};
  }
  auto n = tables.tags.remove_range(from, to);
  if (!n) return unexpected(ActorError::storage(std::move(n.error())));
  return *n;
}

ActorResult<util::IoResult<void>> rename_tag(Tables& tables, const api::RenameTagRequest& request) {
  diag::trace_with(TARGET, [&] { return request.debug(); });
  // Removing before inserting makes a rename onto the same name work: the value is taken out and
  // put back.
  auto removed = tables.tags.remove(request.from.view());
  if (!removed) return unexpected(ActorError::storage(std::move(removed.error())));
  // The missing tag travels as the inner result, an answer for the requester; the outer error is
  // kept for storage failures.
  if (!*removed) return util::IoResult<void>(unexpected(util::IoError(util::IoKind::NotFound, "tag not found")));
  if (auto r = tables.tags.insert(request.to.view(), (*removed)->view()); !r) {
    return unexpected(ActorError::storage(std::move(r.error())));
  }
  return util::IoResult<void>();
}

Tag unique_auto_tag(std::chrono::system_clock::time_point now, const kv::ReadOnlyTable& tags) {
  using namespace std::chrono;
  const auto ms = time_point_cast<milliseconds>(now);
  // Rounding down instead of towards zero keeps the fraction within 0 to 999 for times before 1970
  // too: -1 ms gives second -1 and fraction 999.
  const auto secs = floor<seconds>(ms);
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  const auto frac = (ms - secs).count();
  const std::string base = fmt::format("auto-{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  for (std::uint32_t i = 0;; ++i) {
    std::string name = i == 0 ? base : fmt::format("{}-{}", base, i);
    auto found = tags.get(util::ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    // Ending on a failed lookup also keeps a lasting storage error from making this loop endless.
    if (!found || !*found) return Tag::from(name);
  }
}

ActorResult<Tag> create_tag(Tables& tables, const api::CreateTagRequest& request,
                            std::chrono::system_clock::time_point now) {
  diag::trace_with(TARGET, [&] { return request.debug(); });
  // The name is looked up in the same table the insert below writes to, so two calls within one
  // millisecond get different names.
  Tag name = unique_auto_tag(now, tables.tags);
  const auto value = hash_and_format_to_stored(request.value);
  if (auto r = tables.tags.insert(name.view(), value); !r) return unexpected(ActorError::storage(std::move(r.error())));
  return name;
}

ActorResult<api::BlobStatus> blob_status(const ReadOnlyTables& tables, const Hash& hash) {
  auto entry = read_entry(tables.blobs, hash);
  if (!entry) return unexpected(std::move(entry.error()));
  using K = api::BlobStatus::Kind;
  if (!*entry) return api::BlobStatus{K::NotFound, std::nullopt};
  // The size of a partial entry may be absent and is passed on that way.
  if (const auto* p = (*entry)->as_partial()) return api::BlobStatus{K::Partial, p->size};
  const auto& d = (*entry)->as_complete()->data_location;
  if (const auto* o = std::get_if<DataOwned>(&d)) return api::BlobStatus{K::Complete, o->size};
  if (const auto* e = std::get_if<DataExternal>(&d)) return api::BlobStatus{K::Complete, e->size};
  // Neither owned nor external means inline, where the entry holds no size and the row's length
  // has to supply it.
  auto row = tables.inline_data.get(hash.view());
  if (!row) return unexpected(ActorError::storage(std::move(row.error())));
  if (!*row) return unexpected(ActorError::inconsistent(fmt::format("{} not found", hash.to_hex())));
  return api::BlobStatus{K::Complete, (*row)->size()};
}

}  // namespace ruvo_blobs::store::fs::meta
