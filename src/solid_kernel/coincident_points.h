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

// Per vertex in `asked`: another vertex, or one of `others`, has the same position. Sorts
// only the asked vertices, so a few questions about a large mesh cost one pass over it.
template <typename Point>
std::vector<bool> sharedPositionsOf(const CGAL::Surface_mesh<Point>& mesh, const std::vector<Point>& others,
                                    const std::vector<typename CGAL::Surface_mesh<Point>::Vertex_index>& asked)
{
    std::vector<std::pair<double, std::size_t>> byX; // lower x bound, entry of `asked`
    byX.reserve(asked.size());
    double widest = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const auto x = CGAL::approx(mesh.point(asked[i]).x());
        byX.emplace_back(x.inf(), i);
        widest = std::max(widest, x.sup() - x.inf());
    }
    std::sort(byX.begin(), byX.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<bool> shared(asked.size(), false);
    // An asked vertex whose x interval overlaps p's starts at most `widest` below p's
    // (twice that, against the rounding of the subtraction).
    const auto compare = [&](const Point& p) {
        const auto x = CGAL::approx(p.x());
        auto at = std::lower_bound(byX.begin(), byX.end(), x.inf() - 2 * widest,
                                   [](const auto& entry, double bound) { return entry.first < bound; });
        for (; at != byX.end() && at->first <= x.sup(); ++at) {
            const Point& q = mesh.point(asked[at->second]);
            if (&q != &p && q == p) shared[at->second] = true;
        }
    };
    if (!asked.empty()) {
        for (const auto v : mesh.vertices()) compare(mesh.point(v));
        for (const Point& p : others) compare(p);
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
