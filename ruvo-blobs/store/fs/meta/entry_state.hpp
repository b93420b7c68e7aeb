#pragma once
// EntryState: the recorded state of one blob, the value of "blobs-0".
//
// One shape serves two forms.  In the stored form (what "blobs-0" holds) an
// inline location carries nothing: its bytes are rows of "inline-data-0" and
// "inline-outboard-0".  In the carried form (what the file store sends with
// Update and Set) an inline location carries the bytes themselves.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ruvo-blobs/format/hash.hpp"
#include "ruvo-blobs/store/fs/meta/error.hpp"
#include "util/bytes.hpp"
#include "util/codec.hpp"
#include "util/error.hpp"

namespace ruvo_blobs::store::fs::meta {

// ---- data and outboard locations (variant index = encoded index) ----

struct DataInline {
  util::Bytes data;  // carried form only
  friend bool operator==(const DataInline&, const DataInline&) = default;
};
struct DataOwned {
  std::uint64_t size = 0;
  friend bool operator==(const DataOwned&, const DataOwned&) = default;
};
struct DataExternal {
  std::vector<std::filesystem::path> paths;  // each holds the same `size` bytes
  std::uint64_t size = 0;
  friend bool operator==(const DataExternal&, const DataExternal&) = default;
};
using DataLocation = std::variant<DataInline, DataOwned, DataExternal>;

struct OutboardInline {
  util::Bytes data;  // carried form only
  friend bool operator==(const OutboardInline&, const OutboardInline&) = default;
};
struct OutboardOwned {
  friend bool operator==(const OutboardOwned&, const OutboardOwned&) = default;
};
struct OutboardNotNeeded {
  friend bool operator==(const OutboardNotNeeded&, const OutboardNotNeeded&) = default;
};
using OutboardLocation = std::variant<OutboardInline, OutboardOwned, OutboardNotNeeded>;

struct Complete {
  DataLocation data_location;
  OutboardLocation outboard_location;
  friend bool operator==(const Complete&, const Complete&) = default;
};
struct Partial {
  std::optional<std::uint64_t> size;  // the verified size, once known
  friend bool operator==(const Partial&, const Partial&) = default;
};

// A byte buffer with 128 bytes of room inside, so that all but External
// states with long paths encode without a heap allocation.
class DbBytes {
 public:
  static constexpr std::size_t INLINE_CAPACITY = 128;
  void push_back(std::uint8_t b);
  void append(util::ByteView v);
  const std::uint8_t* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  std::size_t size() const { return size_; }
  bool spilled() const { return !heap_.empty(); }
  util::ByteView view() const { return {data(), size_}; }
  operator util::ByteView() const { return view(); }  // NOLINT(google-explicit-constructor)

 private:
  std::array<std::uint8_t, INLINE_CAPACITY> inline_{};
  std::vector<std::uint8_t> heap_;
  std::size_t size_ = 0;
};

struct EntryState {
  std::variant<Complete, Partial> state;

  static EntryState complete(DataLocation d, OutboardLocation o) { return {Complete{std::move(d), std::move(o)}}; }
  static EntryState partial(std::optional<std::uint64_t> size) { return {Partial{size}}; }

  bool is_complete() const { return std::holds_alternative<Complete>(state); }
  bool is_partial() const { return std::holds_alternative<Partial>(state); }
  const Complete* as_complete() const { return std::get_if<Complete>(&state); }
  const Partial* as_partial() const { return std::get_if<Partial>(&state); }

  // The stored bytes.  Fails (InvalidData) only for an External path that
  // has no UTF-8 form: such a state cannot be stored.  Inline bytes are not
  // part of the encoding.
  util::IoResult<DbBytes> to_db_bytes() const;
  // Decodes a stored value; bytes after a complete value are ignored.
  static util::codec::DecodeResult<EntryState> from_db_bytes(util::ByteView bytes);

  friend bool operator==(const EntryState&, const EntryState&) = default;
};

// Most paths reserved ahead while decoding an External list.
inline constexpr std::size_t MAX_RESERVED_PATHS = 32768;

// Merges a newly reported state into the stored one (both stored form).
// Conflicting sizes are Inconsistent: "validated size mismatch {} {}" or
// "complete size mismatch {} {}", stored size first.
ActorResult<EntryState> entry_state_union(const EntryState& stored, const EntryState& new_state);

// Diagnostic text of a carried state, e.g. "Partial { size: Some(16384) }" or
// "Complete { data: Owned(300), outboard: NotNeeded }".
std::string fmt_entry_state(const EntryState& state);

// Three emoji derived from the BLAKE3 hash of `bytes`.
std::string emoji_fingerprint(util::ByteView bytes);
// The fingerprint of a buffer's memory address (8 bytes, little-endian), so
// that two texts naming one buffer show the same emoji.
std::string address_fingerprint(const void* address);

// A string literal as the diagnostics and the dump show it: quotes and
// backslashes escaped, control characters as \n, \r, \t, \0 or \u{..}.
std::string escaped_literal(std::string_view s);

// 64 lower-case hex digits.
std::string hash_to_hex_string(const Hash& hash);
// The first 5 bytes, shown as 10 hex digits in diagnostics.
std::array<std::uint8_t, 5> short_id_prefix(const Hash& hash);

}  // namespace ruvo_blobs::store::fs::meta
