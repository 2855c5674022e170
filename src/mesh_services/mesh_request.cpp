// Bounded reading of the binary mesh request bodies. Size arithmetic is done in 64 bits,
// so no 32-bit count can wrap a check, and nothing is allocated for a count before the
// body is known to hold it. Also the table from request paths to endpoints.
#include "mesh_services/mesh_services_internal.h"

#include <cstring>
#include <stdexcept>

void BodyReader::fail(std::string_view what) const
{
    throw std::runtime_error(endpoint_ + ": " + std::string(what));
}

std::uint32_t BodyReader::u32()
{
    if (offset_ + 4 > body_.size()) fail("out-of-bounds read");
    std::uint32_t v;
    std::memcpy(&v, body_.data() + offset_, 4);
    offset_ += 4;
    return v;
}

float BodyReader::f32()
{
    if (offset_ + 4 > body_.size()) fail("out-of-bounds read");
    float v;
    std::memcpy(&v, body_.data() + offset_, 4);
    offset_ += 4;
    return v;
}

MeshView BodyReader::meshView(const char* truncatedMessage)
{
    const std::uint64_t vertCount = u32();
    const std::uint64_t triCount = u32();
    if (offset_ + 12 * vertCount + 12 * triCount > body_.size()) fail(truncatedMessage);
    MeshView view{body_.data() + offset_, vertCount, body_.data() + offset_ + 12 * vertCount, triCount};
    offset_ += 12 * vertCount + 12 * triCount;
    // Welding and smoothing index the vertex arrays by these numbers.
    for (std::uint64_t k = 0; k < 3 * triCount; ++k) {
        std::uint32_t i;
        std::memcpy(&i, view.indices + 4 * k, 4);
        if (i >= vertCount) fail("vertex index out of range");
    }
    return view;
}

IndexedMesh BodyReader::meshRecord(const char* truncatedMessage)
{
    const MeshView view = meshView(truncatedMessage);
    IndexedMesh mesh;
    mesh.positions.resize(3 * view.vertexCount);
    mesh.indices.resize(3 * view.triangleCount);
    if (view.vertexCount) std::memcpy(mesh.positions.data(), view.positions, 12 * view.vertexCount);
    if (view.triangleCount) std::memcpy(mesh.indices.data(), view.indices, 12 * view.triangleCount);
    return mesh;
}

TriangleSoup BodyReader::soupRecord()
{
    const std::uint64_t nVert = u32();
    if (nVert % 3 != 0) fail("nVert not a multiple of 3 (non-indexed triangle soup expected)");
    if (offset_ + 12 * nVert > body_.size()) fail("truncated mesh");
    TriangleSoup soup;
    soup.positions.resize(3 * nVert);
    if (nVert) std::memcpy(soup.positions.data(), body_.data() + offset_, 12 * nVert);
    offset_ += 12 * nVert;
    return soup;
}

MeshHandler meshHandlerFor(std::string_view path)
{
    const std::string_view endpoint = path.substr(0, path.find('?'));
    if (endpoint == "/csg") return handleCsg;
    if (endpoint == "/csgtree") return handleCsgTree;
    if (endpoint == "/smooth") return handleSmooth;
    if (endpoint == "/repair") return handleRepair;
    return nullptr;
}
