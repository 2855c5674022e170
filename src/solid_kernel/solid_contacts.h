// How the triangles of one surface meet apart from their shared vertices and edges, and
// the steps that read an operand's closed pieces by it: contact between pieces, faces
// that cancel, degenerate triangles, nesting and orientation. Private to the kernel.
#pragma once

#include "solid_kernel/box_pairs.h"
#include "solid_kernel/solid_internal.h"

#include <CGAL/box_intersection_d.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace solid_kernel {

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
    Contact judge(const Tri& a, const Corners& ia, const Tri& b, const Corners& ib) const;
    Contact judge(const Tri& a, const Tri& b) const;
};

using FacePair = std::pair<CheckMesh::Face_index, CheckMesh::Face_index>;

// Past this many grid entries or box tests per face, the grid search costs more than the
// toolkit's segment tree (long triangles along every axis); a tessellated surface makes
// a few dozen.
constexpr std::size_t kGridCostPerFace = 256;

inline box_pairs::Box floatBox(const CGAL::Bbox_3& b, std::uint32_t id)
{
    return box_pairs::around({b.xmin(), b.ymin(), b.zmin()}, {b.xmax(), b.ymax(), b.zmax()}, id);
}

namespace detail {
// The toolkit's segment tree works on boxes it may reorder and copy; it is handed
// pointers into one array of them.
using TreeBox = CGAL::Box_intersection_d::Box_with_info_d<double, 3, std::uint32_t,
                                                          CGAL::Box_intersection_d::ID_FROM_BOX_ADDRESS>;
inline std::vector<TreeBox> treeBoxes(const std::vector<box_pairs::Box>& boxes)
{
    std::vector<TreeBox> tree;
    tree.reserve(boxes.size());
    for (const box_pairs::Box& b : boxes)
        tree.emplace_back(CGAL::Bbox_3(b.lo[0], b.lo[1], b.lo[2], b.hi[0], b.hi[1], b.hi[2]), b.id);
    return tree;
}
inline std::vector<const TreeBox*> pointersTo(const std::vector<TreeBox>& tree)
{
    std::vector<const TreeBox*> order;
    order.reserve(tree.size());
    for (const TreeBox& b : tree) order.push_back(&b);
    return order;
}
constexpr std::ptrdiff_t kTreeCutoff = 2000;
} // namespace detail

// Calls report(a, b) once for each pair of overlapping boxes, with their ids: through the
// grid, or the toolkit's segment tree where the grid declines.
template <typename Report>
void forOverlappingBoxes(const std::vector<box_pairs::Box>& boxes, Report&& report)
{
    if (box_pairs::overlappingPairs(boxes, kGridCostPerFace, report)) return;
    const std::vector<detail::TreeBox> tree = detail::treeBoxes(boxes);
    std::vector<const detail::TreeBox*> order = detail::pointersTo(tree);
    CGAL::box_self_intersection_d<CGAL::Sequential_tag>(
        order.begin(), order.end(),
        [&](const detail::TreeBox* x, const detail::TreeBox* y) { report(x->info(), y->info()); },
        detail::kTreeCutoff);
}

// Calls report(a, b) once for each overlapping pair of a box of `as` and a box of `bs`,
// with their ids in that order: through the grid, or the segment tree where it declines
// (long triangles along every axis, as on a fanned cap).
template <typename Report>
void forOverlappingBoxesAcross(const std::vector<box_pairs::Box>& as, const std::vector<box_pairs::Box>& bs,
                               Report&& report)
{
    if (box_pairs::overlappingPairsAcross(as, bs, kGridCostPerFace, report)) return;
    const std::vector<detail::TreeBox> ta = detail::treeBoxes(as), tb = detail::treeBoxes(bs);
    std::vector<const detail::TreeBox*> pa = detail::pointersTo(ta), pb = detail::pointersTo(tb);
    // The search may hand a pair over in either order; the address tells the sets apart.
    const std::less<const detail::TreeBox*> before;
    const auto inA = [&](const detail::TreeBox* x) { return !before(x, ta.data()) && before(x, ta.data() + ta.size()); };
    CGAL::box_intersection_d<CGAL::Sequential_tag>(
        pa.begin(), pa.end(), pb.begin(), pb.end(),
        [&](const detail::TreeBox* x, const detail::TreeBox* y) {
            if (inA(x)) report(x->info(), y->info());
            else report(y->info(), x->info());
        },
        detail::kTreeCutoff);
}

// The worst contact among the surface's triangles. Stops at the first crossing, which
// goes to `crossing`; the pairs in face contact go to `touching`.
Contact selfContact(const CheckMesh& mesh, std::vector<FacePair>& touching, FacePair& crossing)
;

// Where a body folds back onto itself or two sheets share a face, both sides usually
// carry the same tessellation of the shared region: a face and its twin are meshed from
// the same edge polygons. Such a region bounds no material, and dropping both sides
// leaves a closed surface. The triangles in face contact are grouped by the pairs that
// overlap; a group whose directed edges cancel (by position) is dropped. Nothing when no
// group cancels.
std::optional<std::vector<solid_sheets::Triangle>> withoutCancellingFaces(
    const std::vector<CheckKernel::Point_3>& points, const std::vector<solid_sheets::Triangle>& triangles,
    const std::vector<std::pair<ContactJudge::Tri, ContactJudge::Tri>>& pairs)
;

// Zero-area triangles (a T-junction's crack closed by a flat triangle, slivers) are
// collapsed or flipped away; the toolkit's routine moves no point. False when the piece
// is no longer a closed surface afterwards.
bool dropDegenerateFaces(CheckMesh& mesh);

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
;

// Closed pieces that cross or touch themselves, read as the material they wind around:
// the surface refined at its own intersections, and of it what bounds the region of
// positive winding, as parts (solid_windings.cpp). False when that region is empty, its
// boundary does not close, or resolving would cost more than a request may.
bool resolveByWinding(const std::vector<CheckMesh>& pieces, std::vector<Part>& out);

} // namespace solid_kernel
