#include "ruvo-base/edwards.hpp"

namespace ruvo_base::edwards {

namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t MASK51 = (std::uint64_t{1} << 51) - 1;

// Brings every limb below 2^51, except limb 1 which may exceed it by a few
// bits; the value then lies below 2p.
void carry(Fe& a) {
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= MASK51;
  }
  std::uint64_t c = a.v[4] >> 51;
  a.v[4] &= MASK51;
  a.v[0] += c * 19;  // 2^255 = 19 (mod p)
  a.v[1] += a.v[0] >> 51;
  a.v[0] &= MASK51;
}

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t w = 0;
  for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
  return w;
}

void store64(std::uint8_t* p, std::uint64_t w) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(w >> (8 * i));
}

// The exponent bytes used below, little-endian.
constexpr std::array<std::uint8_t, 32> all_ones_between(std::uint8_t low, std::uint8_t high) {
  std::array<std::uint8_t, 32> e{};
  e[0] = low;
  for (int i = 1; i < 31; ++i) e[i] = 0xff;
  e[31] = high;
  return e;
}
constexpr auto P_MINUS_2 = all_ones_between(0xeb, 0x7f);          // 2^255 - 21
constexpr auto P_MINUS_1_OVER_4 = all_ones_between(0xfb, 0x1f);   // 2^253 - 5
constexpr auto P_MINUS_5_OVER_8 = all_ones_between(0xfd, 0x0f);   // 2^252 - 3

// y < p for the low 255 bits of the encoding.
bool y_is_canonical(const std::array<std::uint8_t, 32>& b) {
  if ((b[31] & 0x7f) != 0x7f) return true;
  for (int i = 1; i < 31; ++i)
    if (b[i] != 0xff) return true;
  return b[0] < 0xed;
}

}  // namespace

Fe fe_from_u64(std::uint64_t x) {
  Fe f;
  f.v[0] = x & MASK51;
  f.v[1] = x >> 51;
  return f;
}

Fe fe_from_bytes(const std::array<std::uint8_t, 32>& b) {
  std::uint64_t w0 = load64(b.data()), w1 = load64(b.data() + 8), w2 = load64(b.data() + 16),
                w3 = load64(b.data() + 24);
  Fe f;
  f.v[0] = w0 & MASK51;
  f.v[1] = ((w0 >> 51) | (w1 << 13)) & MASK51;
  f.v[2] = ((w1 >> 38) | (w2 << 26)) & MASK51;
  f.v[3] = ((w2 >> 25) | (w3 << 39)) & MASK51;
  f.v[4] = (w3 >> 12) & MASK51;
  return f;
}

std::array<std::uint8_t, 32> fe_to_bytes(const Fe& a) {
  Fe t = a;
  carry(t);
  // t < 2p: subtract p once when t >= p, that is when t + 19 reaches 2^255.
  std::uint64_t q = (t.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (t.v[i] + q) >> 51;
  t.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    t.v[i + 1] += t.v[i] >> 51;
    t.v[i] &= MASK51;
  }
  t.v[4] &= MASK51;
  std::array<std::uint8_t, 32> out;
  store64(out.data(), t.v[0] | (t.v[1] << 51));
  store64(out.data() + 8, (t.v[1] >> 13) | (t.v[2] << 38));
  store64(out.data() + 16, (t.v[2] >> 26) | (t.v[3] << 25));
  store64(out.data() + 24, (t.v[3] >> 39) | (t.v[4] << 12));
  return out;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  carry(r);
  return r;
}

Fe fe_sub(const Fe& a, const Fe& b) {
  // a + 4p - b keeps every limb non-negative for inputs below 2^52.
  Fe r;
  r.v[0] = a.v[0] + ((std::uint64_t{1} << 53) - 76) - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + ((std::uint64_t{1} << 53) - 4) - b.v[i];
  carry(r);
  return r;
}

Fe fe_neg(const Fe& a) { return fe_sub(Fe{}, a); }

Fe fe_mul(const Fe& a, const Fe& b) {
  const auto& x = a.v;
  const auto& y = b.v;
  auto m = [](std::uint64_t p, std::uint64_t q) { return static_cast<u128>(p) * q; };
  // Limbs above the fifth wrap around with the factor 19.
  std::uint64_t y1_19 = y[1] * 19, y2_19 = y[2] * 19, y3_19 = y[3] * 19, y4_19 = y[4] * 19;
  u128 t0 = m(x[0], y[0]) + m(x[1], y4_19) + m(x[2], y3_19) + m(x[3], y2_19) + m(x[4], y1_19);
  u128 t1 = m(x[0], y[1]) + m(x[1], y[0]) + m(x[2], y4_19) + m(x[3], y3_19) + m(x[4], y2_19);
  u128 t2 = m(x[0], y[2]) + m(x[1], y[1]) + m(x[2], y[0]) + m(x[3], y4_19) + m(x[4], y3_19);
  u128 t3 = m(x[0], y[3]) + m(x[1], y[2]) + m(x[2], y[1]) + m(x[3], y[0]) + m(x[4], y4_19);
  u128 t4 = m(x[0], y[4]) + m(x[1], y[3]) + m(x[2], y[2]) + m(x[3], y[1]) + m(x[4], y[0]);
  Fe r;
  t1 += t0 >> 51;
  r.v[0] = static_cast<std::uint64_t>(t0) & MASK51;
  t2 += t1 >> 51;
  r.v[1] = static_cast<std::uint64_t>(t1) & MASK51;
  t3 += t2 >> 51;
  r.v[2] = static_cast<std::uint64_t>(t2) & MASK51;
  t4 += t3 >> 51;
  r.v[3] = static_cast<std::uint64_t>(t3) & MASK51;
  u128 c = t4 >> 51;
  r.v[4] = static_cast<std::uint64_t>(t4) & MASK51;
  u128 low = r.v[0] + c * 19;
  r.v[0] = static_cast<std::uint64_t>(low) & MASK51;
  r.v[1] += static_cast<std::uint64_t>(low >> 51);
  return r;
}

Fe fe_sq(const Fe& a) { return fe_mul(a, a); }

Fe fe_pow(const Fe& a, const std::array<std::uint8_t, 32>& e) {
  Fe r = fe_from_u64(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = fe_sq(r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = fe_mul(r, a);
  }
  return r;
}

bool fe_eq(const Fe& a, const Fe& b) { return fe_to_bytes(a) == fe_to_bytes(b); }

bool fe_is_zero(const Fe& a) { return fe_to_bytes(a) == std::array<std::uint8_t, 32>{}; }

const Fe& curve_d() {
  static const Fe d =
      fe_neg(fe_mul(fe_from_u64(121665), fe_pow(fe_from_u64(121666), P_MINUS_2)));
  return d;
}

const Fe& sqrt_m1() {
  // 2 is not a square modulo p, so 2^((p-1)/2) = -1.
  static const Fe i = fe_pow(fe_from_u64(2), P_MINUS_1_OVER_4);
  return i;
}

bool is_valid_point(const std::array<std::uint8_t, 32>& encoding) {
  if (!y_is_canonical(encoding)) return false;
  const bool x_sign = (encoding[31] >> 7) != 0;
  const Fe one = fe_from_u64(1);
  Fe y = fe_from_bytes(encoding);
  Fe y2 = fe_sq(y);
  Fe u = fe_sub(y2, one);
  Fe v = fe_add(fe_mul(curve_d(), y2), one);  // never zero: -1/d is not a square
  // The candidate root (u/v)^((p+3)/8), computed without an inversion as
  // u v^3 (u v^7)^((p-5)/8).
  Fe v3 = fe_mul(fe_sq(v), v);
  Fe v7 = fe_mul(fe_sq(v3), v);
  Fe x = fe_mul(fe_mul(u, v3), fe_pow(fe_mul(u, v7), P_MINUS_5_OVER_8));
  Fe vx2 = fe_mul(v, fe_sq(x));
  if (fe_eq(vx2, u)) {
    // x is a root.
  } else if (fe_eq(vx2, fe_neg(u))) {
    x = fe_mul(x, sqrt_m1());
  } else {
    return false;  // (y^2 - 1) / (d y^2 + 1) is not a square
  }
  if (fe_is_zero(x) && x_sign) return false;  // -0 is not an encoding
  return true;
}

}  // namespace ruvo_base::edwards
