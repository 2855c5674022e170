// POST /smooth: every mesh of the request smoothed in parallel, one batch item per mesh.
//
// Reply (Content-Length): u32 L, L bytes of JSON ("counts" = output vertices per mesh,
// "idxCounts" = index entries per mesh), then per mesh in request order: positions
// (count x 3 f32), normals (count x 3 f32), indices (idxCount x u32).
#include "mesh_services/mesh_services.h"
#include "mesh_services/mesh_services_internal.h"

#include "common/common.h"
#include "log/log.h"
#include "server/server.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;
// Meshes are decoded as they come; this much is reserved up front at most.
constexpr std::uint32_t kMeshReserve = 4096;

void appendArray(std::string& out, const void* data, std::size_t bytes)
{
    out.append(static_cast<const char*>(data), bytes);
}

} // namespace

void handleSmooth(Connection& connection, HttpRequest& request)
{
    const Clock::time_point start = Clock::now();
    if (request.body.size() < 8) throw std::runtime_error("/smooth request body too short");
    BodyReader reader(request.body, "/smooth");
    const float creaseDeg = reader.f32();
    const std::uint32_t meshCount = reader.u32();
    if (meshCount == 0) reader.fail("at least 1 mesh required");
    if (meshCount > request.body.size() / 8) reader.fail("meshCount inconsistent with request size (corrupt header)");
    std::vector<IndexedMesh> meshes;
    meshes.reserve(std::min(meshCount, kMeshReserve));
    for (std::uint32_t i = 0; i < meshCount; ++i) meshes.push_back(reader.meshRecord("truncated mesh"));
    const double k = std::cos(static_cast<double>(creaseDeg) * 3.141592653589793 / 180.0);

    std::vector<SmoothedMesh> results(meshCount);
    const unsigned workers = batchWorkerCount(meshCount);
    // Threads the batch leaves idle go to the meshes themselves (one large mesh is common).
    const unsigned perMesh = std::max(1u, batchWorkerCount(~std::uint64_t{0}) / workers);
    runParallelBatch(
        meshCount,
        [&](std::uint64_t i) {
            results[i] = smoothMesh(std::move(meshes[i].positions), std::move(meshes[i].indices), k, perMesh);
        },
        BatchOptions{"SMOOTH"});
    const double smoothMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    std::string counts, idxCounts;
    std::uint64_t vertices = 0, triangles = 0, payload = 0;
    for (const SmoothedMesh& r : results) {
        if (!counts.empty()) {
            counts += ',';
            idxCounts += ',';
        }
        counts += std::to_string(r.positions.size() / 3);
        idxCounts += std::to_string(r.indices.size());
        vertices += r.positions.size() / 3;
        triangles += r.indices.size() / 3;
        payload += 4 * (r.positions.size() + r.normals.size() + r.indices.size());
    }
    std::string json = "{\"success\":true,\"meshCount\":" + std::to_string(meshCount) + ",\"counts\":[" + counts +
                       "],\"idxCounts\":[" + idxCounts + "],\"smoothMs\":";
    appendNumber(json, smoothMs);
    json += "}";

    std::string body;
    body.reserve(4 + json.size() + payload);
    const auto length = static_cast<std::uint32_t>(json.size());
    appendArray(body, &length, 4);
    body += json;
    for (const SmoothedMesh& r : results) {
        appendArray(body, r.positions.data(), 4 * r.positions.size());
        appendArray(body, r.normals.data(), 4 * r.normals.size());
        appendArray(body, r.indices.data(), 4 * r.indices.size());
    }

    const double saved = triangles > 0 ? (1.0 - static_cast<double>(vertices) / (3.0 * triangles)) * 100.0 : 0.0;
    printTagged(Colour::Cyan, "[POST /smooth]",
                " " + std::to_string(meshCount) + " mesh(es), crease=" + formatNumber(creaseDeg) + "deg, " +
                    std::to_string(workers) + " thread(s) -> " + formatNumber(smoothMs) + " ms (indexed output: " +
                    std::to_string(vertices) + " verts vs " + std::to_string(3 * triangles) +
                    " old non-indexed, -" + formatNumber(saved) + "%)\n");
    sendResponse(connection, 200, "OK", "application/octet-stream", body);
}
