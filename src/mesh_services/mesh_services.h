// Mesh services: the four mesh endpoints, and the operations behind them that the tests
// and benchmarks also call: welding, smoothing, building an operand's solid, and the
// measures of a result as the client receives it. The solid kernel itself (booleans over
// exact coordinates) is solid_kernel.h.
//
// Each endpoint takes a request's path (its query included) and body and returns the
// reply's bytes; the server writes them as HTTP, so one handler serves the server, the
// worker process and the tests alike. Errors are thrown, for the caller's error reply.
// The body decoders and the pieces of the replies are in mesh_services_internal.h.
#pragma once

#include "solid_kernel/solid_kernel.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A mesh endpoint's reply body, as blocks of bytes sent one after another. Booleans are
// sent chunked, a chunk per block (their JSON is only known once the result is), the
// others with a Content-Length.
struct MeshReply {
    bool chunked = false;
    std::vector<std::string_view> blocks; // empty ones are never sent
    std::vector<std::shared_ptr<const void>> owners; // what the blocks point into

    // Moves a contiguous array (std::string, a vector) in and adds a block of its bytes:
    // the largest arrays of a reply are never copied.
    template <typename Array>
    void append(Array array)
    {
        auto owned = std::make_shared<const Array>(std::move(array));
        blocks.emplace_back(reinterpret_cast<const char*>(owned->data()), owned->size() * sizeof(*owned->data()));
        owners.push_back(std::move(owned));
    }
    std::size_t size() const
    {
        std::size_t total = 0;
        for (const std::string_view block : blocks) total += block.size();
        return total;
    }
};

// The body is taken by value: an endpoint lets go of it once decoded, so that a large
// request does not hold the body and the result at once.
MeshReply handleCsg(std::string_view path, std::string body);
MeshReply handleCsgTree(std::string_view path, std::string body);
MeshReply handleSmooth(std::string_view path, std::string body);
MeshReply handleRepair(std::string_view path, std::string body);

using MeshHandler = MeshReply (*)(std::string_view path, std::string body);
// The handler of the endpoint a request path names ("/csg?legacy=1": handleCsg), or
// nullptr when it names none.
MeshHandler meshHandlerFor(std::string_view path);

// ---- the operations

struct IndexedMesh {
    std::vector<float> positions;        // x, y, z per vertex, in record order
    std::vector<std::uint32_t> indices;  // three per triangle
};

// Non-indexed triangles: every three vertices form one triangle.
struct TriangleSoup {
    std::vector<float> positions;
};

// A mesh record left where it lies in a request body: vertCount x 3 f32, then
// triCount x 3 u32, unaligned, every index already checked against vertCount.
struct MeshView {
    const char* positions = nullptr;
    std::size_t vertexCount = 0;
    const char* indices = nullptr;
    std::size_t triangleCount = 0;
};
// An indexed mesh's arrays as a record; valid while the mesh is.
MeshView viewOf(const IndexedMesh& mesh);

// Merges vertices that fall into the same 0.0001 grid cell; keeps the first vertex's
// coordinates; rewrites the indices. Triangles are kept as they are.
void weldVertices(std::vector<float>& positions, std::vector<std::uint32_t>& indices);
// The same welding read straight from a request body into new arrays.
IndexedMesh weldedCopy(const MeshView& mesh);
// Both on a grid of the given step instead; a step of 0 merges equal positions only.
void weldVertices(std::vector<float>& positions, std::vector<std::uint32_t>& indices, double step);
IndexedMesh weldedCopy(const MeshView& mesh, double step);
// Seams a mesh's writer left open by rounding (each side of an edge put its own copy of
// a vertex a few float steps from the other's) are closed by merging the vertices of open
// edges that lie within this distance on every axis: 8 float steps at the coordinates'
// magnitude, or a millionth of the mesh's size (at most 0.0001) where that is more.
double seamTolerance(const std::vector<float>& positions);
// Merges the vertices of open edges within `tolerance` of one another; the first of each
// group keeps its coordinates and vertices are renumbered in that order. Returns the count.
std::size_t closeSeams(IndexedMesh& mesh, double tolerance);

// The solid of welded triangles: equal positions merged, and only when that leaves the
// surface open, its open seams closed (closeSeams). Unlike the fixed grid, this never
// merges the distinct vertices of a closed mesh, at any scale. `weldedVertexCount` gets
// the vertex count of the welding that was kept.
Solid weldedSolid(const MeshView& mesh, std::size_t& weldedVertexCount);

// The solid of one operand record, welded. When the welded triangles do not close (bodies
// of one record that share faces or edges), the record's index-connected parts are built
// alone, parts that are open alone (a body split at its texture seams) together, and all
// are joined by their union. `weldedVertexCount` gets the vertex count after welding.
Solid operandSolid(const MeshView& record, std::size_t& weldedVertexCount);

// Sizing leaves the values uninitialised: large outputs are then first written (and their
// pages first touched) by the threads that fill them, not by one zeroing pass.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <typename T>
using OutputArray = std::vector<T, UninitialisedAllocator<T>>;

struct SmoothedMesh {
    OutputArray<float> positions;
    OutputArray<float> normals;
    OutputArray<std::uint32_t> indices;
};
// Per-vertex normals split where neighbouring triangles meet at more than the crease
// angle (k is its cosine). Large meshes are spread over up to `threads` threads.
SmoothedMesh smoothMesh(std::vector<float> positions, std::vector<std::uint32_t> indices, double k,
                        unsigned threads = 1);
SmoothedMesh smoothMesh(const MeshView& mesh, double k, unsigned threads = 1);

// A result as the client receives it: its float mesh, cleaned where rounding harmed it,
// and the measures of that mesh. `status` is not Ok when the mesh is no clean solid,
// rounding damage the clean-up could not remove included; `warning` then says why.
struct CsgResult {
    double volume = 0, area = 0;
    SolidStatus status = SolidStatus::Ok;
    int genus = 0;
    bool empty = true;
    SolidMesh mesh;
    std::string warning;
};
CsgResult measure(const Solid& solid);
