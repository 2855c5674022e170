// Closed sheets from triangles that share vertices by position: the representation in
// which solids that touch along an edge or at a vertex stay apart.
//
// Where more than two triangles meet at an edge (two closed sheets sharing it), they are
// sorted by angle around the edge and each is paired with its neighbour across the
// material behind it, so each sheet closes on its own and no pairing runs through the
// void between two solids. A vertex whose triangles then form several fans gets one copy
// per fan. The result is a set of closed, oriented 2-manifold components, or nothing when
// the triangles do not close (an open edge, a fold, inconsistent orientation).
//
// One solid can touch itself along an edge: two wedges of material meet there and are
// joined around both of its ends. Paired across the material, the edge's two copies
// would then run between the same two vertices, which no halfedge mesh can hold. Such an
// edge is paired across the void instead: the voids are then apart at both ends (the
// joined material separates them), so both ends split and each copy gets its own.
//
// Exact predicates only (orientation tests on the given points), so the pairing is right
// for float input and for exact results alike. O(n log n) in the triangle count.
//
// Included by the solid kernel only: it needs the kernel's predicates.
#pragma once

#include <CGAL/enum.h>
#include <CGAL/predicates_on_points_3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

namespace solid_sheets {

using Triangle = std::array<std::uint32_t, 3>;

struct Sheets {
    // Source point of each output vertex; a point split into several fans appears once
    // per fan.
    std::vector<std::uint32_t> pointOf;
    std::vector<Triangle> triangles;     // over output vertices, orientation kept
    std::vector<std::uint32_t> component; // per triangle, 0..componentCount-1
    std::vector<std::uint32_t> twin;      // per halfedge 3t + k of `triangles`, its partner
    std::uint32_t componentCount = 0;
    bool split = false;                   // some point was split into several vertices
};

namespace detail {

// Halfedge h = 3t + k runs from corner k to corner k + 1 of triangle t.
inline std::uint32_t corner(const std::vector<Triangle>& tris, std::uint32_t h, int step)
{
    return tris[h / 3][(h % 3 + step) % 3];
}

// Halfedges grouped by their undirected edge, as (smaller end << 32 | larger end,
// halfedge) in that order: counted into one bucket per smaller end, then each bucket (a
// few edges of one vertex) sorted on its own. One sort of them all cost several times more.
inline std::vector<std::pair<std::uint64_t, std::uint32_t>> halfedgesByEdge(const std::vector<Triangle>& tris,
                                                                             std::size_t vertexCount)
{
    const auto halfedgeCount = static_cast<std::uint32_t>(3 * tris.size());
    std::vector<std::pair<std::uint64_t, std::uint32_t>> byEdge(halfedgeCount);
    std::vector<std::uint32_t> bucket(vertexCount + 1, 0);
    const auto smaller = [&](std::uint32_t h) { return std::min(corner(tris, h, 0), corner(tris, h, 1)); };
    for (std::uint32_t h = 0; h < halfedgeCount; ++h) ++bucket[smaller(h) + 1];
    for (std::size_t v = 0; v < vertexCount; ++v) bucket[v + 1] += bucket[v];
    std::vector<std::uint32_t> fill(bucket.begin(), bucket.end() - 1);
    for (std::uint32_t h = 0; h < halfedgeCount; ++h) {
        const std::uint64_t s = corner(tris, h, 0), t = corner(tris, h, 1);
        byEdge[fill[std::min(s, t)]++] = {std::min(s, t) << 32 | std::max(s, t), h};
    }
    for (std::size_t v = 0; v < vertexCount; ++v) std::sort(byEdge.begin() + bucket[v], byEdge.begin() + bucket[v + 1]);
    return byEdge;
}

// Radial order around the directed axis u->v, measured from the first triangle's third
// corner; the right-hand rule gives increasing angle. Half-turn 0 is [0, pi), 1 is
// [pi, 2 pi); `onRay` marks the angles 0 and pi exactly.
struct RadialItem {
    std::uint32_t halfedge;
    std::uint32_t apex;
    bool forward; // runs u->v
    int halfTurn;
    bool onRay;
};

template <typename Point>
bool radialPairing(const std::vector<Point>& p, std::uint32_t u, std::uint32_t v, bool acrossVoid,
                   std::vector<RadialItem>& items, std::vector<std::uint32_t>& twin)
{
    const Point& a = p[u];
    const Point& b = p[v];
    const Point& w0 = p[items.front().apex];
    for (RadialItem& item : items) {
        const CGAL::Orientation side = CGAL::orientation(a, b, w0, p[item.apex]);
        if (side == CGAL::POSITIVE) {
            item.halfTurn = 0;
            item.onRay = false;
        } else if (side == CGAL::NEGATIVE) {
            item.halfTurn = 1;
            item.onRay = false;
        } else {
            // In the plane of the axis and w0: on w0's side of the axis (angle 0) or
            // across it (angle pi). A corner on the axis itself (a flat triangle) counts as 0.
            item.onRay = true;
            item.halfTurn = CGAL::coplanar_orientation(a, b, w0, p[item.apex]) == CGAL::NEGATIVE ? 1 : 0;
        }
    }
    // At equal angles, triangles running u->v come first: their material lies towards
    // smaller angles, so coincident triangles of two touching solids never pair up.
    std::sort(items.begin(), items.end(), [&](const RadialItem& l, const RadialItem& r) {
        if (l.halfTurn != r.halfTurn) return l.halfTurn < r.halfTurn;
        if (l.onRay != r.onRay) return l.onRay;
        if (!l.onRay) {
            const CGAL::Orientation o = CGAL::orientation(a, b, p[l.apex], p[r.apex]);
            if (o != CGAL::COPLANAR) return o == CGAL::POSITIVE;
        }
        if (l.forward != r.forward) return l.forward;
        return l.halfedge < r.halfedge;
    });
    // A triangle running u->v has its outward normal towards larger angles, so its
    // material reaches back to the previous triangle and its void on to the next one;
    // either must run v->u.
    const std::size_t m = items.size();
    for (std::size_t i = 0; i < m; ++i) {
        if (!items[i].forward) continue;
        const RadialItem& other = items[(acrossVoid ? i + 1 : i + m - 1) % m];
        if (other.forward) return false;
        twin[items[i].halfedge] = other.halfedge;
        twin[other.halfedge] = items[i].halfedge;
    }
    return true;
}

// One vertex per fan (vertexOf, per halfedge's source): around the source of h, the next
// outgoing halfedge is the twin of the halfedge that ends there. Returns the count.
inline std::uint32_t fanVertices(const std::vector<std::uint32_t>& twin, std::vector<std::uint32_t>& vertexOf)
{
    constexpr std::uint32_t kNone = UINT32_MAX;
    vertexOf.assign(twin.size(), kNone);
    std::uint32_t count = 0;
    for (std::uint32_t h = 0; h < twin.size(); ++h) {
        if (vertexOf[h] != kNone) continue;
        for (std::uint32_t g = h; vertexOf[g] == kNone;) {
            vertexOf[g] = count;
            g = twin[3 * (g / 3) + (g % 3 + 2) % 3];
        }
        ++count;
    }
    return count;
}

} // namespace detail

// Points are indexed by the triangles; triangles must have three distinct corners.
template <typename Point>
std::optional<Sheets> buildSheets(const std::vector<Point>& points, const std::vector<Triangle>& tris)
{
    constexpr std::uint32_t kNone = UINT32_MAX;
    if (tris.size() > (UINT32_MAX - 3) / 3) return std::nullopt;
    const auto halfedgeCount = static_cast<std::uint32_t>(3 * tris.size());

    const auto byEdge = detail::halfedgesByEdge(tris, points.size());

    std::vector<std::uint32_t> twin(halfedgeCount, kNone);
    std::vector<std::pair<std::size_t, std::size_t>> radial; // [begin, end) in byEdge
    for (std::size_t i = 0; i < byEdge.size();) {
        std::size_t j = i + 1;
        while (j < byEdge.size() && byEdge[j].first == byEdge[i].first) ++j;
        const std::size_t count = j - i;
        if (count % 2 != 0) return std::nullopt; // an open edge
        if (count == 2) {
            const std::uint32_t h = byEdge[i].second, g = byEdge[i + 1].second;
            if (detail::corner(tris, h, 0) == detail::corner(tris, g, 0)) return std::nullopt; // same direction
            twin[h] = g;
            twin[g] = h;
        } else {
            radial.emplace_back(i, j);
        }
        i = j;
    }
    std::vector<detail::RadialItem> items;
    const auto pairAround = [&](std::pair<std::size_t, std::size_t> edge, bool acrossVoid) {
        const std::uint64_t key = byEdge[edge.first].first;
        const auto u = static_cast<std::uint32_t>(key >> 32);
        const auto v = static_cast<std::uint32_t>(key);
        items.clear();
        for (std::size_t k = edge.first; k < edge.second; ++k) {
            const std::uint32_t h = byEdge[k].second;
            items.push_back({h, detail::corner(tris, h, 2), detail::corner(tris, h, 0) == u, 0, false});
        }
        return detail::radialPairing(points, u, v, acrossVoid, items, twin);
    };
    for (const auto& edge : radial)
        if (!pairAround(edge, false)) return std::nullopt;

    std::vector<std::uint32_t> vertexOf; // of each halfedge's source
    std::uint32_t vertexCount = detail::fanVertices(twin, vertexOf);
    // Edges whose copies still run between one pair of vertices are paired across the
    // void; each pairing changes only its own edge's fans, so one pass settles them all
    // unless edges that touch share an end, which a second look catches.
    std::vector<std::uint8_t> acrossVoid(radial.size(), 0);
    for (int pass = 0; pass < 2; ++pass) {
        bool changed = false;
        std::vector<std::uint64_t> ends;
        for (std::size_t e = 0; e < radial.size(); ++e) {
            ends.clear();
            for (std::size_t k = radial[e].first; k < radial[e].second; ++k) {
                const std::uint32_t h = byEdge[k].second;
                const std::uint64_t s = vertexOf[h], t = vertexOf[twin[h]];
                ends.push_back(std::min(s, t) << 32 | std::max(s, t));
            }
            std::sort(ends.begin(), ends.end());
            // Each copy appears once per halfedge, so twice; a third time is a repeat.
            bool repeated = false;
            for (std::size_t k = 2; k < ends.size(); ++k) repeated = repeated || ends[k] == ends[k - 2];
            if (!repeated || acrossVoid[e]) continue;
            acrossVoid[e] = 1;
            if (!pairAround(radial[e], true)) return std::nullopt;
            changed = true;
        }
        if (!changed) break;
        vertexCount = detail::fanVertices(twin, vertexOf);
    }

    Sheets out;
    out.pointOf.assign(vertexCount, kNone);
    std::vector<std::uint8_t> seen(points.size(), 0);
    for (std::uint32_t h = 0; h < halfedgeCount; ++h) {
        std::uint32_t& point = out.pointOf[vertexOf[h]];
        if (point != kNone) continue;
        point = detail::corner(tris, h, 0);
        if (seen[point]) out.split = true;
        seen[point] = 1;
    }
    out.triangles.resize(tris.size());
    for (std::uint32_t h = 0; h < halfedgeCount; ++h) out.triangles[h / 3][h % 3] = vertexOf[h];

    // Components: triangles joined across paired edges.
    std::vector<std::uint32_t> parent(tris.size());
    std::iota(parent.begin(), parent.end(), 0u);
    const auto find = [&](std::uint32_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (std::uint32_t h = 0; h < halfedgeCount; ++h) {
        const std::uint32_t a = find(h / 3), b = find(twin[h] / 3);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
    out.component.assign(tris.size(), kNone);
    std::vector<std::uint32_t> label(tris.size(), kNone);
    for (std::uint32_t t = 0; t < tris.size(); ++t) {
        const std::uint32_t root = find(t);
        if (label[root] == kNone) label[root] = out.componentCount++;
        out.component[t] = label[root];
    }
    out.twin = std::move(twin);
    return out;
}

// The partner of each halfedge (3t + k, as above) where every edge has exactly two
// halfedges, running opposite ways: a closed, oriented surface with no edge shared by
// sheets. Nothing otherwise.
inline std::optional<std::vector<std::uint32_t>> pairEdges(const std::vector<Triangle>& tris, std::size_t vertexCount)
{
    if (tris.size() > (UINT32_MAX - 3) / 3) return std::nullopt;
    const auto byEdge = detail::halfedgesByEdge(tris, vertexCount);
    std::vector<std::uint32_t> twin(byEdge.size());
    for (std::size_t i = 0; i < byEdge.size(); i += 2) {
        const bool pair = i + 1 < byEdge.size() && byEdge[i + 1].first == byEdge[i].first &&
                          (i + 2 == byEdge.size() || byEdge[i + 2].first != byEdge[i].first);
        if (!pair) return std::nullopt;
        const std::uint32_t h = byEdge[i].second, g = byEdge[i + 1].second;
        if (detail::corner(tris, h, 0) == detail::corner(tris, g, 0)) return std::nullopt;
        twin[h] = g;
        twin[g] = h;
    }
    return twin;
}

} // namespace solid_sheets
