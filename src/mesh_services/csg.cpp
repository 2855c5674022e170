// POST /csg: one boolean over a flat list of operands. Batch mode hands whole lists to
// the kernel's batch boolean; "legacy=1" in the query selects a pairwise left fold.
//
// Reply (chunked): u32 L, L bytes of JSON, then vertCount x 3 f32 and triCount x 3 u32,
// each non-empty part its own chunk.
#include "common/batch_runner.h"
#include "mesh_services/mesh_services.h"
#include "mesh_services/mesh_services_internal.h"

#include "common/common.h"
#include "log/log.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;
// Operand records are collected as they are decoded; this much is reserved up front at most.
constexpr std::uint32_t kOperandReserve = 4096;

BooleanOp operationOf(std::uint32_t op)
{
    if (op == 0) return BooleanOp::Union;
    if (op == 1) return BooleanOp::Subtract;
    return BooleanOp::Intersect; // 2 and every other value
}

std::vector<Solid> takeRange(std::vector<Solid>& solids, std::size_t from, std::size_t to)
{
    std::vector<Solid> out;
    out.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) out.push_back(std::move(solids[i]));
    return out;
}

// The operands built from their records on the batch runner (they share nothing), their
// welds and refusals logged in order after.
std::vector<Solid> builtOperands(const std::vector<MeshView>& records)
{
    const std::size_t count = records.size();
    std::vector<Solid> operands(count);
    std::vector<std::pair<std::size_t, std::size_t>> welded(count); // vertices before, after
    runParallelBatch(
        count,
        [&](std::uint64_t i) {
            std::size_t after = 0;
            operands[i] = operandSolid(records[i], after);
            welded[i] = {records[i].vertexCount, after};
        },
        BatchOptions{batchProgressLine("CSG")});
    for (std::size_t i = 0; i < count; ++i) {
        const auto [before, after] = welded[i];
        if (after != before)
            logOnly("  CSG: operand " + std::to_string(i) + " welded (" + std::to_string(before) + " -> " +
                    std::to_string(after) + " vertices, UV seam duplicates merged)\n");
        if (operands[i].status() != SolidStatus::Ok)
            logOnly("  CSG: operand " + std::to_string(i) + " status=" + std::to_string(static_cast<int>(operands[i].status())) +
                    " after welding (residual - Manifold will try anyway)\n");
    }
    return operands;
}

// The legacy mode folds pairwise from the left, whatever `solidsCount` says; batch mode
// subtracts the union of the rest from the union of the first `solidsCount`.
Solid combined(std::vector<Solid> operands, std::uint32_t op, std::uint32_t solidsCount, bool legacy)
{
    const BooleanOp operation = operationOf(op);
    if (legacy) {
        Solid result = std::move(operands[0]);
        for (std::size_t k = 1; k < operands.size(); ++k)
            result = booleanOp(std::move(result), std::move(operands[k]), operation);
        return result;
    }
    if (op != 1) return batchBoolean(std::move(operands), operation);
    std::vector<Solid> solids = takeRange(operands, 0, solidsCount);
    Solid a = solidsCount == 1 ? std::move(solids[0]) : batchBoolean(std::move(solids), BooleanOp::Union);
    Solid b = batchBoolean(takeRange(operands, solidsCount, operands.size()), BooleanOp::Union);
    return booleanOp(std::move(a), std::move(b), BooleanOp::Subtract);
}

} // namespace

MeshReply handleCsg(std::string_view path, std::string requestBody)
{
    const Clock::time_point start = Clock::now();
    const std::string_view body = requestBody;
    if (body.size() < 8) throw std::runtime_error("/csg request body too short");
    BodyReader reader(body, "/csg");
    const std::uint32_t op = reader.u32();
    const std::uint32_t operandCount = reader.u32();
    if (operandCount < 2) reader.fail("at least 2 operands required");
    const std::uint32_t solidsCount = reader.u32();
    if (op == 1 && (solidsCount == 0 || solidsCount >= operandCount))
        reader.fail("invalid solidsCount for subtract (must be in [1, operandCount-1])");
    if (operandCount > body.size() / 8) reader.fail("operandCount inconsistent with request size (corrupt header)");
    endProgressLine();

    // Records stay in the body until their operand is built.
    std::vector<MeshView> records;
    records.reserve(std::min(operandCount, kOperandReserve));
    for (std::uint32_t i = 0; i < operandCount; ++i) records.push_back(reader.meshView("truncated operand"));
    // Where each result triangle came from is asked of the operands as sent.
    const bool withOrigins = queryHas(path, "ids", "1");
    std::vector<SolidMesh> sources;
    if (withOrigins)
        for (const MeshView& record : records) sources.push_back(meshOf(record));
    std::vector<Solid> operands = builtOperands(records);
    std::vector<SolidStatus> statuses;
    for (const Solid& operand : operands) statuses.push_back(operand.status());
    // Peak memory of a large request must not hold the body and the result at once.
    records.clear();
    std::string().swap(requestBody);

    const bool legacy = queryContains(path, "legacy=1");
    const Solid result = combined(std::move(operands), op, solidsCount, legacy);
    CsgResult measured = measure(result);
    if (measured.empty) logOnly("  CSG: empty result (isEmpty=true) -- solid entirely consumed by the operation\n");
    // A refused operand empties the result; the reply says which and why.
    if (const std::string refusal = refusalWarning("operand", statuses); !refusal.empty()) measured.warning = refusal;
    std::vector<std::uint32_t> origins;
    if (withOrigins) origins = originPairs(triangleOrigins(measured.mesh, sources));
    const double csgMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const std::string json = csgJson(measured, csgMs, ",\"operandCount\":" + std::to_string(operandCount) +
                                                           refusedJson("operands", statuses) +
                                                           originsJson(withOrigins, origins));
    printTagged(Colour::Cyan, "[POST /csg]",
                " " + std::to_string(operandCount) + " operand(s), op=" + std::to_string(op) +
                    (legacy ? " [legacy fold]" : " [batch]") + csgSummaryTail(measured, csgMs));
    return csgReply(std::move(measured), json, std::move(origins));
}
