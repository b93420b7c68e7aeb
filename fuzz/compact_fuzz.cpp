// Fuzzes the compact binary decoder (util/codec.hpp `Reader`).
//
// The input is a script: one operation byte, then whatever that operation
// reads, repeated.  Each decode is checked against a small independent
// decoder written here (same acceptance, same value, same length consumed),
// and every decoded value is re-encoded with `Writer` and decoded again to
// the same value.  Varints may arrive in non-minimal form, so the check is on
// values, not on bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "util/codec.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using util::ByteView;
using util::codec::Reader;
using util::codec::Writer;

enum Op : std::uint8_t {
  kU8,
  kVarU64,
  kVarU32,
  kVarU16,
  kRaw,
  kArray32,
  kBytes,
  kStr,
  kOptionTag,
  kBool,
  kSocketAddr,
  kCount,
  kOpCount
};

struct RefVarint {
  std::uint64_t value;
  std::size_t len;
};

// LEB128 of a value of `bits` bits in at most ceil(bits / 7) bytes; any
// form whose value fits is accepted, minimal or not.
std::optional<RefVarint> ref_varint(ByteView in, unsigned bits) {
  const std::size_t max_len = (bits + 6) / 7;
  unsigned __int128 v = 0;
  for (std::size_t i = 0; i < max_len; ++i) {
    if (i >= in.size()) return std::nullopt;
    std::uint8_t b = in[i];
    v |= static_cast<unsigned __int128>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      if (v >> bits) return std::nullopt;
      return RefVarint{static_cast<std::uint64_t>(v), i + 1};
    }
  }
  return std::nullopt;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool ref_utf8(ByteView s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t c = s[i];
    std::size_t len;
    std::uint32_t cp, min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2, cp = c & 0x1f, min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3, cp = c & 0x0f, min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

template <class T, class Enc, class Dec>
void round_trip(const T& value, Enc encode, Dec decode) {
  Writer w;
  encode(w, value);
  auto buf = w.take();
  Reader again(buf);
  auto back = decode(again);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == value);
  FUZZ_CHECK(again.at_end());
}

// One varint of `bits` bits, checked both ways.  False when it did not decode.
template <class Decode>
bool varint_op(Reader& r, unsigned bits, Decode decode) {
  auto ref = ref_varint(r.rest(), bits);
  std::size_t before = r.position();
  auto got = decode(r);
  FUZZ_CHECK(got.has_value() == ref.has_value());
  if (!got) return false;
  FUZZ_CHECK(static_cast<std::uint64_t>(*got) == ref->value);
  FUZZ_CHECK(r.position() == before + ref->len);
  // The writer's form is minimal.
  Writer w;
  w.varint(ref->value);
  FUZZ_CHECK(w.buffer().size() == util::codec::varint_len(ref->value));
  FUZZ_CHECK(w.buffer().size() <= ref->len);
  Reader again(w.buffer());
  auto back = decode(again);
  FUZZ_CHECK(back && *back == *got && again.at_end());
  return true;
}

// The length-prefixed bytes at the reader, by the reference rules.
std::optional<std::pair<ByteView, std::size_t>> ref_bytes(ByteView in) {
  auto n = ref_varint(in, 64);
  if (!n || n->value > in.size() - n->len) return std::nullopt;
  return std::pair{in.subspan(n->len, n->value), n->len + static_cast<std::size_t>(n->value)};
}

bool step(Reader& r) {
  auto op_byte = r.u8();
  if (!op_byte) return false;
  switch (static_cast<Op>(*op_byte % kOpCount)) {
    case kU8: {
      bool expect = !r.at_end();
      auto v = r.u8();
      FUZZ_CHECK(v.has_value() == expect);
      return v.has_value();
    }
    case kVarU64:
      return varint_op(r, 64, [](Reader& x) { return x.varint_u64(); });
    case kVarU32:
      return varint_op(r, 32, [](Reader& x) { return x.varint_u32(); });
    case kVarU16:
      return varint_op(r, 16, [](Reader& x) { return x.varint_u16(); });
    case kRaw: {
      auto n = r.u8();
      if (!n) return false;
      std::size_t left = r.remaining();
      auto v = r.raw(*n);
      FUZZ_CHECK(v.has_value() == (*n <= left));
      if (v) FUZZ_CHECK(v->size() == *n && r.remaining() == left - *n);
      return v.has_value();
    }
    case kArray32: {
      std::size_t left = r.remaining();
      auto a = r.array<32>();
      FUZZ_CHECK(a.has_value() == (left >= 32));
      return a.has_value();
    }
    case kBytes: {
      auto ref = ref_bytes(r.rest());
      std::size_t before = r.position();
      auto v = r.bytes();
      FUZZ_CHECK(v.has_value() == ref.has_value());
      if (!v) return false;
      FUZZ_CHECK(r.position() == before + ref->second);
      std::vector<std::uint8_t> copy(v->begin(), v->end());
      FUZZ_CHECK(copy == std::vector<std::uint8_t>(ref->first.begin(), ref->first.end()));
      round_trip(
          copy, [](Writer& w, const auto& x) { w.bytes(x); },
          [](Reader& x) -> util::codec::DecodeResult<std::vector<std::uint8_t>> {
            auto b = x.bytes();
            if (!b) return util::unexpected(b.error());
            return std::vector<std::uint8_t>(b->begin(), b->end());
          });
      return true;
    }
    case kStr: {
      auto ref = ref_bytes(r.rest());
      bool expect = ref && ref_utf8(ref->first);
      auto s = r.str();
      FUZZ_CHECK(s.has_value() == expect);
      if (!s) return false;
      FUZZ_CHECK(util::is_utf8(*s));
      round_trip(
          *s, [](Writer& w, const std::string& x) { w.str(x); }, [](Reader& x) { return x.str(); });
      return true;
    }
    case kOptionTag:
    case kBool: {
      bool expect = !r.at_end() && r.rest()[0] <= 1;
      auto b = (*op_byte % kOpCount == kBool) ? r.bool_() : r.option_tag();
      FUZZ_CHECK(b.has_value() == expect);
      if (!b) return false;
      round_trip(
          *b, [](Writer& w, bool x) { w.option_tag(x); }, [](Reader& x) { return x.option_tag(); });
      round_trip(
          *b, [](Writer& w, bool x) { w.bool_(x); }, [](Reader& x) { return x.bool_(); });
      return true;
    }
    case kSocketAddr: {
      // Reference: a varint tag 0 or 1, 4 or 16 address bytes, a 16-bit port.
      ByteView in = r.rest();
      bool expect = false;
      if (auto tag = ref_varint(in, 32); tag && tag->value <= 1) {
        std::size_t alen = tag->value == 0 ? 4 : 16;
        if (in.size() - tag->len >= alen) {
          expect = ref_varint(in.subspan(tag->len + alen), 16).has_value();
        }
      }
      auto a = r.socket_addr();
      FUZZ_CHECK(a.has_value() == expect);
      if (!a) return false;
      round_trip(
          *a, [](Writer& w, const util::codec::SocketAddr& x) { w.socket_addr(x); },
          [](Reader& x) { return x.socket_addr(); });
      return true;
    }
    case kCount: {
      auto n = r.count();
      if (!n) return false;
      auto min_item = r.u8();
      std::size_t item = min_item ? *min_item : 1;
      std::size_t res = r.reservable(*n, item);
      FUZZ_CHECK(res <= *n);
      FUZZ_CHECK(res * (item ? item : 1) <= r.remaining());
      // What a decoder would reserve from this count stays within the input.
      std::vector<std::uint8_t> reserved;
      reserved.reserve(res);
      return true;
    }
    case kOpCount:
      break;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r(ByteView(data, size));
  // A failed decode may stop anywhere inside its value: the script ends there.
  for (int steps = 0; steps < 256 && step(r); ++steps) {
  }
  return 0;
}
