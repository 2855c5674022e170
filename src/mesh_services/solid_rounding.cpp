// The exact solid rounded to float32 as the client receives it, and cleaned where the
// rounding made vertices coincide, flattened triangles or made them cross.
#include "mesh_services/solid_contacts.h"

#include <CGAL/boost/graph/Euler_operations.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <numeric>
#include <unordered_map>

using namespace solid_kernel;

namespace {

// Edges that rounding shortened below this many float steps of the largest coordinate
// are collapsed: a float result cannot resolve them, and leaving them makes slivers.
constexpr double kCollapseUlps = 16;

// Whether rounding a point to float32 leaves it where it is.
bool isFloatPoint(const Point& p)
{
    const auto& a = p.approx();
    for (const auto& i : {a.x(), a.y(), a.z()})
        if (i.inf() != i.sup() || static_cast<double>(static_cast<float>(i.inf())) != i.inf()) return false;
    return true;
}

// Whether the rounded mesh differs from the exact one in more than positions: vertices
// that rounding moved may now coincide with others, flatten their triangles, or make
// them cross or touch others. Only triangles with a moved corner are tested; the others
// are exactly those of the exact solid, which is clean.
bool roundingDamaged(const SolidMesh& raw, const std::vector<bool>& moved)
{
    using P = CheckKernel::Point_3;
    if (std::find(moved.begin(), moved.end(), true) == moved.end()) return false;
    const std::size_t n = raw.positions.size() / 3;
    // A moved vertex that landed on another vertex's position. Float positions compared
    // as bits, with -0 taken for +0, through a table of the moved ones only.
    const auto key = [&](std::size_t v) {
        std::array<std::uint32_t, 3> k{};
        for (int c = 0; c < 3; ++c) {
            const float f = raw.positions[3 * v + c] + 0.0f;
            std::memcpy(&k[c], &f, sizeof f);
        }
        return k;
    };
    const auto hash = [](const std::array<std::uint32_t, 3>& k) {
        return std::hash<std::uint64_t>()((std::uint64_t{k[0]} << 32 | k[1]) * 0x9E3779B97F4A7C15ull ^ k[2]);
    };
    std::unordered_map<std::array<std::uint32_t, 3>, std::uint32_t, decltype(hash)> movedAt(16, hash);
    for (std::size_t v = 0; v < n; ++v)
        if (moved[v] && !movedAt.emplace(key(v), static_cast<std::uint32_t>(v)).second) return true;
    for (std::size_t v = 0; v < n; ++v)
        if (!moved[v] && movedAt.count(key(v)) != 0) return true;

    std::vector<P> points;
    points.reserve(n);
    for (std::size_t v = 0; v < n; ++v)
        points.emplace_back(raw.positions[3 * v], raw.positions[3 * v + 1], raw.positions[3 * v + 2]);
    const std::size_t faces = raw.indices.size() / 3;
    const auto corner = [&](std::size_t f, int k) -> const P& { return points[raw.indices[3 * f + k]]; };
    const auto boxOfFace = [&](std::size_t f) {
        return corner(f, 0).bbox() + corner(f, 1).bbox() + corner(f, 2).bbox();
    };
    std::vector<bool> touched(faces, false);
    std::vector<box_pairs::Box> touchedBoxes;
    CGAL::Bbox_3 reach;
    for (std::size_t f = 0; f < faces; ++f) {
        const std::uint32_t* t = &raw.indices[3 * f];
        if (!moved[t[0]] && !moved[t[1]] && !moved[t[2]]) continue;
        if (CGAL::collinear(corner(f, 0), corner(f, 1), corner(f, 2))) return true;
        touched[f] = true;
        const CGAL::Bbox_3 b = boxOfFace(f);
        reach += b;
        touchedBoxes.push_back(floatBox(b, static_cast<std::uint32_t>(f)));
    }
    if (touchedBoxes.empty()) return false;
    // Only faces within reach of a touched one can meet it.
    std::vector<box_pairs::Box> near;
    for (std::size_t f = 0; f < faces; ++f)
        if (const CGAL::Bbox_3 b = boxOfFace(f); CGAL::do_overlap(b, reach))
            near.push_back(floatBox(b, static_cast<std::uint32_t>(f)));
    const ContactJudge judge;
    const auto triangle = [&](std::uint32_t f) { return ContactJudge::Tri{corner(f, 0), corner(f, 1), corner(f, 2)}; };
    const auto indices = [&](std::uint32_t f) {
        return ContactJudge::Corners{raw.indices[3 * f], raw.indices[3 * f + 1], raw.indices[3 * f + 2]};
    };
    const auto check = [&](std::uint32_t f, std::uint32_t g) {
        if (judge.judge(triangle(f), indices(f), triangle(g), indices(g)) != Contact::None) throw CrossingFound{};
    };
    bool damaged = false;
    try {
        // Touched faces against all within reach: a pair of two touched faces comes
        // twice and is judged once, and a face never meets itself.
        const bool gridded = box_pairs::overlappingPairsAcross(
            touchedBoxes, near, kGridCostPerFace, [&](std::uint32_t f, std::uint32_t g) {
                if (f != g && (!touched[g] || f < g)) check(f, g);
            });
        if (!gridded)
            forOverlappingBoxes(near, [&](std::uint32_t f, std::uint32_t g) {
                if (touched[f] || touched[g]) check(f, g); // not both as in the exact solid
            });
    } catch (const CrossingFound&) {
        damaged = true;
    }
    return damaged;
}

// Where rounding left triangles without area but crossed nothing, the float mesh is made
// clean by its connectivity alone, no point moving: two corners that rounded to one
// position are one vertex (the edge between them is collapsed), and a corner that rounded
// onto the line of the other two is a vertex of the edge it lies on (that edge is flipped
// towards the triangle beyond it, whose area the two new triangles share exactly). The
// surface as a set of points stays what the rounding made it, so its volume does too.
// Empty when that does not leave a closed surface of triangles with area that crosses
// nothing.
std::optional<SolidMesh> withoutFlatTriangles(const SolidMesh& rounded)
{
    CheckMesh mesh;
    const std::size_t n = rounded.positions.size() / 3;
    mesh.reserve(static_cast<CheckMesh::size_type>(n), 0, static_cast<CheckMesh::size_type>(rounded.indices.size() / 3));
    for (std::size_t v = 0; v < n; ++v)
        mesh.add_vertex({rounded.positions[3 * v], rounded.positions[3 * v + 1], rounded.positions[3 * v + 2]});
    for (std::size_t t = 0; t + 2 < rounded.indices.size(); t += 3) {
        const auto at = [&](int k) { return CheckMesh::Vertex_index(rounded.indices[t + k]); };
        if (mesh.add_face(at(0), at(1), at(2)) == CheckMesh::null_face()) return std::nullopt;
    }
    using H = CheckMesh::Halfedge_index;
    // The halfedge of `f` to act on, and whether to collapse it (else flip it); none when
    // the face has area.
    const auto flatEdge = [&](CheckMesh::Face_index f) -> std::optional<std::pair<H, bool>> {
        const H h0 = mesh.halfedge(f);
        const H hs[3] = {h0, mesh.next(h0), mesh.next(mesh.next(h0))};
        for (const H h : hs)
            if (mesh.point(mesh.source(h)) == mesh.point(mesh.target(h))) return std::pair{h, true};
        const auto& a = mesh.point(mesh.source(h0));
        const auto& b = mesh.point(mesh.target(h0));
        const auto& c = mesh.point(mesh.target(hs[1]));
        if (!CGAL::collinear(a, b, c)) return std::nullopt;
        for (const H h : hs) // the edge whose ends hold the third corner between them
            if (CGAL::collinear_are_ordered_along_line(mesh.point(mesh.source(h)), mesh.point(mesh.target(mesh.next(h))),
                                                       mesh.point(mesh.target(h))))
                return std::pair{h, false};
        return std::nullopt;
    };
    constexpr int kPasses = 8;
    bool flat = true;
    for (int pass = 0; pass < kPasses && flat; ++pass) {
        flat = false;
        bool changed = false;
        for (const auto f : mesh.faces()) {
            if (mesh.is_removed(f)) continue;
            const auto edge = flatEdge(f);
            if (!edge) continue;
            flat = true;
            const auto [h, collapse] = *edge;
            if (collapse) {
                if (!CGAL::Euler::does_satisfy_link_condition(mesh.edge(h), mesh)) continue;
                CGAL::Euler::collapse_edge(mesh.edge(h), mesh);
                changed = true;
            } else {
                const H across = mesh.opposite(h);
                if (mesh.is_border(across)) continue;
                const auto corner = mesh.target(mesh.next(h)), beyond = mesh.target(mesh.next(across));
                if (corner == beyond || CGAL::halfedge(corner, beyond, mesh).second) continue;
                CGAL::Euler::flip_edge(h, mesh);
                changed = true;
            }
        }
        if (!changed) break;
    }
    if (std::any_of(mesh.faces().begin(), mesh.faces().end(), [&](auto f) { return flatEdge(f).has_value(); }))
        return std::nullopt;
    mesh.collect_garbage();
    if (!CGAL::is_closed(mesh)) return std::nullopt;
    std::vector<FacePair> touching;
    FacePair crossing;
    if (selfContact(mesh, touching, crossing) != Contact::None) return std::nullopt;

    SolidMesh clean;
    clean.positions.reserve(3 * mesh.number_of_vertices());
    for (const auto v : mesh.vertices())
        for (int c = 0; c < 3; ++c) clean.positions.push_back(static_cast<float>(mesh.point(v)[c]));
    clean.indices.reserve(3 * mesh.number_of_faces());
    for (const auto f : mesh.faces())
        for (const auto v : CGAL::vertices_around_face(mesh.halfedge(f), mesh)) clean.indices.push_back(v.idx());
    return clean;
}

} // namespace

std::optional<Solid> Solid::cleanedAfterRounding(SolidMesh& rounded) const
{
    rounded = mesh();
    if (impl_->status != SolidStatus::Ok || impl_->parts.empty()) return std::nullopt;
    SolidMesh raw = rounded;
    std::vector<bool> moved;
    moved.reserve(raw.positions.size() / 3);
    for (const Part& part : impl_->parts)
        for (const auto v : part.mesh.vertices()) moved.push_back(!isFloatPoint(part.mesh.point(v)));
    if (!roundingDamaged(rounded, moved)) return std::nullopt;
    if (const auto clean = withoutFlatTriangles(rounded)) return fromMesh(clean->positions, clean->indices);

    // A vertex that rounding moved joins the vertex at the other end of any edge it
    // shortened to (nearly) nothing: constructed points a hair's breadth from an input
    // vertex otherwise leave slivers that fold over their neighbours once rounded. The
    // solid is then built again from the float mesh, which drops what collapsed,
    // removes flattened triangles and splits sheets that touch.
    const std::size_t n = raw.positions.size() / 3;
    float magnitude = 0;
    for (const float c : raw.positions) magnitude = std::max(magnitude, std::abs(c));
    const double shortEdge = kCollapseUlps * FLT_EPSILON * magnitude;
    std::vector<std::uint32_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0u);
    const auto find = [&](std::uint32_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (std::size_t t = 0; t + 2 < raw.indices.size(); t += 3)
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t a = raw.indices[t + k], b = raw.indices[t + (k + 1) % 3];
            if (!moved[a] && !moved[b]) continue;
            double squared = 0;
            for (int c = 0; c < 3; ++c) {
                const double d = double(raw.positions[3 * a + c]) - double(raw.positions[3 * b + c]);
                squared += d * d;
            }
            if (squared > shortEdge * shortEdge) continue;
            const std::uint32_t ra = find(a), rb = find(b);
            if (ra == rb) continue;
            // The survivor keeps an unmoved (input) position where there is one.
            if (moved[ra] && !moved[rb]) parent[ra] = rb;
            else parent[rb] = ra;
        }
    // Then every position keeps one vertex.
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    const auto at = [&](std::uint32_t v) {
        v = find(v);
        return std::array<float, 3>{raw.positions[3 * v], raw.positions[3 * v + 1], raw.positions[3 * v + 2]};
    };
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return at(a) < at(b); });
    std::vector<std::uint32_t> merged(n);
    std::vector<float> positions;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i == 0 || at(order[i]) != at(order[i - 1])) {
            const auto p = at(order[i]);
            positions.insert(positions.end(), p.begin(), p.end());
        }
        merged[order[i]] = static_cast<std::uint32_t>(positions.size() / 3 - 1);
    }
    for (auto& i : raw.indices) i = merged[i];
    Solid collapsed = fromMesh(positions, raw.indices);
    if (collapsed.status() == SolidStatus::Ok) return collapsed;
    // Collapsing can pinch the surface where it cannot be closed again; the rounded mesh
    // itself, crossings and all, is then read by what it winds around.
    return fromMesh(rounded.positions, rounded.indices);
}
