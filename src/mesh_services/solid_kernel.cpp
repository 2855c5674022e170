// Solid kernel over CGAL's exact-constructions kernel and corefinement booleans.
//
// Exact constructions matter: chained booleans on coplanar-heavy input (grids of
// overlapping cubes) produce intersection points that, rounded, make the next operand
// self-intersect. Intermediates therefore stay exact until the final mesh is read.
// This is the only translation unit that includes CGAL (its headers are heavy).
#include "mesh_services/solid_kernel.h"

#include "mesh_services/mesh_services.h"

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/connected_components.h>
#include <CGAL/Polygon_mesh_processing/corefinement.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/orientation.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/box_intersection_d.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <mutex>
#include <optional>

namespace PMP = CGAL::Polygon_mesh_processing;

namespace {

using Kernel = CGAL::Exact_predicates_exact_constructions_kernel;
using Point = Kernel::Point_3;
using Mesh = CGAL::Surface_mesh<Point>;
// The validity checks only ask predicates, which this kernel answers exactly and fast.
using CheckKernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using CheckMesh = CGAL::Surface_mesh<CheckKernel::Point_3>;

bool boxesTouch(const CGAL::Bbox_3& a, const CGAL::Bbox_3& b) { return CGAL::do_overlap(a, b); }

CGAL::Bbox_3 boundingBox(const Mesh& mesh)
{
    CGAL::Bbox_3 box;
    for (const auto v : mesh.vertices()) box += mesh.point(v).bbox();
    return box;
}

// Cuts the lazy-evaluation history of every coordinate: without it, each boolean of a
// long fold deepens the expression trees behind the points, in memory and in time. Only
// a solid that goes on into another boolean pays for it; a final result is read from
// its approximations.
void settleCoordinates(Mesh& mesh)
{
    for (const auto v : mesh.vertices()) CGAL::exact(mesh.point(v));
}

// A coordinate's interval is usually far narrower than a float's spacing; its midpoint
// is then as good as the exact value, which costs an exact evaluation to get.
bool isTight(const CGAL::Interval_nt<false>& i)
{
    return i.sup() - i.inf() <= 0x1p-40 * std::max(std::abs(i.inf()), std::abs(i.sup()));
}

std::array<double, 3> toDoubles(const Point& p)
{
    const auto& a = p.approx();
    if (isTight(a.x()) && isTight(a.y()) && isTight(a.z()))
        return {CGAL::to_double(a.x()), CGAL::to_double(a.y()), CGAL::to_double(a.z())};
    const auto& e = p.exact();
    return {CGAL::to_double(e.x()), CGAL::to_double(e.y()), CGAL::to_double(e.z())};
}

// Corner positions of a face in double precision.
std::array<std::array<double, 3>, 3> corners(const Mesh& mesh, Mesh::Face_index f)
{
    std::array<std::array<double, 3>, 3> c{};
    int k = 0;
    for (const auto v : CGAL::vertices_around_face(mesh.halfedge(f), mesh)) c[k++] = toDoubles(mesh.point(v));
    return c;
}

// Six times the signed volume of the tetrahedron of a face's corners and the origin.
double sixTetrahedronVolume(const std::array<std::array<double, 3>, 3>& c)
{
    return c[0][0] * (c[1][1] * c[2][2] - c[1][2] * c[2][1]) - c[0][1] * (c[1][0] * c[2][2] - c[1][2] * c[2][0]) +
           c[0][2] * (c[1][0] * c[2][1] - c[1][1] * c[2][0]);
}

// The checked mesh again with exact points. Both meshes have dense element indices, so
// the connectivity is copied array by array instead of being rebuilt face by face.
void copyWithExactPoints(CheckMesh& from, Mesh& to)
{
    if (from.has_garbage()) from.collect_garbage();
    using V = Mesh::Vertex_index;
    using H = Mesh::Halfedge_index;
    using F = Mesh::Face_index;
    to.reserve(from.number_of_vertices(), from.number_of_edges(), from.number_of_faces());
    for (const auto v : from.vertices()) to.add_vertex(Point(from.point(v).x(), from.point(v).y(), from.point(v).z()));
    for (std::size_t e = 0; e < from.number_of_edges(); ++e) to.add_edge();
    for (std::size_t f = 0; f < from.number_of_faces(); ++f) to.add_face();
    for (const auto h : from.halfedges()) {
        const H g(h.idx());
        to.set_target(g, V(from.target(h).idx()));
        to.set_next(g, H(from.next(h).idx()));
        to.set_face(g, from.is_border(h) ? Mesh::null_face() : F(from.face(h).idx()));
    }
    for (const auto v : from.vertices()) to.set_halfedge(V(v.idx()), H(from.halfedge(v).idx()));
    for (const auto f : from.faces()) to.set_halfedge(F(f.idx()), H(from.halfedge(f).idx()));
}

// True when the triangles form a closed, consistently oriented 2-manifold: every directed
// edge occurs once and its reverse once, and the triangles around each vertex form one
// fan. Flat and per vertex: this runs on every operand, where the general soup checks
// cost more than the boolean itself.
//
// Around vertex v each triangle (v, x, y) links x to y. The edge v->x is then unique when
// the x around v are distinct, and has its reverse x->v when x is also the y of another
// triangle around v; both hold, and the fan is one, exactly when following the links from
// any of them visits all of them and comes back. Links are sorted so that a vertex shared
// by very many triangles costs k log k, not k squared.
bool isClosedOrientedManifold(const std::vector<std::array<std::size_t, 3>>& triangles, std::size_t vertexCount)
{
    if (vertexCount > UINT32_MAX || triangles.size() > UINT32_MAX / 3) return false; // offsets are 32-bit
    std::vector<std::uint32_t> offsets(vertexCount + 1, 0);
    for (const auto& t : triangles)
        for (const std::size_t v : t) ++offsets[v + 1];
    for (std::size_t v = 0; v < vertexCount; ++v) offsets[v + 1] += offsets[v];
    using Link = std::pair<std::uint32_t, std::uint32_t>;
    std::vector<Link> links(offsets.back());
    std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
    for (const auto& t : triangles)
        for (int k = 0; k < 3; ++k)
            links[fill[t[k]]++] = {static_cast<std::uint32_t>(t[(k + 1) % 3]), static_cast<std::uint32_t>(t[(k + 2) % 3])};
    for (std::size_t v = 0; v < vertexCount; ++v) {
        const auto first = links.begin() + offsets[v], last = links.begin() + offsets[v + 1];
        if (first == last) continue;
        std::sort(first, last);
        const auto sameStart = [](const Link& l, const Link& r) { return l.first == r.first; };
        if (std::adjacent_find(first, last, sameStart) != last) return false;
        const auto count = static_cast<std::size_t>(last - first);
        std::size_t walked = 1;
        for (std::uint32_t at = first->second; at != first->first; ++walked) {
            const auto next = std::lower_bound(first, last, Link{at, 0});
            if (next == last || next->first != at || walked >= count) return false;
            at = next->second;
        }
        if (walked != count) return false;
    }
    return true;
}

// A connected, closed piece of a solid. Pieces do not cross one another; one may lie in
// another's cavity. A boolean need only combine the pieces whose boxes meet the other
// operand; the rest keep or lose their place without any work.
struct Part {
    Mesh mesh;
    CGAL::Bbox_3 box;
    bool settled = true; // see settleCoordinates
    // A single outward shell: a piece of volume on its own. Worked out when first asked
    // (see isOutward); false when unknown.
    std::optional<bool> outward;
};

// Whether a closed component is an outward shell of clearly non-zero volume. The signed
// volume is summed from double coordinates relative to the box corner, and must exceed a
// bound on its rounding error, so that a true answer is never wrong.
bool isOutwardShell(const Mesh& mesh, const CGAL::Bbox_3& box)
{
    const double origin[3] = {box.xmin(), box.ymin(), box.zmin()};
    double sixVolume = 0;
    for (const auto f : mesh.faces()) {
        auto c = corners(mesh, f);
        for (auto& corner : c)
            for (int k = 0; k < 3; ++k) corner[k] -= origin[k];
        sixVolume += sixTetrahedronVolume(c);
    }
    double extent = 0, magnitude = 0;
    for (int k = 0; k < 3; ++k) {
        extent = std::max(extent, box.max(k) - box.min(k));
        magnitude = std::max({magnitude, std::abs(box.min(k)), std::abs(box.max(k))});
    }
    const double coordinateError = 0x1p-40 * magnitude + DBL_EPSILON * extent; // see toDoubles
    const double bound = 64.0 * static_cast<double>(mesh.number_of_faces()) * extent * extent *
                         (coordinateError + DBL_EPSILON * extent);
    return sixVolume > bound;
}

// Adds a closed mesh to a solid's parts, one part per connected component. A boolean
// then hands the library only the components near the other operand: a component with
// no intersection makes the library classify it against a search tree built over the
// whole other operand, which costs more than the intersections themselves.
void addComponents(Mesh mesh, bool settled, std::vector<Part>& parts)
{
    if (mesh.has_garbage()) mesh.collect_garbage();
    auto component = mesh.add_property_map<Mesh::Face_index, std::size_t>("f:component", 0).first;
    const std::size_t count = PMP::connected_components(mesh, component);
    if (count > 1) {
        // Faces grouped by component, then each group rebuilt as its own mesh. A vertex
        // shared by two components (they meet at a point) gets a copy in each.
        std::vector<std::size_t> start(count + 1, 0);
        for (const auto f : mesh.faces()) ++start[component[f] + 1];
        for (std::size_t c = 0; c < count; ++c) start[c + 1] += start[c];
        std::vector<Mesh::Face_index> grouped(mesh.number_of_faces());
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (const auto f : mesh.faces()) grouped[fill[component[f]]++] = f;
        std::vector<std::size_t> owner(mesh.number_of_vertices(), SIZE_MAX);
        std::vector<Mesh::Vertex_index> copy(mesh.number_of_vertices());
        std::vector<Part> split;
        bool representable = true;
        for (std::size_t c = 0; c < count && representable; ++c) {
            Part part;
            part.settled = settled;
            for (std::size_t i = start[c]; i < start[c + 1]; ++i) {
                std::array<Mesh::Vertex_index, 3> corner;
                int k = 0;
                for (const auto v : CGAL::vertices_around_face(mesh.halfedge(grouped[i]), mesh)) {
                    if (owner[v.idx()] != c) {
                        owner[v.idx()] = c;
                        copy[v.idx()] = part.mesh.add_vertex(mesh.point(v));
                    }
                    corner[k++] = copy[v.idx()];
                }
                // A component the halfedge structure cannot hold alone keeps the mesh whole.
                representable = part.mesh.add_face(corner[0], corner[1], corner[2]) != Mesh::null_face();
                if (!representable) break;
            }
            part.box = boundingBox(part.mesh);
            split.push_back(std::move(part));
        }
        if (representable) {
            for (Part& part : split) parts.push_back(std::move(part));
            return;
        }
    }
    mesh.remove_property_map(component);
    Part whole;
    whole.box = boundingBox(mesh);
    whole.mesh = std::move(mesh);
    whole.settled = settled;
    if (count != 1) whole.outward = false;
    parts.push_back(std::move(whole));
}

bool isOutward(Part& part)
{
    if (!part.outward) part.outward = isOutwardShell(part.mesh, part.box);
    return *part.outward;
}

using FaceBox = CGAL::Box_intersection_d::Box_with_info_d<double, 3, std::size_t,
                                                          CGAL::Box_intersection_d::ID_FROM_BOX_ADDRESS>;

// One box per face, tagged with its part (high half) and face (low half). The boxes hold
// the exact corners. Of the part `sparse`, only faces that reach one of `within` count.
std::vector<FaceBox> faceBoxes(const std::vector<Part>& parts, std::size_t sparse,
                               const std::vector<CGAL::Bbox_3>& within)
{
    std::vector<FaceBox> boxes;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Mesh& m = parts[i].mesh;
        for (const auto f : m.faces()) {
            CGAL::Bbox_3 box;
            for (const auto v : CGAL::vertices_around_face(m.halfedge(f), m)) box += m.point(v).bbox();
            if (i == sparse && std::none_of(within.begin(), within.end(), [&](const CGAL::Bbox_3& w) { return boxesTouch(w, box); }))
                continue;
            boxes.emplace_back(box, i << 32 | f.idx());
        }
    }
    return boxes;
}

// False only when the two faces certainly do not meet. Decided on the coordinates'
// intervals, without exact arithmetic: an undecided case counts as meeting.
bool mayMeet(const Mesh& a, Mesh::Face_index f, const Mesh& b, Mesh::Face_index g)
{
    using Approximate = CGAL::Simple_cartesian<CGAL::Interval_nt<false>>;
    const auto approximate = [](const Mesh& m, Mesh::Face_index face) {
        const auto h = m.halfedge(face);
        return Approximate::Triangle_3(m.point(m.source(h)).approx(), m.point(m.target(h)).approx(),
                                       m.point(m.target(m.next(h))).approx());
    };
    CGAL::Protect_FPU_rounding<true> rounding;
    try {
        return CGAL::do_intersect(approximate(a, f), approximate(b, g));
    } catch (const CGAL::Uncertain_conversion_exception&) {
        return true;
    }
}

// A piece's triangles in double precision, for point-in-solid queries by ray parity.
struct FlatPiece {
    std::vector<CheckKernel::Point_3> points;
    std::vector<std::array<std::uint32_t, 3>> triangles;
    CGAL::Bbox_3 box;
};

FlatPiece flatten(const Part& part)
{
    FlatPiece flat;
    flat.box = part.box;
    flat.points.reserve(part.mesh.number_of_vertices());
    for (const auto v : part.mesh.vertices()) {
        const auto c = toDoubles(part.mesh.point(v));
        flat.points.emplace_back(c[0], c[1], c[2]);
    }
    flat.triangles.reserve(part.mesh.number_of_faces());
    for (const auto f : part.mesh.faces()) {
        std::array<std::uint32_t, 3> t{};
        int k = 0;
        for (const auto v : CGAL::vertices_around_face(part.mesh.halfedge(f), part.mesh)) t[k++] = v.idx();
        flat.triangles.push_back(t);
    }
    return flat;
}

// Whether q lies inside the closed pieces, by the parity of the triangles a segment from q
// to far outside crosses. Only pieces whose box holds q can enclose it; any other is
// crossed an even number of times. The predicates are exact on the double coordinates;
// a segment that grazes an edge or a corner is drawn again in another direction. Empty
// when every direction tried grazed something.
std::optional<bool> liesInside(const CheckKernel::Point_3& q, const std::vector<FlatPiece>& pieces)
{
    const auto holds = [&](const CGAL::Bbox_3& b) {
        return b.xmin() <= q.x() && q.x() <= b.xmax() && b.ymin() <= q.y() && q.y() <= b.ymax() &&
               b.zmin() <= q.z() && q.z() <= b.zmax();
    };
    double reach = 1;
    for (const FlatPiece& piece : pieces)
        if (holds(piece.box))
            for (int k = 0; k < 3; ++k)
                reach = std::max(reach, 2 * (piece.box.max(k) - piece.box.min(k)));
    CGAL::Random random(7);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const double d[3] = {random.get_double(-1, 1), random.get_double(-1, 1), random.get_double(-1, 1)};
        const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (length < 0.1) continue;
        const CheckKernel::Point_3 far(q.x() + reach * d[0] / length, q.y() + reach * d[1] / length,
                                       q.z() + reach * d[2] / length);
        const CGAL::Bbox_3 span = q.bbox() + far.bbox();
        bool inside = false, grazed = false;
        for (const FlatPiece& piece : pieces) {
            if (!holds(piece.box)) continue;
            for (const auto& t : piece.triangles) {
                const auto& a = piece.points[t[0]];
                const auto& b = piece.points[t[1]];
                const auto& c = piece.points[t[2]];
                if (!CGAL::do_overlap(span, a.bbox() + b.bbox() + c.bbox())) continue;
                // q is on no triangle and `far` is outside every box that holds q, so an end
                // in a triangle's plane means the segment misses it, unless it lies in it.
                const auto sq = CGAL::orientation(a, b, c, q);
                const auto sf = CGAL::orientation(a, b, c, far);
                if (sq == sf) {
                    grazed = sq == CGAL::COPLANAR;
                    if (grazed) break;
                    continue;
                }
                if (sq == CGAL::COPLANAR || sf == CGAL::COPLANAR) continue;
                // Where the segment crosses the plane, seen from each edge.
                const CGAL::Orientation side[3] = {CGAL::orientation(q, far, a, b), CGAL::orientation(q, far, b, c),
                                                   CGAL::orientation(q, far, c, a)};
                const auto has = [&](CGAL::Orientation o) { return side[0] == o || side[1] == o || side[2] == o; };
                if (has(CGAL::POSITIVE) && has(CGAL::NEGATIVE)) continue; // outside the triangle
                grazed = has(CGAL::COPLANAR);                              // on an edge or a corner
                if (grazed) break;
                inside = !inside;
            }
            if (grazed) break;
        }
        if (!grazed) return inside;
    }
    return std::nullopt;
}

bool boxContains(const CGAL::Bbox_3& outer, const CGAL::Bbox_3& inner)
{
    for (int k = 0; k < 3; ++k)
        if (inner.min(k) < outer.min(k) || inner.max(k) > outer.max(k)) return false;
    return true;
}

// Takes out of both sides the pieces whose surfaces meet nothing of the other side and
// decides them with one point-in-solid query each: such a piece lies wholly inside or
// wholly outside the other side. The kernel would otherwise classify them against a
// search tree over the other side in exact arithmetic, the largest cost of a batch of
// scattered operands.
//
// The kernel then sees only pieces that meet, which it classifies where they cross. It
// classifies a piece that merely touches by parity against what it was given, so the
// pieces left to it must be outward shells (disjoint pieces of volume), and none may lie
// in the box of a piece taken out of the other side, which might enclose it. Returns
// false, with nothing moved, when that does not hold or nothing can be taken out.
bool takeOutApartPieces(std::vector<Part> (&near)[2], BooleanOp op, std::vector<Part>& out)
{
    if (near[0].size() < 2 && near[1].size() < 2) return false;

    // A piece meets the other side when one of its triangles meets one of the other's.
    // Faces whose boxes overlap one of the other side's are marked as well: a vertex of an
    // unmarked face is where a piece that meets nothing is classified (see below).
    std::vector<bool> meets[2];
    std::vector<std::vector<bool>> touchedFaces[2];
    for (int k = 0; k < 2; ++k) {
        meets[k].assign(near[k].size(), false);
        for (const Part& part : near[k]) touchedFaces[k].emplace_back(part.mesh.number_of_faces(), false);
    }
    // The largest pieces of the two sides nearly always meet where their boxes do. Taking
    // that for granted spares comparing all their faces: only their faces near the other
    // side's smaller pieces are compared. A wrong guess costs time in the kernel, not a
    // wrong result: the kernel classifies whatever it is given.
    std::size_t largest[2];
    std::vector<CGAL::Bbox_3> smaller[2];
    for (int k = 0; k < 2; ++k) {
        largest[k] = static_cast<std::size_t>(
            std::max_element(near[k].begin(), near[k].end(),
                             [](const Part& l, const Part& r) { return l.mesh.number_of_faces() < r.mesh.number_of_faces(); }) -
            near[k].begin());
        for (std::size_t i = 0; i < near[k].size(); ++i)
            if (i != largest[k]) smaller[k].push_back(near[k][i].box);
    }
    const bool granted = boxesTouch(near[0][largest[0]].box, near[1][largest[1]].box);
    if (granted) meets[0][largest[0]] = meets[1][largest[1]] = true;
    {
        constexpr std::size_t kManySmallerPieces = 64; // beyond this, filtering costs more than it saves
        std::vector<FaceBox> boxes[2];
        for (int k = 0; k < 2; ++k) {
            const bool sparse = granted && smaller[1 - k].size() <= kManySmallerPieces;
            boxes[k] = faceBoxes(near[k], sparse ? largest[k] : SIZE_MAX, smaller[1 - k]);
        }
        CGAL::box_intersection_d(boxes[0].begin(), boxes[0].end(), boxes[1].begin(), boxes[1].end(),
                                 [&](const FaceBox& p, const FaceBox& q) {
                                     const std::size_t i = p.info() >> 32, j = q.info() >> 32;
                                     const auto f = static_cast<Mesh::size_type>(p.info() & 0xffffffffu);
                                     const auto g = static_cast<Mesh::size_type>(q.info() & 0xffffffffu);
                                     touchedFaces[0][i][f] = true;
                                     touchedFaces[1][j][g] = true;
                                     if (meets[0][i] && meets[1][j]) return;
                                     if (mayMeet(near[0][i].mesh, Mesh::Face_index(f), near[1][j].mesh, Mesh::Face_index(g)))
                                         meets[0][i] = meets[1][j] = true;
                                 });
    }
    // The query vertex of each piece that meets nothing. Without one, the piece would have
    // to go to the kernel, perhaps with nothing of the other side: leave all to the kernel.
    std::vector<Mesh::Vertex_index> query[2];
    for (int k = 0; k < 2; ++k) {
        query[k].assign(near[k].size(), Mesh::null_vertex());
        for (std::size_t i = 0; i < near[k].size(); ++i) {
            if (meets[k][i]) continue;
            const Mesh& m = near[k][i].mesh;
            for (const auto f : m.faces())
                if (!touchedFaces[k][i][f.idx()]) {
                    query[k][i] = m.target(m.halfedge(f));
                    break;
                }
            if (query[k][i] == Mesh::null_vertex()) return false;
        }
    }
    // A piece with no partner among the meeting pieces of the other side.
    bool anyApart = false;
    for (int k = 0; k < 2; ++k)
        for (std::size_t i = 0; i < near[k].size(); ++i) {
            if (!meets[k][i]) {
                anyApart = true;
                continue;
            }
            if (!isOutward(near[k][i])) return false;
            for (std::size_t j = 0; j < near[1 - k].size(); ++j)
                if (!meets[1 - k][j] && boxContains(near[1 - k][j].box, near[k][i].box)) return false;
        }
    if (!anyApart) return false;

    // Each query reads the other side's triangles once; very many queries against a large
    // side are left to the kernel's search tree.
    constexpr double kQueryBudget = 2e7; // triangle visits, some tens of milliseconds
    for (int k = 0; k < 2; ++k) {
        const auto queries = static_cast<double>(std::count(meets[k].begin(), meets[k].end(), false));
        double triangles = 0;
        for (const Part& part : near[1 - k]) triangles += static_cast<double>(part.mesh.number_of_faces());
        if (queries * triangles > kQueryBudget) return false;
    }

    // Inside the other side or not, for each piece taken out. Its query vertex lies in the
    // box of a face whose box holds none of the other side's surface, so its rounded
    // position is on the same side of that surface as the exact one.
    std::vector<bool> inside[2];
    for (int k = 0; k < 2; ++k) {
        inside[k].assign(near[k].size(), false);
        if (std::all_of(meets[k].begin(), meets[k].end(), [](bool m) { return m; })) continue;
        std::vector<FlatPiece> other;
        for (const Part& part : near[1 - k]) other.push_back(flatten(part));
        for (std::size_t i = 0; i < near[k].size(); ++i) {
            if (meets[k][i]) continue;
            const auto c = toDoubles(near[k][i].mesh.point(query[k][i]));
            const std::optional<bool> in = liesInside(CheckKernel::Point_3(c[0], c[1], c[2]), other);
            if (!in) return false;
            inside[k][i] = *in;
        }
    }

    // Nothing below allocates once the room is reserved, so the pieces move all or none.
    out.reserve(out.size() + near[0].size() + near[1].size());
    std::vector<Part> left[2];
    for (int k = 0; k < 2; ++k) left[k].reserve(near[k].size());
    for (int k = 0; k < 2; ++k) {
        for (std::size_t i = 0; i < near[k].size(); ++i) {
            Part& part = near[k][i];
            if (meets[k][i]) {
                left[k].push_back(std::move(part));
                continue;
            }
            bool keep = false;
            switch (op) {
            case BooleanOp::Union: keep = !inside[k][i]; break;
            case BooleanOp::Intersect: keep = inside[k][i]; break;
            case BooleanOp::Subtract: keep = k == 0 ? !inside[k][i] : inside[k][i]; break;
            }
            if (!keep) continue;
            if (op == BooleanOp::Subtract && k == 1) {
                PMP::reverse_face_orientations(part.mesh); // a cavity in the first operand
                part.outward = false;
            }
            out.push_back(std::move(part));
        }
    }
    for (int k = 0; k < 2; ++k) near[k] = std::move(left[k]);
    return true;
}

// All pieces in one mesh, settled for the boolean they go into.
Mesh mergeSettled(std::vector<Part>& parts)
{
    Mesh merged;
    for (Part& part : parts) {
        if (!part.settled) settleCoordinates(part.mesh);
        if (merged.is_empty()) merged = std::move(part.mesh);
        else merged += part.mesh;
    }
    return merged;
}

} // namespace

struct Solid::Impl {
    std::vector<Part> parts; // never empty meshes
    int status = kSolidOk;

    CGAL::Bbox_3 box() const
    {
        CGAL::Bbox_3 box;
        for (const Part& part : parts) box += part.box;
        return box;
    }
    bool touches(const CGAL::Bbox_3& box) const
    {
        return std::any_of(parts.begin(), parts.end(), [&](const Part& p) { return boxesTouch(p.box, box); });
    }
};

struct SolidAccess {
    static const Solid::Impl& impl(const Solid& s) { return *s.impl_; }
};

Solid::Solid() : impl_(std::make_unique<Impl>()) {}
Solid::~Solid() = default;
Solid::Solid(Solid&&) noexcept = default;
Solid& Solid::operator=(Solid&&) noexcept = default;

Solid Solid::fromMesh(const std::vector<float>& positions, const std::vector<std::uint32_t>& indices,
                      bool refineSelfIntersections)
{
    Solid solid;
    Impl& s = *solid.impl_;
    for (const float c : positions)
        if (!std::isfinite(c)) {
            s.status = kSolidNonFiniteVertex;
            return solid;
        }

    // Only referenced vertices, and only triangles with three distinct corners.
    const std::size_t vertexCount = positions.size() / 3;
    std::vector<std::size_t> remap(vertexCount, SIZE_MAX);
    std::vector<CheckKernel::Point_3> points;
    std::vector<std::array<std::size_t, 3>> triangles;
    triangles.reserve(indices.size() / 3);
    for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
        const std::uint32_t a = indices[t], b = indices[t + 1], c = indices[t + 2];
        if (a == b || b == c || c == a) continue;
        std::array<std::size_t, 3> triangle{};
        const std::uint32_t corner[3] = {a, b, c};
        for (int k = 0; k < 3; ++k) {
            std::size_t& slot = remap[corner[k]];
            if (slot == SIZE_MAX) {
                slot = points.size();
                points.emplace_back(positions[3 * corner[k]], positions[3 * corner[k] + 1], positions[3 * corner[k] + 2]);
            }
            triangle[k] = slot;
        }
        triangles.push_back(triangle);
    }
    if (triangles.empty()) return solid;

    Mesh mesh;
    bool settled = true;
    const auto refuse = [&](int status) {
        s.status = status;
        s.parts.clear();
        return std::move(solid);
    };
    try {
        if (!isClosedOrientedManifold(triangles, points.size())) return refuse(kSolidNotClosedManifold);
        CheckMesh check;
        PMP::polygon_soup_to_polygon_mesh(points, triangles, check);
        const bool selfIntersecting = PMP::does_self_intersect(check);
        if (!selfIntersecting) {
            if (!PMP::does_bound_a_volume(check)) PMP::orient_to_bound_a_volume(check);
            if (!PMP::does_bound_a_volume(check)) return refuse(kSolidNotClosedManifold);
        }
        // The solid itself keeps exact coordinates (floats convert exactly).
        copyWithExactPoints(check, mesh);
        if (selfIntersecting) {
            const bool refined = refineSelfIntersections &&
                                 PMP::experimental::autorefine_and_remove_self_intersections(mesh) &&
                                 CGAL::is_closed(mesh) && !PMP::does_self_intersect(mesh);
            if (!refined) return refuse(kSolidSelfIntersecting);
            settled = false; // the refinement constructed new points
            if (!PMP::does_bound_a_volume(mesh)) PMP::orient_to_bound_a_volume(mesh);
            if (!PMP::does_bound_a_volume(mesh)) return refuse(kSolidNotClosedManifold);
        }
    } catch (const std::exception&) {
        // The kernel refuses input it cannot handle by throwing; that is a status here.
        return refuse(kSolidSelfIntersecting);
    }
    addComponents(std::move(mesh), settled, s.parts);
    return solid;
}

int Solid::status() const { return impl_->status; }

bool Solid::isEmpty() const { return impl_->parts.empty(); }

std::size_t Solid::triangleCount() const
{
    std::size_t count = 0;
    for (const Part& part : impl_->parts) count += part.mesh.number_of_faces();
    return count;
}

double Solid::volume() const
{
    double sum = 0;
    for (const Part& part : impl_->parts) {
        for (const auto f : part.mesh.faces()) sum += sixTetrahedronVolume(corners(part.mesh, f));
    }
    return sum / 6.0;
}

double Solid::surfaceArea() const
{
    double sum = 0;
    for (const Part& part : impl_->parts) {
        for (const auto f : part.mesh.faces()) {
            const auto c = corners(part.mesh, f);
            const double u[3] = {c[1][0] - c[0][0], c[1][1] - c[0][1], c[1][2] - c[0][2]};
            const double v[3] = {c[2][0] - c[0][0], c[2][1] - c[0][1], c[2][2] - c[0][2]};
            const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
            sum += std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) / 2.0;
        }
    }
    return sum;
}

int Solid::genus() const
{
    long long chi = 0;
    for (const Part& part : impl_->parts) {
        const Mesh& m = part.mesh;
        chi += static_cast<long long>(m.number_of_vertices()) - static_cast<long long>(m.number_of_edges()) +
               static_cast<long long>(m.number_of_faces());
    }
    return static_cast<int>(1 - chi / 2);
}

SolidMesh Solid::mesh() const
{
    SolidMesh out;
    std::size_t vertexCount = 0;
    for (const Part& part : impl_->parts) vertexCount += part.mesh.number_of_vertices();
    out.positions.reserve(3 * vertexCount);
    out.indices.reserve(3 * triangleCount());
    for (const Part& part : impl_->parts) {
        const Mesh& m = part.mesh;
        std::vector<std::uint32_t> compact(m.num_vertices(), 0);
        auto next = static_cast<std::uint32_t>(out.positions.size() / 3);
        for (const auto v : m.vertices()) {
            compact[v.idx()] = next++;
            for (const double c : toDoubles(m.point(v))) out.positions.push_back(static_cast<float>(c));
        }
        for (const auto f : m.faces())
            for (const auto v : CGAL::vertices_around_face(m.halfedge(f), m)) out.indices.push_back(compact[v.idx()]);
    }
    return out;
}

Solid booleanOp(Solid a, Solid b, BooleanOp op)
{
    Solid result;
    Solid::Impl& r = *result.impl_;
    if (a.status() != kSolidOk || b.status() != kSolidOk) {
        r.status = a.status() != kSolidOk ? a.status() : b.status();
        return result;
    }
    // Pieces that meet nothing of the other operand keep (union, subtract) or lose
    // (intersect) their place without a boolean; only the others are combined.
    std::vector<Part> near[2];
    Solid::Impl* sides[2] = {a.impl_.get(), b.impl_.get()};
    for (int k = 0; k < 2; ++k) {
        const Solid::Impl& other = *sides[1 - k];
        const bool keepApart = op == BooleanOp::Union || (op == BooleanOp::Subtract && k == 0);
        for (Part& part : sides[k]->parts) {
            if (other.touches(part.box)) near[k].push_back(std::move(part));
            else if (keepApart) r.parts.push_back(std::move(part));
        }
    }
    if (near[0].empty() || near[1].empty()) return result; // pieces touch in pairs: both or neither
    try {
        takeOutApartPieces(near, op, r.parts);
    } catch (const std::exception&) {
        // Nothing was taken out; the kernel gets every piece, as it would without this step.
    }
    if (near[0].empty() || near[1].empty()) return result; // pieces meet in pairs too

    Mesh x = mergeSettled(near[0]);
    Mesh y = mergeSettled(near[1]);
    Mesh combined;
    bool ok = false;
    try {
        switch (op) {
        case BooleanOp::Union: ok = PMP::corefine_and_compute_union(x, y, combined); break;
        case BooleanOp::Subtract: ok = PMP::corefine_and_compute_difference(x, y, combined); break;
        case BooleanOp::Intersect: ok = PMP::corefine_and_compute_intersection(x, y, combined); break;
        }
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) {
        r.parts.clear();
        r.status = kSolidBooleanFailed;
        return result;
    }
    if (!combined.is_empty()) addComponents(std::move(combined), false, r.parts);
    return result;
}

namespace {

// Position of a box's centre along a Morton curve through `all`, 10 bits per axis.
std::uint32_t mortonCode(const CGAL::Bbox_3& box, const CGAL::Bbox_3& all)
{
    std::uint32_t cell[3];
    for (int k = 0; k < 3; ++k) {
        const double at = ((box.min(k) + box.max(k)) / 2 - all.min(k)) / (all.max(k) - all.min(k));
        cell[k] = at >= 0 && at <= 1 ? static_cast<std::uint32_t>(at * 1023) : 0; // also NaN (empty, flat)
    }
    std::uint32_t code = 0;
    for (int bit = 9; bit >= 0; --bit)
        for (int k = 0; k < 3; ++k) code = code << 1 | (cell[k] >> bit & 1);
    return code;
}

// Orders solids along a Morton curve through their box centres, so that the pairs of a
// round are neighbours in space. A pair then meets along a short front and a half of the
// scene stays one compact solid, where pairs drawn from anywhere would make every later
// boolean span the whole scene.
void orderAlongSpace(std::vector<Solid>& solids)
{
    CGAL::Bbox_3 all;
    for (const Solid& s : solids) all += SolidAccess::impl(s).box();
    std::vector<std::pair<std::uint32_t, std::size_t>> keys;
    keys.reserve(solids.size());
    for (std::size_t i = 0; i < solids.size(); ++i) keys.emplace_back(mortonCode(SolidAccess::impl(solids[i]).box(), all), i);
    std::sort(keys.begin(), keys.end());
    std::vector<Solid> ordered;
    ordered.reserve(solids.size());
    for (const auto& key : keys) ordered.push_back(std::move(solids[key.second]));
    solids = std::move(ordered);
}

// Balanced pairwise tree: each round pairs neighbouring operands and combines the pairs
// in parallel (pairs share nothing), until one solid remains.
Solid reduceBalanced(std::vector<Solid> solids, BooleanOp op)
{
    while (solids.size() > 1) {
        orderAlongSpace(solids);
        const std::size_t pairs = solids.size() / 2;
        std::vector<Solid> next(pairs + solids.size() % 2);
        runParallelBatch(pairs, [&](std::uint64_t i) {
            next[i] = booleanOp(std::move(solids[2 * i]), std::move(solids[2 * i + 1]), op);
        });
        if (solids.size() % 2) next.back() = std::move(solids.back());
        solids = std::move(next);
    }
    return std::move(solids.front());
}

} // namespace

Solid batchBoolean(std::vector<Solid> operands, BooleanOp op)
{
    if (operands.empty()) return Solid();
    for (const Solid& s : operands)
        if (s.status() != kSolidOk) {
            Solid failed;
            failed.impl_->status = s.status();
            return failed;
        }
    if (op == BooleanOp::Subtract) {
        Solid first = std::move(operands.front());
        operands.erase(operands.begin());
        if (operands.empty()) return first;
        return booleanOp(std::move(first), batchBoolean(std::move(operands), BooleanOp::Union), op);
    }
    if (op == BooleanOp::Intersect) return reduceBalanced(std::move(operands), op);

    // Union: operands whose boxes touch no other operand's box join without a boolean.
    std::vector<bool> touches(operands.size(), false);
    for (std::size_t i = 0; i < operands.size(); ++i)
        for (std::size_t j = i + 1; j < operands.size(); ++j)
            if (!operands[i].isEmpty() && !operands[j].isEmpty() &&
                boxesTouch(operands[i].impl_->box(), operands[j].impl_->box()))
                touches[i] = touches[j] = true;
    std::vector<Solid> overlapping;
    Solid joined;
    for (std::size_t i = 0; i < operands.size(); ++i) {
        if (touches[i]) overlapping.push_back(std::move(operands[i]));
        else joined = booleanOp(std::move(joined), std::move(operands[i]), BooleanOp::Union);
    }
    if (overlapping.empty()) return joined;
    return booleanOp(reduceBalanced(std::move(overlapping), op), std::move(joined), BooleanOp::Union);
}
