/*
 * Opens the tables of a transaction as one bundle and converts between stored bytes and typed
 * values. The readers check length and range before they build a value, and report damage as an
 * Inconsistent error that says what was wrong. `read_entry` joins lookup and decoding for one
 * blob. The run record has its own encoder and decoder, which must agree on the order of fields.
 */
#include "ruvo-blobs/store/fs/meta/tables.hpp"

#include <fmt/format.h>

namespace ruvo_blobs::store::fs::meta {

using util::unexpected;

kv::KvResult<Tables> open_tables(kv::WriteTransaction& tx, DeleteSetHandle& delete_set) {
  // In order; an error drops the tables opened so far with the partial result.
  auto blobs = tx.open_table(BLOBS_TABLE);
  if (!blobs) return unexpected(blobs.error());
  auto tags = tx.open_table(TAGS_TABLE);
  if (!tags) return unexpected(tags.error());
  auto inline_data = tx.open_table(INLINE_DATA_TABLE);
  if (!inline_data) return unexpected(inline_data.error());
  auto inline_outboard = tx.open_table(INLINE_OUTBOARD_TABLE);
  if (!inline_outboard) return unexpected(inline_outboard.error());
  // The bundle keeps a pointer to `delete_set`, so the caller must keep that object alive as long
  // as the tables are used.
  return Tables{*blobs, *tags, *inline_data, *inline_outboard, &delete_set};
}

// A table that does not exist is an error here, not an empty table.
kv::KvResult<ReadOnlyTables> open_read_tables(const kv::ReadTransaction& tx) {
  auto blobs = tx.open_table(BLOBS_TABLE);
  if (!blobs) return unexpected(blobs.error());
  auto tags = tx.open_table(TAGS_TABLE);
  if (!tags) return unexpected(tags.error());
  auto inline_data = tx.open_table(INLINE_DATA_TABLE);
  if (!inline_data) return unexpected(inline_data.error());
  auto inline_outboard = tx.open_table(INLINE_OUTBOARD_TABLE);
  if (!inline_outboard) return unexpected(inline_outboard.error());
  return ReadOnlyTables{*blobs, *tags, *inline_data, *inline_outboard};
}

kv::KvResult<kv::Table> open_meta_table(kv::WriteTransaction& tx) { return tx.open_table(META_TABLE); }

ActorResult<Hash> hash_from_stored(util::ByteView bytes) {
  // This check must come before the copy: the target has exactly 32 bytes, and a longer view would
  // run past its end.
  if (bytes.size() != 32) {
    return unexpected(ActorError::inconsistent(fmt::format("stored hash of {} bytes, not 32", bytes.size())));
  }
  Hash::Bytes32 a;
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return Hash(a);
}

ActorResult<HashAndFormat> hash_and_format_from_stored(util::ByteView bytes) {
  if (bytes.size() != 33) {
    return unexpected(
        ActorError::inconsistent(fmt::format("stored hash and format of {} bytes, not 33", bytes.size())));
  }
  // Byte 32, after the hash, is the kind: 0 for Raw and 1 for HashSeq. Testing it before the cast
  // keeps values outside the enum from getting through.
  if (bytes[32] > 1) {
    return unexpected(ActorError::inconsistent(fmt::format("stored blob kind {} is neither 0 nor 1", bytes[32])));
  }
  auto h = hash_from_stored(bytes.first(32));
  if (!h) return unexpected(h.error());
  return HashAndFormat{*h, static_cast<BlobKind>(bytes[32])};
}

// The hash plays no part in decoding; it lets the message name the damaged row.
ActorResult<EntryState> entry_state_from_stored(const Hash& hash, util::ByteView bytes) {
  auto s = EntryState::from_db_bytes(bytes);
  if (!s) {
    return unexpected(ActorError::inconsistent(
        fmt::format("stored entry state of {} does not decode: {}", hash.to_hex(), s.error().display())));
  }
  return std::move(*s);
}

ActorResult<std::optional<EntryState>> read_entry(const kv::ReadOnlyTable& blobs, const Hash& hash) {
  auto raw = blobs.get(hash.view());
  if (!raw) return unexpected(ActorError::storage(raw.error()));
  // A missing row is a success holding nothing, so callers can tell an unknown blob from a failed
  // read.
  if (!*raw) return std::optional<EntryState>();
  auto s = entry_state_from_stored(hash, **raw);
  if (!s) return unexpected(s.error());
  return std::optional<EntryState>(std::move(*s));
}

// Writes the form number 0, a presence byte, the boot id with its length if there is one, then the
// `synced` byte. Boot id "57" with `synced` false gives 00 01 02 35 37 00.
std::vector<std::uint8_t> encode_run_record(const RunRecord& r) {
  util::codec::Writer w;
  w.varint(0);
  w.option_tag(r.boot_id.has_value());
  if (r.boot_id) {
    // The decoder refuses text that is not UTF-8, so such a record could be written but never read
    // back.
    if (!util::is_utf8(*r.boot_id)) util::panic("a run always serializes");
    w.str(*r.boot_id);
  }
  w.bool_(r.synced);
  return w.take();
}

// Reads the fields in the order `encode_run_record` writes them; input that ends early fails at
// the field it lacks.
util::codec::DecodeResult<RunRecord> decode_run_record(util::ByteView bytes) {
  util::codec::Reader r(bytes);
  auto form = r.variant();
  if (!form) return unexpected(form.error());
  // The layout of what follows is known for form 0 alone, so another form is refused, not guessed
  // at.
  if (*form != 0) return unexpected(util::codec::DecodeError(util::codec::DecodeErrorKind::InvalidValue));
  RunRecord out;
  auto present = r.option_tag();
  if (!present) return unexpected(present.error());
  if (*present) {
    auto s = r.str();
    if (!s) return unexpected(s.error());
    out.boot_id = std::move(*s);
  }
  auto synced = r.bool_();
  if (!synced) return unexpected(synced.error());
  out.synced = *synced;
  return out;
}

}  // namespace ruvo_blobs::store::fs::meta
