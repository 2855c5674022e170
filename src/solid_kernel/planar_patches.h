// Few triangles on flat faces: a boolean's corefinement leaves every plane it cut split
// at each point where the other operand's edges crossed it, so a grid of overlapping
// cubes comes back as tens of thousands of triangles on a handful of planes.
//
// Faces that continue one another in one plane form a patch. A vertex inside a patch, or
// on the straight border between exactly two patches, shapes nothing and is dropped; each
// patch that lost a vertex is triangulated again from its border loops (constrained
// Delaunay, in the patch's plane). Only the triangulation changes: the surface is the same
// point set, so volume, genus and every contact stay.
//
// Exact predicates throughout. Faces cut out of one operand face lie in its plane by
// construction: given where each face came from, those need no predicate, and faces of
// different origins are compared through the origins' own corners, once per pair, unless
// their plane numbers (carried from the input triangles through every boolean) already
// say they share a plane. When a patch does not come out as a plain triangulated polygon
// with holes (the count of its triangles says so), the mesh is left as it was.
//
// Included by the solid kernel only: it works on the kernel's mesh type.
#pragma once

#include "solid_kernel/solid_internal.h"

#include <array>
#include <cstdint>
#include <vector>

namespace planar_patches {

inline constexpr std::uint32_t kNoOrigin = UINT32_MAX;
// Plane numbers: faces of one number lie in one plane and face the same way.
inline constexpr std::uint64_t kNoPlane = 0;

// Where the faces of a boolean's result came from.
template <typename Point>
struct Origins {
    std::vector<std::uint32_t> ofFace;        // per face index; kNoOrigin where unknown
    std::vector<std::array<Point, 3>> corners; // per origin: its face's corners before the cut
    std::vector<bool> cut;                     // per origin: the boolean split it
    std::vector<std::uint64_t> plane;          // per origin: its plane number, or kNoPlane
};

// Replaces `mesh` by its compact form; false (mesh untouched) when nothing merged.
// `origins`, when given, says where each face came from, and afterwards says it of the
// compact form's faces; `fixed` are points of the solid's other sheets, whose contacts
// with this mesh must stay.
bool mergeCoplanarFaces(solid_kernel::Mesh& mesh, const std::vector<solid_kernel::Point>& fixed,
                        Origins<solid_kernel::Point>* origins = nullptr);

} // namespace planar_patches
