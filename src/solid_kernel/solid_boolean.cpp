// The boolean of two solids over the toolkit's corefinement, the one file of the kernel
// that includes it (its headers are heavy).
//
// Exact constructions matter: chained booleans on coplanar-heavy input (grids of
// overlapping cubes) produce intersection points that, rounded, make the next operand
// self-intersect. Intermediates therefore stay exact until the final mesh is read.
//
// Solids are kept as closed sheets (see solid_sheets.h): operands that touch themselves at
// a vertex or along an edge, and results where solids meet that way, which the toolkit's
// own result builder refuses, are built from the corefined faces instead.
#include "solid_kernel/solid_internal.h"

// Before the corefinement: this replaces its box search.
#include "solid_kernel/corefinement_boxes.h"
#include <CGAL/Polygon_mesh_processing/Non_manifold_feature_map.h>
// The corefinement's own checks stay on in release builds. Where one of its invariants
// fails (on some touching input it cannot find again a constrained edge it inserted), the
// unchecked code goes on to write a flag through the end of a map, damaging memory that a
// later request then trips over. Checked, it throws, and the boolean reports that it
// failed. Only the corefinement visitor is compiled so: its dependencies come first, with
// the checks off as everywhere else (on everywhere, they slow the kernel many times over).
// One of its checks validates a whole triangulation after every point put on its hull,
// quadratic in a cut face's points: it guards no memory (the triangulation's own
// predicates are exact) and stays in Debug builds only.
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
#ifdef NDEBUG
#include <string_view>
namespace solid_kernel {
constexpr bool checksWholeStructure(std::string_view expression)
{
    return expression.find("is_valid") != std::string_view::npos;
}
} // namespace solid_kernel
#define CGAL_assertion(EX)                                                                                            \
    (::solid_kernel::checksWholeStructure(#EX) || (EX) ? static_cast<void>(0)                                         \
                                                        : ::CGAL::assertion_fail(#EX, __FILE__, __LINE__))
#else
#define CGAL_assertion(EX) ((EX) ? static_cast<void>(0) : ::CGAL::assertion_fail(#EX, __FILE__, __LINE__))
#endif
#define CGAL_assertion_code(CODE) CODE
#include <CGAL/Polygon_mesh_processing/internal/Corefinement/Visitor.h>
#pragma pop_macro("CGAL_assertion_code")
#pragma pop_macro("CGAL_assertion")
#include <CGAL/Polygon_mesh_processing/corefinement.h>
#include <CGAL/Polygon_mesh_processing/orientation.h>

#include "solid_kernel/coincident_points.h"
#include "solid_kernel/planar_patches.h"

#include <map>
#include <memory>

namespace PMP = CGAL::Polygon_mesh_processing;

using namespace solid_kernel;

namespace {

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

// Pieces that meet nothing of the other operand keep (union, subtract) or lose
// (intersect) their place without a boolean; the others go to `near`, per side.
void setAsideFarPieces(Solid::Impl& a, Solid::Impl& b, BooleanOp op, std::vector<Part> (&near)[2], std::vector<Part>& out)
{
    Solid::Impl* sides[2] = {&a, &b};
    for (int k = 0; k < 2; ++k) {
        const Solid::Impl& other = *sides[1 - k];
        const bool keepApart = op == BooleanOp::Union || (op == BooleanOp::Subtract && k == 0);
        for (Part& part : sides[k]->parts) {
            if (other.touches(part.box)) near[k].push_back(std::move(part));
            else if (keepApart) out.push_back(std::move(part));
        }
    }
}

// Whether pieces of one side touch one another. Only pieces flagged pinched can, as a
// 2-manifold result's pieces share no point; but so can a piece kept out of an earlier
// boolean, next to that boolean's result, unflagged: their shared points tell.
bool piecesTouch(const std::vector<Part> (&near)[2])
{
    for (int k = 0; k < 2; ++k)
        if (std::any_of(near[k].begin(), near[k].end(), [](const Part& p) { return p.pinched; })) return true;
    for (int k = 0; k < 2; ++k)
        if (piecesShareAPoint(near[k])) return true;
    return false;
}

// Pieces of one side that touch one another would make the corefinement see coincident
// vertices and edges. Its support for them (the non-manifold feature map) crashed when
// whole sides went in, so it never gets them: every piece is a closed 2-manifold on its
// own, and each pair of pieces that may meet is corefined alone; a piece that touches
// itself goes in with its coincident vertices and edges named. The intersection edges
// are flagged on each piece, for the patches. False when the toolkit refused.
bool corefineTouchingPairs(std::vector<Part> (&near)[2])
{
    namespace params = CGAL::parameters;
    for (int k = 0; k < 2; ++k)
        for (Part& part : near[k]) {
            if (!part.settled) settleCoordinates(part.mesh);
            part.settled = true;
            part.mesh.add_property_map<Mesh::Edge_index, bool>(kIntersectionEdges, false);
        }
    try {
        for (Part& a : near[0])
            for (Part& b : near[1]) {
                if (!boxesTouch(a.box, b.box)) continue;
                // Found again for each pair: the previous one added vertices.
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
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// A 2-manifold result of the toolkit's own builder, as parts. Solids of the result that
// touch at a vertex come back either as copies of that vertex or as one vertex with two
// fans of faces; either way they must be known to touch before they go into another
// boolean, so they become sheets. Otherwise flat faces are made compact, each face taking
// the plane number of the operand face it came from.
bool addBuiltResult(Mesh combined, planar_patches::Origins<Point>& origins, std::vector<Part>& out)
{
    if (combined.is_empty()) return true;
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
        return addSheets(std::move(points), triangles, out);
    }
    planar_patches::mergeCoplanarFaces(combined, pointsNear(out, boxOf(combined)), &origins);
    const PlaneMap planes = planesOf(combined);
    for (const auto f : combined.faces())
        if (f.idx() < origins.ofFace.size() && origins.ofFace[f.idx()] != planar_patches::kNoOrigin)
            planes[f] = origins.plane[origins.ofFace[f.idx()]];
    addComponents(std::move(combined), false, out);
    return true;
}

enum class Combined { Built, Failed, Undecided };

// Where the toolkit refuses or throws, the operands (as they came, or as a refused
// corefinement left them: the same solids, cut) are combined by their windings instead.
Combined combinedByWinding(const Mesh& x, const Mesh& y, BooleanOp op, std::vector<Part>& out)
{
    try {
        std::vector<Part> parts;
        if (!combineByWinding(x, y, op, parts)) return Combined::Failed;
        for (Part& p : parts) out.push_back(std::move(p));
        return Combined::Built;
    } catch (const std::exception&) {
        return Combined::Failed;
    }
}

// Operands that share faces exactly, corefined without them and built from their
// patches, the shared faces kept as the operation says (see SharedFaces). Undecided when
// they share none, or when that build fails: the usual path then runs as if this had not.
Combined combineWithoutSharedFaces(const Mesh& x, const Mesh& y, BooleanOp op, std::vector<Part>& out)
{
    namespace params = CGAL::parameters;
    SharedFaces shared;
    Mesh xOpen, yOpen;
    if (!takeOutSharedFaces(x, y, shared, xOpen, yOpen)) return Combined::Undecided;
    const std::size_t kept = out.size();
    try {
        const EdgeFlags xEdges = xOpen.add_property_map<Mesh::Edge_index, bool>(kIntersectionEdges, false).first;
        const EdgeFlags yEdges = yOpen.add_property_map<Mesh::Edge_index, bool>(kIntersectionEdges, false).first;
        if (!xOpen.is_empty() && !yOpen.is_empty())
            PMP::corefine(xOpen, yOpen, params::edge_is_constrained_map(xEdges), params::edge_is_constrained_map(yEdges));
        if (combineOpenByPatches(xOpen, xEdges, yOpen, yEdges, x, y, shared, op, out)) return Combined::Built;
    } catch (const std::exception&) {
    }
    out.resize(kept);
    return Combined::Undecided;
}

// The boolean of the near pieces, appended to `out`. Untouching pieces go to the toolkit's
// own builder, which refuses results that are no 2-manifold (solids meeting along an edge
// or at a vertex); those, and touching pieces, which its builder does not apply to, are
// built from the corefined patches.
//
// Pieces whose boxes overlap may still not meet. The toolkit finds that out in its
// intersection search and would then classify them against a search tree over the other
// side in exact arithmetic; with `stopWhenApart`, it stops there instead and the pieces
// are decided by point queries. Undecided: some are left in `near` for another call,
// which must run the toolkit through.
Combined combineNear(std::vector<Part> (&near)[2], BooleanOp op, bool touching, bool stopWhenApart, std::vector<Part>& out)
{
    namespace params = CGAL::parameters;
    // Joining keeps the flags of each piece's edges (a property both meshes have).
    Mesh x = mergeSettled(near[0]);
    Mesh y = mergeSettled(near[1]);
    if (!touching) stripSharedPlanes(x, y);
    const EdgeFlags xEdges = x.add_property_map<Mesh::Edge_index, bool>(kIntersectionEdges, false).first;
    const EdgeFlags yEdges = y.add_property_map<Mesh::Edge_index, bool>(kIntersectionEdges, false).first;
    if (touching) {
        flagEdgeCopies(x, xEdges);
        flagEdgeCopies(y, yEdges);
        const std::size_t kept = out.size();
        try {
            if (combineByPatches(x, xEdges, y, yEdges, op, out)) return Combined::Built;
        } catch (const std::exception&) {
        }
        out.resize(kept); // nothing of a failed build stays
        return combinedByWinding(x, y, op, out);
    }
    if (const Combined c = combineWithoutSharedFaces(x, y, op, out); c != Combined::Undecided) return c;
    try {
        OriginRecorder::Origins origins;
        const OriginRecorder recorder(x, y, op == BooleanOp::Subtract, origins, stopWhenApart);
        const auto xp = params::edge_is_constrained_map(xEdges).visitor(recorder);
        const auto yp = params::edge_is_constrained_map(yEdges);
        // The result is written into the larger operand: the faces the boolean keeps whole
        // then stay where they are instead of being copied into a new mesh. A difference
        // keeps the first operand's side.
        Mesh& into = op != BooleanOp::Subtract && y.number_of_faces() > x.number_of_faces() ? y : x;
        bool built = false;
        switch (op) {
        case BooleanOp::Union: built = PMP::corefine_and_compute_union(x, y, into, xp, yp); break;
        case BooleanOp::Subtract: built = PMP::corefine_and_compute_difference(x, y, into, xp, yp); break;
        case BooleanOp::Intersect: built = PMP::corefine_and_compute_intersection(x, y, into, xp, yp); break;
        }
        if (built) {
            // One of the operands is spent.
            into.collect_garbage();
            recorder.finish(into);
            EdgeFlags flags = &into == &x ? xEdges : yEdges;
            into.remove_property_map(flags);
            return addBuiltResult(std::move(into), origins, out) ? Combined::Built : Combined::Failed;
        }
        // Refused: both operands are left corefined with their intersection edges flagged.
        const std::size_t kept = out.size();
        if (combineByPatches(x, xEdges, y, yEdges, op, out)) return Combined::Built;
        out.resize(kept);
        return combinedByWinding(x, y, op, out);
    } catch (const OriginRecorder::NothingMeets&) {
        try {
            return decideApart(std::move(x), std::move(y), near, op, out) ? Combined::Built : Combined::Undecided;
        } catch (const std::exception&) {
            return Combined::Failed;
        }
    } catch (const std::exception&) {
        return Combined::Failed;
    }
}

} // namespace

Solid booleanOp(Solid a, Solid b, BooleanOp op)
{
    Solid result;
    Solid::Impl& r = result.impl();
    if (a.status() != SolidStatus::Ok || b.status() != SolidStatus::Ok) {
        r.status = a.status() != SolidStatus::Ok ? a.status() : b.status();
        return result;
    }
    std::vector<Part> near[2];
    setAsideFarPieces(a.impl(), b.impl(), op, near, r.parts);
    if (near[0].empty() || near[1].empty()) return result; // pieces touch in pairs: both or neither
    try {
        takeOutApartPieces(near, op, r.parts);
    } catch (const std::exception&) {
        // Nothing was taken out; the toolkit gets every piece, as it would without this step.
    }
    if (near[0].empty() || near[1].empty()) return result; // pieces meet in pairs too

    const bool touching = piecesTouch(near);
    // The toolkit can throw in the middle of corefining touching pieces, leaving them cut
    // in part: the fallback gets the pieces as they came.
    Mesh before[2];
    if (touching)
        for (int k = 0; k < 2; ++k)
            for (const Part& part : near[k]) before[k] += part.mesh;
    Combined combined = touching && !corefineTouchingPairs(near) ? combinedByWinding(before[0], before[1], op, r.parts)
                                                                 : combineNear(near, op, touching, !touching, r.parts);
    if (combined == Combined::Undecided) combined = combineNear(near, op, touching, false, r.parts);
    if (combined != Combined::Built) {
        r.parts.clear();
        r.status = SolidStatus::BooleanFailed;
    }
    return result;
}
