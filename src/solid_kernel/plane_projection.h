// Triangulations in a plane of 3D space, for the exact kernel: the toolkit's corefinement
// and the flat-face pass triangulate each cut face in its own plane through
// `Projection_traits_3`, which projects along the face normal. Its predicates then work on
// 3D differences dotted with the normal and, when the interval filter cannot decide, copy
// the exact normal and redo all of that in rationals. That happens on every triple of
// points on one input edge (each intersection point lies on one, exactly in line with its
// ends), so on every cut face: a fifth of a sphere batch's time went there.
//
// Projecting onto the coordinate plane across the normal's largest component gives the
// same orientations for points of the plane (a parallel projection along an axis the
// plane does not contain is one-to-one on it) and works on two coordinates: the filter is
// a 2x2 determinant of intervals, the exact fallback one of rationals. The coordinates are
// taken in the order that keeps the sign of the normal's projection, so orientations are
// the same as along the normal. Circle tests are made in the projected plane: the
// Delaunay triangulation of a projection, just as valid as a constrained triangulation.
// The comparisons follow the same two coordinates, so the predicates describe one 2D
// point set, as the triangulation requires.
//
// This replaces the library's traits for the exact kernel in every file of the solid
// kernel (solid_internal.h includes it first); it must be included before any code that
// instantiates a triangulation with them.
#pragma once

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/FPU.h>
#include <CGAL/Projection_traits_3.h>
#include <CGAL/predicates/kernel_ftC2.h>

#include <array>
#include <cmath>

namespace plane_projection {

// The two coordinates a plane with this normal is seen in, ordered so that the projection
// keeps orientations; {0, 1} for a null normal (no plane to see).
template <typename Vector>
std::array<int, 2> axesAcross(const Vector& n)
{
    const auto& a = CGAL::approx(n);
    int k = 2;
    double best = -1;
    for (int i = 0; i < 3; ++i) {
        const double m = std::max(std::abs(a[i].inf()), std::abs(a[i].sup()));
        if (m > best) {
            best = m;
            k = i;
        }
    }
    CGAL::Sign s;
    if (a[k].inf() > 0) s = CGAL::POSITIVE;
    else if (a[k].sup() < 0) s = CGAL::NEGATIVE;
    else s = CGAL::sign(CGAL::exact(n)[k]);
    if (s == CGAL::ZERO) return {0, 1};
    // The projection of (q - p) x (r - p) on axis k is the determinant in the next two
    // axes, cyclically; its sign against n[k] decides the order.
    const int u = (k + 1) % 3, v = (k + 2) % 3;
    return s == CGAL::POSITIVE ? std::array<int, 2>{u, v} : std::array<int, 2>{v, u};
}

// Each predicate: the interval approximations first, the exact coordinates when those
// cannot decide.
template <typename Point>
class Predicates {
public:
    explicit Predicates(std::array<int, 2> axes) : u_(axes[0]), v_(axes[1]) {}

    CGAL::Orientation orientation(const Point& p, const Point& q, const Point& r) const
    {
        {
            CGAL::Protect_FPU_rounding<true> rounding;
            const auto& a = CGAL::approx(p);
            const auto& b = CGAL::approx(q);
            const auto& c = CGAL::approx(r);
            const auto s = CGAL::orientationC2(a[u_], a[v_], b[u_], b[v_], c[u_], c[v_]);
            if (CGAL::is_certain(s)) return CGAL::get_certain(s);
        }
        const auto& a = CGAL::exact(p);
        const auto& b = CGAL::exact(q);
        const auto& c = CGAL::exact(r);
        return CGAL::orientationC2(a[u_], a[v_], b[u_], b[v_], c[u_], c[v_]);
    }

    CGAL::Oriented_side sideOfCircle(const Point& p, const Point& q, const Point& r, const Point& t) const
    {
        {
            CGAL::Protect_FPU_rounding<true> rounding;
            const auto& a = CGAL::approx(p);
            const auto& b = CGAL::approx(q);
            const auto& c = CGAL::approx(r);
            const auto& d = CGAL::approx(t);
            const auto s = CGAL::side_of_oriented_circleC2(a[u_], a[v_], b[u_], b[v_], c[u_], c[v_], d[u_], d[v_]);
            if (CGAL::is_certain(s)) return CGAL::get_certain(s);
        }
        const auto& a = CGAL::exact(p);
        const auto& b = CGAL::exact(q);
        const auto& c = CGAL::exact(r);
        const auto& d = CGAL::exact(t);
        return CGAL::side_of_oriented_circleC2(a[u_], a[v_], b[u_], b[v_], c[u_], c[v_], d[u_], d[v_]);
    }

    // Along the first (axis 0) or the second (axis 1) coordinate of the projection.
    CGAL::Comparison_result compare(const Point& p, const Point& q, int axis) const
    {
        const int i = axis == 0 ? u_ : v_;
        {
            CGAL::Protect_FPU_rounding<true> rounding;
            const auto s = CGAL::compare(CGAL::approx(p)[i], CGAL::approx(q)[i]);
            if (CGAL::is_certain(s)) return CGAL::get_certain(s);
        }
        return CGAL::compare(CGAL::exact(p)[i], CGAL::exact(q)[i]);
    }

private:
    int u_, v_;
};

} // namespace plane_projection

namespace CGAL {

template <>
class Projection_traits_3<Epeck, true> : public Projection_traits_base_3<Epeck> {
    using Base = Projection_traits_base_3<Epeck>;
    using Point = Epeck::Point_3;
    using Predicates = plane_projection::Predicates<Point>;

public:
    explicit Projection_traits_3(const Epeck::Vector_3& n) : Base(n), predicates_(plane_projection::axesAcross(n)) {}

    struct Orientation_2 {
        Predicates p;
        Orientation operator()(const Point& a, const Point& b, const Point& c) const { return p.orientation(a, b, c); }
    };
    struct Side_of_oriented_circle_2 {
        Predicates p;
        Oriented_side operator()(const Point& a, const Point& b, const Point& c, const Point& d) const
        {
            return p.sideOfCircle(a, b, c, d);
        }
    };
    template <int Axis>
    struct Compare_2 {
        Predicates p;
        Comparison_result operator()(const Point& a, const Point& b) const { return p.compare(a, b, Axis); }
    };
    template <int Axis>
    struct Less_2 {
        Predicates p;
        bool operator()(const Point& a, const Point& b) const { return p.compare(a, b, Axis) == SMALLER; }
    };
    struct Less_xy_2 {
        Predicates p;
        bool operator()(const Point& a, const Point& b) const
        {
            const Comparison_result x = p.compare(a, b, 0);
            return x == SMALLER || (x == EQUAL && p.compare(a, b, 1) == SMALLER);
        }
    };
    using Compare_x_2 = Compare_2<0>;
    using Compare_y_2 = Compare_2<1>;
    using Less_x_2 = Less_2<0>;
    using Less_y_2 = Less_2<1>;

    Orientation_2 orientation_2_object() const { return {predicates_}; }
    Side_of_oriented_circle_2 side_of_oriented_circle_2_object() const { return {predicates_}; }
    Compare_x_2 compare_x_2_object() const { return {predicates_}; }
    Compare_y_2 compare_y_2_object() const { return {predicates_}; }
    Less_x_2 less_x_2_object() const { return {predicates_}; }
    Less_y_2 less_y_2_object() const { return {predicates_}; }
    Less_xy_2 less_xy_2_object() const { return {predicates_}; }

private:
    Predicates predicates_;
};

} // namespace CGAL
