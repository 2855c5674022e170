// POST /csgtree: a whole CSG tree in one request, in the binary "CTRE" format version 1.
//
// Layout (u32 little-endian, f32 coordinates, no padding): "CTRE", version, then the root
// node in pre-order. A node is u32 kind: 0 leaf + one mesh record; 1 internal + opType
// (0 union, 1 subtract, 2 intersect), solidsCount (leading children forming the solid
// side of a subtract), childCount (>= 1), then the children.
//
// Depth (<= 256) and node count (<= 1,000,000) are bounded while decoding, and a node's
// child count is bounded by the bytes left, so a hostile payload exhausts neither the
// stack nor memory. Leaves are welded and built in parallel; evaluation is bottom-up.
#include "common/batch_runner.h"
#include "mesh_services/mesh_services.h"
#include "mesh_services/mesh_services_internal.h"

#include "common/common.h"
#include "log/log.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxDepth = 256;
constexpr std::uint64_t kMaxNodes = 1000000;

struct CsgNode {
    bool leaf = false;
    IndexedMesh mesh;            // a leaf's record until its solid is built
    std::optional<Solid> solid;  // a leaf's solid until evaluation takes it
    std::uint32_t opType = 0;
    std::uint32_t solidsCount = 0;
    std::vector<CsgNode> children;
};

struct ParseCounts {
    std::uint64_t nodes = 0;
    std::uint64_t leaves = 0;
    std::uint64_t reservable = 0; // children the nodes may still reserve room for
};

void parseCsgNode(BodyReader& reader, CsgNode& node, std::uint32_t depth, ParseCounts& counts)
{
    if (depth > kMaxDepth) reader.fail("tree deeper than 256 levels (corrupt payload?)");
    if (++counts.nodes > kMaxNodes) reader.fail("node count out of bounds (corrupt payload?)");
    const std::uint32_t kind = reader.u32();
    if (kind == 0) {
        ++counts.leaves;
        node.leaf = true;
        node.mesh = reader.meshRecord("truncated leaf mesh");
        return;
    }
    if (kind != 1) reader.fail("unknown node kind (corrupt payload?)");
    node.opType = reader.u32();
    if (node.opType > 2) reader.fail("invalid opType");
    node.solidsCount = reader.u32();
    const std::uint32_t childCount = reader.u32();
    if (childCount == 0) reader.fail("internal node with no child");
    const std::uint64_t left = reader.size() - reader.offset();
    if (childCount > left / 4 + 1) reader.fail("childCount inconsistent with request size");
    if (node.opType == 1 && childCount >= 2 && (node.solidsCount < 1 || node.solidsCount > childCount - 1))
        reader.fail("invalid solidsCount for subtract (must be in [1, childCount-1])");
    // Growing by copies moved every child of a wide node many times over. Each child takes
    // at least 12 bytes (an empty leaf), so the whole tree's reservations are bounded by
    // the body, however many nested nodes claim more children than they have.
    const std::uint64_t reserved = std::min<std::uint64_t>({childCount, left / 12 + 1, counts.reservable});
    counts.reservable -= reserved;
    node.children.reserve(reserved);
    for (std::uint32_t i = 0; i < childCount; ++i) {
        node.children.emplace_back();
        parseCsgNode(reader, node.children.back(), depth + 1, counts);
    }
}

void collectLeaves(CsgNode& node, std::vector<CsgNode*>& leaves)
{
    if (node.leaf) {
        leaves.push_back(&node);
        return;
    }
    for (CsgNode& child : node.children) collectLeaves(child, leaves);
}

Solid evaluateCsgNode(CsgNode& node)
{
    if (node.leaf) return std::move(*node.solid);
    std::vector<Solid> solids;
    solids.reserve(node.children.size());
    for (CsgNode& child : node.children) solids.push_back(evaluateCsgNode(child));
    if (solids.size() == 1) return std::move(solids.front());
    if (node.opType == 1) {
        const std::size_t s = node.solidsCount;
        std::vector<Solid> tools(std::make_move_iterator(solids.begin() + s), std::make_move_iterator(solids.end()));
        solids.resize(s);
        Solid a = s == 1 ? std::move(solids.front()) : batchBoolean(std::move(solids), BooleanOp::Union);
        return booleanOp(std::move(a), batchBoolean(std::move(tools), BooleanOp::Union), BooleanOp::Subtract);
    }
    return batchBoolean(std::move(solids), static_cast<BooleanOp>(node.opType));
}

} // namespace

MeshReply handleCsgTree(std::string_view path, std::string body)
{
    const Clock::time_point start = Clock::now();
    if (body.size() < 12) throw std::runtime_error("/csgtree request body too short");
    if (std::memcmp(body.data(), "CTRE", 4) != 0) throw std::runtime_error("/csgtree: bad magic (expected 'CTRE')");
    BodyReader reader(body, "/csgtree");
    reader.u32();
    if (reader.u32() != 1) reader.fail("unsupported protocol version");
    CsgNode root;
    ParseCounts counts;
    counts.reservable = body.size() / 12 + 1;
    parseCsgNode(reader, root, 0, counts);
    std::string().swap(body);
    if (root.leaf) reader.fail("root must be an internal node (nothing to evaluate)");

    // Leaves share nothing: each is welded and built into its solid on the batch runner.
    std::vector<CsgNode*> leaves;
    collectLeaves(root, leaves);
    // Where each result triangle came from is asked of the leaves as sent, in pre-order.
    const bool withOrigins = queryHas(path, "ids", "1");
    std::vector<SolidMesh> sources;
    if (withOrigins)
        for (const CsgNode* leaf : leaves) sources.push_back(meshOf(viewOf(leaf->mesh)));
    BatchOptions options{batchProgressLine("CSGTREE", " leaves")};
    runParallelBatch(
        leaves.size(),
        [&](std::uint64_t i) {
            const IndexedMesh mesh = std::move(leaves[i]->mesh);
            std::size_t welded = 0;
            leaves[i]->solid = operandSolid(viewOf(mesh), welded);
        },
        options);

    // Leaves in pre-order, as the client wrote them.
    std::vector<SolidStatus> statuses(leaves.size());
    for (std::size_t i = 0; i < leaves.size(); ++i) statuses[i] = leaves[i]->solid->status();
    const Solid result = evaluateCsgNode(root);
    CsgResult measured = measure(result);
    if (measured.empty) logOnly("  CSGTREE: empty result (isEmpty=true) -- tree entirely consumed\n");
    if (const std::string refusal = refusalWarning("leaf", statuses); !refusal.empty()) measured.warning = refusal;
    std::vector<std::uint32_t> origins;
    if (withOrigins) origins = originPairs(triangleOrigins(measured.mesh, sources));
    const double csgMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const std::string json = csgJson(measured, csgMs,
                                     ",\"nodeCount\":" + std::to_string(counts.nodes) + ",\"leafCount\":" +
                                         std::to_string(counts.leaves) + refusedJson("leaves", statuses) +
                                         originsJson(withOrigins, origins));
    printTagged(Colour::Cyan, "[POST /csgtree]",
                " " + std::to_string(counts.nodes) + " node(s), " + std::to_string(counts.leaves) + " leaf/leaves" +
                    csgSummaryTail(measured, csgMs));
    return csgReply(std::move(measured), json, std::move(origins));
}
