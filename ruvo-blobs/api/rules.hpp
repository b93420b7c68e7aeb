#pragma once
// The checkers that every streamed answer of the store is read through: a
// few words of state each and one `check` per item, which accepts the item
// (with a flag: terminal, or complete for data exports) or names the rule
// it broke.  A violation becomes an I/O error of kind invalid data.

#include <cstdint>
#include <optional>
#include <string_view>

#include "ruvo-blobs/api/proto.hpp"
#include "util/error.hpp"
#include "util/rt_channel.hpp"

namespace ruvo_blobs::api {

enum class ProtocolViolation : std::uint8_t {
  DataBeforeSize,
  SizeSentTwice,
  DataOutOfOrder,
  DataPastSize,
  EmptyHashListed,
  ProgressBeforeSize,
  ProgressBackwards,
  ProgressPastSize,
  DoneBeforeSize,
  CopyProgressAfterCopy,
  CopyDoneBeforeSize,
  CopyDoneAfterCopy,
  OutboardProgressBeforeSize,
};
std::string_view violation_text(ProtocolViolation v);

// Accepted (with the flag) or the broken rule.
using CheckResult = util::Result<bool, ProtocolViolation>;

// Where a chunk range set ends, in bytes: 0 for the empty set, the u64
// maximum for an open last range or one that would not fit.
std::uint64_t requested_end_bytes(const ChunkRangeSet& ranges);

struct AddProgressRules {
  static constexpr std::string_view NAME = "ruvo_blobs::api::proto::rules::AddProgressRules";
  std::optional<std::uint64_t> size;
  std::uint64_t copy_offset = 0;
  std::uint64_t outboard_offset = 0;
  bool copy_done = false;
  // The flag means terminal.
  CheckResult check(const ImportProgressItem& item);
};

struct ExportPathRules {
  static constexpr std::string_view NAME = "ruvo_blobs::api::proto::rules::ExportPathRules";
  std::optional<std::uint64_t> size;
  std::uint64_t position = 0;
  CheckResult check(const ExportPathItem& item);
};

struct ExportVornRules {
  static constexpr std::string_view NAME = "ruvo_blobs::api::proto::rules::ExportVornRules";
  explicit ExportVornRules(const ChunkRangeSet& requested) : requested_end(requested_end_bytes(requested)) {}
  std::optional<std::uint64_t> size;
  std::uint64_t requested_end = 0;
  std::uint64_t end = 0;
  std::uint64_t position = 0;
  // The flag means complete.
  CheckResult check(const VornItem& item);
};

struct ExportRangesRules {
  static constexpr std::string_view NAME = "ruvo_blobs::api::proto::rules::ExportRangesRules";
  explicit ExportRangesRules(vorn_tree::ByteRangeSet requested) : ranges(std::move(requested)) {}
  vorn_tree::ByteRangeSet ranges;
  std::optional<std::uint64_t> size;
  std::uint64_t end = 0;
  std::uint64_t position = 0;
  CheckResult check(const ByteRangesItem& item);
};

struct ListBlobsRules {
  static constexpr std::string_view NAME = "ruvo_blobs::api::proto::rules::ListBlobsRules";
  CheckResult check(const ListBlobsItem& item);
};

// "protocol violation in {checker}: {text}", kind invalid data.
util::IoError violation_error(std::string_view checker, ProtocolViolation v);

// Store side of an ImportByteStream: yields the client's chunks in order,
// then ends after Done; an update channel that closes before Done yields
// one error of kind unexpected end of file (no text).
class ImportByteStreamReader {
 public:
  explicit ImportByteStreamReader(mpsc::Receiver<ByteStreamMessage> rx) : rx_(std::move(rx)) {}
  // A chunk, an error, or nothing at the end.
  util::rt::awaitable<std::optional<util::IoResult<util::Bytes>>> next();

 private:
  mpsc::Receiver<ByteStreamMessage> rx_;
  bool ended_ = false;
};

}  // namespace ruvo_blobs::api
