// How an operand's triangles meet, and what that makes of its pieces. Every test is an
// exact predicate on the float-born (double) coordinates: an operand is judged as given.
#include "solid_kernel/solid_contacts.h"

#include <CGAL/Polygon_mesh_processing/orientation.h>
#include <CGAL/Polygon_mesh_processing/repair_degeneracies.h>
#include <CGAL/Polygon_mesh_processing/shape_predicates.h>
#include <CGAL/AABB_face_graph_triangle_primitive.h>
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/intersections.h>

#include <map>
#include <memory>
#include <numeric>

namespace PMP = CGAL::Polygon_mesh_processing;

namespace solid_kernel {

namespace {

using P = CheckKernel::Point_3;
using Tri = ContactJudge::Tri;

bool strictlyOneSide(const Tri& t, const P& p, const P& q)
{
    const CGAL::Orientation o = CGAL::orientation(t[0], t[1], t[2], p);
    return o != CGAL::COPLANAR && o == CGAL::orientation(t[0], t[1], t[2], q);
}
const P& otherCorner(const Tri& t, const P& p, const P& q)
{
    for (const P& c : t)
        if (c != p && c != q) return c;
    return t[0];
}
// Whether the edge from p to e goes into the triangle (p, c, d) beyond p.
bool enters(const P& p, const P& e, const P& c, const P& d)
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
bool sameFacing(const Tri& a, const Tri& b)
{
    const auto u = a[1] - a[0], v = a[2] - a[0];
    const P off = a[0] + CGAL::cross_product(u, v);
    const CGAL::Orientation sa = CGAL::orientation(a[0], a[1], a[2], off);
    return sa != CGAL::COPLANAR && sa == CGAL::orientation(b[0], b[1], b[2], off);
}
// Triangles that overlap: touching sheets if coplanar and opposite, crossing otherwise.
Contact facing(const Tri& a, const Tri& b)
{
    for (const P& c : b)
        if (CGAL::orientation(a[0], a[1], a[2], c) != CGAL::COPLANAR) return Contact::Crossing;
    return sameFacing(a, b) ? Contact::Crossing : Contact::Faces;
}

} // namespace

Contact ContactJudge::judge(const Tri& a, const Corners& ia, const Tri& b, const Corners& ib) const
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

Contact ContactJudge::judge(const Tri& a, const Tri& b) const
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

namespace {

// Where points lie relative to a closed piece: the winding number along a segment from the
// point to far beyond the piece, every crossing decided by exact predicates. A segment that
// grazes an edge or a vertex, or runs in a triangle's plane, says nothing, and the next of
// a fixed set of directions is tried; a point that no direction settles is taken to lie on
// the surface, as one on a triangle does. (The toolkit's own test retries random rays
// without end where coordinates of very different magnitudes make every ray look
// degenerate.)
class PieceSide {
public:
    explicit PieceSide(const CheckMesh& piece)
        : piece_(piece), tree_(faces(piece).first, faces(piece).second, piece), box_(boxOf(piece))
    {
        tree_.build();
    }

    CGAL::Bounded_side operator()(const P& q) const
    {
        if (!CGAL::do_overlap(box_, q.bbox())) return CGAL::ON_UNBOUNDED_SIDE;
        // Odd slopes, so that segments from grid points run along no edge or face.
        constexpr double kDirections[][3] = {{1, 0.318, 0.142},   {-0.271, 1, 0.577}, {0.161, -0.414, 1},
                                             {-1, -0.223, 0.733}, {0.649, -1, -0.302}, {-0.118, 0.866, -1},
                                             {1, 1, 0.693},       {-0.789, 1, -1},     {1, -0.541, -1}};
        double reach = 1;
        for (int k = 0; k < 3; ++k)
            reach += std::abs(box_.min(k)) + std::abs(box_.max(k)) + 2 * std::abs(q[k]);
        std::vector<CheckMesh::Face_index> met;
        for (const auto& d : kDirections) {
            const P far(q.x() + 2 * reach * d[0], q.y() + 2 * reach * d[1], q.z() + 2 * reach * d[2]);
            const CheckKernel::Segment_3 segment(q, far);
            met.clear();
            tree_.all_intersected_primitives(segment, std::back_inserter(met));
            int winding = 0;
            bool grazed = false;
            for (const auto f : met) {
                const auto h = piece_.halfedge(f);
                const P& a = piece_.point(piece_.source(h));
                const P& b = piece_.point(piece_.target(h));
                const P& c = piece_.point(piece_.target(piece_.next(h)));
                const CGAL::Orientation from = CGAL::orientation(a, b, c, q), to = CGAL::orientation(a, b, c, far);
                if (from == CGAL::COPLANAR) {
                    if (CheckKernel::Triangle_3(a, b, c).has_on(q)) return CGAL::ON_BOUNDARY;
                    if (to == CGAL::COPLANAR) grazed = true;
                    continue; // leaves the plane outside the triangle
                }
                if (to == from) continue;
                if (to == CGAL::COPLANAR) continue; // ends in the plane, far outside the piece
                const CGAL::Orientation s0 = CGAL::orientation(q, far, a, b), s1 = CGAL::orientation(q, far, b, c),
                                        s2 = CGAL::orientation(q, far, c, a);
                const bool positive = s0 == CGAL::POSITIVE || s1 == CGAL::POSITIVE || s2 == CGAL::POSITIVE;
                const bool negative = s0 == CGAL::NEGATIVE || s1 == CGAL::NEGATIVE || s2 == CGAL::NEGATIVE;
                if (positive && negative) continue; // passes beside it
                if (s0 == CGAL::COPLANAR || s1 == CGAL::COPLANAR || s2 == CGAL::COPLANAR) {
                    grazed = true;
                    break;
                }
                winding += from == CGAL::NEGATIVE ? 1 : -1; // leaving through the face's front or back
            }
            if (!grazed) return winding != 0 ? CGAL::ON_BOUNDED_SIDE : CGAL::ON_UNBOUNDED_SIDE;
        }
        return CGAL::ON_BOUNDARY;
    }

private:
    using Primitive = CGAL::AABB_face_graph_triangle_primitive<CheckMesh>;
    const CheckMesh& piece_;
    CGAL::AABB_tree<CGAL::AABB_traits<CheckKernel, Primitive>> tree_;
    CGAL::Bbox_3 box_;
};

} // namespace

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
    const std::size_t n = pieces.size();
    std::vector<CGAL::Bbox_3> boxes;
    for (const CheckMesh& m : pieces) boxes.push_back(boxOf(m));
    std::vector<int> sign(n);
    for (std::size_t i = 0; i < n; ++i)
        if ((sign[i] = volumeSign(pieces[i], boxes[i])) == 0) return false;
    // One search tree per containing piece serves every piece inside it (a cluster's box
    // holds many small pieces).
    std::vector<std::unique_ptr<PieceSide>> sides(n);
    std::vector<std::vector<std::size_t>> around(n); // the pieces each piece lies inside
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i || !boxContains(boxes[j], boxes[i])) continue;
            // Pieces may touch, so a vertex on the other piece's surface says nothing; and
            // pieces that rounding made overlap a little have a vertex or two inside each
            // other. A piece lies inside only when none of its vertices lies outside.
            if (!sides[j]) sides[j] = std::make_unique<PieceSide>(pieces[j]);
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

} // namespace solid_kernel
