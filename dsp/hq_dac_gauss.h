// The Box-Muller step of the requantizer's Gaussian dither, written once for
// any lane type T so that the scalar reference (hq_dac_dither.cpp) and the
// vector kernel (hq_dac_dither_avx2.cpp) run the same operations in the same
// order and agree to the bit. No library call: the logarithm and the cosine
// are the classic reduced-argument polynomials (error below one unit in the
// last place over the range used), so no libm call sits in the audio path.
// Include only with contraction off (no fused multiply-add may appear),
// after defining HQ_GAUSS_TARGET (the function target of the including
// file; empty for the baseline). Each including file gets its own copy.
//
// T provides D (double lanes), I (64-bit integer lanes) and: set(x),
// add, sub, mul, div, sqrt, bits(D) -> I, real(I) -> D, shr(I, n),
// andi(I, m), ori(I, m), addi(I, m), lt(D, D) -> D mask, eqi(I, m) -> D mask,
// sel(mask, a, b) (a where set), xorv(D, D).
#pragma once

#include <cstdint>

namespace {
namespace hq_gauss {

// Radius of the step at u1 = 0.0001: caps the tail.
inline constexpr double kMaxRadius = 4.291932058464651;

// c[0] + z (c[1] + z (c[2] + ... + z c[n - 1]))
template <class T, int N>
HQ_GAUSS_TARGET typename T::D horner(typename T::D z, const double (&c)[N]) {
  typename T::D p = T::set(c[N - 1]);
  for (int i = N - 2; i >= 0; i--) p = T::add(T::set(c[i]), T::mul(z, p));
  return p;
}


inline constexpr double kLogOdd[4] = {6.666666666666735130e-01, 2.857142874366239149e-01,
                                      1.818357216161805012e-01, 1.479819860511658591e-01};
inline constexpr double kLogEven[3] = {3.999999999940941908e-01, 2.222219843214978396e-01,
                                       1.531383769920937332e-01};

template <class T>
HQ_GAUSS_TARGET typename T::D log_unit(typename T::D x) {
  using D = typename T::D;
  using I = typename T::I;
  const I b = T::bits(x);
  // x = m * 2^k, m in [1, 2); m above sqrt(2) is halved so f = m - 1 stays
  // within [-0.293, 0.414].
  const I mb = T::ori(T::andi(b, 0x000FFFFFFFFFFFFFll), 0x3FF0000000000000ll);
  D m = T::real(mb);
  // The biased exponent as a double: its bits in the mantissa of 2^52.
  D k = T::sub(T::real(T::ori(T::shr(b, 52), 0x4330000000000000ll)), T::set(4503599627370496.0 + 1023.0));
  const D big = T::lt(T::set(1.4142135623730951), m);
  m = T::sel(big, T::mul(m, T::set(0.5)), m);
  k = T::sel(big, T::add(k, T::set(1.0)), k);
  const D f = T::sub(m, T::set(1.0));
  const D s = T::div(f, T::add(T::set(2.0), f));
  const D z = T::mul(s, s);
  const D w = T::mul(z, z);
  // fdlibm's split of the series in w = z^2: z (Lg1 + w (Lg3 + ...)) + w (Lg2 + ...).
  const D t1 = T::mul(w, horner<T>(w, kLogEven));
  const D t2 = T::mul(z, horner<T>(w, kLogOdd));
  const D r = T::add(t2, t1);
  const D hfsq = T::mul(T::mul(T::set(0.5), f), f);
  // k ln2 + log(1 + f) with ln2 in two parts.
  return T::sub(T::mul(k, T::set(6.93147180369123816490e-01)),
                T::sub(T::sub(hfsq, T::add(T::mul(s, T::add(hfsq, r)), T::mul(k, T::set(1.90821492927058770002e-10)))),
                       f));
}

inline constexpr double kCosC[6] = {4.16666666666666019037e-02,  -1.38888888888741095749e-03,
                                    2.48015872894767294178e-05,  -2.75573143513906633035e-07,
                                    2.08757232129817482790e-09,  -1.13596475577881948265e-11};
inline constexpr double kSinS[5] = {8.33333333332248946124e-03, -1.98412698298579493134e-04,
                                    2.75573137070700676789e-06, -2.50507602534068634195e-08,
                                    1.58969099521155010221e-10};

template <class T>
HQ_GAUSS_TARGET typename T::D cos_kernel(typename T::D x) {  // |x| <= pi / 4
  using D = typename T::D;
  const D z = T::mul(x, x);
  const D r = T::mul(z, horner<T>(z, kCosC));
  const D hz = T::mul(T::set(0.5), z);
  const D w = T::sub(T::set(1.0), hz);
  return T::add(w, T::add(T::sub(T::sub(T::set(1.0), w), hz), T::mul(z, r)));
}

template <class T>
HQ_GAUSS_TARGET typename T::D sin_kernel(typename T::D x) {  // |x| <= pi / 4
  using D = typename T::D;
  const D z = T::mul(x, x);
  const D v = T::mul(z, x);
  const D r = horner<T>(z, kSinS);
  return T::add(x, T::mul(v, T::add(T::set(-1.66666666666666324348e-01), T::mul(z, r))));
}

// cos(2 pi u) for u in [0, 1): u = n / 4 + r with |r| <= 1/8 exactly (u has
// at most 24 significant bits), then the quarter turn n picks the kernel.
template <class T>
HQ_GAUSS_TARGET typename T::D cos_2pi(typename T::D u) {
  using D = typename T::D;
  using I = typename T::I;
  constexpr double kRound = 6755399441055744.0;  // 2^52 + 2^51: rounds to an integer
  const D t = T::add(T::mul(u, T::set(4.0)), T::set(kRound));
  const D n = T::sub(t, T::set(kRound));
  const I q = T::andi(T::bits(t), 3);
  const D x = T::mul(T::sub(u, T::mul(n, T::set(0.25))), T::set(6.283185307179586476925286766559));
  const D v = T::sel(T::eqi(T::andi(q, 1), 1), sin_kernel<T>(x), cos_kernel<T>(x));
  // Quarter turns 1 and 2 are negative.
  const D neg = T::eqi(T::andi(T::addi(q, 1), 2), 2);
  return T::xorv(v, T::sel(neg, T::set(-0.0), T::set(0.0)));
}

// 0.5 * radius * cos(2 pi u2), the radius sqrt(-2 ln u1), capped for u1
// below 0.0001 (single precision).
template <class T>
HQ_GAUSS_TARGET typename T::D unit(typename T::D u1, typename T::D u2) {
  using D = typename T::D;
  const D rad = T::sqrt(T::mul(T::set(-2.0), log_unit<T>(u1)));
  const D r = T::sel(T::lt(u1, T::set((double)0.0001f)), T::set(kMaxRadius), rad);
  return T::mul(T::mul(T::set(0.5), r), cos_2pi<T>(u2));
}

}  // namespace hq_gauss
}  // namespace
