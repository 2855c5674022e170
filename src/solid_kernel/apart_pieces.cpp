// Pieces of a boolean's operands that meet nothing of the other side: each lies wholly
// inside or wholly outside the other side, which one point-in-solid query decides, so
// the toolkit never sees them.
#include "solid_kernel/solid_internal.h"

#include <CGAL/Polygon_mesh_processing/orientation.h>
#include <CGAL/Random.h>
#include <CGAL/intersections.h>

#include <cmath>

namespace PMP = CGAL::Polygon_mesh_processing;

namespace solid_kernel {

namespace {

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

} // namespace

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
bool takeOutApartPieces(std::vector<Part> (&near)[2], BooleanOp op, std::vector<Part>& out, bool testAll)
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

} // namespace solid_kernel
