#pragma once
// Arithmetic in GF(2^255 - 19) and the decompression check of Ed25519 point
// encodings.
//
// We decide point validity ourselves because library checks are stricter
// than what a key needs: they refuse points of small order, which are valid
// encodings (no signature ever verifies against them, see verify_signature).

#include <array>
#include <cstdint>

namespace ruvo_base::edwards {

// A field element as five 51-bit limbs, little-endian.  Values are kept
// partially reduced (each limb below 2^52) between operations.
struct Fe {
  std::array<std::uint64_t, 5> v{};
};

Fe fe_from_u64(std::uint64_t x);
// The low 255 bits of a little-endian encoding (bit 255 is ignored).
Fe fe_from_bytes(const std::array<std::uint8_t, 32>& b);
// The canonical little-endian encoding (fully reduced).
std::array<std::uint8_t, 32> fe_to_bytes(const Fe& a);

Fe fe_add(const Fe& a, const Fe& b);
Fe fe_sub(const Fe& a, const Fe& b);
Fe fe_neg(const Fe& a);
Fe fe_mul(const Fe& a, const Fe& b);
Fe fe_sq(const Fe& a);
// a^e, the exponent as 32 little-endian bytes.
Fe fe_pow(const Fe& a, const std::array<std::uint8_t, 32>& e);
bool fe_eq(const Fe& a, const Fe& b);
bool fe_is_zero(const Fe& a);

// The curve constant d = -121665 / 121666 and sqrt(-1) = 2^((p-1)/4).
const Fe& curve_d();
const Fe& sqrt_m1();

// Whether the 32 bytes are a canonical encoding of a point of the curve
// -x^2 + y^2 = 1 + d x^2 y^2: y below p, x^2 = (y^2 - 1) / (d y^2 + 1) a
// square, and the sign bit clear when x = 0.  Points of any order pass.
bool is_valid_point(const std::array<std::uint8_t, 32>& encoding);

}  // namespace ruvo_base::edwards
