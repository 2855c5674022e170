// POST /smooth: every mesh of the request smoothed in parallel, one batch item per mesh.
//
// Reply (sent with a Content-Length): u32 L, L bytes of JSON ("counts" = output vertices per mesh,
// "idxCounts" = index entries per mesh), then per mesh in request order: positions
// (count x 3 f32), normals (count x 3 f32), indices (idxCount x u32).
#include "common/batch_runner.h"
#include "mesh_services/mesh_services.h"
#include "mesh_services/mesh_services_internal.h"

#include "common/common.h"
#include "log/log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;
// Meshes are decoded as they come; this much is reserved up front at most.
constexpr std::uint32_t kMeshReserve = 4096;

} // namespace

MeshReply handleSmooth(std::string_view, std::string body)
{
    const Clock::time_point start = Clock::now();
    if (body.size() < 8) throw std::runtime_error("/smooth request body too short");
    BodyReader reader(body, "/smooth");
    const float creaseDeg = reader.f32();
    const std::uint32_t meshCount = reader.u32();
    if (meshCount == 0) reader.fail("at least 1 mesh required");
    if (meshCount > body.size() / 8) reader.fail("meshCount inconsistent with request size (corrupt header)");
    // The meshes stay in the body: welding reads them from there, so the largest arrays
    // of the request are never copied.
    std::vector<MeshView> meshes;
    meshes.reserve(std::min(meshCount, kMeshReserve));
    for (std::uint32_t i = 0; i < meshCount; ++i) meshes.push_back(reader.meshView("truncated mesh"));
    const double k = std::cos(static_cast<double>(creaseDeg) * 3.141592653589793 / 180.0);

    std::vector<SmoothedMesh> results(meshCount);
    const unsigned workers = batchWorkerCount(meshCount);
    // Threads the batch leaves idle go to the meshes themselves (one large mesh is common).
    const unsigned perMesh = std::max(1u, batchWorkerCount(~std::uint64_t{0}) / workers);
    runParallelBatch(
        meshCount,
        [&](std::uint64_t i) {
            results[i] = smoothMesh(meshes[i], k, perMesh);
        },
        BatchOptions{batchProgressLine("SMOOTH")});
    const double smoothMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    std::string counts, idxCounts;
    std::uint64_t vertices = 0, triangles = 0;
    for (const SmoothedMesh& r : results) {
        if (!counts.empty()) {
            counts += ',';
            idxCounts += ',';
        }
        counts += std::to_string(r.positions.size() / 3);
        idxCounts += std::to_string(r.indices.size());
        vertices += r.positions.size() / 3;
        triangles += r.indices.size() / 3;
    }
    std::string json = "{\"success\":true,\"meshCount\":" + std::to_string(meshCount) + ",\"counts\":[" + counts +
                       "],\"idxCounts\":[" + idxCounts + "],\"smoothMs\":";
    appendNumber(json, smoothMs);
    json += "}";

    const double saved = triangles > 0 ? (1.0 - static_cast<double>(vertices) / (3.0 * triangles)) * 100.0 : 0.0;
    printTagged(Colour::Cyan, "[POST /smooth]",
                " " + std::to_string(meshCount) + " mesh(es), crease=" + formatNumber(creaseDeg) + "deg, " +
                    std::to_string(workers) + " thread(s) -> " + formatNumber(smoothMs) + " ms (indexed output: " +
                    std::to_string(vertices) + " verts vs " + std::to_string(3 * triangles) +
                    " old non-indexed, -" + formatNumber(saved) + "%)\n");
    MeshReply reply;
    const auto length = static_cast<std::uint32_t>(json.size());
    reply.append(std::string{static_cast<char>(length), static_cast<char>(length >> 8),
                             static_cast<char>(length >> 16), static_cast<char>(length >> 24)});
    reply.append(std::move(json));
    for (SmoothedMesh& r : results) {
        reply.append(std::move(r.positions));
        reply.append(std::move(r.normals));
        reply.append(std::move(r.indices));
    }
    return reply;
}
