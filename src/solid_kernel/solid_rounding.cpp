// The exact solid rounded to float32 as the client receives it, and cleaned where the
// rounding made vertices coincide, flattened triangles or made them cross.
#include "solid_kernel/solid_contacts.h"

#include <CGAL/boost/graph/Euler_operations.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <unordered_map>

using namespace solid_kernel;

namespace {

// Edges that rounding shortened below this many float steps of the largest coordinate
// are collapsed: a float result cannot resolve them, and leaving them makes slivers.
constexpr double kCollapseUlps = 16;

// The neighbours the nudges may judge per face of the mesh, counted over the triangles
// around every corner to move; a few dozen where the damage is local.
constexpr std::size_t kNudgeNeighboursPerFace = 64;

// Float positions compared as bits, with -0 taken for +0.
using FloatKey = std::array<std::uint32_t, 3>;
FloatKey keyOf(const float* p)
{
    FloatKey k{};
    for (int c = 0; c < 3; ++c) {
        const float f = p[c] + 0.0f;
        std::memcpy(&k[c], &f, sizeof f);
    }
    return k;
}
struct FloatKeyHash {
    std::size_t operator()(const FloatKey& k) const
    {
        return std::hash<std::uint64_t>()((std::uint64_t{k[0]} << 32 | k[1]) * 0x9E3779B97F4A7C15ull ^ k[2]);
    }
};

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
    // A moved vertex that landed on another vertex's position, through a table of the
    // moved ones only.
    const auto key = [&](std::size_t v) { return keyOf(&raw.positions[3 * v]); };
    std::unordered_map<FloatKey, std::uint32_t, FloatKeyHash> movedAt;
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

// Rounding to the nearest float is one choice of the float points around a constructed
// corner, and often the one that tilts a triangle through a neighbour a hair's breadth
// away (the cuts of touching faces lie within a float step of other faces). Each movable
// corner of a damaged triangle tries the float points a step around its nearest one,
// nearest to its exact position first, and keeps the first that leaves its triangles
// with area, on no other vertex and meeting nothing (else the one that leaves the least
// damage); a few passes let neighbours settle in turn. No corner moves more than a step
// and a half and the connectivity stays, so the volume moves by no more than the area
// times that. Only triangles marked `suspect` (with a corner that rounding moved or a
// clean-up changed) can be damaged: the others are the exact solid's, which is clean.
// False when damage remains; `mesh` then has what the nudges mended.
bool nudgeCorners(SolidMesh& mesh, const std::vector<bool>& movable, const std::vector<std::array<double, 3>>& exact,
                  const std::vector<bool>& suspect)
{
    using P = CheckKernel::Point_3;
    constexpr int kPasses = 4;
    const std::size_t n = mesh.positions.size() / 3, faces = mesh.indices.size() / 3;
    std::unordered_map<FloatKey, int, FloatKeyHash> taken; // how many vertices hold each position
    for (std::size_t v = 0; v < n; ++v) ++taken[keyOf(&mesh.positions[3 * v])];
    std::vector<std::vector<std::uint32_t>> star(n);
    for (std::size_t f = 0; f < faces; ++f)
        for (int k = 0; k < 3; ++k) star[mesh.indices[3 * f + k]].push_back(static_cast<std::uint32_t>(f));
    const auto point = [&](std::uint32_t v) {
        return P(mesh.positions[3 * v], mesh.positions[3 * v + 1], mesh.positions[3 * v + 2]);
    };
    const auto corners = [&](std::uint32_t f) {
        const std::uint32_t* t = &mesh.indices[3 * f];
        return ContactJudge::Corners{t[0], t[1], t[2]};
    };
    const auto triangle = [&](std::uint32_t f) {
        const auto c = corners(f);
        return ContactJudge::Tri{point(c[0]), point(c[1]), point(c[2])};
    };
    const auto flat = [&](std::uint32_t f) {
        const auto t = triangle(f);
        return CGAL::collinear(t[0], t[1], t[2]);
    };
    const ContactJudge judge;
    const auto meet = [&](std::uint32_t f, std::uint32_t g) {
        return judge.judge(triangle(f), corners(f), triangle(g), corners(g)) != Contact::None;
    };
    float magnitude = 0;
    for (const float c : mesh.positions) magnitude = std::max(magnitude, std::abs(c));
    // Far enough for a corner and its neighbours to move a step and a half each.
    const double reach = 4 * FLT_EPSILON * double(magnitude);
    const auto boxOf = [&](std::uint32_t f, double grow) {
        const auto c = corners(f);
        std::array<double, 3> lo, hi;
        for (int k = 0; k < 3; ++k) {
            const float* x = &mesh.positions[k];
            lo[k] = std::min({x[3 * c[0]], x[3 * c[1]], x[3 * c[2]]}) - grow;
            hi[k] = std::max({x[3 * c[0]], x[3 * c[1]], x[3 * c[2]]}) + grow;
        }
        return box_pairs::around(lo, hi, f);
    };

    std::size_t lastDamaged = SIZE_MAX;
    for (int pass = 0;; ++pass) {
        // The movable corners of damaged triangles.
        std::vector<box_pairs::Box> all;
        all.reserve(faces);
        for (std::size_t f = 0; f < faces; ++f) all.push_back(boxOf(static_cast<std::uint32_t>(f), 0));
        std::vector<bool> bad(faces, false);
        for (std::size_t f = 0; f < faces; ++f) bad[f] = suspect[f] && flat(static_cast<std::uint32_t>(f));
        forOverlappingBoxes(all, [&](std::uint32_t f, std::uint32_t g) {
            if (f != g && (suspect[f] || suspect[g]) && !bad[f] && !bad[g] && meet(f, g)) bad[f] = bad[g] = true;
        });
        std::vector<std::uint32_t> suspects;
        bool clean = true;
        for (std::size_t f = 0; f < faces; ++f) {
            if (!bad[f]) continue;
            clean = false;
            for (const std::uint32_t v : corners(static_cast<std::uint32_t>(f)))
                if (movable[v]) suspects.push_back(v);
        }
        // Vertices that cannot move share a position as the exact solid's sheets do where
        // they touch; a movable one that shares it landed there.
        for (std::size_t v = 0; v < n; ++v)
            if (movable[v] && taken[keyOf(&mesh.positions[3 * v])] > 1) {
                clean = false;
                suspects.push_back(static_cast<std::uint32_t>(v));
            }
        if (clean) return true;
        // A pass that mended nothing leaves the next one where it started.
        const std::size_t damaged = static_cast<std::size_t>(std::count(bad.begin(), bad.end(), true)) + suspects.size();
        if (suspects.empty() || pass == kPasses || damaged >= lastDamaged) return false;
        lastDamaged = damaged;
        std::sort(suspects.begin(), suspects.end());
        suspects.erase(std::unique(suspects.begin(), suspects.end()), suspects.end());

        // What lies near each suspect's triangles wherever the corners move this pass.
        std::vector<std::uint32_t> starFaces;
        for (const std::uint32_t v : suspects) starFaces.insert(starFaces.end(), star[v].begin(), star[v].end());
        std::sort(starFaces.begin(), starFaces.end());
        starFaces.erase(std::unique(starFaces.begin(), starFaces.end()), starFaces.end());
        std::vector<box_pairs::Box> grown;
        for (const std::uint32_t f : starFaces) grown.push_back(boxOf(f, reach));
        // Each place a corner tries is judged against its triangles' neighbours: where
        // the damage is everywhere (near-coincident fans crossing each other all over a
        // cap) that is more than a request may spend, and the later steps take over.
        std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> nearFace;
        const std::size_t budget = kNudgeNeighboursPerFace * faces;
        std::size_t listed = 0;
        struct OverBudget {};
        const auto note = [&](std::uint32_t f, std::uint32_t g) {
            if (f == g) return;
            nearFace[f].push_back(g);
            if (++listed > budget) throw OverBudget{};
        };
        try {
            forOverlappingBoxesAcross(grown, all, note);
        } catch (const OverBudget&) {
            return false;
        }
        // The damage a corner's triangles take part in where it stands, counted up to
        // `enough` (a place no better than the best so far is dropped at once).
        const auto damageAround = [&](std::uint32_t v, int enough) {
            int count = 0;
            for (const std::uint32_t f : star[v]) {
                if (flat(f)) {
                    if (++count >= enough) return count;
                    continue;
                }
                for (const std::uint32_t g : nearFace[f])
                    if (!flat(g) && meet(f, g) && ++count >= enough) return count;
            }
            return count;
        };

        for (const std::uint32_t v : suspects) {
            float* at = &mesh.positions[3 * v];
            const std::array<float, 3> was{at[0], at[1], at[2]};
            std::array<std::array<float, 3>, 27> candidates;
            for (int i = 0; i < 27; ++i)
                for (int c = 0, step = i; c < 3; ++c, step /= 3)
                    candidates[i][c] = step % 3 == 0 ? was[c] : std::nextafter(was[c], step % 3 == 1 ? -INFINITY : INFINITY);
            const auto away = [&](const std::array<float, 3>& q) {
                double s = 0;
                for (int c = 0; c < 3; ++c) s += (double(q[c]) - exact[v][c]) * (double(q[c]) - exact[v][c]);
                return s;
            };
            std::stable_sort(candidates.begin(), candidates.end(),
                             [&](const auto& a, const auto& b) { return away(a) < away(b); });
            --taken[keyOf(at)];
            int least = -1;
            std::array<float, 3> best = was;
            for (const auto& q : candidates) {
                const auto holder = taken.find(keyOf(q.data()));
                if ((holder != taken.end() && holder->second > 0) || !std::isfinite(q[0] + q[1] + q[2])) continue;
                std::copy(q.begin(), q.end(), at);
                const int damage = damageAround(v, least < 0 ? INT_MAX : least);
                if (least < 0 || damage < least) {
                    least = damage;
                    best = q;
                }
                if (damage == 0) break;
            }
            std::copy(best.begin(), best.end(), at);
            ++taken[keyOf(at)];
        }
    }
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

// The rounded mesh with every edge that rounding shortened to a few float steps
// collapsed: constructed points a hair's breadth from an input vertex otherwise leave
// slivers that fold over their neighbours once rounded. A vertex that rounding moved
// joins the vertex at the other end, which keeps an unmoved (input) position where there
// is one; then every position keeps one vertex. A collapse that folds a thin wedge flat
// leaves its two sides on the same three vertices facing opposite ways: they bound
// nothing, and go together. What it keeps of each vertex: whether it may still move
// (all it joined were moved), its exact position, and which triangles it changed.
struct Collapsed {
    SolidMesh mesh;
    std::vector<bool> movable;
    std::vector<std::array<double, 3>> exact;
    std::vector<bool> suspect; // per triangle
};
Collapsed collapsedShortEdges(const SolidMesh& raw, const std::vector<bool>& moved,
                              const std::vector<std::array<double, 3>>& exact)
{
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
            if (moved[ra] && !moved[rb]) parent[ra] = rb;
            else parent[rb] = ra;
        }
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    const auto at = [&](std::uint32_t v) {
        v = find(v);
        return std::array<float, 3>{raw.positions[3 * v], raw.positions[3 * v + 1], raw.positions[3 * v + 2]};
    };
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return at(a) < at(b); });
    Collapsed out;
    std::vector<std::uint32_t> merged(n);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::uint32_t root = find(order[i]);
        if (i == 0 || at(order[i]) != at(order[i - 1])) {
            const auto p = at(order[i]);
            out.mesh.positions.insert(out.mesh.positions.end(), p.begin(), p.end());
            out.movable.push_back(true);
            out.exact.push_back(exact[root]);
        }
        out.movable.back() = out.movable.back() && moved[root];
        merged[order[i]] = static_cast<std::uint32_t>(out.mesh.positions.size() / 3 - 1);
    }

    std::vector<std::array<std::uint32_t, 3>> kept;
    std::vector<bool> changed;
    std::map<std::array<std::uint32_t, 3>, std::vector<std::size_t>> sides; // by sorted corners
    for (std::size_t t = 0; t + 2 < raw.indices.size(); t += 3) {
        const std::uint32_t* was = &raw.indices[t];
        const std::array<std::uint32_t, 3> c{merged[was[0]], merged[was[1]], merged[was[2]]};
        if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
        std::array<std::uint32_t, 3> key = c;
        std::sort(key.begin(), key.end());
        sides[key].push_back(kept.size());
        kept.push_back(c);
        bool touched = false;
        for (int k = 0; k < 3; ++k) touched = touched || moved[was[k]] || find(was[k]) != was[k];
        changed.push_back(touched);
    }
    const auto fromLeast = [](std::array<std::uint32_t, 3> c) {
        while (c[0] > c[1] || c[0] > c[2]) c = {c[1], c[2], c[0]};
        return c;
    };
    std::vector<bool> cancelled(kept.size(), false);
    for (const auto& [key, list] : sides)
        for (std::size_t i = 0; i < list.size(); ++i)
            for (std::size_t j = i + 1; j < list.size() && !cancelled[list[i]]; ++j) {
                if (cancelled[list[j]]) continue;
                const auto x = fromLeast(kept[list[i]]), y = fromLeast(kept[list[j]]);
                if (x[1] == y[2] && x[2] == y[1]) cancelled[list[i]] = cancelled[list[j]] = true;
            }
    for (std::size_t t = 0; t < kept.size(); ++t)
        if (!cancelled[t]) {
            out.mesh.indices.insert(out.mesh.indices.end(), kept[t].begin(), kept[t].end());
            out.suspect.push_back(changed[t]);
        }
    return out;
}

} // namespace

std::optional<Solid> Solid::cleanedAfterRounding(SolidMesh& rounded) const
{
    rounded = mesh();
    if (impl_->status != SolidStatus::Ok || impl_->parts.empty()) return std::nullopt;
    std::vector<bool> moved;
    std::vector<std::array<double, 3>> exact;
    moved.reserve(rounded.positions.size() / 3);
    exact.reserve(rounded.positions.size() / 3);
    for (const Part& part : impl_->parts)
        for (const auto v : part.mesh.vertices()) {
            const Point& p = part.mesh.point(v);
            moved.push_back(!isFloatPoint(p));
            exact.push_back({CGAL::to_double(p.x()), CGAL::to_double(p.y()), CGAL::to_double(p.z())});
        }
    if (!roundingDamaged(rounded, moved)) return std::nullopt;

    // Mended in the float mesh where that is enough, in steps that change more and more:
    // corners nudged to other float points, flat triangles flipped or collapsed away,
    // short edges collapsed (and the corners left nudged). What crosses still is built
    // again and resolved by winding, which constructs new points; the caller rounds and
    // checks again.
    SolidMesh nudged = rounded;
    std::vector<bool> suspect;
    for (std::size_t t = 0; t + 2 < rounded.indices.size(); t += 3)
        suspect.push_back(moved[rounded.indices[t]] || moved[rounded.indices[t + 1]] || moved[rounded.indices[t + 2]]);
    if (nudgeCorners(nudged, moved, exact, suspect)) return fromMesh(nudged.positions, nudged.indices);
    if (const auto clean = withoutFlatTriangles(nudged)) return fromMesh(clean->positions, clean->indices);
    Collapsed collapsed = collapsedShortEdges(nudged, moved, exact);
    SolidMesh settled = collapsed.mesh;
    if (nudgeCorners(settled, collapsed.movable, collapsed.exact, collapsed.suspect))
        if (Solid clean = fromMesh(settled.positions, settled.indices); clean.status() == SolidStatus::Ok) return clean;
    if (Solid built = fromMesh(collapsed.mesh.positions, collapsed.mesh.indices); built.status() == SolidStatus::Ok)
        return built;
    // Collapsing can pinch the surface where it cannot be closed again; the rounded mesh
    // itself, crossings and all, is then read by what it winds around.
    return fromMesh(rounded.positions, rounded.indices);
}
