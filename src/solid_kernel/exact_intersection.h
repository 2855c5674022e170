// The exact value of a corefinement's intersection point: where an edge's line meets a
// triangle's plane. The toolkit builds it through a plane, a line and a general
// intersection, some forty rational operations, each reducing its fraction by a gcd; a
// fifth of a sphere batch's time went there (a cut's points are evaluated when a predicate
// needs them, and all of them before the solid goes into the next boolean).
//
// Input coordinates are floats, whose fractions have powers of two below: scaled to one
// common power they are integers, and the point comes out of a few integer products with
// one reduction per coordinate. Points with other fractions (cut in an earlier boolean) take
// the same formula in rationals, without the detours.
//
// This replaces the library's evaluation for the exact kernel's number type in every file
// of the solid kernel (solid_internal.h includes it first); it must be included before
// any code that builds intersection points.
#pragma once

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Kernel/function_objects.h>

#include <gmpxx.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <type_traits>

namespace exact_intersection {

static_assert(std::is_same_v<CGAL::Epeck_ft, mpq_class>, "the exact kernel's numbers are expected to be GMP rationals");

using ExactKernel = CGAL::Simple_cartesian<mpq_class>;
using ExactPoint = ExactKernel::Point_3;

// Power-of-two exponent of a fraction's denominator, or -1 when it is no power of two.
inline long dyadicExponent(const mpq_class& q)
{
    const mpz_srcptr den = q.get_den_mpz_t();
    const mp_bitcnt_t low = mpz_scan1(den, 0);
    return mpz_sizeinbase(den, 2) == low + 1 ? static_cast<long>(low) : -1;
}

// Integers reused from call to call: the formula below then allocates only its result.
struct Scratch {
    mpz_t c[5][3], a[3], b[3], d[3], e[3], n[3], num, den, t;

    Scratch()
    {
        for (auto& point : c)
            for (mpz_t& x : point) mpz_init(x);
        for (mpz_t* v : {a, b, d, e, n})
            for (int i = 0; i < 3; ++i) mpz_init(v[i]);
        mpz_inits(num, den, t, nullptr);
    }
    ~Scratch()
    {
        for (auto& point : c)
            for (mpz_t& x : point) mpz_clear(x);
        for (mpz_t* v : {a, b, d, e, n})
            for (int i = 0; i < 3; ++i) mpz_clear(v[i]);
        mpz_clears(num, den, t, nullptr);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// l1 + t (l2 - l1) on the plane of p1 p2 p3; false when the fifteen coordinates are not all
// dyadic.
inline bool dyadicLinePlane(const std::array<const ExactPoint*, 5>& points, ExactPoint& out)
{
    long exponent = 0;
    for (const ExactPoint* p : points)
        for (int i = 0; i < 3; ++i) {
            const long e = dyadicExponent((*p)[i]);
            if (e < 0) return false;
            exponent = std::max(exponent, e);
        }
    thread_local Scratch s;
    // Each coordinate times 2^exponent, an integer.
    for (int k = 0; k < 5; ++k)
        for (int i = 0; i < 3; ++i) {
            const mpq_class& q = (*points[k])[i];
            mpz_mul_2exp(s.c[k][i], q.get_num_mpz_t(), static_cast<mp_bitcnt_t>(exponent - dyadicExponent(q)));
        }
    auto& [p1, p2, p3, l1, l2] = s.c;
    for (int i = 0; i < 3; ++i) {
        mpz_sub(s.a[i], p2[i], p1[i]);
        mpz_sub(s.b[i], p3[i], p1[i]);
        mpz_sub(s.d[i], l2[i], l1[i]);
        mpz_sub(s.e[i], p1[i], l1[i]);
    }
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3, k = (i + 2) % 3;
        mpz_mul(s.n[i], s.a[j], s.b[k]);
        mpz_submul(s.n[i], s.a[k], s.b[j]);
    }
    mpz_mul(s.den, s.n[0], s.d[0]);
    mpz_addmul(s.den, s.n[1], s.d[1]);
    mpz_addmul(s.den, s.n[2], s.d[2]);
    if (mpz_sgn(s.den) == 0) throw std::domain_error("edge parallel to the plane it is cut by");
    mpz_mul(s.num, s.n[0], s.e[0]);
    mpz_addmul(s.num, s.n[1], s.e[1]);
    mpz_addmul(s.num, s.n[2], s.e[2]);
    if (mpz_sgn(s.den) < 0) {
        mpz_neg(s.den, s.den);
        mpz_neg(s.num, s.num);
    }
    // (l1 den + num d) / (den 2^exponent), per coordinate.
    std::array<mpq_class, 3> x;
    for (int i = 0; i < 3; ++i) {
        mpz_mul(s.t, l1[i], s.den);
        mpz_addmul(s.t, s.num, s.d[i]);
        mpz_set(x[i].get_num_mpz_t(), s.t);
        mpz_mul_2exp(x[i].get_den_mpz_t(), s.den, static_cast<mp_bitcnt_t>(exponent));
        x[i].canonicalize();
    }
    out = ExactPoint(std::move(x[0]), std::move(x[1]), std::move(x[2]));
    return true;
}

inline ExactPoint linePlane(const ExactPoint& p1, const ExactPoint& p2, const ExactPoint& p3, const ExactPoint& l1,
                            const ExactPoint& l2)
{
    ExactPoint out;
    if (dyadicLinePlane({&p1, &p2, &p3, &l1, &l2}, out)) return out;
    std::array<mpq_class, 3> a, b, d, n;
    mpq_class num, den;
    for (int i = 0; i < 3; ++i) {
        a[i] = p2[i] - p1[i];
        b[i] = p3[i] - p1[i];
        d[i] = l2[i] - l1[i];
    }
    n[0] = a[1] * b[2] - a[2] * b[1];
    n[1] = a[2] * b[0] - a[0] * b[2];
    n[2] = a[0] * b[1] - a[1] * b[0];
    den = n[0] * d[0] + n[1] * d[1] + n[2] * d[2];
    if (sgn(den) == 0) throw std::domain_error("edge parallel to the plane it is cut by");
    num = n[0] * (p1[0] - l1[0]) + n[1] * (p1[1] - l1[1]) + n[2] * (p1[2] - l1[2]);
    const mpq_class t = num / den;
    return ExactPoint(l1[0] + t * d[0], l1[1] + t * d[1], l1[2] + t * d[2]);
}

} // namespace exact_intersection

namespace CGAL::CommonKernelFunctors {

template <>
inline exact_intersection::ExactPoint
Construct_plane_line_intersection_point_3<exact_intersection::ExactKernel>::operator()(
    const exact_intersection::ExactPoint& p1, const exact_intersection::ExactPoint& p2,
    const exact_intersection::ExactPoint& p3, const exact_intersection::ExactPoint& l1,
    const exact_intersection::ExactPoint& l2) const
{
    return exact_intersection::linePlane(p1, p2, p3, l1, l2);
}

} // namespace CGAL::CommonKernelFunctors
