// Where the triangles of a result came from. Every face of an exact boolean's result is
// part of one face of one operand (a difference's tool faces turned), and so is every
// triangle of the float mesh sent, to within its rounding: flat faces that were cut and
// triangulated afresh span several triangles of one operand's plane, and a triangle's
// centroid lies on one of them. So each result triangle is given the operand triangle
// nearest its centroid, among those in its plane (either facing), through a box tree
// over the operands' triangles; no record is carried through the kernel's steps, so
// every path (the corefinement, the windings, the rounding clean-up) is covered alike.
//
// Ties (a part united with its own copy has every face twice) go to the lower operand,
// then the lower triangle, so that the same request gives the same answer.
#include "solid_kernel/solid_kernel.h"

#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Triangle = K::Triangle_3;

struct Source {
    Triangle triangle;
    std::uint64_t id; // operand << 32 | triangle
};
using SourceIterator = std::vector<Source>::const_iterator;

struct SourcePrimitive {
    using Id = SourceIterator;
    using Datum = Triangle;
    using Point = K::Point_3;
    SourcePrimitive() = default;
    explicit SourcePrimitive(SourceIterator it) : it_(it) {}
    Id id() const { return it_; }
    const Datum& datum() const { return it_->triangle; }
    Point reference_point() const { return it_->triangle.vertex(0); }

private:
    SourceIterator it_;
};
using Tree = CGAL::AABB_tree<CGAL::AABB_traits<K, SourcePrimitive>>;

// Planes within this of parallel count as one plane: rounding tilts a result triangle by
// far less, and faces of a tessellated surface meet at far more.
constexpr double kParallel = 1e-4;
// Searches widen by this factor until a source is met.
constexpr double kWiden = 16;
constexpr int kWidenings = 6;

K::Vector_3 unitNormal(const Triangle& t)
{
    const K::Vector_3 n = CGAL::cross_product(t.vertex(1) - t.vertex(0), t.vertex(2) - t.vertex(0));
    const double length = std::sqrt(n.squared_length());
    return length > 0 ? n / length : n;
}

} // namespace

std::vector<TriangleOrigin> triangleOrigins(const SolidMesh& result, const std::vector<SolidMesh>& operands)
{
    std::vector<Source> sources;
    double magnitude = 0;
    for (std::size_t o = 0; o < operands.size(); ++o) {
        const SolidMesh& m = operands[o];
        const auto point = [&](std::uint32_t v) {
            return K::Point_3(m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]);
        };
        for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
            const Triangle triangle(point(m.indices[t]), point(m.indices[t + 1]), point(m.indices[t + 2]));
            if (triangle.is_degenerate()) continue; // dropped by the kernel as well
            sources.push_back({triangle, std::uint64_t{o} << 32 | (t / 3)});
        }
        for (const float c : m.positions)
            if (std::isfinite(c)) magnitude = std::max(magnitude, double(std::abs(c)));
    }
    std::vector<TriangleOrigin> origins(result.indices.size() / 3);
    if (sources.empty()) return origins;
    Tree tree;
    for (auto it = sources.cbegin(); it != sources.cend(); ++it) tree.insert(SourcePrimitive(it));
    tree.build();

    // 32 float steps at the coordinates' magnitude: what rounding moves a centroid by.
    const double reach = std::max(std::ldexp(magnitude, -18), std::numeric_limits<double>::min());
    std::vector<SourcePrimitive::Id> near;
    for (std::size_t t = 0; t < origins.size(); ++t) {
        const auto point = [&](int k) {
            const std::uint32_t v = result.indices[3 * t + k];
            return K::Point_3(result.positions[3 * v], result.positions[3 * v + 1], result.positions[3 * v + 2]);
        };
        const Triangle triangle(point(0), point(1), point(2));
        const K::Point_3 centroid = CGAL::centroid(triangle);
        const K::Vector_3 normal = unitNormal(triangle);
        const bool flat = normal == CGAL::NULL_VECTOR;
        // Best by: in the plane, then distance, then the lower operand and triangle.
        bool bestInPlane = false;
        double bestDistance = std::numeric_limits<double>::infinity();
        std::uint64_t best = UINT64_MAX;
        for (int round = 0, found = 0; round <= kWidenings && !found; ++round) {
            const double r = reach * std::pow(kWiden, round);
            near.clear();
            tree.all_intersected_primitives(
                CGAL::Bbox_3(centroid.x() - r, centroid.y() - r, centroid.z() - r, centroid.x() + r, centroid.y() + r,
                             centroid.z() + r),
                std::back_inserter(near));
            for (const SourcePrimitive::Id source : near) {
                const double distance = CGAL::squared_distance(centroid, source->triangle);
                if (distance > r * r) continue;
                found = 1;
                const bool inPlane = !flat && std::abs(normal * unitNormal(source->triangle)) >= 1 - kParallel;
                const bool better = inPlane != bestInPlane ? inPlane
                                    : distance != bestDistance ? distance < bestDistance
                                                               : source->id < best;
                if (!better) continue;
                bestInPlane = inPlane;
                bestDistance = distance;
                best = source->id;
            }
        }
        if (best == UINT64_MAX) best = tree.closest_point_and_primitive(centroid).second->id;
        origins[t] = {static_cast<std::uint32_t>(best >> 32), static_cast<std::uint32_t>(best)};
    }
    return origins;
}
