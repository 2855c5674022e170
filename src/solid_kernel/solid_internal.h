// The solid kernel's own header: `Solid::Impl`, the toolkit types it is built on and the
// steps its files share. Only the files of this folder include it.
//
// A solid is a list of parts: connected, closed pieces over exact coordinates, each with
// its bounding box. Pieces do not cross one another; one may lie in another's cavity.
// Keeping them apart lets a boolean hand the toolkit only the pieces near the other
// operand, and lets pieces that touch at a vertex or along an edge stay two closed
// 2-manifolds instead of one surface the toolkit refuses.
#pragma once

// First, in every file of the kernel: these replace the toolkit's intersection points
// and plane triangulation traits for the exact kernel, and a replacement must be seen
// before any code instantiates what it replaces.
#include "solid_kernel/exact_intersection.h"
#include "solid_kernel/plane_projection.h"

#include "solid_kernel/solid_kernel.h"
#include "solid_kernel/solid_sheets.h"

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/box_intersection_d.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace solid_kernel {

using Kernel = CGAL::Exact_predicates_exact_constructions_kernel;
using Point = Kernel::Point_3;
using Mesh = CGAL::Surface_mesh<Point>;
// The validity checks only ask predicates, which this kernel answers exactly and fast.
using CheckKernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using CheckMesh = CGAL::Surface_mesh<CheckKernel::Point_3>;

// Each face of a solid carries the number of its input triangle's plane, turned faces an
// odd one: faces that share a number lie in one plane and face the same way, so the
// flat-face pass needs no exact test to know it. Numbers are never reused in a process.
constexpr const char* kPlaneProperty = "f:plane";
using PlaneMap = Mesh::Property_map<Mesh::Face_index, std::uint64_t>;
// Edges where a boolean cut its operands, and the operand face each face came from.
constexpr const char* kIntersectionEdges = "e:intersection";
constexpr const char* kOriginProperty = "f:origin";
using EdgeFlags = Mesh::Property_map<Mesh::Edge_index, bool>;

// A box tagged with a number, with an identity of its own. The toolkit's search sorts the
// boxes it is given where they lie and breaks ties by identity: one taken from a box's
// address changes as the sort moves the box, the order is then no order, and the sort
// runs off the end of its range and writes over the heap. Ties are common here (touching
// parts share coordinates), so this was a crash a few requests later, where and when the
// addresses decided. Boxes reached through pointers may keep address identities.
using FaceBox = CGAL::Box_intersection_d::Box_with_info_d<double, 3, std::size_t,
                                                          CGAL::Box_intersection_d::ID_EXPLICIT>;

inline bool boxesTouch(const CGAL::Bbox_3& a, const CGAL::Bbox_3& b) { return CGAL::do_overlap(a, b); }

inline bool boxContains(const CGAL::Bbox_3& outer, const CGAL::Bbox_3& inner)
{
    for (int k = 0; k < 3; ++k)
        if (inner.min(k) < outer.min(k) || inner.max(k) > outer.max(k)) return false;
    return true;
}

template <typename AnyMesh>
CGAL::Bbox_3 boxOf(const AnyMesh& mesh)
{
    CGAL::Bbox_3 box;
    for (const auto v : mesh.vertices()) box += mesh.point(v).bbox();
    return box;
}

// A connected, closed piece of a solid. A boolean need only combine the pieces whose
// boxes meet the other operand; the rest keep or lose their place without any work.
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

// Parts, planes and measures (solid_parts.cpp).
PlaneMap planesOf(Mesh& mesh);
void numberPlanes(Mesh& mesh);
// Faces turned round take the other number of their plane.
void turnPlanes(Mesh& mesh);
// Cuts the lazy-evaluation history of every coordinate: without it, each boolean of a
// long fold deepens the expression trees behind the points, in memory and in time. Only
// a solid that goes on into another boolean pays for it; a final result is read from
// its approximations.
void settleCoordinates(Mesh& mesh);
std::array<double, 3> toDoubles(const Point& p);
// The checked mesh again with exact points.
void copyWithExactPoints(CheckMesh& from, Mesh& to);
// The sign of a closed piece's volume, or 0 when it is too flat to tell; never wrong when
// given. Coordinates of the checked mesh are exact doubles.
int volumeSign(const CheckMesh& mesh, const CGAL::Bbox_3& box);
// Adds a closed mesh to a solid's parts, one part per connected component.
void addComponents(Mesh mesh, bool settled, std::vector<Part>& parts);
bool isOutward(Part& part);
// All pieces in one mesh, settled for the boolean they go into.
Mesh mergeSettled(std::vector<Part>& parts);
// One mesh per component of closed sheets; false if the halfedge structure refuses one.
bool meshesFromSheets(const std::vector<CheckKernel::Point_3>& points, const solid_sheets::Sheets& sheets,
                      std::vector<CheckMesh>& out);
// The vertices of those parts whose boxes meet `box`: sheets that may touch a new one.
std::vector<Point> pointsNear(const std::vector<Part>& parts, const CGAL::Bbox_3& box);
// Closed sheets from triangles over points that may repeat, as parts appended to `out`.
// False when the triangles do not close.
bool addSheets(std::vector<Point> points, const std::vector<solid_sheets::Triangle>& triangles, std::vector<Part>& out);

// Pieces that meet nothing of the other side (apart_pieces.cpp).
bool takeOutApartPieces(std::vector<Part> (&near)[2], BooleanOp op, std::vector<Part>& out, bool testAll = false);
bool decideApart(Mesh x, Mesh y, std::vector<Part> (&near)[2], BooleanOp op, std::vector<Part>& out);

// A boolean read from the winding numbers of both operands' surfaces together, cut exactly
// where they meet (solid_windings.cpp): for operands the corefinement refuses. False when
// that does not give closed sheets or would cost more than a request may.
bool combineByWinding(const Mesh& x, const Mesh& y, BooleanOp op, std::vector<Part>& out);

// Flat patches of either operand that lie in a plane of the other's faces, triangulated
// again as strips across one direction on both sides where they are convex, so that the
// corefinement compares each triangle with a few of the other side's instead of all
// (coplanar_strips.cpp). The solids stay the same point sets.
void stripSharedPlanes(Mesh& x, Mesh& y);

// Results built from the corefined patches (solid_patches.cpp).
void flagEdgeCopies(const Mesh& mesh, EdgeFlags flags);
bool combineByPatches(const Mesh& x, const EdgeFlags& xEdges, const Mesh& y, const EdgeFlags& yEdges, BooleanOp op,
                      std::vector<Part>& out);

// Faces two operands share exactly (the same three points): a part with its own copy, a
// stack whose caps carry the same triangles. The corefinement
// handles such a pair at every vertex of it, at a cost of the product of the degrees of
// the two copies of the vertex, so a fan's centre costs the cube of its degree. They are
// taken out of both operands before the corefinement and decided by the operation alone.
struct SharedFaces {
    std::vector<std::array<Point, 3>> same;     // x's copies of faces y has facing the same way
    std::vector<std::array<Point, 3>> opposite; // x's copies of faces y has facing the other way
};
// The shared faces of x and y, and x and y without them (`xOpen`, `yOpen`); false when
// they share none.
bool takeOutSharedFaces(const Mesh& x, const Mesh& y, SharedFaces& shared, Mesh& xOpen, Mesh& yOpen);
// combineByPatches for operands corefined without their shared faces: the patches are
// placed against the whole other operand, and the shared faces kept as the operation says.
bool combineOpenByPatches(const Mesh& x, const EdgeFlags& xEdges, const Mesh& y, const EdgeFlags& yEdges,
                          const Mesh& xWhole, const Mesh& yWhole, const SharedFaces& shared, BooleanOp op,
                          std::vector<Part>& out);

} // namespace solid_kernel

struct Solid::Impl {
    std::vector<solid_kernel::Part> parts; // never empty meshes
    SolidStatus status = SolidStatus::Ok;

    CGAL::Bbox_3 box() const
    {
        CGAL::Bbox_3 box;
        for (const solid_kernel::Part& part : parts) box += part.box;
        return box;
    }
    bool touches(const CGAL::Bbox_3& box) const
    {
        return std::any_of(parts.begin(), parts.end(),
                           [&](const solid_kernel::Part& p) { return solid_kernel::boxesTouch(p.box, box); });
    }
};
