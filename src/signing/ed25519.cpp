/*
 * Checks an Ed25519 signature by testing S*B = R + k*A, where k is the SHA-512 digest of R, key
 * and message reduced modulo the group order. Numbers modulo p are held as five 51-bit limbs, and
 * a curve point as four such numbers. The verifier decodes the key and R to points, multiplies by
 * repeated addition and compares the two sides. The curve constants are computed once, on first
 * use, and then only read.
 */
#include "signing/ed25519.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "foundation/digest.h"

namespace tarv::signing {
namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;
constexpr u64 MASK51 = (u64{1} << 51) - 1;

// Field element modulo p = 2^255 - 19 in radix 2^51.
struct Fe {
  u64 v[5];
};

Fe fe_from_u64(u64 x) { return Fe{{x & MASK51, x >> 51, 0, 0, 0}}; }

// Overflow of limb 4 counts multiples of 2^255, which equals 19 modulo p, so it re-enters at limb
// 0 times 19. That can overflow limb 0 again, hence the second pass and the last step into limb 1.
void fe_carry(Fe& h) {
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 4; ++i) {
      h.v[i + 1] += h.v[i] >> 51;
      h.v[i] &= MASK51;
    }
    u64 c = h.v[4] >> 51;
    h.v[4] &= MASK51;
    h.v[0] += 19 * c;
  }
  h.v[1] += h.v[0] >> 51;
  h.v[0] &= MASK51;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  fe_carry(r);
  return r;
}

Fe fe_sub(const Fe& a, const Fe& b) {
  // a + 4p - b keeps every limb non-negative for carried inputs.
  static constexpr u64 P4_0 = 4 * (MASK51 - 18), P4_I = 4 * MASK51;
  Fe r;
  // Adding a multiple of p leaves the residue unchanged; without it, a limb difference such as 3 -
  // 5 would wrap modulo 2^64 and give a wrong value.
  r.v[0] = a.v[0] + P4_0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + P4_I - b.v[i];
  fe_carry(r);
  return r;
}

Fe fe_mul(const Fe& a, const Fe& b) {
  const u64 *x = a.v, *y = b.v;
  u64 y19[5];
  // Limb products whose indexes sum to 5 or more reach 2^255 and fold back times 19: x[1] * y[4]
  // has weight 2^255, so it lands in t0 as 19 * x[1] * y[4].
  for (int i = 0; i < 5; ++i) y19[i] = y[i] * 19;
  u128 t0 = (u128)x[0] * y[0] + (u128)x[1] * y19[4] + (u128)x[2] * y19[3] + (u128)x[3] * y19[2] + (u128)x[4] * y19[1];
  u128 t1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y19[4] + (u128)x[3] * y19[3] + (u128)x[4] * y19[2];
  u128 t2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y19[4] + (u128)x[4] * y19[3];
  u128 t3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y19[4];
  u128 t4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
  Fe r;
  t1 += (u64)(t0 >> 51);
  r.v[0] = (u64)t0 & MASK51;
  t2 += (u64)(t1 >> 51);
  r.v[1] = (u64)t1 & MASK51;
  t3 += (u64)(t2 >> 51);
  r.v[2] = (u64)t2 & MASK51;
  t4 += (u64)(t3 >> 51);
  r.v[3] = (u64)t3 & MASK51;
  u64 c = (u64)(t4 >> 51);
  r.v[4] = (u64)t4 & MASK51;
  r.v[0] += c * 19;
  fe_carry(r);
  return r;
}

Fe fe_sq(const Fe& a) { return fe_mul(a, a); }

// a^e with e given as 32 little-endian bytes.
Fe fe_pow(const Fe& a, const std::array<uint8_t, 32>& e) {
  Fe r = fe_from_u64(1);
  // Square-and-multiply from the top bit; for e = 5 (binary 101) r goes 1, a, a^2, a^5.
  for (int i = 255; i >= 0; --i) {
    r = fe_sq(r);
    if ((e[i / 8] >> (i % 8)) & 1) r = fe_mul(r, a);
  }
  return r;
}

std::array<uint8_t, 32> le_constant(uint8_t first, uint8_t last) {
  std::array<uint8_t, 32> e;
  e.fill(0xff);
  e[0] = first;
  e[31] = last;
  return e;
}

const std::array<uint8_t, 32> EXP_P_MINUS_2 = le_constant(0xeb, 0x7f);        // p - 2
const std::array<uint8_t, 32> EXP_P_MINUS_5_DIV_8 = le_constant(0xfd, 0x0f);  // (p - 5) / 8
const std::array<uint8_t, 32> EXP_P_MINUS_1_DIV_4 = le_constant(0xfb, 0x1f);  // (p - 1) / 4

Fe fe_invert(const Fe& a) { return fe_pow(a, EXP_P_MINUS_2); }

// Gives the one encoding below p, which fe_equal and the sign test depend on, since different
// limbs can stand for the same residue.
std::array<uint8_t, 32> fe_to_bytes(Fe h) {
  fe_carry(h);
  // Exact value as four 64-bit words (limbs are below 2^52, so the value is below 2^256).
  u64 w[4] = {0, 0, 0, 0};
  for (int i = 0; i < 5; ++i) {
    int bit = 51 * i;
    // Limb 3 starts at bit 153, so it enters word 2 shifted by 25 and the excess moves on to word
    // 3.
    u128 v = (u128)h.v[i] << (bit % 64);
    int word = bit / 64;
    for (int k = word; k < 4 && v; ++k) {
      u128 sum = (u128)w[k] + (u64)v;
      w[k] = (u64)sum;
      v = (v >> 64) + (sum >> 64);
    }
  }
  // Fold bit 255 and above (2^255 = 19 mod p) twice, then subtract p once if needed.
  for (int pass = 0; pass < 2; ++pass) {
    u64 hi = w[3] >> 63;
    w[3] &= ~(u64{1} << 63);
    u128 c = (u128)w[0] + 19 * hi;
    w[0] = (u64)c;
    for (int k = 1; k < 4; ++k) {
      c = (u128)w[k] + (u64)(c >> 64);
      w[k] = (u64)c;
    }
  }
  const u64 P[4] = {0xffffffffffffffedULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0x7fffffffffffffffULL};
  bool ge = true;
  for (int k = 3; k >= 0; --k) {
    if (w[k] != P[k]) {
      ge = w[k] > P[k];
      break;
    }
  }
  if (ge) {
    u64 borrow = 0;
    for (int k = 0; k < 4; ++k) {
      u128 d = (u128)w[k] - P[k] - borrow;
      w[k] = (u64)d;
      borrow = (d >> 64) ? 1 : 0;
    }
  }
  std::array<uint8_t, 32> out{};
  for (int k = 0; k < 4; ++k)
    for (int b = 0; b < 8; ++b) out[8 * k + b] = static_cast<uint8_t>(w[k] >> (8 * b));
  return out;
}

// Little-endian 255-bit value (bit 255 ignored); not reduced.
Fe fe_from_bytes(const uint8_t* s) {
  Fe h{{0, 0, 0, 0, 0}};
  for (int bit = 0; bit < 255; ++bit) {
    if ((s[bit / 8] >> (bit % 8)) & 1) h.v[bit / 51] |= u64{1} << (bit % 51);
  }
  return h;
}

bool fe_equal(const Fe& a, const Fe& b) { return fe_to_bytes(a) == fe_to_bytes(b); }
bool fe_is_zero(const Fe& a) { return fe_equal(a, fe_from_u64(0)); }
Fe fe_neg(const Fe& a) { return fe_sub(fe_from_u64(0), a); }

// Extended coordinates: x = X/Z, y = Y/Z and T = X*Y/Z, so additions need no inversion.
struct Point {
  Fe X, Y, Z, T;
};

struct Constants {
  Fe d, d2, sqrtm1;
  Point B;
};

// Takes d and sqrtm1 as arguments because constants() calls it while still building its own
// static; calling constants() from here would re-enter that initialisation.
std::optional<Point> decompress_with(const uint8_t* s, const Fe& d, const Fe& sqrtm1);

const Constants& constants() {
  static const Constants c = [] {
    Constants k;
    k.d = fe_mul(fe_neg(fe_from_u64(121665)), fe_invert(fe_from_u64(121666)));
    k.d2 = fe_add(k.d, k.d);
    k.sqrtm1 = fe_pow(fe_from_u64(2), EXP_P_MINUS_1_DIV_4);
    uint8_t b[32];
    // The base point's encoding: y = 4/5 with the sign bit clear, so the even x is chosen.
    b[0] = 0x58;
    std::memset(b + 1, 0x66, 31);
    k.B = *decompress_with(b, k.d, k.sqrtm1);
    return k;
  }();
  return c;
}

// y below p? (bit 255 already cleared in `s` copy)
bool canonical_y(const uint8_t* s) {
  // p = 2^255 - 19: bytes ed ff .. ff 7f. y >= p exactly when bytes 1..30 are ff, byte 31 is 7f, byte 0 >= ed.
  if ((s[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i)
    if (s[i] != 0xff) return true;
  return s[0] < 0xed;
}

std::optional<Point> decompress_with(const uint8_t* in, const Fe& d, const Fe& sqrtm1) {
  uint8_t s[32];
  std::memcpy(s, in, 32);
  int sign = s[31] >> 7;
  s[31] &= 0x7f;
  if (!canonical_y(s)) return std::nullopt;
  Fe y = fe_from_bytes(s);
  Fe y2 = fe_sq(y);
  Fe u = fe_sub(y2, fe_from_u64(1));
  Fe v = fe_add(fe_mul(d, y2), fe_from_u64(1));
  // x = u v^3 (u v^7)^((p-5)/8)
  Fe v3 = fe_mul(fe_sq(v), v);
  Fe v7 = fe_mul(fe_sq(v3), v);
  Fe x = fe_mul(fe_mul(u, v3), fe_pow(fe_mul(u, v7), EXP_P_MINUS_5_DIV_8));
  // The candidate satisfies v*x^2 = u, or = -u and then needs a factor sqrt(-1); otherwise no x
  // exists for this y and the encoding is refused.
  Fe vx2 = fe_mul(v, fe_sq(x));
  if (fe_equal(vx2, u)) {
  } else if (fe_equal(vx2, fe_neg(u))) {
    x = fe_mul(x, sqrtm1);
  } else {
    return std::nullopt;
  }
  // Zero is its own negative, so x = 0 with the sign bit set is refused.
  if (fe_is_zero(x) && sign == 1) return std::nullopt;
  // p is odd, so x and p - x differ in parity and the sign bit picks one.
  if ((fe_to_bytes(x)[0] & 1) != sign) x = fe_neg(x);
  Point p{x, y, fe_from_u64(1), fe_mul(x, y)};
  return p;
}

// The same formulas hold for equal points and for the identity, which point_mul relies on when it
// doubles P and starts from Q = (0, 1).
Point point_add(const Point& P, const Point& Q) {
  const auto& k = constants();
  Fe A = fe_mul(fe_sub(P.Y, P.X), fe_sub(Q.Y, Q.X));
  Fe B = fe_mul(fe_add(P.Y, P.X), fe_add(Q.Y, Q.X));
  Fe C = fe_mul(fe_mul(P.T, k.d2), Q.T);
  Fe D = fe_mul(fe_add(P.Z, P.Z), Q.Z);
  Fe E = fe_sub(B, A), F = fe_sub(D, C), G = fe_add(D, C), H = fe_add(B, A);
  return Point{fe_mul(E, F), fe_mul(G, H), fe_mul(F, G), fe_mul(E, H)};
}

// Double-and-add from the least significant bit; `s` little-endian, any length.
Point point_mul(const uint8_t* s, size_t len, Point P) {
  Point Q{fe_from_u64(0), fe_from_u64(1), fe_from_u64(1), fe_from_u64(0)};
  for (size_t i = 0; i < len * 8; ++i) {
    // For s = 6 (binary 110) bit 0 adds nothing, bit 1 adds 2P and bit 2 adds 4P.
    if ((s[i / 8] >> (i % 8)) & 1) Q = point_add(Q, P);
    P = point_add(P, P);
  }
  return Q;
}

// Group order L, little-endian.
constexpr uint8_t L_BYTES[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// Compare two 32-byte little-endian numbers.
int cmp_le(const uint8_t* a, const uint8_t* b) {
  for (int i = 31; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// 64-byte little-endian number modulo L, by binary long division (one check per run: speed is no concern).
std::array<uint8_t, 32> reduce_mod_l(const uint8_t* h) {
  std::array<uint8_t, 33> r{};
  // Each step doubles the remainder, adds a bit and subtracts L at most once. With modulus 7, the
  // number 10 (binary 1010) runs 1, 2, 5, then 10 - 7 = 3.
  for (int bit = 511; bit >= 0; --bit) {
    // r = 2r + bit
    int carry = (h[bit / 8] >> (bit % 8)) & 1;
    for (int i = 0; i < 33; ++i) {
      int v = (r[i] << 1) | carry;
      r[i] = static_cast<uint8_t>(v & 0xff);
      carry = v >> 8;
    }
    // if r >= L: r -= L  (r < 2L < 2^254, so the 33rd byte is zero)
    if (cmp_le(r.data(), L_BYTES) >= 0) {
      int borrow = 0;
      for (int i = 0; i < 32; ++i) {
        int v = r[i] - L_BYTES[i] - borrow;
        borrow = v < 0;
        r[i] = static_cast<uint8_t>(v & 0xff);
      }
    }
  }
  std::array<uint8_t, 32> out;
  std::memcpy(out.data(), r.data(), 32);
  return out;
}

}  // namespace

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  try {
    if (signature.size() != 64) return false;
    const auto& k = constants();
    const auto* sig = reinterpret_cast<const uint8_t*>(signature.data());
    // Stays empty for a key of the wrong length, so the return below comes before the hash reads
    // 32 key bytes.
    std::optional<Point> A;
    if (public_key.size() == 32)
      A = decompress_with(reinterpret_cast<const uint8_t*>(public_key.data()), k.d, k.sqrtm1);
    std::optional<Point> R = decompress_with(sig, k.d, k.sqrtm1);
    if (!A || !R) return false;
    const uint8_t* S = sig + 32;
    // S + L would give the same point as S, so this range check keeps a second form of one
    // signature from passing.
    if (cmp_le(S, L_BYTES) >= 0) return false;

    foundation::Hasher h(foundation::DigestAlgo::sha512);
    h.update(sig, 32);
    h.update(public_key.data(), 32);
    h.update(message.data(), message.size());
    const std::string digest = h.finish();
    if (digest.size() != 64) return false;
    auto kk = reduce_mod_l(reinterpret_cast<const unsigned char*>(digest.data()));

    Point left = point_mul(S, 32, k.B);
    Point right = point_add(*R, point_mul(kk.data(), 32, *A));
    // X1/Z1 = X2/Z2 is tested as X1*Z2 = X2*Z1, which avoids inversions.
    return fe_equal(fe_mul(left.X, right.Z), fe_mul(right.X, left.Z)) &&
           fe_equal(fe_mul(left.Y, right.Z), fe_mul(right.Y, left.Z));
  } catch (...) {
    return false;
  }
}

}  // namespace tarv::signing
