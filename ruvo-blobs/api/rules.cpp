/*
 * Judges a streamed answer one item at a time: a check tests the item against what earlier items
 * left in its checker, then returns the broken rule or acceptance with a flag. Items must go in as
 * they arrived, one checker per stream, because the size and the last position decide what may
 * follow. State is written only after all tests for the item have passed, so a rejected item
 * changes nothing. violation_error turns a broken rule into an I/O error.
 */
#include "ruvo-blobs/api/rules.hpp"

#include <fmt/format.h>

namespace ruvo_blobs::api {

std::string_view violation_text(ProtocolViolation v) {
  switch (v) {
    case ProtocolViolation::DataBeforeSize: return "data before the size";
    case ProtocolViolation::SizeSentTwice: return "the size was sent twice";
    case ProtocolViolation::DataOutOfOrder: return "data out of order";
    case ProtocolViolation::DataPastSize: return "data past the size";
    case ProtocolViolation::EmptyHashListed: return "the empty hash was listed";
    case ProtocolViolation::ProgressBeforeSize: return "progress before the size";
    case ProtocolViolation::ProgressBackwards: return "progress went backwards";
    case ProtocolViolation::ProgressPastSize: return "progress past the size";
    case ProtocolViolation::DoneBeforeSize: return "done before the size";
    case ProtocolViolation::CopyProgressAfterCopy: return "copy progress after the copy";
    case ProtocolViolation::CopyDoneBeforeSize: return "copy done before the size";
    case ProtocolViolation::CopyDoneAfterCopy: return "copy done after the copy";
    case ProtocolViolation::OutboardProgressBeforeSize: return "outboard progress before the size";
  }
  // Reached only by a value outside the enumerators. Without a default label the compiler can warn
  // when a new rule has no text here.
  return "?";
}

util::IoError violation_error(std::string_view checker, ProtocolViolation v) {
  return util::IoError(util::IoKind::InvalidData,
                       fmt::format("protocol violation in {}: {}", checker, violation_text(v)));
}

// Boundaries alternate between range starts and ends, so an odd count means the last range has no
// end. The range [0, 2) has boundaries 0 and 2 and gives 2048 bytes.
std::uint64_t requested_end_bytes(const ChunkRangeSet& ranges) {
  auto b = ranges.boundaries();
  if (b.empty()) return 0;
  if (b.size() % 2 == 1) return UINT64_MAX;
  return vorn_tree::chunks_to_bytes(b.back());
}

namespace {
using V = ProtocolViolation;
constexpr CheckResult ok(bool flag = false) { return flag; }
CheckResult bad(V v) { return util::unexpected(v); }

// offset + len, or nothing on overflow.
std::optional<std::uint64_t> end_of(std::uint64_t offset, std::size_t len) {
  // Unsigned addition wraps, and a wrapped sum is always below offset: UINT64_MAX - 1 plus 2 gives
  // 0.
  std::uint64_t e = offset + len;
  if (e < offset) return std::nullopt;
  return e;
}
}  // namespace

// Copy progress may start before the size is known, while hashing progress and Done may not. Equal
// offsets are accepted again; only a lower one counts as backwards.
CheckResult AddProgressRules::check(const ImportProgressItem& item) {
  using K = ImportProgressItem::Kind;
  switch (item.kind) {
    case K::CopyOffset:
      if (copy_done) return bad(V::CopyProgressAfterCopy);
      if (item.value < copy_offset) return bad(V::ProgressBackwards);
      if (size && item.value > *size) return bad(V::ProgressPastSize);
      copy_offset = item.value;
      return ok();
    case K::Size:
      if (size) return bad(V::SizeSentTwice);
      // Applies the bound that CopyOffset had to skip while the size was unknown: offset 5
      // followed by size 4 fails here.
      if (copy_offset > item.value) return bad(V::ProgressPastSize);
      size = item.value;
      return ok();
    case K::CopyFinished:
      if (copy_done) return bad(V::CopyDoneAfterCopy);
      if (!size) return bad(V::CopyDoneBeforeSize);
      copy_done = true;
      return ok();
    case K::HashOffset:
      if (!size) return bad(V::OutboardProgressBeforeSize);
      if (item.value < outboard_offset) return bad(V::ProgressBackwards);
      if (item.value > *size) return bad(V::ProgressPastSize);
      outboard_offset = item.value;
      // Hashing progress also ends the copy phase, so CopyFinished may be left out, and any copy
      // item after this point is rejected.
      copy_done = true;
      return ok();
    case K::Done:
      // Only the size is required; neither offset has to have reached it.
      if (!size) return bad(V::DoneBeforeSize);
      return ok(true);
    case K::Error: return ok(true);
  }
  return ok();
}

CheckResult ExportPathRules::check(const ExportPathItem& item) {
  using K = ExportPathItem::Kind;
  switch (item.kind) {
    case K::Size:
      if (size) return bad(V::SizeSentTwice);
      size = item.value;
      return ok();
    case K::CopyOffset:
      if (!size) return bad(V::ProgressBeforeSize);
      if (item.value < position) return bad(V::ProgressBackwards);
      if (item.value > *size) return bad(V::ProgressPastSize);
      position = item.value;
      return ok();
    case K::Done:
      if (!size) return bad(V::DoneBeforeSize);
      return ok(true);
    case K::Error: return ok(true);
  }
  return ok();
}

CheckResult ExportVornRules::check(const VornItem& item) {
  if (auto* s = std::get_if<vorn_tree::SizeItem>(&item)) {
    if (size) return bad(V::SizeSentTwice);
    size = s->size;
    // The request may reach past the blob. With [0, 2) requested and a size of 1500, end is
    // min(2048, 1500) = 1500. An empty request or empty blob gives 0 and is complete right here.
    end = std::min(requested_end, s->size);
    position = 0;
    return ok(end == 0);
  }
  if (std::holds_alternative<vorn_tree::ParentItem>(item)) {
    // A parent carries no byte offset, so it needs the size but leaves position alone.
    if (!size) return bad(V::DataBeforeSize);
    return ok();
  }
  if (auto* l = std::get_if<vorn_tree::LeafItem>(&item)) {
    if (!size) return bad(V::DataBeforeSize);
    auto e = end_of(l->offset, l->data.size());
    if (!e) return bad(V::DataPastSize);
    // Only going back is an error. A jump forward passes, since the requested ranges may have gaps
    // between them.
    if (l->offset < position) return bad(V::DataOutOfOrder);
    if (*e > *size) return bad(V::DataPastSize);
    position = *e;
    return ok(position >= end);
  }
  return ok(true);  // Error, Done
}

CheckResult ExportRangesRules::check(const ByteRangesItem& item) {
  using K = ByteRangesItem::Kind;
  switch (item.kind) {
    case K::Size: {
      if (size) return bad(V::SizeSentTwice);
      size = item.value;
      // Cuts the request to the blob, so the last boundary is the end of the last byte range that
      // can be delivered: [10, 100) with size 50 becomes [10, 50) and end is 50.
      ranges &= vorn_tree::ByteRangeSet::range(0, item.value);
      auto b = ranges.boundaries();
      // A request wholly past the size leaves no boundaries, and back() needs at least one.
      end = b.empty() ? 0 : b.back();
      position = 0;
      return ok(end == 0);
    }
    case K::Data: {
      if (!size) return bad(V::DataBeforeSize);
      auto e = end_of(item.value, item.data.size());
      if (!e) return bad(V::DataPastSize);
      if (item.value < position) return bad(V::DataOutOfOrder);
      if (*e > *size) return bad(V::DataPastSize);
      position = *e;
      return ok(position >= end);
    }
    case K::Error: return ok(true);
  }
  return ok();
}

CheckResult ListBlobsRules::check(const ListBlobsItem& item) {
  switch (item.kind) {
    case ListBlobsItem::Kind::Item:
      // Relies on item being set for this kind, as ListItem::of does.
      if (*item.item == EMPTY_HASH) return bad(V::EmptyHashListed);
      return ok();
    case ListBlobsItem::Kind::Done:
    case ListBlobsItem::Kind::Error: return ok(true);
  }
  return ok();
}

}  // namespace ruvo_blobs::api
