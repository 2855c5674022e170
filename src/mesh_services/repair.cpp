// POST /repair: triangle soups back as indexed meshes, rebuilt as solids where that works.
//
// A soup is repaired exactly when its welded mesh would survive a union with itself: it
// must weld into closed sheets without crossings that bound a volume. Sheets sharing a
// vertex or an edge stay apart and sheets touching face to face are joined, as that union
// would; a soup that is one clean solid already runs no boolean. The solid comes back
// oriented outward and without degenerate triangles. Every other soup comes back
// unchanged with trivial indices.
//
// Reply (Content-Length): u32 L, JSON ("repairedCount", "counts" = vertices per mesh,
// "idxCounts"), then per mesh: positions (count x 3 f32), indices (idxCount x u32).
#include "common/batch_runner.h"
#include "mesh_services/mesh_services.h"
#include "mesh_services/mesh_services_internal.h"

#include "common/common.h"
#include "log/log.h"

#include <algorithm>
#include <chrono>
#include <numeric>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kMeshReserve = 4096;

struct RepairResult {
    std::vector<float> positions;
    std::vector<std::uint32_t> indices;
    bool repaired = false;
};

void repairSoup(const TriangleSoup& soup, RepairResult& slot, std::atomic<std::uint32_t>& repairedCount)
{
    // The fallback first, so that no path leaves the slot empty.
    slot.positions = soup.positions;
    slot.indices.resize(soup.positions.size() / 3);
    std::iota(slot.indices.begin(), slot.indices.end(), 0u);
    try {
        std::size_t weldedVertices = 0;
        const Solid solid = weldedSolid(
            MeshView{reinterpret_cast<const char*>(slot.positions.data()), slot.positions.size() / 3,
                     reinterpret_cast<const char*>(slot.indices.data()), slot.indices.size() / 3},
            weldedVertices);
        if (solid.status() != SolidStatus::Ok || solid.isEmpty()) return;
        // As the client receives it: a solid whose rounding to float cannot be made clean
        // is no repair.
        CsgResult measured = measure(solid);
        if (measured.status != SolidStatus::Ok) return;
        SolidMesh& mesh = measured.mesh;
        if (mesh.positions.empty() || mesh.indices.empty()) return;
        slot.positions = std::move(mesh.positions);
        slot.indices = std::move(mesh.indices);
        slot.repaired = true;
        ++repairedCount;
    } catch (...) {
        // Any failure of the attempt leaves the fallback in place.
    }
}

} // namespace

MeshReply handleRepair(std::string_view, std::string requestBody)
{
    const Clock::time_point start = Clock::now();
    if (requestBody.size() < 4) throw std::runtime_error("/repair request body too short");
    BodyReader reader(requestBody, "/repair");
    const std::uint32_t meshCount = reader.u32();
    if (meshCount == 0) reader.fail("at least 1 mesh required");
    if (meshCount > requestBody.size() / 4) reader.fail("meshCount inconsistent with request size (corrupt header)");
    std::vector<TriangleSoup> soups;
    soups.reserve(std::min(meshCount, kMeshReserve));
    for (std::uint32_t i = 0; i < meshCount; ++i) soups.push_back(reader.soupRecord());

    std::vector<RepairResult> results(meshCount);
    std::atomic<std::uint32_t> repaired{0};
    const unsigned workers = batchWorkerCount(meshCount);
    const BatchOptions options{batchProgressLine("REPAIR", {}, &repaired)};
    runParallelBatch(meshCount, [&](std::uint64_t i) { repairSoup(soups[i], results[i], repaired); }, options);
    const double repairMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    std::string counts, idxCounts;
    std::uint64_t payload = 0;
    for (const RepairResult& r : results) {
        if (!counts.empty()) {
            counts += ',';
            idxCounts += ',';
        }
        counts += std::to_string(r.positions.size() / 3);
        idxCounts += std::to_string(r.indices.size());
        payload += 4 * (r.positions.size() + r.indices.size());
    }
    std::string json = "{\"success\":true,\"meshCount\":" + std::to_string(meshCount) + ",\"repairedCount\":" +
                       std::to_string(repaired.load()) + ",\"counts\":[" + counts + "],\"idxCounts\":[" + idxCounts +
                       "],\"repairMs\":";
    appendNumber(json, repairMs);
    json += "}";

    std::string body;
    body.reserve(4 + json.size() + payload);
    const auto length = static_cast<std::uint32_t>(json.size());
    body.append(reinterpret_cast<const char*>(&length), 4);
    body += json;
    for (const RepairResult& r : results) {
        body.append(reinterpret_cast<const char*>(r.positions.data()), 4 * r.positions.size());
        body.append(reinterpret_cast<const char*>(r.indices.data()), 4 * r.indices.size());
    }
    printTagged(Colour::Cyan, "[POST /repair]",
                " " + std::to_string(meshCount) + " mesh(es), " + std::to_string(workers) + " thread(s) -> " +
                    formatNumber(repairMs) + " ms (" + std::to_string(repaired.load()) + "/" +
                    std::to_string(meshCount) + " actually repaired, " + std::to_string(meshCount - repaired.load()) +
                    " unchanged fallback)\n");
    MeshReply reply;
    reply.append(std::move(body));
    return reply;
}
