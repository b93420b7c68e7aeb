#include "ruvo-base/edwards.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include "util/codec.hpp"

namespace ruvo_base::edwards {
namespace {

using B32 = std::array<std::uint8_t, 32>;

B32 from_hex(std::string_view h) {
  auto v = util::codec::hex_decode(h);
  B32 b{};
  std::copy(v->begin(), v->end(), b.begin());
  return b;
}

std::string hex(const B32& b) { return util::codec::hex_encode(b); }

TEST(Field, CurveConstants) {
  // d * 121666 = -121665 and i^2 = -1, and both have their well-known
  // encodings.
  Fe check = fe_add(fe_mul(curve_d(), fe_from_u64(121666)), fe_from_u64(121665));
  EXPECT_TRUE(fe_is_zero(check));
  EXPECT_TRUE(fe_eq(fe_sq(sqrt_m1()), fe_neg(fe_from_u64(1))));
  EXPECT_EQ(hex(fe_to_bytes(curve_d())),
            "a3785913ca4deb75abd841414d0a700098e879777940c78c73fe6f2bee6c0352");
  EXPECT_EQ(hex(fe_to_bytes(sqrt_m1())),
            "b0a00e4a271beec478e42fad0618432fa7d7fb3d99004d2b0bdfc14f8024832b");
}

TEST(Field, ReductionAndArithmetic) {
  // p and p + 1 reduce to 0 and 1; the top bit is ignored on input.
  EXPECT_EQ(fe_to_bytes(fe_from_bytes(from_hex(
                "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"))),
            B32{});
  EXPECT_TRUE(fe_eq(fe_from_bytes(from_hex(
                        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")),
                    fe_from_u64(1)));
  EXPECT_TRUE(fe_eq(fe_from_bytes(from_hex(
                        "0100000000000000000000000000000000000000000000000000000000000080")),
                    fe_from_u64(1)));
  // p - 1 stays as it is; (p - 1)^2 = 1.
  B32 pm1 = from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_EQ(fe_to_bytes(fe_from_bytes(pm1)), pm1);
  EXPECT_TRUE(fe_eq(fe_sq(fe_from_bytes(pm1)), fe_from_u64(1)));
  // Random values: a*(b+c) = a*b + a*c, a - a = 0, a * a^(p-2) = 1.
  std::mt19937_64 rng(7);
  auto random_fe = [&] {
    B32 b;
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return fe_from_bytes(b);
  };
  B32 p_minus_2 = from_hex("ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  for (int i = 0; i < 50; ++i) {
    Fe a = random_fe(), b = random_fe(), c = random_fe();
    EXPECT_TRUE(fe_eq(fe_mul(a, fe_add(b, c)), fe_add(fe_mul(a, b), fe_mul(a, c))));
    EXPECT_TRUE(fe_is_zero(fe_sub(a, a)));
    EXPECT_TRUE(fe_eq(fe_sub(fe_add(a, b), b), a));
    if (!fe_is_zero(a)) {
      EXPECT_TRUE(fe_eq(fe_mul(a, fe_pow(a, p_minus_2)), fe_from_u64(1)));
    }
  }
}

// The canonical encodings of the eight points of small order.
const char* const kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // identity
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
};

TEST(PointCheck, EdgeEncodings) {
  for (const char* h : kSmallOrder) EXPECT_TRUE(is_valid_point(from_hex(h))) << h;
  const char* const invalid[] = {
      // y >= p, even where y mod p would be a point (p = 0, p + 1 = 1).
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      // x = 0 with the sign bit set (y = 1 and y = -1).
      "0100000000000000000000000000000000000000000000000000000000000080",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      // y = 2: (y^2 - 1) / (d y^2 + 1) is not a square.
      "0200000000000000000000000000000000000000000000000000000000000000",
  };
  for (const char* h : invalid) EXPECT_FALSE(is_valid_point(from_hex(h))) << h;
}

TEST(PointCheck, AgreesWithLibsodiumOnRandomEncodings) {
  ASSERT_GE(sodium_init(), 0);
  // libsodium's point addition refuses operands that are not on the curve
  // (and nothing else, for canonical y other than +-1), so it serves as an
  // oracle for random encodings.
  B32 base;
  crypto_scalarmult_ed25519_base_noclamp(base.data(), from_hex(
      "0100000000000000000000000000000000000000000000000000000000000000").data());
  std::mt19937_64 rng(1);
  int valid = 0;
  for (int i = 0; i < 2000; ++i) {
    B32 b;
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    b[31] &= 0x7f;
    if (b[31] == 0x7f) continue;  // keep y canonical
    B32 sum;
    bool oracle = crypto_core_ed25519_add(sum.data(), b.data(), base.data()) == 0;
    EXPECT_EQ(is_valid_point(b), oracle) << hex(b);
    b[31] |= 0x80;  // the other x
    EXPECT_EQ(is_valid_point(b), oracle) << hex(b);
    valid += oracle;
  }
  // About half of all y are points.
  EXPECT_GT(valid, 800);
  EXPECT_LT(valid, 1200);
}

TEST(PointCheck, RealPublicKeysAndTorsionedPoints) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(3);
  for (int i = 0; i < 100; ++i) {
    B32 seed, pk;
    for (auto& x : seed) x = static_cast<std::uint8_t>(rng());
    std::array<std::uint8_t, 64> sk;
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    EXPECT_TRUE(is_valid_point(pk)) << hex(pk);
    // A key plus a point of order 8 is a point outside the prime-order
    // subgroup: still a point.
    B32 mixed;
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), pk.data(), from_hex(kSmallOrder[4]).data()), 0);
    EXPECT_TRUE(is_valid_point(mixed)) << hex(mixed);
  }
}

}  // namespace
}  // namespace ruvo_base::edwards
