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

// Per entry: another entry has the same position (null entries are skipped).
template <typename Point>
std::vector<bool> sharedAmong(const std::vector<const Point*>& points)
{
    // Equal points have overlapping x intervals: sorted by the lower bound, the
    // candidates of a point follow it up to its own upper bound.
    std::vector<std::pair<double, std::size_t>> byX;
    byX.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        if (points[i]) byX.emplace_back(CGAL::approx(points[i]->x()).inf(), i);
    std::sort(byX.begin(), byX.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<bool> shared(points.size(), false);
    for (std::size_t i = 0; i < byX.size(); ++i) {
        const std::size_t a = byX[i].second;
        const double sup = CGAL::approx(points[a]->x()).sup();
        for (std::size_t j = i + 1; j < byX.size() && byX[j].first <= sup; ++j) {
            const std::size_t b = byX[j].second;
            if (*points[a] == *points[b]) shared[a] = shared[b] = true;
        }
    }
    return shared;
}

// Per vertex index: another vertex, or one of `others`, has the same position.
template <typename Point>
std::vector<bool> sharedPositions(const CGAL::Surface_mesh<Point>& mesh, const std::vector<Point>& others = {})
{
    // Entries past the mesh's vertices stand for `others`.
    const std::size_t vertexCount = mesh.number_of_vertices();
    std::vector<const Point*> points(vertexCount + others.size());
    for (const auto v : mesh.vertices()) points[v.idx()] = &mesh.point(v);
    for (std::size_t i = 0; i < others.size(); ++i) points[vertexCount + i] = &others[i];
    std::vector<bool> shared = sharedAmong(points);
    shared.resize(vertexCount);
    return shared;
}

template <typename Point>
bool anySharedPosition(const CGAL::Surface_mesh<Point>& mesh)
{
    const std::vector<bool> shared = sharedPositions(mesh);
    return std::find(shared.begin(), shared.end(), true) != shared.end();
}

} // namespace coincident_points
