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
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <numeric>
#include <unordered_map>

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

CsgResult measure(const Solid& exact)
{
    // Measured as sent: the float mesh, cleaned where rounding harmed it. Building the
    // cleaned mesh again can itself construct points (pieces that rounding made overlap are
    // joined, crossings it made are resolved by winding), so the check repeats on what it
    // gives: most results settle in one or two rounds, a few take up to six. A mesh still
    // damaged then is sent as it is and is not called manifold.
    //
    // The clean-up moves no vertex farther than a few float steps, so it cannot change the
    // volume by more than the area times that; one that does has built some other solid
    // (a rebuild that resolved a crossing by dropping material) and is not taken.
    constexpr int kCleaningRounds = 8;
    constexpr std::size_t kMaxCleaningGrowth = 2;
    CsgResult r;
    std::optional<Solid> cleaned = exact.cleanedAfterRounding(r.mesh);
    double exactVolume = 0, volumeSlack = 0;
    if (cleaned) {
        float magnitude = 0;
        for (const float c : r.mesh.positions) magnitude = std::max(magnitude, std::abs(c));
        exactVolume = exact.volume();
        volumeSlack = 64 * FLT_EPSILON * double(magnitude) * exact.surfaceArea();
    }
    std::optional<Solid> kept; // the last clean-up that built a valid solid
    SolidStatus defect = SolidStatus::Ok;
    for (int round = 0; cleaned; ++round) {
        if (cleaned->status() == SolidStatus::Ok && !(std::abs(cleaned->volume() - exactVolume) <= volumeSlack)) {
            defect = SolidStatus::SelfIntersecting;
            break;
        }
        // Each round that resolves crossings cuts where rounding tilted faces against one
        // another; one that keeps adding triangles is not converging.
        if (cleaned->status() != SolidStatus::Ok || round == kCleaningRounds ||
            cleaned->triangleCount() > kMaxCleaningGrowth * exact.triangleCount() + 64) {
            defect = cleaned->status() != SolidStatus::Ok ? cleaned->status() : SolidStatus::SelfIntersecting;
            break;
        }
        kept = std::move(cleaned);
        SolidMesh again;
        cleaned = kept->cleanedAfterRounding(again);
        r.mesh = std::move(again);
    }
    const Solid& solid = kept ? *kept : exact;
    if (defect != SolidStatus::Ok) {
        logOnly("  CSG: rounding to float left a defect the clean-up could not remove (status=" +
                std::to_string(static_cast<int>(defect)) + ")\n");
        r.mesh = solid.mesh();
        r.warning = "rounding the result to float32 left triangles that cross or have no area; the clean-up could "
                    "not remove them";
    } else if (solid.status() != SolidStatus::Ok) {
        r.warning = std::string("the result is not a valid solid: ") + solidStatusText(solid.status());
    }
    r.volume = solid.volume();
    r.status = defect != SolidStatus::Ok ? defect : solid.status();
    r.area = solid.surfaceArea();
    r.empty = solid.isEmpty();
    r.genus = solid.genus();
    return r;
}

const char* solidStatusText(SolidStatus status)
{
    switch (status) {
    case SolidStatus::Ok: return "a closed solid";
    case SolidStatus::NonFiniteVertex: return "a coordinate is NaN or infinite";
    case SolidStatus::NotClosedManifold: return "the surface is open, folded or inconsistently oriented, or too flat to orient";
    case SolidStatus::SelfIntersecting: return "the surface crosses itself";
    case SolidStatus::BooleanFailed: return "a boolean could not produce a result";
    }
    return "unknown status";
}

std::string refusedJson(const char* key, const std::vector<SolidStatus>& statuses)
{
    std::string list;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        if (statuses[i] == SolidStatus::Ok) continue;
        if (!list.empty()) list += ',';
        list += "{\"index\":" + std::to_string(i) + ",\"status\":" + std::to_string(static_cast<int>(statuses[i])) + ",\"reason\":\"" +
                jsonEscape(solidStatusText(statuses[i])) + "\"}";
    }
    return list.empty() ? std::string() : ",\"" + std::string(key) + "\":[" + list + "]";
}

std::string refusalWarning(const char* noun, const std::vector<SolidStatus>& statuses)
{
    for (std::size_t i = 0; i < statuses.size(); ++i)
        if (statuses[i] != SolidStatus::Ok)
            return std::string(noun) + " " + std::to_string(i) + " cannot be combined: " + solidStatusText(statuses[i]);
    return {};
}

std::string csgJson(const CsgResult& result, double csgMs, const std::string& tail)
{
    std::string json = "{\"success\":true,\"vertCount\":" + std::to_string(result.mesh.positions.size() / 3) +
                       ",\"triCount\":" + std::to_string(result.mesh.indices.size() / 3) + ",\"volume\":";
    appendNumber(json, result.volume);
    json += ",\"surfaceArea\":";
    appendNumber(json, result.area);
    json += std::string(",\"manifold\":") + (result.status == SolidStatus::Ok ? "true" : "false");
    json += std::string(",\"isEmpty\":") + (result.empty ? "true" : "false");
    json += ",\"genus\":" + std::to_string(result.genus) + ",\"csgMs\":";
    appendNumber(json, csgMs);
    json += tail;
    if (!result.warning.empty()) json += ",\"warning\":\"" + jsonEscape(result.warning) + "\"";
    return json + "}";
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

std::vector<std::uint32_t> originPairs(const std::vector<TriangleOrigin>& origins)
{
    std::vector<std::uint32_t> pairs;
    pairs.reserve(2 * origins.size());
    for (const TriangleOrigin& o : origins) pairs.insert(pairs.end(), {o.operand, o.triangle});
    return pairs;
}

std::string originsJson(bool asked, const std::vector<std::uint32_t>& pairs)
{
    return asked ? ",\"idCount\":" + std::to_string(pairs.size() / 2) : std::string();
}

MeshReply csgReply(CsgResult result, const std::string& json, std::vector<std::uint32_t> origins)
{
    MeshReply reply;
    reply.chunked = true;
    const auto length = static_cast<std::uint32_t>(json.size());
    reply.append(std::string{static_cast<char>(length), static_cast<char>(length >> 8),
                             static_cast<char>(length >> 16), static_cast<char>(length >> 24)});
    reply.append(json);
    reply.append(std::move(result.mesh.positions));
    reply.append(std::move(result.mesh.indices));
    reply.append(std::move(origins));
    return reply;
}

std::string csgSummaryTail(const CsgResult& result, double csgMs)
{
    std::string line = " -> " + std::to_string(result.mesh.positions.size() / 3) + " verts, " +
                       std::to_string(result.mesh.indices.size() / 3) + " tris, volume=" + formatNumber(result.volume) +
                       ", area=" + formatNumber(result.area);
    if (result.empty) line += ", EMPTY";
    return line + ", " + formatNumber(csgMs) + " ms\n";
}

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

    // Records stay in the body until their operand is built; operands share nothing, so
    // they are welded and built on the batch runner, and their lines logged in order after.
    std::vector<MeshView> records;
    records.reserve(std::min(operandCount, kOperandReserve));
    for (std::uint32_t i = 0; i < operandCount; ++i) records.push_back(reader.meshView("truncated operand"));
    // Where each result triangle came from is asked of the operands as sent.
    const bool withOrigins = queryHas(path, "ids", "1");
    std::vector<SolidMesh> sources;
    if (withOrigins)
        for (const MeshView& record : records) sources.push_back(meshOf(record));
    std::vector<Solid> operands(operandCount);
    std::vector<std::pair<std::size_t, std::size_t>> welded(operandCount); // vertices before, after
    runParallelBatch(
        operandCount,
        [&](std::uint64_t i) {
            std::size_t after = 0;
            operands[i] = operandSolid(records[i], after);
            welded[i] = {records[i].vertexCount, after};
        },
        BatchOptions{batchProgressLine("CSG")});
    std::vector<SolidStatus> statuses(operandCount);
    for (std::uint32_t i = 0; i < operandCount; ++i) {
        statuses[i] = operands[i].status();
        const auto [before, after] = welded[i];
        if (after != before)
            logOnly("  CSG: operand " + std::to_string(i) + " welded (" + std::to_string(before) + " -> " +
                    std::to_string(after) + " vertices, UV seam duplicates merged)\n");
        if (operands[i].status() != SolidStatus::Ok)
            logOnly("  CSG: operand " + std::to_string(i) + " status=" + std::to_string(static_cast<int>(operands[i].status())) +
                    " after welding (residual - Manifold will try anyway)\n");
    }
    // Peak memory of a large request must not hold the body and the result at once.
    std::string().swap(requestBody);

    const std::size_t question = path.find('?');
    const bool legacy = question != std::string_view::npos && path.find("legacy=1", question + 1) != std::string_view::npos;
    const BooleanOp operation = operationOf(op);
    Solid result;
    if (legacy) {
        result = std::move(operands[0]);
        for (std::size_t k = 1; k < operands.size(); ++k)
            result = booleanOp(std::move(result), std::move(operands[k]), operation);
    } else if (op == 1) {
        std::vector<Solid> solids = takeRange(operands, 0, solidsCount);
        Solid a = solidsCount == 1 ? std::move(solids[0]) : batchBoolean(std::move(solids), BooleanOp::Union);
        Solid b = batchBoolean(takeRange(operands, solidsCount, operands.size()), BooleanOp::Union);
        result = booleanOp(std::move(a), std::move(b), BooleanOp::Subtract);
    } else {
        result = batchBoolean(std::move(operands), operation);
    }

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
