// Operands as solids: a record welded and read by the kernel, and a record of several
// bodies read body by body where the whole does not close. /csg, /csgtree and /repair
// build their solids here.
#include "mesh_services/mesh_services.h"
#include "mesh_services/mesh_services_internal.h"

#include <cstring>
#include <numeric>
#include <unordered_map>

namespace {

// Part of a record as its own indexed mesh: the triangles listed, their vertices renumbered.
IndexedMesh partOf(const MeshView& record, const std::vector<std::uint32_t>& triangles)
{
    IndexedMesh part;
    std::unordered_map<std::uint32_t, std::uint32_t> number;
    for (const std::uint32_t t : triangles)
        for (int k = 0; k < 3; ++k) {
            std::uint32_t v;
            std::memcpy(&v, record.indices + 4 * (3 * std::size_t{t} + k), 4);
            const auto [it, added] = number.emplace(v, static_cast<std::uint32_t>(part.positions.size() / 3));
            if (added) {
                float xyz[3];
                std::memcpy(xyz, record.positions + 12 * std::size_t{v}, 12);
                part.positions.insert(part.positions.end(), xyz, xyz + 3);
            }
            part.indices.push_back(it->second);
        }
    return part;
}

} // namespace

MeshView viewOf(const IndexedMesh& mesh)
{
    return {reinterpret_cast<const char*>(mesh.positions.data()), mesh.positions.size() / 3,
            reinterpret_cast<const char*>(mesh.indices.data()), mesh.indices.size() / 3};
}

Solid weldedSolid(const MeshView& mesh, std::size_t& weldedVertexCount)
{
    IndexedMesh welded = weldedCopy(mesh, 0);
    weldedVertexCount = welded.positions.size() / 3;
    Solid solid = Solid::fromMesh(welded.positions, welded.indices);
    if (solid.status() != SolidStatus::NotClosedManifold) return solid;
    const std::size_t closed = closeSeams(welded, seamTolerance(welded.positions));
    if (closed == weldedVertexCount) return solid; // no seam to close
    weldedVertexCount = closed;
    return Solid::fromMesh(welded.positions, welded.indices);
}

Solid operandSolid(const MeshView& record, std::size_t& weldedVertexCount)
{
    Solid whole = weldedSolid(record, weldedVertexCount);
    if (whole.status() != SolidStatus::NotClosedManifold) return whole;

    // Bodies of one record that share faces or edges (boxes stacked in one tool, parts
    // overlapping where they touch) weld into one surface whose edges no pairing closes.
    // The record's own index-connected parts are the bodies as the client built them.
    std::vector<std::uint32_t> parent(record.vertexCount);
    std::iota(parent.begin(), parent.end(), 0u);
    const auto find = [&](std::uint32_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    const auto corner = [&](std::size_t t, int k) {
        std::uint32_t v;
        std::memcpy(&v, record.indices + 4 * (3 * t + k), 4);
        return v;
    };
    for (std::size_t t = 0; t < record.triangleCount; ++t)
        for (int k = 1; k < 3; ++k) {
            const std::uint32_t a = find(corner(t, 0)), b = find(corner(t, k));
            if (a != b) parent[std::max(a, b)] = std::min(a, b);
        }
    // In the order the record lists them, so that the same request gives the same reply.
    std::unordered_map<std::uint32_t, std::size_t> groupOf;
    std::vector<std::vector<std::uint32_t>> groups;
    for (std::size_t t = 0; t < record.triangleCount; ++t) {
        const auto [it, added] = groupOf.emplace(find(corner(t, 0)), groups.size());
        if (added) groups.emplace_back();
        groups[it->second].push_back(static_cast<std::uint32_t>(t));
    }
    if (groups.size() < 2) return whole;

    // A body split at its texture seams is open part by part: those parts are welded
    // together, as the whole record was.
    std::vector<Solid> bodies;
    std::vector<std::uint32_t> open;
    for (const std::vector<std::uint32_t>& triangles : groups) {
        const IndexedMesh part = partOf(record, triangles);
        std::size_t partVertices = 0;
        Solid body = weldedSolid(viewOf(part), partVertices);
        if (body.status() == SolidStatus::Ok) bodies.push_back(std::move(body));
        else open.insert(open.end(), triangles.begin(), triangles.end());
    }
    if (!open.empty()) {
        const IndexedMesh rest = partOf(record, open);
        std::size_t restVertices = 0;
        Solid body = weldedSolid(viewOf(rest), restVertices);
        if (body.status() != SolidStatus::Ok) return whole;
        bodies.push_back(std::move(body));
    }
    return batchBoolean(std::move(bodies), BooleanOp::Union);
}

SolidMesh meshOf(const MeshView& record)
{
    SolidMesh mesh;
    mesh.positions.resize(3 * record.vertexCount);
    mesh.indices.resize(3 * record.triangleCount);
    if (record.vertexCount > 0) std::memcpy(mesh.positions.data(), record.positions, 12 * record.vertexCount);
    if (record.triangleCount > 0) std::memcpy(mesh.indices.data(), record.indices, 12 * record.triangleCount);
    return mesh;
}
