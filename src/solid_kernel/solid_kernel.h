// The engine's solid kernel: exact mesh booleans behind project types only (float
// positions, uint32 indices, status codes). The exact arithmetic stays inside: solids
// keep exact coordinates through every boolean of a fold, batch or tree, and are
// rounded to float32 only when their mesh is read back.
//
// This header is the folder's face; every other header here is the kernel's own: its
// internal types and shared steps (solid_internal.h, solid_contacts.h), the exact
// geometry it builds on (plane_projection.h, exact_intersection.h, coincident_points.h),
// sheets and flat patches (solid_sheets.h, planar_patches.h, halfedge_fill.h) and its box
// searches (box_pairs.h, corefinement_boxes.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// Why a solid is not usable; the numbers are the statuses replies carry.
enum class SolidStatus : int {
    Ok = 0,
    NonFiniteVertex = 1,    // a coordinate is NaN or infinite
    NotClosedManifold = 2,  // the triangles do not form a closed, oriented 2-manifold
    SelfIntersecting = 3,   // the surface crosses itself
    BooleanFailed = 4,      // a boolean could not produce a manifold result
};

enum class BooleanOp : int { Union = 0, Subtract = 1, Intersect = 2 };

struct SolidMesh {
    std::vector<float> positions;        // x, y, z per vertex
    std::vector<std::uint32_t> indices;  // three per triangle, outward-facing
};

class Solid {
public:
    Solid();
    ~Solid();
    Solid(Solid&&) noexcept;
    Solid& operator=(Solid&&) noexcept;

    // From a welded indexed mesh. Triangles with a repeated corner are dropped, and so are
    // zero-area triangles where the surface stays closed without them. Closed sheets that
    // share a vertex or an edge are kept apart; sheets touching face to face, meeting
    // where no corners are shared (a block set against a larger face) or overlapping
    // (touching parts that rounding made overlap, interfering bodies) are joined by their
    // union; every sheet is oriented to bound material on its inner side (a mirrored
    // mesh is turned right, a cavity faces inwards); and a surface that crosses or touches
    // itself is read as the region it winds around positively.
    static Solid fromMesh(const std::vector<float>& positions, const std::vector<std::uint32_t>& indices);

    SolidStatus status() const;
    bool isEmpty() const;
    std::size_t triangleCount() const;
    double volume() const;
    double surfaceArea() const;
    // 1 - (V - E + F) / 2 of the solid's mesh.
    int genus() const;
    SolidMesh mesh() const;
    // The solid as the client receives it: `rounded` gets mesh(). Rounding to float32 can
    // make vertices coincide, flatten triangles or make triangles cross or touch; the
    // rounded mesh is then cleaned and built again, and that solid is returned. Nothing
    // when rounding did no harm.
    std::optional<Solid> cleanedAfterRounding(SolidMesh& rounded) const;

    // The kernel's own state, complete only inside the kernel (solid_internal.h).
    struct Impl;
    Impl& impl() { return *impl_; }
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Where a result triangle came from: an operand's index, in the order given, and the
// index of the triangle of that operand's mesh it lies on.
struct TriangleOrigin {
    std::uint32_t operand = UINT32_MAX;
    std::uint32_t triangle = UINT32_MAX;
};
// Per triangle of `result` (a float mesh as sent), the operand triangle in its plane
// nearest its centroid; ties go to the lower operand, then the lower triangle.
std::vector<TriangleOrigin> triangleOrigins(const SolidMesh& result, const std::vector<SolidMesh>& operands);

// a op b. An operand whose status is not Ok cannot be combined: the result is empty and
// carries that status.
Solid booleanOp(Solid a, Solid b, BooleanOp op);
// All operands combined with op (subtract: the first minus all others). Unions join
// operands that touch no other without any boolean and combine the rest as a balanced
// tree of neighbouring pairs, independent pairs in parallel.
Solid batchBoolean(std::vector<Solid> operands, BooleanOp op);
