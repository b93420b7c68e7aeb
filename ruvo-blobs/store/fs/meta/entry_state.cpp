/*
 * Encodes, decodes, merges and prints the recorded state of a blob. to_db_bytes writes a compact
 * tagged form into a DbBytes buffer and from_db_bytes reads the same fields back in the same
 * order, so the two must change together. entry_state_union decides what is kept when a new report
 * meets a stored state. The text helpers at the end serve diagnostics and do not affect what is
 * stored.
 */
#include "ruvo-blobs/store/fs/meta/entry_state.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "blake3/blake3.hpp"

namespace ruvo_blobs::store::fs::meta {

using util::unexpected;
using util::codec::DecodeError;
using util::codec::DecodeErrorKind;
using util::codec::DecodeResult;

// ---- DbBytes ----

void DbBytes::push_back(std::uint8_t b) { append(util::ByteView(&b, 1)); }

// Bytes stay in the inline array until an append would pass 128. With 120 bytes held, adding 10
// copies the 120 to the heap and appends there, giving 130. From then on heap_ is not empty, so
// later appends go to the heap and data() reads from it.
void DbBytes::append(util::ByteView v) {
  if (heap_.empty() && size_ + v.size() <= INLINE_CAPACITY) {
    std::copy(v.begin(), v.end(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
  } else {
    if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
    heap_.insert(heap_.end(), v.begin(), v.end());
  }
  size_ += v.size();
}

// ---- encoding ----

namespace {

// Writes seven bits at a time, lowest first, with the top bit set on each byte except the last.
// 300 gives 0xac, then 300 >> 7 = 2 gives 0x02. Zero still takes one byte.
void put_varint(DbBytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

// The first byte is 0 for complete and 1 for partial. A complete state continues with the data
// index, that location's fields and the outboard index; a partial one with a presence byte and, if
// known, the size.
util::IoResult<DbBytes> EntryState::to_db_bytes() const {
  DbBytes out;
  if (const auto* c = as_complete()) {
    out.push_back(0);
    // The variant index itself is stored, so reordering the alternatives of DataLocation or
    // OutboardLocation would change the meaning of existing rows.
    out.push_back(static_cast<std::uint8_t>(c->data_location.index()));
    if (const auto* o = std::get_if<DataOwned>(&c->data_location)) {
      put_varint(out, o->size);
    } else if (const auto* e = std::get_if<DataExternal>(&c->data_location)) {
      put_varint(out, e->paths.size());
      for (const auto& p : e->paths) {
        const std::string& s = p.native();
        // Paths are stored as UTF-8 strings and the decoder rejects other bytes, so such a path is
        // refused here rather than written as a row that could not be read back.
        if (!util::is_utf8(s)) {
          return unexpected(util::IoError(util::IoKind::InvalidData, "external path has no UTF-8 form"));
        }
        put_varint(out, s.size());
        out.append(util::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
      }
      put_varint(out, e->size);
    }
    out.push_back(static_cast<std::uint8_t>(c->outboard_location.index()));
  } else {
    const auto& p = std::get<Partial>(state);
    out.push_back(1);
    if (p.size) {
      out.push_back(1);
      put_varint(out, *p.size);
    } else {
      out.push_back(0);
    }
  }
  return out;
}

// Mirrors to_db_bytes and returns the first read error. An unknown index for the state, the data
// or the outboard is InvalidValue. Inline locations come back with empty bytes, since the encoding
// has none.
DecodeResult<EntryState> EntryState::from_db_bytes(util::ByteView bytes) {
  util::codec::Reader r(bytes);
  auto index = r.variant();
  if (!index) return unexpected(index.error());
  if (*index == 1) {
    auto present = r.option_tag();
    if (!present) return unexpected(present.error());
    if (!*present) return partial(std::nullopt);
    auto size = r.varint_u64();
    if (!size) return unexpected(size.error());
    return partial(*size);
  }
  if (*index != 0) return unexpected(DecodeError(DecodeErrorKind::InvalidValue));

  auto data_index = r.variant();
  if (!data_index) return unexpected(data_index.error());
  DataLocation data;
  switch (*data_index) {
    case 0: data = DataInline{}; break;
    case 1: {
      auto size = r.varint_u64();
      if (!size) return unexpected(size.error());
      data = DataOwned{*size};
      break;
    }
    case 2: {
      auto count = r.count();
      if (!count) return unexpected(count.error());
      DataExternal ext;
      // A damaged count must not force a large allocation: reserve nothing
      // when it exceeds what is left, and never more than the cap.
      if (*count <= r.remaining()) ext.paths.reserve(std::min<std::uint64_t>(*count, MAX_RESERVED_PATHS));
      // The count comes from the input, but each pass must read a string, so an overlong count
      // ends with an error once the bytes run out.
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto s = r.str();
        if (!s) return unexpected(s.error());
        ext.paths.emplace_back(std::move(*s));
      }
      auto size = r.varint_u64();
      if (!size) return unexpected(size.error());
      ext.size = *size;
      data = std::move(ext);
      break;
    }
    default: return unexpected(DecodeError(DecodeErrorKind::InvalidValue));
  }
  auto outboard_index = r.variant();
  if (!outboard_index) return unexpected(outboard_index.error());
  OutboardLocation outboard;
  switch (*outboard_index) {
    case 0: outboard = OutboardInline{}; break;
    case 1: outboard = OutboardOwned{}; break;
    case 2: outboard = OutboardNotNeeded{}; break;
    default: return unexpected(DecodeError(DecodeErrorKind::InvalidValue));
  }
  return complete(std::move(data), std::move(outboard));
}

// ---- merge ----

namespace {

// Ranks the locations owned, then inline, then external; within owned or inline the fresh one
// wins. Sizes are compared only when both sides are external, where the path lists are joined.
// Stored b, a and fresh a, c of equal size become a, b, c.
ActorResult<DataLocation> union_data(const DataLocation& stored, const DataLocation& fresh) {
  if (std::holds_alternative<DataOwned>(fresh)) return fresh;
  if (std::holds_alternative<DataOwned>(stored)) return stored;
  if (std::holds_alternative<DataInline>(fresh)) return fresh;
  if (std::holds_alternative<DataInline>(stored)) return stored;
  const auto& a = std::get<DataExternal>(stored);
  const auto& b = std::get<DataExternal>(fresh);
  if (a.size != b.size) return unexpected(ActorError::inconsistent(fmt::format("complete size mismatch {} {}", a.size, b.size)));
  DataExternal out{a.paths, a.size};
  out.paths.insert(out.paths.end(), b.paths.begin(), b.paths.end());
  // std::filesystem::path orders and compares component by component.
  std::sort(out.paths.begin(), out.paths.end());
  // unique drops only neighbouring equals, so it depends on the sort before it.
  out.paths.erase(std::unique(out.paths.begin(), out.paths.end()), out.paths.end());
  return DataLocation(std::move(out));
}

}  // namespace

// A complete state beats a partial one whichever side it is on, and the partial's size is then not
// checked. Two partials keep whichever size is known and fail if both are known and differ.
ActorResult<EntryState> entry_state_union(const EntryState& stored, const EntryState& new_state) {
  const auto* sp = stored.as_partial();
  const auto* np = new_state.as_partial();
  if (sp && np) {
    if (sp->size && np->size && *sp->size != *np->size) {
      return unexpected(ActorError::inconsistent(fmt::format("validated size mismatch {} {}", *sp->size, *np->size)));
    }
    return EntryState::partial(sp->size ? sp->size : np->size);
  }
  if (sp) return new_state;
  if (np) return stored;
  const auto& sc = *stored.as_complete();
  const auto& nc = *new_state.as_complete();
  auto data = union_data(sc.data_location, nc.data_location);
  if (!data) return unexpected(data.error());
  // Only the data location is merged; the stored outboard location stays. Stored inline data and
  // outboard merged with fresh owned data of 100 gives Owned(100) with the outboard still inline.
  return EntryState::complete(std::move(*data), sc.outboard_location);
}

// ---- text forms ----

std::string escaped_literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Unlike entry_state_debug, this expects the carried form: inline data shows its length and an
// address fingerprint, an inline outboard just its length.
std::string fmt_entry_state(const EntryState& state) {
  if (const auto* p = state.as_partial()) {
    return p->size ? fmt::format("Partial {{ size: Some({}) }}", *p->size) : std::string("Partial { size: None }");
  }
  const auto& c = *state.as_complete();
  std::string data;
  if (const auto* i = std::get_if<DataInline>(&c.data_location)) {
    data = fmt::format("Inline({}, addr={})", i->data.size(), address_fingerprint(i->data.data()));
  } else if (const auto* o = std::get_if<DataOwned>(&c.data_location)) {
    data = fmt::format("Owned({})", o->size);
  } else {
    const auto& e = std::get<DataExternal>(c.data_location);
    std::string list = "[";
    for (std::size_t k = 0; k < e.paths.size(); ++k) {
      if (k) list += ", ";
      list += escaped_literal(e.paths[k].native());
    }
    list += "]";
    data = fmt::format("External({}, {})", list, e.size);
  }
  std::string outboard;
  if (const auto* i = std::get_if<OutboardInline>(&c.outboard_location)) {
    outboard = fmt::format("Inline({})", i->data.size());
  } else if (std::holds_alternative<OutboardOwned>(c.outboard_location)) {
    outboard = "Owned";
  } else {
    outboard = "NotNeeded";
  }
  return fmt::format("Complete {{ data: {}, outboard: {} }}", data, outboard);
}

namespace {

// Position matters: emoji_fingerprint picks entries by index modulo 63, so reordering or resizing
// the table changes the fingerprints.
constexpr char32_t kEmoji[63] = {
    0x1F600, 0x1F602, 0x1F60D, 0x1F60E, 0x1F622, 0x1F621, 0x1F631, 0x1F634, 0x1F913, 0x1F914, 0x1F917,
    0x1F922, 0x1F921, 0x1F916, 0x1F47D, 0x1F47E, 0x1F47B, 0x1F480, 0x1F4A9, 0x2665,  0x1F4A5, 0x1F4A6,
    0x1F4A8, 0x1F4AB, 0x1F4AC, 0x1F4AD, 0x1F4B0, 0x1F4B3, 0x1F4BC, 0x1F4C8, 0x1F4C9, 0x1F4CD, 0x1F4E2,
    0x1F4E6, 0x1F4F1, 0x1F4F7, 0x1F4FA, 0x1F383, 0x1F384, 0x1F389, 0x1F38B, 0x1F38D, 0x1F392, 0x1F393,
    0x1F396, 0x1F3A4, 0x1F3A7, 0x1F3AE, 0x1F3B0, 0x1F3B2, 0x1F3B3, 0x1F3B4, 0x1F3B5, 0x1F3B7, 0x1F3B8,
    0x1F3B9, 0x1F3BA, 0x1F3BB, 0x1F3BC, 0x1F3C0, 0x1F3C1, 0x1F3C6, 0x1F3C8,
};

}  // namespace

// Each of the first three digest bytes picks one entry modulo 63; 0x71 is 113, which selects index
// 50. Different inputs can share a fingerprint, so it helps a reader compare texts but does not
// identify data.
std::string emoji_fingerprint(util::ByteView bytes) {
  auto digest = blake3::hash(bytes);
  std::string out;
  for (int i = 0; i < 3; ++i) util::append_utf8(out, kEmoji[digest[static_cast<std::size_t>(i)] % 63]);
  return out;
}

std::string address_fingerprint(const void* address) {
  auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
  std::uint8_t le[8];
  // Shifting fixes the byte order whatever the host uses, so the hashed input is the same for the
  // same address value.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return emoji_fingerprint(util::ByteView(le, 8));
}

std::string hash_to_hex_string(const Hash& hash) { return hash.to_hex(); }

std::array<std::uint8_t, 5> short_id_prefix(const Hash& hash) {
  std::array<std::uint8_t, 5> out;
  std::copy_n(hash.as_bytes().begin(), 5, out.begin());
  return out;
}

}  // namespace ruvo_blobs::store::fs::meta
