// Solid kernel over CGAL's exact-constructions kernel and corefinement booleans.
//
// Exact constructions matter: chained booleans on coplanar-heavy input (grids of
// overlapping cubes) produce intersection points that, rounded, make the next operand
// self-intersect. Intermediates therefore stay exact until the final mesh is read.
//
// Solids are kept as closed sheets (see solid_sheets.h): operands that touch themselves at
// a vertex or along an edge, and results where solids meet that way, which the toolkit's
// own result builder refuses, are built from the corefined faces instead.
// This is the only translation unit that includes CGAL (its headers are heavy).
#include "mesh_services/solid_kernel.h"

#include "common/batch_runner.h"

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Exact_rational.h>
// Before the corefinement: these replace its box search, and its triangulation traits
// and intersection points for the exact kernel.
#include "mesh_services/corefinement_boxes.h"
#include "mesh_services/exact_intersection.h"
#include "mesh_services/plane_projection.h"
#include <CGAL/Polygon_mesh_processing/connected_components.h>
#include <CGAL/Polygon_mesh_processing/Non_manifold_feature_map.h>
// The corefinement's own checks stay on in release builds. Where one of its invariants
// fails (on some touching input it cannot find again a constrained edge it inserted), the
// unchecked code goes on to write a flag through the end of a map, damaging memory that a
// later request then trips over. Checked, it throws, and the boolean reports that it
// failed. Only the corefinement visitor is compiled so: its dependencies come first, with
// the checks off as everywhere else (on everywhere, they slow the kernel many times over).
#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Polygon_mesh_processing/intersection.h>
#include <CGAL/Polygon_mesh_processing/internal/Corefinement/face_graph_utils.h>
#include <CGAL/Polygon_mesh_processing/internal/Corefinement/predicates.h>
#include <CGAL/Projection_traits_3.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>
#include <CGAL/boost/graph/Euler_operations.h>
#include <CGAL/boost/graph/copy_face_graph.h>
#include <CGAL/boost/graph/named_params_helper.h>
#pragma push_macro("CGAL_assertion")
#pragma push_macro("CGAL_assertion_code")
#undef CGAL_assertion
#undef CGAL_assertion_code
#define CGAL_assertion(EX) ((EX) ? static_cast<void>(0) : ::CGAL::assertion_fail(#EX, __FILE__, __LINE__))
#define CGAL_assertion_code(CODE) CODE
#include <CGAL/Polygon_mesh_processing/internal/Corefinement/Visitor.h>
#pragma pop_macro("CGAL_assertion_code")
#pragma pop_macro("CGAL_assertion")
#include <CGAL/Polygon_mesh_processing/corefinement.h>
#include <CGAL/Polygon_mesh_processing/orientation.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/Polygon_mesh_processing/repair_degeneracies.h>
#include <CGAL/Polygon_mesh_processing/shape_predicates.h>
#include <CGAL/Side_of_triangle_mesh.h>
#include <CGAL/box_intersection_d.h>

#include "mesh_services/box_pairs.h"
#include "mesh_services/coincident_points.h"
#include "mesh_services/halfedge_fill.h"
#include "mesh_services/planar_patches.h"
#include "mesh_services/solid_sheets.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace PMP = CGAL::Polygon_mesh_processing;

namespace {

using Kernel = CGAL::Exact_predicates_exact_constructions_kernel;
using Point = Kernel::Point_3;
using Mesh = CGAL::Surface_mesh<Point>;
// The validity checks only ask predicates, which this kernel answers exactly and fast.
using CheckKernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using CheckMesh = CGAL::Surface_mesh<CheckKernel::Point_3>;

bool boxesTouch(const CGAL::Bbox_3& a, const CGAL::Bbox_3& b) { return CGAL::do_overlap(a, b); }

template <typename AnyMesh>
CGAL::Bbox_3 boxOf(const AnyMesh& mesh)
{
    CGAL::Bbox_3 box;
    for (const auto v : mesh.vertices()) box += mesh.point(v).bbox();
    return box;
}

// Each face of a solid carries the number of its input triangle's plane, turned faces an
// odd one: faces that share a number lie in one plane and face the same way, so the
// flat-face pass needs no exact test to know it. Numbers are never reused in a process.
constexpr const char* kPlaneProperty = "f:plane";
using PlaneMap = Mesh::Property_map<Mesh::Face_index, std::uint64_t>;
std::atomic<std::uint64_t> nextPlane{2};

PlaneMap planesOf(Mesh& mesh)
{
    return mesh.add_property_map<Mesh::Face_index, std::uint64_t>(kPlaneProperty, planar_patches::kNoPlane).first;
}

void numberPlanes(Mesh& mesh)
{
    const PlaneMap plane = planesOf(mesh);
    std::uint64_t next = nextPlane.fetch_add(2 * mesh.number_of_faces());
    for (const auto f : mesh.faces()) {
        plane[f] = next;
        next += 2;
    }
}

// Faces turned round take the other number of their plane.
void turnPlanes(Mesh& mesh)
{
    const auto [plane, numbered] = mesh.property_map<Mesh::Face_index, std::uint64_t>(kPlaneProperty);
    if (!numbered) return;
    for (const auto f : mesh.faces())
        if (plane[f] != planar_patches::kNoPlane) plane[f] ^= 1;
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

// Calls visit(corners) with each face's corner positions in double precision, each
// vertex read once (a vertex is a corner of six faces, and reading one costs).
template <typename Visit>
void forEachFaceInDoubles(const Mesh& mesh, Visit&& visit)
{
    std::vector<std::array<double, 3>> at(mesh.num_vertices());
    for (const auto v : mesh.vertices()) at[v.idx()] = toDoubles(mesh.point(v));
    for (const auto f : mesh.faces()) {
        std::array<std::array<double, 3>, 3> c{};
        int k = 0;
        for (const auto v : CGAL::vertices_around_face(mesh.halfedge(f), mesh)) c[k++] = at[v.idx()];
        visit(c);
    }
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

// A connected, closed piece of a solid. Pieces do not cross one another; one may lie in
// another's cavity. A boolean need only combine the pieces whose boxes meet the other
// operand; the rest keep or lose their place without any work.
struct Part {
    Part() = default;
    // The toolkit's mesh moves without throwing but does not say so; without this, every
    // growth of a vector of parts would copy all the meshes in it.
    Part(Part&&) noexcept = default;
    Part& operator=(Part&&) noexcept = default;

    Mesh mesh;
    CGAL::Bbox_3 box;
    bool settled = true; // see settleCoordinates
    // Some vertex shares its position with another of the same solid: sheets that touch
    // at a vertex or along an edge. The corefinement must then be told which vertices
    // and edges coincide.
    bool pinched = false;
    // A single outward shell: a piece of volume on its own. Worked out when first asked
    // (see isOutward); false when unknown.
    std::optional<bool> outward;
};

// The sign of a closed piece's volume, or 0 when it is too flat to tell. The signed
// volume is summed from double coordinates relative to the box corner and must exceed a
// bound on its rounding error, so that a sign given is never wrong. `toDoubles` reads a
// point; `coordinateError` bounds its error relative to the largest magnitude.
template <typename AnyMesh, typename ToDoubles>
int volumeSign(const AnyMesh& mesh, const CGAL::Bbox_3& box, double coordinateError, ToDoubles toDoubles)
{
    const double origin[3] = {box.xmin(), box.ymin(), box.zmin()};
    double sixVolume = 0;
    for (const auto f : mesh.faces()) {
        std::array<std::array<double, 3>, 3> c{};
        int k = 0;
        for (const auto v : CGAL::vertices_around_face(mesh.halfedge(f), mesh)) c[k++] = toDoubles(mesh.point(v));
        for (auto& corner : c)
            for (int i = 0; i < 3; ++i) corner[i] -= origin[i];
        sixVolume += sixTetrahedronVolume(c);
    }
    double extent = 0, magnitude = 0;
    for (int k = 0; k < 3; ++k) {
        extent = std::max(extent, box.max(k) - box.min(k));
        magnitude = std::max({magnitude, std::abs(box.min(k)), std::abs(box.max(k))});
    }
    const double error = coordinateError * magnitude + DBL_EPSILON * extent;
    const double bound = 64.0 * static_cast<double>(mesh.number_of_faces()) * extent * extent * (error + DBL_EPSILON * extent);
    if (std::abs(sixVolume) > bound) return sixVolume > 0 ? 1 : -1;
    if (coordinateError != 0 || !std::isfinite(sixVolume)) return 0;
    // The bound is loose for a thin body far larger than it is thick (a slab of plate);
    // with the coordinates exact, the sum can be made exact instead.
    using Exact = CGAL::Exact_rational;
    Exact exact(0);
    for (const auto f : mesh.faces()) {
        std::array<std::array<Exact, 3>, 3> c;
        int k = 0;
        for (const auto v : CGAL::vertices_around_face(mesh.halfedge(f), mesh)) {
            const auto p = toDoubles(mesh.point(v));
            c[k++] = {Exact(p[0]), Exact(p[1]), Exact(p[2])};
        }
        exact += c[0][0] * (c[1][1] * c[2][2] - c[1][2] * c[2][1]) - c[0][1] * (c[1][0] * c[2][2] - c[1][2] * c[2][0]) +
                 c[0][2] * (c[1][0] * c[2][1] - c[1][1] * c[2][0]);
    }
    return CGAL::sign(exact);
}

// Whether a closed component is an outward shell of clearly non-zero volume.
bool isOutwardShell(const Mesh& mesh, const CGAL::Bbox_3& box)
{
    return volumeSign(mesh, box, 0x1p-40, toDoubles) > 0; // see toDoubles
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
        const auto [planes, numbered] = mesh.property_map<Mesh::Face_index, std::uint64_t>(kPlaneProperty);
        for (std::size_t c = 0; c < count && representable; ++c) {
            Part part;
            part.settled = settled;
            const PlaneMap partPlanes = planesOf(part.mesh);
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
                const Mesh::Face_index added = part.mesh.add_face(corner[0], corner[1], corner[2]);
                representable = added != Mesh::null_face();
                if (!representable) break;
                if (numbered) partPlanes[added] = planes[grouped[i]];
            }
            part.box = boxOf(part.mesh);
            split.push_back(std::move(part));
        }
        if (representable) {
            for (Part& part : split) parts.push_back(std::move(part));
            return;
        }
    }
    mesh.remove_property_map(component);
    Part whole;
    whole.box = boxOf(mesh);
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

// Edges where a boolean cut its operands, and the operand face each face came from.
constexpr const char* kIntersectionEdges = "e:intersection";
constexpr const char* kOriginProperty = "f:origin";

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
// `testAll`: compare the faces of every pair of pieces, as when the kernel has found that
// nothing meets (the usual shortcuts bet on the opposite).
bool takeOutApartPieces(std::vector<Part> (&near)[2], BooleanOp op, std::vector<Part>& out, bool testAll = false)
{
    if (!testAll && near[0].size() < 2 && near[1].size() < 2) return false;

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
    const bool granted = !testAll && boxesTouch(near[0][largest[0]].box, near[1][largest[1]].box);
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
                turnPlanes(part.mesh);
                part.outward = false;
            }
            out.push_back(std::move(part));
        }
    }
    for (int k = 0; k < 2; ++k) near[k] = std::move(left[k]);
    return true;
}

// Operands the kernel found not to meet, as they were before it: split into their pieces
// again and decided by point queries (see takeOutApartPieces). True when nothing is left to
// combine; otherwise the pieces still to combine are in `near`.
bool decideApart(Mesh x, Mesh y, std::vector<Part> (&near)[2], BooleanOp op, std::vector<Part>& out)
{
    Mesh* sides[2] = {&x, &y};
    for (int k = 0; k < 2; ++k) {
        Mesh& m = *sides[k];
        if (auto [map, found] = m.property_map<Mesh::Face_index, std::uint32_t>(kOriginProperty); found)
            m.remove_property_map(map);
        if (auto [map, found] = m.property_map<Mesh::Edge_index, bool>(kIntersectionEdges); found)
            m.remove_property_map(map);
        near[k].clear();
        addComponents(std::move(m), true, near[k]);
    }
    takeOutApartPieces(near, op, out, true);
    return near[0].empty() || near[1].empty();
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

// One mesh per component of closed sheets. Each component is a closed, oriented
// 2-manifold by construction; false if the halfedge structure refuses one anyway.
template <typename AnyMesh, typename Point>
bool meshesFromSheets(const std::vector<Point>& points, const solid_sheets::Sheets& sheets, std::vector<AnyMesh>& out)
{
    using solid_sheets::Triangle;
    constexpr std::uint32_t kNone = UINT32_MAX;
    const std::uint32_t count = sheets.componentCount;
    out.resize(count);
    if (count == 1)
        return halfedge_fill::fill(out[0], sheets.pointOf.size(), [&](std::size_t v) { return points[sheets.pointOf[v]]; },
                                   sheets.triangles, sheets.twin);
    // Each component numbers its own vertices and triangles, in the order first met.
    std::vector<std::uint32_t> localVertex(sheets.pointOf.size(), kNone);
    std::vector<std::uint32_t> localTriangle(sheets.triangles.size());
    std::vector<std::vector<std::uint32_t>> vertices(count); // per component: its vertices' sheet numbers
    std::vector<std::vector<Triangle>> triangles(count);
    for (std::size_t t = 0; t < sheets.triangles.size(); ++t) {
        const std::uint32_t c = sheets.component[t];
        localTriangle[t] = static_cast<std::uint32_t>(triangles[c].size());
        Triangle local{};
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t v = sheets.triangles[t][k];
            if (localVertex[v] == kNone) {
                localVertex[v] = static_cast<std::uint32_t>(vertices[c].size());
                vertices[c].push_back(v);
            }
            local[k] = localVertex[v];
        }
        triangles[c].push_back(local);
    }
    std::vector<std::vector<std::uint32_t>> twins(count);
    for (std::uint32_t c = 0; c < count; ++c) twins[c].resize(3 * triangles[c].size());
    for (std::uint32_t h = 0; h < sheets.twin.size(); ++h) {
        const std::uint32_t g = sheets.twin[h];
        twins[sheets.component[h / 3]][3 * localTriangle[h / 3] + h % 3] = 3 * localTriangle[g / 3] + g % 3;
    }
    for (std::uint32_t c = 0; c < count; ++c) {
        const auto& own = vertices[c];
        if (!halfedge_fill::fill(out[c], own.size(), [&](std::size_t v) { return points[sheets.pointOf[own[v]]]; },
                                 triangles[c], twins[c]))
            return false;
    }
    return true;
}

// Zero-area triangles (a T-junction's crack closed by a flat triangle, slivers) are
// collapsed or flipped away; the toolkit's routine moves no point. False when the piece
// is no longer a closed surface afterwards.
bool dropDegenerateFaces(CheckMesh& mesh)
{
    const auto degenerate = [&](CheckMesh::Face_index f) { return PMP::is_degenerate_triangle_face(f, mesh); };
    if (std::none_of(mesh.faces().begin(), mesh.faces().end(), degenerate)) return true;
    PMP::remove_degenerate_faces(mesh);
    if (mesh.has_garbage()) mesh.collect_garbage();
    return CGAL::is_valid_polygon_mesh(mesh) && CGAL::is_closed(mesh) &&
           std::none_of(mesh.faces().begin(), mesh.faces().end(), degenerate);
}

// How a surface's triangles meet apart from their shared vertices and edges.
enum class Contact {
    None,
    Faces,    // coplanar triangles facing opposite ways: sheets touching face to face
    Crossing, // the surface crosses itself
};

struct CrossingFound {};

// Judges how a pair of triangles meets. Corners at one position (a pinched vertex, an
// edge shared by two sheets, an edge or a vertex of the mesh) are contact, not crossing,
// unless the triangles also meet beyond them.
class ContactJudge {
public:
    using P = CheckKernel::Point_3;
    using Tri = std::array<P, 3>;
    using Corners = std::array<std::uint32_t, 3>; // vertex indices of a triangle

    // The same judgement for two triangles of one mesh. Most pairs whose boxes meet are
    // neighbours that meet only at the corners they share; one or two orientation tests
    // settle those before the full judgement.
    Contact judge(const Tri& a, const Corners& ia, const Tri& b, const Corners& ib) const
    {
        int shared = 0, atA = 0, atB = 0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                if (ia[i] == ib[j]) {
                    ++shared;
                    atA += i;
                    atB += j;
                }
        if (shared == 2) {
            // atB is the sum of b's two shared corners, so 3 - atB is its free one.
            const CGAL::Orientation o = CGAL::orientation(a[0], a[1], a[2], b[3 - atB]);
            if (o != CGAL::COPLANAR) return Contact::None;
        } else if (shared == 1) {
            // A triangle whose other two corners lie strictly on one side of the other's
            // plane touches that plane only at the shared corner.
            if (strictlyOneSide(a, b[(atB + 1) % 3], b[(atB + 2) % 3]) ||
                strictlyOneSide(b, a[(atA + 1) % 3], a[(atA + 2) % 3]))
                return Contact::None;
        }
        return judge(a, b);
    }

    Contact judge(const Tri& a, const Tri& b) const
    {
        int shared = 0;
        std::array<int, 3> match{-1, -1, -1}; // corner of b at each corner of a
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                if (a[i] == b[j]) {
                    match[i] = j;
                    ++shared;
                }
        if (shared == 0)
            return CGAL::do_intersect(CheckKernel::Triangle_3(a[0], a[1], a[2]), CheckKernel::Triangle_3(b[0], b[1], b[2]))
                       ? Contact::Crossing
                       : Contact::None;
        if (shared == 3) return sameFacing(a, b) ? Contact::Crossing : Contact::Faces;
        if (shared == 2) {
            const int free = match[0] < 0 ? 0 : match[1] < 0 ? 1 : 2;
            const P& p = a[(free + 1) % 3];
            const P& q = a[(free + 2) % 3];
            const P& r = otherCorner(b, p, q);
            if (CGAL::orientation(p, q, a[free], r) != CGAL::COPLANAR) return Contact::None;
            if (CGAL::coplanar_orientation(p, q, a[free], r) != CGAL::POSITIVE) return Contact::None;
            return facing(a, b);
        }
        const int at = match[0] >= 0 ? 0 : match[1] >= 0 ? 1 : 2;
        const P& p = a[at];
        const P& a1 = a[(at + 1) % 3];
        const P& a2 = a[(at + 2) % 3];
        const P& b1 = b[(match[at] + 1) % 3];
        const P& b2 = b[(match[at] + 2) % 3];
        // Coplanar triangles with one corner in common lie within their angles at it, each
        // under a half turn, so they meet beyond it only where a side of one enters the
        // other's angle; the far sides need no test. That is every pair of a fan that is
        // not neighbours: the caps of each tessellated cylinder.
        const bool coplanar =
            CGAL::orientation(p, a1, a2, b1) == CGAL::COPLANAR && CGAL::orientation(p, a1, a2, b2) == CGAL::COPLANAR;
        const auto farSidesMeet = [&] {
            const CheckKernel::Triangle_3 ta(a[0], a[1], a[2]), tb(b[0], b[1], b[2]);
            return CGAL::do_intersect(CheckKernel::Segment_3(a1, a2), tb) ||
                   CGAL::do_intersect(CheckKernel::Segment_3(b1, b2), ta);
        };
        const bool beyond = enters(p, a1, b1, b2) || enters(p, a2, b1, b2) || enters(p, b1, a1, a2) ||
                            enters(p, b2, a1, a2) || (!coplanar && farSidesMeet());
        return beyond ? facing(a, b) : Contact::None;
    }

private:
    static bool strictlyOneSide(const Tri& t, const P& p, const P& q)
    {
        const CGAL::Orientation o = CGAL::orientation(t[0], t[1], t[2], p);
        return o != CGAL::COPLANAR && o == CGAL::orientation(t[0], t[1], t[2], q);
    }
    static const P& otherCorner(const Tri& t, const P& p, const P& q)
    {
        for (const P& c : t)
            if (c != p && c != q) return c;
        return t[0];
    }
    // Whether the edge from p to e goes into the triangle (p, c, d) beyond p.
    static bool enters(const P& p, const P& e, const P& c, const P& d)
    {
        if (CGAL::orientation(p, c, d, e) != CGAL::COPLANAR) return false;
        const auto within = [&](const P& side, const P& across) {
            const CGAL::Orientation o = CGAL::coplanar_orientation(p, side, across, e);
            if (o == CGAL::POSITIVE) return true;
            return o == CGAL::COLLINEAR && CGAL::angle(e, p, side) == CGAL::ACUTE;
        };
        return within(c, d) && within(d, c);
    }
    // Coplanar triangles: whether their normals agree, seen from a point off the plane.
    static bool sameFacing(const Tri& a, const Tri& b)
    {
        const auto u = a[1] - a[0], v = a[2] - a[0];
        const P off = a[0] + CGAL::cross_product(u, v);
        const CGAL::Orientation sa = CGAL::orientation(a[0], a[1], a[2], off);
        return sa != CGAL::COPLANAR && sa == CGAL::orientation(b[0], b[1], b[2], off);
    }
    // Triangles that overlap: touching sheets if coplanar and opposite, crossing otherwise.
    static Contact facing(const Tri& a, const Tri& b)
    {
        for (const P& c : b)
            if (CGAL::orientation(a[0], a[1], a[2], c) != CGAL::COPLANAR) return Contact::Crossing;
        return sameFacing(a, b) ? Contact::Crossing : Contact::Faces;
    }
};

using FacePair = std::pair<CheckMesh::Face_index, CheckMesh::Face_index>;

// Past this many grid entries or box tests per face, the grid search costs more than the
// toolkit's segment tree (long triangles along every axis); a tessellated surface makes
// a few dozen.
constexpr std::size_t kGridCostPerFace = 256;

box_pairs::Box floatBox(const CGAL::Bbox_3& b, std::uint32_t id)
{
    return box_pairs::around({b.xmin(), b.ymin(), b.zmin()}, {b.xmax(), b.ymax(), b.zmax()}, id);
}

// Calls report(a, b) once for each pair of overlapping boxes, with their ids: through the
// grid, or the toolkit's segment tree where the grid declines.
template <typename Report>
void forOverlappingBoxes(const std::vector<box_pairs::Box>& boxes, Report&& report)
{
    if (box_pairs::overlappingPairs(boxes, kGridCostPerFace, report)) return;
    using Box = CGAL::Box_intersection_d::Box_with_info_d<double, 3, std::uint32_t,
                                                          CGAL::Box_intersection_d::ID_FROM_BOX_ADDRESS>;
    std::vector<Box> tree;
    tree.reserve(boxes.size());
    for (const box_pairs::Box& b : boxes)
        tree.emplace_back(CGAL::Bbox_3(b.lo[0], b.lo[1], b.lo[2], b.hi[0], b.hi[1], b.hi[2]), b.id);
    std::vector<const Box*> order;
    order.reserve(tree.size());
    for (const Box& b : tree) order.push_back(&b);
    CGAL::box_self_intersection_d<CGAL::Sequential_tag>(
        order.begin(), order.end(), [&](const Box* x, const Box* y) { report(x->info(), y->info()); },
        std::ptrdiff_t(2000));
}

// The worst contact among the surface's triangles. Stops at the first crossing, which
// goes to `crossing`; the pairs in face contact go to `touching`.
Contact selfContact(const CheckMesh& mesh, std::vector<FacePair>& touching, FacePair& crossing)
{
    std::vector<ContactJudge::Corners> corners(mesh.num_faces());
    const auto triangle = [&](std::uint32_t f) {
        const ContactJudge::Corners& c = corners[f];
        return ContactJudge::Tri{mesh.point(CheckMesh::Vertex_index(c[0])), mesh.point(CheckMesh::Vertex_index(c[1])),
                                 mesh.point(CheckMesh::Vertex_index(c[2]))};
    };
    std::vector<box_pairs::Box> boxes;
    boxes.reserve(mesh.number_of_faces());
    const ContactJudge judge;
    Contact worst = Contact::None;
    const auto record = [&](std::uint32_t f, std::uint32_t g, Contact c) {
        if (c == Contact::Crossing) {
            crossing = {CheckMesh::Face_index(f), CheckMesh::Face_index(g)};
            throw CrossingFound{};
        }
        if (c == Contact::Faces) {
            worst = Contact::Faces;
            touching.emplace_back(CheckMesh::Face_index(f), CheckMesh::Face_index(g));
        }
    };
    const auto judgePair = [&](std::uint32_t f, std::uint32_t g) {
        record(f, g, judge.judge(triangle(f), corners[f], triangle(g), corners[g]));
    };
    try {
        for (const auto f : mesh.faces()) {
            int k = 0;
            for (const auto v : CGAL::vertices_around_face(mesh.halfedge(f), mesh)) corners[f.idx()][k++] = v.idx();
            const ContactJudge::Tri t = triangle(f.idx());
            // A flat triangle has no plane to judge against; it meets itself.
            if (CGAL::collinear(t[0], t[1], t[2])) {
                record(f.idx(), f.idx(), judge.judge(t, t));
                continue;
            }
            boxes.push_back(floatBox(t[0].bbox() + t[1].bbox() + t[2].bbox(), f.idx()));
        }
        forOverlappingBoxes(boxes, judgePair);
    } catch (const CrossingFound&) {
        return Contact::Crossing;
    }
    return worst;
}

// Where a body folds back onto itself or two sheets share a face, both sides usually
// carry the same tessellation of the shared region: a face and its twin are meshed from
// the same edge polygons. Such a region bounds no material, and dropping both sides
// leaves a closed surface. The triangles in face contact are grouped by the pairs that
// overlap; a group whose directed edges cancel (by position) is dropped. Nothing when no
// group cancels.
std::optional<std::vector<solid_sheets::Triangle>> withoutCancellingFaces(
    const std::vector<CheckKernel::Point_3>& points, const std::vector<solid_sheets::Triangle>& triangles,
    const std::vector<std::pair<ContactJudge::Tri, ContactJudge::Tri>>& pairs)
{
    using P = CheckKernel::Point_3;
    // Contact triangles by their corners, rotated to start at the least point.
    using Key = std::array<P, 3>;
    const auto keyOf = [](Key t) {
        const auto least = std::min_element(t.begin(), t.end()) - t.begin();
        std::rotate(t.begin(), t.begin() + least, t.end());
        return t;
    };
    std::map<Key, std::uint32_t> slot;
    std::vector<std::uint32_t> parent;
    const auto find = [&](std::uint32_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    const auto slotOf = [&](const ContactJudge::Tri& t) {
        const auto [it, added] = slot.emplace(keyOf(t), static_cast<std::uint32_t>(parent.size()));
        if (added) parent.push_back(it->second);
        return it->second;
    };
    for (const auto& [a, b] : pairs) {
        const std::uint32_t x = find(slotOf(a)), y = find(slotOf(b));
        if (x != y) parent[x] = y;
    }
    // Which input triangle each contact triangle is; a position stands for its point.
    std::vector<std::uint32_t> triangleOf(parent.size(), UINT32_MAX);
    for (std::uint32_t t = 0; t < triangles.size(); ++t) {
        const auto it = slot.find(keyOf({points[triangles[t][0]], points[triangles[t][1]], points[triangles[t][2]]}));
        if (it != slot.end() && triangleOf[it->second] == UINT32_MAX) triangleOf[it->second] = t;
    }
    if (std::find(triangleOf.begin(), triangleOf.end(), UINT32_MAX) != triangleOf.end()) return std::nullopt;

    std::map<std::uint32_t, std::map<std::pair<P, P>, int>> edges; // group -> undirected edge -> net count
    for (const auto& [key, i] : slot)
        for (int k = 0; k < 3; ++k) {
            const P& u = key[k];
            const P& v = key[(k + 1) % 3];
            edges[find(i)][u < v ? std::pair(u, v) : std::pair(v, u)] += u < v ? 1 : -1;
        }
    std::vector<bool> drop(triangles.size(), false);
    bool any = false;
    for (const auto& [key, i] : slot) {
        const auto& net = edges[find(i)];
        if (std::all_of(net.begin(), net.end(), [](const auto& e) { return e.second == 0; })) {
            drop[triangleOf[i]] = true;
            any = true;
        }
    }
    if (!any) return std::nullopt;
    std::vector<solid_sheets::Triangle> kept;
    for (std::uint32_t t = 0; t < triangles.size(); ++t)
        if (!drop[t]) kept.push_back(triangles[t]);
    return kept;
}

// Orients closed pieces that do not cross one another so that each bounds material on
// its inner side, by their winding: a piece nested in another and facing the other way
// (as given) turns material to void or void to material, so it is a cavity, or an island
// in a cavity; a nested piece facing the same way as the piece around it changes nothing
// (material inside material: pieces of one operand are joined) and is marked redundant.
// The outermost pieces face outwards, so a mirrored object, every shell turned, is turned
// right as a whole. Fills, per piece, `outermost` (nested in none), `redundant` and
// `material` (it bounds material rather than a void); false when a piece is too flat to
// orient.
bool orientPieces(std::vector<CheckMesh>& pieces, std::vector<bool>& outermost, std::vector<bool>& redundant,
                  std::vector<bool>& material)
{
    const auto exactDoubles = [](const CheckKernel::Point_3& p) { return std::array<double, 3>{p.x(), p.y(), p.z()}; };
    const std::size_t n = pieces.size();
    std::vector<CGAL::Bbox_3> boxes;
    for (const CheckMesh& m : pieces) boxes.push_back(boxOf(m));
    std::vector<int> sign(n);
    for (std::size_t i = 0; i < n; ++i)
        if ((sign[i] = volumeSign(pieces[i], boxes[i], 0.0, exactDoubles)) == 0) return false;
    // One search tree per containing piece serves every piece inside it (a cluster's box
    // holds many small pieces).
    std::vector<std::unique_ptr<CGAL::Side_of_triangle_mesh<CheckMesh, CheckKernel>>> sides(n);
    std::vector<std::vector<std::size_t>> around(n); // the pieces each piece lies inside
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i || !boxContains(boxes[j], boxes[i])) continue;
            // Pieces may touch, so a vertex on the other piece's surface says nothing; and
            // pieces that rounding made overlap a little have a vertex or two inside each
            // other. A piece lies inside only when none of its vertices lies outside.
            if (!sides[j]) sides[j] = std::make_unique<CGAL::Side_of_triangle_mesh<CheckMesh, CheckKernel>>(pieces[j]);
            bool inside = false, outside = false;
            for (const auto v : pieces[i].vertices()) {
                const CGAL::Bounded_side where = (*sides[j])(pieces[i].point(v));
                inside = inside || where == CGAL::ON_BOUNDED_SIDE;
                outside = where == CGAL::ON_UNBOUNDED_SIDE;
                if (outside) break;
            }
            if (inside && !outside) around[i].push_back(j);
        }
    // Pieces from the outside in: the nearest piece around one is the one nested deepest.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t l, std::size_t r) { return around[l].size() < around[r].size(); });
    material.assign(n, true);
    outermost.assign(n, true);
    redundant.assign(n, false);
    // Facing relative to the outermost piece around: an outermost piece that faces inwards
    // turns the meaning of every facing inside it.
    std::vector<int> relative = sign;
    for (const std::size_t i : order) {
        if (around[i].empty()) {
            if (sign[i] < 0)
                for (std::size_t j = 0; j < n; ++j)
                    if (std::find(around[j].begin(), around[j].end(), i) != around[j].end()) relative[j] = -relative[j];
            relative[i] = 1;
        } else {
            const std::size_t k = *std::max_element(around[i].begin(), around[i].end(), [&](std::size_t l, std::size_t r) {
                return around[l].size() < around[r].size();
            });
            outermost[i] = false;
            redundant[i] = relative[i] == relative[k];
            material[i] = redundant[i] ? material[k] : !material[k];
        }
        if ((sign[i] > 0) != material[i]) PMP::reverse_face_orientations(pieces[i]);
    }
    return true;
}

// Results that are no 2-manifold: after corefinement, the faces of both operands are
// grouped into patches bounded by the intersection edges; each patch lies wholly inside,
// outside or on the other operand, which one point per patch decides. The kept patches
// are joined by position and split into closed sheets, so solids that touch along an
// edge or at a vertex stay apart instead of being refused.

using EdgeFlags = Mesh::Property_map<Mesh::Edge_index, bool>;
constexpr std::uint32_t kNoPatch = UINT32_MAX;

std::vector<std::uint32_t> patchesOf(const Mesh& m, const EdgeFlags& constrained, std::uint32_t& count)
{
    std::vector<std::uint32_t> patch(m.num_faces(), kNoPatch);
    std::vector<Mesh::Face_index> stack;
    count = 0;
    for (const auto f : m.faces()) {
        if (patch[f.idx()] != kNoPatch) continue;
        patch[f.idx()] = count;
        stack.push_back(f);
        while (!stack.empty()) {
            const auto g = stack.back();
            stack.pop_back();
            for (const auto h : CGAL::halfedges_around_face(m.halfedge(g), m)) {
                if (constrained[m.edge(h)]) continue;
                const auto n = m.face(m.opposite(h));
                if (n == Mesh::null_face() || patch[n.idx()] != kNoPatch) continue;
                patch[n.idx()] = count;
                stack.push_back(n);
            }
        }
        ++count;
    }
    return patch;
}

enum class Where : std::uint8_t { Unknown, In, Out, Same, Opposite };

Kernel::Triangle_3 triangleOf(const Mesh& m, Mesh::Face_index f)
{
    const auto h = m.halfedge(f);
    return {m.point(m.source(h)), m.point(m.target(h)), m.point(m.target(m.next(h)))};
}

// Where each patch of `m` lies relative to `other`, decided at the centroid of one of its
// faces. A centroid on the other surface lies in a coplanar patch: a face of the other
// holding it tells whether the two face the same way. A face that only touches the other
// surface there is passed over for the next face of its patch.
std::vector<Where> classifyPatches(const Mesh& m, const std::vector<std::uint32_t>& patch, std::uint32_t count,
                                   const Mesh& other)
{
    constexpr std::size_t kTries = 4;
    std::vector<std::vector<Mesh::Face_index>> candidates(count);
    for (const auto f : m.faces())
        if (candidates[patch[f.idx()]].size() < kTries) candidates[patch[f.idx()]].push_back(f);
    std::vector<Where> where(count, Where::Unknown);
    const CGAL::Side_of_triangle_mesh<Mesh, Kernel> side(other);
    std::vector<FaceBox> otherBoxes;
    for (const auto g : other.faces()) otherBoxes.emplace_back(triangleOf(other, g).bbox(), g.idx());
    for (std::size_t round = 0; round < kTries; ++round) {
        std::vector<FaceBox> queries;
        std::vector<std::pair<std::uint32_t, Point>> centroid; // patch, point, per query
        for (std::uint32_t p = 0; p < count; ++p) {
            if (where[p] != Where::Unknown || round >= candidates[p].size()) continue;
            const auto t = triangleOf(m, candidates[p][round]);
            const Point c = CGAL::centroid(t[0], t[1], t[2]);
            const CGAL::Bounded_side s = side(c);
            if (s == CGAL::ON_BOUNDED_SIDE) where[p] = Where::In;
            else if (s == CGAL::ON_UNBOUNDED_SIDE) where[p] = Where::Out;
            else {
                queries.emplace_back(c.bbox(), centroid.size());
                centroid.emplace_back(p, c);
            }
        }
        if (queries.empty()) continue;
        CGAL::box_intersection_d(queries.begin(), queries.end(), otherBoxes.begin(), otherBoxes.end(),
                                 [&](const FaceBox& q, const FaceBox& b) {
                                     const auto& [p, c] = centroid[q.info()];
                                     if (where[p] != Where::Unknown) return;
                                     const auto g = triangleOf(other, Mesh::Face_index(static_cast<Mesh::size_type>(b.info())));
                                     if (!g.has_on(c)) return;
                                     const auto f = triangleOf(m, candidates[p][round]);
                                     for (int k = 0; k < 3; ++k)
                                         if (CGAL::orientation(g[0], g[1], g[2], f[k]) != CGAL::COPLANAR) return;
                                     const Point off = g[0] + CGAL::cross_product(g[1] - g[0], g[2] - g[0]);
                                     where[p] = CGAL::orientation(f[0], f[1], f[2], off) == CGAL::POSITIVE ? Where::Same
                                                                                                            : Where::Opposite;
                                 });
    }
    return where;
}

// Which faces a boolean keeps; `side` 0 is the first operand. Coincident faces facing the
// same way are kept once, from the first operand.
bool keepFace(Where w, int side, BooleanOp op)
{
    switch (op) {
    case BooleanOp::Union: return w == Where::Out || (side == 0 && w == Where::Same);
    case BooleanOp::Intersect: return w == Where::In || (side == 0 && w == Where::Same);
    case BooleanOp::Subtract: return side == 0 ? w == Where::Out || w == Where::Opposite : w == Where::In;
    }
    return false;
}

// Records, through a corefinement whose result is written into x or y, which operand face
// each face of the result was cut from: a face of x or y keeps its origin when it is
// split, and a face copied into the result takes its source's.
class OriginRecorder : public PMP::Corefinement::Default_visitor<Mesh> {
public:
    using Origins = planar_patches::Origins<Point>;

    // Thrown, with both operands as they were, where the corefinement found no
    // intersection and was told to stop then.
    struct NothingMeets {};

    // `reverseY`: y's faces enter the result turned (a difference); their origins are
    // recorded turned too, so that each origin faces the way its pieces do. `stopWhenApart`:
    // throw NothingMeets rather than build a result from operands that do not meet.
    OriginRecorder(Mesh& x, Mesh& y, bool reverseY, Origins& origins, bool stopWhenApart)
        : x_(&x), xOrigin_(label(x, false, origins)), yOrigin_(label(y, reverseY, origins)), origins_(&origins),
          stopWhenApart_(stopWhenApart)
    {
    }
    void intersection_point_detected(std::size_t, int, Mesh::Halfedge_index, Mesh::Halfedge_index, const Mesh&,
                                     const Mesh&, bool, bool)
    {
        *met_ = true;
    }
    // Called after the faces were cut at the intersections and before any is copied:
    // where there was no intersection, the operands are still as they came in.
    void start_building_output() const
    {
        if (stopWhenApart_ && !*met_) throw NothingMeets{};
    }
    void before_subface_creations(Mesh::Face_index f, Mesh& tm)
    {
        current_ = originMap(tm)[f];
        origins_->cut[current_] = true;
    }
    void after_subface_created(Mesh::Face_index f, Mesh& tm) { originMap(tm)[f] = current_; }
    void after_face_copy(Mesh::Face_index from, const Mesh& tm, Mesh::Face_index to, Mesh& out)
    {
        originMap(out)[to] = originMap(tm)[from];
    }

    // Once the result is in `out` (x or y) and its garbage collected: the origin of each of
    // its faces, and the recording's traces taken off it.
    void finish(Mesh& out) const
    {
        OriginMap map = originMap(out);
        origins_->ofFace.assign(out.number_of_faces(), planar_patches::kNoOrigin);
        for (const auto f : out.faces()) origins_->ofFace[f.idx()] = map[f];
        out.remove_property_map(map);
    }

private:
    using OriginMap = Mesh::Property_map<Mesh::Face_index, std::uint32_t>;

    static OriginMap label(Mesh& m, bool reverse, Origins& origins)
    {
        OriginMap map = m.add_property_map<Mesh::Face_index, std::uint32_t>(kOriginProperty, planar_patches::kNoOrigin).first;
        const auto [planes, numbered] = m.property_map<Mesh::Face_index, std::uint64_t>(kPlaneProperty);
        for (const auto f : m.faces()) {
            const std::uint64_t plane = numbered ? planes[f] : planar_patches::kNoPlane;
            origins.plane.push_back(plane == planar_patches::kNoPlane || !reverse ? plane : plane ^ 1);
            map[f] = static_cast<std::uint32_t>(origins.corners.size());
            std::array<Point, 3> c;
            int k = 0;
            for (const auto v : CGAL::vertices_around_face(m.halfedge(f), m)) c[k++] = m.point(v);
            if (reverse) std::swap(c[1], c[2]);
            origins.corners.push_back(c);
        }
        origins.cut.resize(origins.corners.size(), false);
        return map;
    }
    OriginMap originMap(const Mesh& tm) const { return &tm == x_ ? xOrigin_ : yOrigin_; }

    const Mesh* x_;
    OriginMap xOrigin_, yOrigin_;
    Origins* origins_;
    std::uint32_t current_ = planar_patches::kNoOrigin;
    bool stopWhenApart_;
    // Shared by the copies the toolkit makes of its visitor.
    std::shared_ptr<bool> met_ = std::make_shared<bool>(false);
};

// Where a solid touches itself along an edge, that edge has two copies (between copies of
// its end points, or between the same two vertices). The corefinement may flag only one
// copy as an intersection edge, and a patch grown across the other would then reach past
// the cut. Every copy of a flagged edge is flagged.
void flagEdgeCopies(const Mesh& mesh, EdgeFlags flags)
{
    // One number per position.
    std::vector<Mesh::Vertex_index> order(mesh.vertices().begin(), mesh.vertices().end());
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return mesh.point(a) < mesh.point(b); });
    std::vector<std::uint32_t> position(mesh.num_vertices());
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0 && mesh.point(order[i]) != mesh.point(order[i - 1])) ++count;
        position[order[i].idx()] = count;
    }
    std::vector<std::pair<std::uint64_t, Mesh::Edge_index>> byEnds;
    byEnds.reserve(mesh.number_of_edges());
    for (const auto e : mesh.edges()) {
        const std::uint64_t s = position[mesh.source(mesh.halfedge(e)).idx()];
        const std::uint64_t t = position[mesh.target(mesh.halfedge(e)).idx()];
        byEnds.emplace_back(std::min(s, t) << 32 | std::max(s, t), e);
    }
    std::sort(byEnds.begin(), byEnds.end());
    for (std::size_t i = 0; i < byEnds.size();) {
        std::size_t j = i + 1;
        bool flagged = flags[byEnds[i].second];
        for (; j < byEnds.size() && byEnds[j].first == byEnds[i].first; ++j) flagged = flagged || flags[byEnds[j].second];
        if (flagged)
            for (std::size_t k = i; k < j; ++k) flags[byEnds[k].second] = true;
        i = j;
    }
}

// Where a piece touches itself, for the corefinement: vertices at one position, and edges
// between the same two positions. The library's own search finds such edges only between
// two doubled vertices, and crashed on the edge where a solid touches itself that its
// material wraps round at one end: both copies end in one vertex there.
PMP::Non_manifold_feature_map<Mesh> contactsOf(Mesh& mesh)
{
    PMP::Non_manifold_feature_map<Mesh> contacts(mesh, mesh.points());
    contacts.non_manifold_edges.clear();
    constexpr std::size_t kNone = std::size_t(-1);
    const auto doubled = [&](Mesh::Vertex_index v) { return get(contacts.v_nm_id, v) != kNone; };
    std::map<std::pair<Point, Point>, std::vector<Mesh::Edge_index>> byEnds;
    for (const auto e : mesh.edges()) {
        put(contacts.e_nm_id, e, kNone);
        const auto h = mesh.halfedge(e);
        if (!doubled(mesh.source(h)) && !doubled(mesh.target(h))) continue;
        const Point &p = mesh.point(mesh.source(h)), &q = mesh.point(mesh.target(h));
        byEnds[p < q ? std::make_pair(p, q) : std::make_pair(q, p)].push_back(e);
    }
    for (auto& [ends, edges] : byEnds) {
        if (edges.size() < 2) continue;
        for (const auto e : edges) put(contacts.e_nm_id, e, contacts.non_manifold_edges.size());
        contacts.non_manifold_edges.push_back(std::move(edges));
    }
    return contacts;
}

// Whether two of the pieces share a point. Only the vertices of a piece that lie in the
// box of another can; pieces whose boxes meet none of the others' cost nothing.
bool piecesShareAPoint(const std::vector<Part>& pieces)
{
    std::vector<const Point*> points;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Mesh& mesh = pieces[i].mesh;
        std::vector<CGAL::Bbox_3> others;
        for (std::size_t j = 0; j < pieces.size(); ++j)
            if (j != i && boxesTouch(pieces[i].box, pieces[j].box)) others.push_back(pieces[j].box);
        if (others.empty()) continue;
        for (const auto v : mesh.vertices()) {
            const CGAL::Bbox_3 at = mesh.point(v).bbox();
            if (std::any_of(others.begin(), others.end(), [&](const CGAL::Bbox_3& b) { return boxesTouch(at, b); }))
                points.push_back(&mesh.point(v));
        }
    }
    const std::vector<bool> shared = coincident_points::sharedAmong(points);
    return std::find(shared.begin(), shared.end(), true) != shared.end();
}

// Whether some vertex of a closed mesh joins fans of faces that share no edge around it:
// the walk around it then meets fewer edges than end there.
bool hasPinchedVertex(const Mesh& mesh)
{
    std::vector<std::uint32_t> incoming(mesh.num_vertices(), 0);
    for (const auto h : mesh.halfedges()) ++incoming[mesh.target(h).idx()];
    for (const auto v : mesh.vertices()) {
        std::uint32_t around = 0;
        for (const auto h : CGAL::halfedges_around_target(mesh.halfedge(v), mesh)) {
            (void)h;
            ++around;
        }
        if (around != incoming[v.idx()]) return true;
    }
    return false;
}

// The vertices of those parts whose boxes meet `box`: sheets that may touch a new one.
std::vector<Point> pointsNear(const std::vector<Part>& parts, const CGAL::Bbox_3& box)
{
    std::vector<Point> points;
    for (const Part& part : parts)
        if (boxesTouch(part.box, box))
            for (const auto v : part.mesh.vertices()) points.push_back(part.mesh.point(v));
    return points;
}

// Closed sheets from triangles over points that may repeat, as parts appended to `out`:
// one vertex per position, sheets that touch kept apart (and flagged so), flat faces made
// compact where no sheet touches another. False when the triangles do not close.
bool addSheets(std::vector<Point> points, const std::vector<solid_sheets::Triangle>& triangles, std::vector<Part>& out)
{
    if (triangles.empty()) return true;

    // One vertex per position: sides and sheets meet at shared points.
    std::vector<std::uint32_t> order(points.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return points[a] < points[b]; });
    std::vector<std::uint32_t> merged(points.size());
    std::vector<Point> unique;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i == 0 || points[order[i]] != points[order[i - 1]]) unique.push_back(points[order[i]]);
        merged[order[i]] = static_cast<std::uint32_t>(unique.size() - 1);
    }
    std::vector<solid_sheets::Triangle> kept;
    kept.reserve(triangles.size());
    for (auto t : triangles) {
        for (auto& v : t) v = merged[v];
        if (t[0] != t[1] && t[1] != t[2] && t[2] != t[0]) kept.push_back(t);
    }
    const auto sheets = solid_sheets::buildSheets(unique, kept);
    if (!sheets) return false;
    std::vector<Mesh> meshes;
    if (!meshesFromSheets(unique, *sheets, meshes)) return false;
    for (Mesh& m : meshes) {
        // Sheets that touch share their border points; each keeps all of them.
        if (!sheets->split) planar_patches::mergeCoplanarFaces<Kernel>(m, pointsNear(out, boxOf(m)));
        Part part;
        part.box = boxOf(m);
        part.mesh = std::move(m);
        part.settled = false;
        part.pinched = sheets->split;
        out.push_back(std::move(part));
    }
    return true;
}

// Builds the result of `op` from two corefined operands whose intersection edges are
// flagged, as closed sheets appended to `out`. False when a patch could not be placed or
// the kept faces do not close.
bool combineByPatches(const Mesh& x, const EdgeFlags& xEdges, const Mesh& y, const EdgeFlags& yEdges, BooleanOp op,
                      std::vector<Part>& out)
{
    std::vector<Point> points;
    std::vector<solid_sheets::Triangle> triangles;
    const Mesh* sides[2] = {&x, &y};
    const EdgeFlags* flags[2] = {&xEdges, &yEdges};
    for (int k = 0; k < 2; ++k) {
        const Mesh& m = *sides[k];
        std::uint32_t count = 0;
        const auto patch = patchesOf(m, *flags[k], count);
        const auto where = classifyPatches(m, patch, count, *sides[1 - k]);
        if (std::find(where.begin(), where.end(), Where::Unknown) != where.end()) return false;
        std::vector<std::uint32_t> id(m.num_vertices(), UINT32_MAX);
        for (const auto f : m.faces()) {
            if (!keepFace(where[patch[f.idx()]], k, op)) continue;
            solid_sheets::Triangle t{};
            int c = 0;
            for (const auto v : CGAL::vertices_around_face(m.halfedge(f), m)) {
                if (id[v.idx()] == UINT32_MAX) {
                    id[v.idx()] = static_cast<std::uint32_t>(points.size());
                    points.push_back(m.point(v));
                }
                t[c++] = id[v.idx()];
            }
            if (op == BooleanOp::Subtract && k == 1) std::swap(t[1], t[2]); // a cavity of the first
            triangles.push_back(t);
        }
    }
    return addSheets(std::move(points), triangles, out);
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

Solid Solid::fromMesh(const std::vector<float>& positions, const std::vector<std::uint32_t>& indices)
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
    std::vector<std::uint32_t> remap(vertexCount, UINT32_MAX);
    std::vector<CheckKernel::Point_3> points;
    std::vector<solid_sheets::Triangle> triangles;
    triangles.reserve(indices.size() / 3);
    for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
        const std::uint32_t a = indices[t], b = indices[t + 1], c = indices[t + 2];
        if (a == b || b == c || c == a) continue;
        solid_sheets::Triangle triangle{};
        const std::uint32_t corner[3] = {a, b, c};
        for (int k = 0; k < 3; ++k) {
            std::uint32_t& slot = remap[corner[k]];
            if (slot == UINT32_MAX) {
                slot = static_cast<std::uint32_t>(points.size());
                points.emplace_back(positions[3 * corner[k]], positions[3 * corner[k] + 1], positions[3 * corner[k] + 2]);
            }
            triangle[k] = slot;
        }
        triangles.push_back(triangle);
    }
    if (triangles.empty()) return solid;

    const auto refuse = [&](int status) {
        s.status = status;
        s.parts.clear();
        return std::move(solid);
    };
    std::vector<CheckMesh> pieces;
    std::vector<bool> outermost, redundant, material;
    Contact contact = Contact::None;
    bool pinched = false;
    bool selfTouching = false; // a piece touches itself face to face
    bool sheetsMeet = false;   // pieces meet where their triangles alone cannot tell how
    std::optional<std::vector<solid_sheets::Triangle>> cancelled;
    try {
        const auto sheets = solid_sheets::buildSheets(points, triangles);
        if (!sheets || !meshesFromSheets(points, *sheets, pieces)) return refuse(kSolidNotClosedManifold);
        pinched = sheets->split;
        for (CheckMesh& piece : pieces)
            if (!dropDegenerateFaces(piece)) return refuse(kSolidNotClosedManifold);
        pieces.erase(std::remove_if(pieces.begin(), pieces.end(), [](const CheckMesh& m) { return m.is_empty(); }),
                     pieces.end());
        if (pieces.empty()) return solid;
        CheckMesh all;
        std::vector<std::size_t> pieceOf; // per face of `all`
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            all += pieces[i];
            pieceOf.resize(all.number_of_faces(), i);
        }
        std::vector<FacePair> touching;
        FacePair crossing;
        contact = selfContact(all, touching, crossing);
        pinched = pinched || (pieces.size() > 1 && contact != Contact::None);
        if (contact == Contact::Crossing) {
            // Triangles of different pieces that meet without shared corners: pieces set side
            // by side (a block against a larger face) or overlapping; their union joins
            // them, below. Each piece must then be clear of itself.
            if (pieceOf[crossing.first.idx()] == pieceOf[crossing.second.idx()]) return refuse(kSolidSelfIntersecting);
            for (const CheckMesh& piece : pieces) {
                std::vector<FacePair> own;
                if (selfContact(piece, own, crossing) != Contact::None) return refuse(kSolidSelfIntersecting);
            }
            sheetsMeet = true;
        }
        if (contact == Contact::Faces) {
            std::vector<std::pair<ContactJudge::Tri, ContactJudge::Tri>> pairs;
            const auto triangle = [&](CheckMesh::Face_index f) {
                ContactJudge::Tri t;
                int k = 0;
                for (const auto v : CGAL::vertices_around_face(all.halfedge(f), all)) t[k++] = all.point(v);
                return t;
            };
            for (const auto& [f, g] : touching) {
                pairs.emplace_back(triangle(f), triangle(g));
                selfTouching = selfTouching || pieceOf[f.idx()] == pieceOf[g.idx()];
            }
            cancelled = withoutCancellingFaces(points, triangles, pairs);
        }
        // The corefinement cannot be given a surface that touches itself.
        if (!cancelled && selfTouching) return refuse(kSolidSelfIntersecting);
        if (!cancelled && !orientPieces(pieces, outermost, redundant, material))
            return refuse(kSolidNotClosedManifold);
        // Sheets that meet are joined as solids of their own, which a cavity or an island
        // in one is not; material nested in material is.
        for (std::size_t i = 0; sheetsMeet && i < pieces.size(); ++i)
            if (!outermost[i] && !(redundant[i] && material[i])) return refuse(kSolidSelfIntersecting);
    } catch (const std::exception&) {
        // The toolkit refuses input it cannot handle by throwing; that is a status here.
        return refuse(kSolidSelfIntersecting);
    }

    if (cancelled) {
        // Built again without the cancelled faces: what remains is checked like any input.
        std::vector<float> remaining;
        remaining.reserve(3 * points.size());
        for (const auto& p : points)
            for (int k = 0; k < 3; ++k) remaining.push_back(static_cast<float>(p[k])); // float-born, exact
        std::vector<std::uint32_t> kept;
        kept.reserve(3 * cancelled->size());
        for (const auto& t : *cancelled) kept.insert(kept.end(), t.begin(), t.end());
        return fromMesh(remaining, kept);
    }

    // The solid itself keeps exact coordinates (floats convert exactly).
    const auto partOf = [&](std::size_t i, bool pinchedPart) {
        Part part;
        copyWithExactPoints(pieces[i], part.mesh);
        numberPlanes(part.mesh);
        part.box = boxOf(part.mesh);
        part.pinched = pinchedPart;
        part.outward = outermost[i] || (redundant[i] && material[i]);
        return part;
    };
    if (contact == Contact::None) {
        // Pieces apart from one another: what lies in material of the same operand adds nothing.
        for (std::size_t i = 0; i < pieces.size(); ++i)
            if (!redundant[i]) s.parts.push_back(partOf(i, pinched));
        return solid;
    }
    // Each sheet becomes a solid of its own, pinched only where it touches itself: the
    // sheets then meet as separate operands do.
    const auto touchesItself = [](const CheckMesh& piece) {
        std::vector<CheckKernel::Point_3> at;
        for (const auto v : piece.vertices()) at.push_back(piece.point(v));
        std::sort(at.begin(), at.end());
        return std::adjacent_find(at.begin(), at.end()) != at.end();
    };
    std::vector<bool> pinchedSheet(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) pinchedSheet[i] = touchesItself(pieces[i]);
    std::vector<Solid> sheets(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) sheets[i].impl_->parts.push_back(partOf(i, pinchedSheet[i]));
    // An operand is the material of all its pieces: sheets that touch are one solid, and
    // pieces that overlap (parts placed under a rotation, rounded to float, overlap by a
    // hair where they touched; bodies may interfere) are joined by their union too.
    return batchBoolean(std::move(sheets), BooleanOp::Union);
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
        forEachFaceInDoubles(part.mesh, [&](const auto& c) { sum += sixTetrahedronVolume(c); });
    }
    return sum / 6.0;
}

double Solid::surfaceArea() const
{
    double sum = 0;
    for (const Part& part : impl_->parts) {
        forEachFaceInDoubles(part.mesh, [&](const auto& c) {
            const double u[3] = {c[1][0] - c[0][0], c[1][1] - c[0][1], c[1][2] - c[0][2]};
            const double v[3] = {c[2][0] - c[0][0], c[2][1] - c[0][1], c[2][2] - c[0][2]};
            const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
            sum += std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) / 2.0;
        });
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

} // namespace

std::optional<Solid> Solid::cleanedAfterRounding(SolidMesh& rounded) const
{
    rounded = mesh();
    if (impl_->status != kSolidOk || impl_->parts.empty()) return std::nullopt;
    SolidMesh raw = rounded;
    std::vector<bool> moved;
    moved.reserve(raw.positions.size() / 3);
    for (const Part& part : impl_->parts)
        for (const auto v : part.mesh.vertices()) moved.push_back(!isFloatPoint(part.mesh.point(v)));
    if (!roundingDamaged(rounded, moved)) return std::nullopt;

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
    return fromMesh(positions, raw.indices);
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

    // Pieces of one side that touch one another would make the corefinement see coincident
    // vertices and edges. Its support for them (the non-manifold feature map) crashed when
    // whole sides went in, so it never gets them: every piece is a closed 2-manifold on
    // its own, and each pair of pieces that may meet is corefined alone; a piece that
    // touches itself goes in with its coincident vertices and edges named. The toolkit's
    // own result builder then does not apply, nor where the result is no 2-manifold (solids
    // meeting along an edge or at a vertex): such results are built from the corefined
    // patches.
    // Only pieces flagged pinched can touch: a 2-manifold result's pieces share no point.
    bool touching = false;
    for (int k = 0; k < 2; ++k)
        touching = touching || std::any_of(near[k].begin(), near[k].end(), [](const Part& p) { return p.pinched; });
    // A piece can also touch another of its side unflagged: one kept out of an earlier
    // boolean, next to that boolean's result. Their shared points tell.
    for (int k = 0; k < 2 && !touching; ++k)
        touching = piecesShareAPoint(near[k]);
    namespace params = CGAL::parameters;
    if (touching) {
        for (int k = 0; k < 2; ++k)
            for (Part& part : near[k]) {
                if (!part.settled) settleCoordinates(part.mesh);
                part.settled = true;
                part.mesh.add_property_map<Mesh::Edge_index, bool>(kIntersectionEdges, false);
            }
    }
    bool ok = false;
    bool consumed = false; // the operands were turned into the result
    try {
        if (touching) {
            for (Part& a : near[0])
                for (Part& b : near[1]) {
                    if (!boxesTouch(a.box, b.box)) continue;
                    // A piece that touches itself is no valid operand unless the library
                    // knows which of its vertices and edges coincide. Found again for each
                    // pair: the previous one added vertices.
                    auto aContacts = contactsOf(a.mesh);
                    auto bContacts = contactsOf(b.mesh);
                    PMP::corefine(a.mesh, b.mesh,
                                  params::edge_is_constrained_map(
                                      a.mesh.property_map<Mesh::Edge_index, bool>(kIntersectionEdges).first)
                                      .non_manifold_feature_map(aContacts),
                                  params::edge_is_constrained_map(
                                      b.mesh.property_map<Mesh::Edge_index, bool>(kIntersectionEdges).first)
                                      .non_manifold_feature_map(bContacts));
                }
        }
    } catch (const std::exception&) {
        r.parts.clear();
        r.status = kSolidBooleanFailed;
        return result;
    }
    // Pieces whose boxes overlap may still not meet. The kernel finds that out in its
    // intersection search and would then classify them against a search tree over the
    // other side in exact arithmetic; told to stop there instead, it leaves both operands
    // as they were, and the pieces are decided by point queries. Once: a second round
    // runs the kernel through.
    for (bool stopWhenApart = !touching;; stopWhenApart = false) {
        // Joining keeps the flags of each piece's edges (a property both meshes have).
        Mesh x = mergeSettled(near[0]);
        Mesh y = mergeSettled(near[1]);
        const EdgeFlags xEdges = x.add_property_map<Mesh::Edge_index, bool>(kIntersectionEdges, false).first;
        const EdgeFlags yEdges = y.add_property_map<Mesh::Edge_index, bool>(kIntersectionEdges, false).first;
        if (touching) {
            flagEdgeCopies(x, xEdges);
            flagEdgeCopies(y, yEdges);
        }
        try {
            if (!touching) {
                OriginRecorder::Origins origins;
                const OriginRecorder recorder(x, y, op == BooleanOp::Subtract, origins, stopWhenApart);
                const auto xp = params::edge_is_constrained_map(xEdges).visitor(recorder);
                const auto yp = params::edge_is_constrained_map(yEdges);
                // The result is written into the larger operand: the faces the boolean keeps
                // whole then stay where they are instead of being copied into a new mesh. A
                // difference keeps the first operand's side.
                Mesh& into = op != BooleanOp::Subtract && y.number_of_faces() > x.number_of_faces() ? y : x;
                switch (op) {
                case BooleanOp::Union: ok = PMP::corefine_and_compute_union(x, y, into, xp, yp); break;
                case BooleanOp::Subtract: ok = PMP::corefine_and_compute_difference(x, y, into, xp, yp); break;
                case BooleanOp::Intersect: ok = PMP::corefine_and_compute_intersection(x, y, into, xp, yp); break;
                }
                // When it refuses, both operands are left corefined with their intersection
                // edges flagged, ready for the patches; otherwise one of them is spent.
                consumed = ok;
                Mesh combined;
                if (ok) {
                    into.collect_garbage();
                    recorder.finish(into);
                    EdgeFlags flags = &into == &x ? xEdges : yEdges;
                    into.remove_property_map(flags);
                    combined = std::move(into);
                }
                if (ok && !combined.is_empty()) {
                    // Solids of the result that touch at a vertex come back either as copies
                    // of that vertex or as one vertex with two fans of faces; either way they
                    // must be known to touch before they go into another boolean.
                    if (hasPinchedVertex(combined) || coincident_points::anySharedPosition(combined)) {
                        std::vector<Point> points;
                        std::vector<solid_sheets::Triangle> triangles;
                        for (const auto v : combined.vertices()) points.push_back(combined.point(v));
                        for (const auto f : combined.faces()) {
                            solid_sheets::Triangle t{};
                            int c = 0;
                            for (const auto v : CGAL::vertices_around_face(combined.halfedge(f), combined)) t[c++] = v.idx();
                            triangles.push_back(t);
                        }
                        ok = addSheets(std::move(points), triangles, r.parts);
                    } else {
                        planar_patches::mergeCoplanarFaces<Kernel>(combined, pointsNear(r.parts, boxOf(combined)), &origins);
                        const PlaneMap planes = planesOf(combined);
                        for (const auto f : combined.faces())
                            if (f.idx() < origins.ofFace.size() && origins.ofFace[f.idx()] != planar_patches::kNoOrigin)
                                planes[f] = origins.plane[origins.ofFace[f.idx()]];
                        addComponents(std::move(combined), false, r.parts);
                    }
                }
            }
            if (!ok && !consumed) ok = combineByPatches(x, xEdges, y, yEdges, op, r.parts);
        } catch (const OriginRecorder::NothingMeets&) {
            bool decided = false;
            try {
                decided = decideApart(std::move(x), std::move(y), near, op, r.parts);
            } catch (const std::exception&) {
                break; // ok is false
            }
            if (decided) return result;
            continue;
        } catch (const std::exception&) {
            ok = false;
        }
        break;
    }
    if (!ok) {
        r.parts.clear();
        r.status = kSolidBooleanFailed;
    }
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
    // Found by one sweep over the boxes, so that many scattered operands cost n log n.
    std::vector<FaceBox> boxes;
    boxes.reserve(operands.size());
    for (std::size_t i = 0; i < operands.size(); ++i)
        if (!operands[i].isEmpty()) boxes.emplace_back(operands[i].impl_->box(), i);
    std::vector<bool> touches(operands.size(), false);
    // Two copies rather than the self-intersection form, which copies the boxes and so
    // loses the identities taken from their addresses.
    std::vector<FaceBox> copies = boxes;
    CGAL::box_intersection_d(boxes.begin(), boxes.end(), copies.begin(), copies.end(),
                             [&](const FaceBox& a, const FaceBox& b) {
                                 if (a.info() != b.info()) touches[a.info()] = touches[b.info()] = true;
                             });
    std::vector<Solid> overlapping;
    Solid joined;
    for (std::size_t i = 0; i < operands.size(); ++i) {
        if (touches[i]) {
            overlapping.push_back(std::move(operands[i]));
            continue;
        }
        auto& parts = operands[i].impl_->parts;
        std::move(parts.begin(), parts.end(), std::back_inserter(joined.impl_->parts));
    }
    if (overlapping.empty()) return joined;
    return booleanOp(reduceBalanced(std::move(overlapping), op), std::move(joined), BooleanOp::Union);
}
