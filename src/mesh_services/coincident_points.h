// Vertices of a mesh that share their position with another: where sheets of a solid
// touch. Exact comparisons, made only between vertices whose coordinate intervals overlap.
//
// Included by the solid kernel only: it needs the kernel's points.
#pragma once

#include <CGAL/Surface_mesh.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace coincident_points {

// Per vertex index: another vertex has the same position.
template <typename Point>
std::vector<bool> sharedPositions(const CGAL::Surface_mesh<Point>& mesh)
{
    using Vertex = typename CGAL::Surface_mesh<Point>::Vertex_index;
    // Equal points have overlapping x intervals: sorted by the lower bound, the
    // candidates of a vertex follow it up to its own upper bound.
    std::vector<std::pair<double, Vertex>> byX;
    byX.reserve(mesh.number_of_vertices());
    for (const Vertex v : mesh.vertices()) byX.emplace_back(CGAL::approx(mesh.point(v).x()).inf(), v);
    std::sort(byX.begin(), byX.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<bool> shared(mesh.number_of_vertices(), false);
    for (std::size_t i = 0; i < byX.size(); ++i) {
        const Vertex v = byX[i].second;
        const double sup = CGAL::approx(mesh.point(v).x()).sup();
        for (std::size_t j = i + 1; j < byX.size() && byX[j].first <= sup; ++j) {
            const Vertex w = byX[j].second;
            if (mesh.point(w) == mesh.point(v)) shared[v.idx()] = shared[w.idx()] = true;
        }
    }
    return shared;
}

template <typename Point>
bool anySharedPosition(const CGAL::Surface_mesh<Point>& mesh)
{
    const std::vector<bool> shared = sharedPositions(mesh);
    return std::find(shared.begin(), shared.end(), true) != shared.end();
}

} // namespace coincident_points
