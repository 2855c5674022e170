// Decoded mesh requests and the per-mesh operations of the mesh services.
#pragma once

#include "mesh_services/mesh_services.h"
#include "mesh_services/solid_kernel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Bounded little-endian reads of a request body; every failure throws the endpoint's
// own fixed message.
class BodyReader {
public:
    BodyReader(std::string_view body, std::string endpoint) : body_(body), endpoint_(std::move(endpoint)) {}
    std::uint32_t u32();
    float f32();
    // A mesh record: vertCount, triCount, positions, indices. truncatedMessage names the
    // record kind ("truncated operand"); indices must be below vertCount.
    IndexedMesh meshRecord(const char* truncatedMessage);
    // The same record checked alike but not copied; valid while the body is.
    MeshView meshView(const char* truncatedMessage);
    // A soup record: nVert (a multiple of 3), positions.
    TriangleSoup soupRecord();
    std::size_t offset() const { return offset_; }
    std::size_t size() const { return body_.size(); }
    [[noreturn]] void fail(std::string_view what) const;

private:
    std::string_view body_;
    std::string endpoint_;
    std::size_t offset_ = 0;
};

// Merges vertices that fall into the same 0.0001 grid cell; keeps the first vertex's
// coordinates; rewrites the indices. Triangles are kept as they are.
void weldVertices(std::vector<float>& positions, std::vector<std::uint32_t>& indices);
// The same welding read straight from a request body into new arrays.
IndexedMesh weldedCopy(const MeshView& mesh);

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
// What a solid status means, in words for replies and the log.
const char* solidStatusText(SolidStatus status);
// ",\"<key>\":[{\"index\":i,\"status\":s,\"reason\":\"...\"},...]" for the statuses
// that are not Ok, nothing when all are.
std::string refusedJson(const char* key, const std::vector<SolidStatus>& statuses);
// "<noun> i cannot be combined: <reason>" for the first status that is not Ok, or nothing.
std::string refusalWarning(const char* noun, const std::vector<SolidStatus>& statuses);
// The JSON text of /csg and /csgtree: the measures, then `tail` (",\"operandCount\":3" and
// the like), then the warning if any.
std::string csgJson(const CsgResult& result, double csgMs, const std::string& tail);

// The reply of /csg and /csgtree: u32 JSON length, the JSON, positions, indices.
MeshReply csgReply(CsgResult result, const std::string& json);
// " -> V verts, T tris, volume=.., area=..[, EMPTY], ms ms\n" of the summary lines.
std::string csgSummaryTail(const CsgResult& result, double csgMs);
