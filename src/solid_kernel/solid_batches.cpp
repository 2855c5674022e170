// Many solids combined with one operation: scattered operands joined without a boolean,
// the rest as a balanced tree of neighbouring pairs, independent pairs in parallel.
#include "solid_kernel/solid_internal.h"

#include "common/batch_runner.h"
#include "log/log.h"

using namespace solid_kernel;

namespace {

// Position of a box's centre along a Morton curve through `all`, 10 bits per axis.
std::uint32_t mortonCode(const CGAL::Bbox_3& box, const CGAL::Bbox_3& all)
{
    std::uint32_t cell[3];
    for (int k = 0; k < 3; ++k) {
        const double at = ((box.min(k) + box.max(k)) / 2 - all.min(k)) / (all.max(k) - all.min(k));
        cell[k] = at >= 0 && at <= 1 ? static_cast<std::uint32_t>(at * 1023) : 0; // also NaN (empty, flat)
    }
    std::uint32_t code = 0;
    for (int bit = 9; bit >= 0; --bit)
        for (int k = 0; k < 3; ++k) code = code << 1 | (cell[k] >> bit & 1);
    return code;
}

// Orders solids along a Morton curve through their box centres, so that the pairs of a
// round are neighbours in space. A pair then meets along a short front and a half of the
// scene stays one compact solid, where pairs drawn from anywhere would make every later
// boolean span the whole scene.
void orderAlongSpace(std::vector<Solid>& solids)
{
    CGAL::Bbox_3 all;
    for (const Solid& s : solids) all += s.impl().box();
    std::vector<std::pair<std::uint32_t, std::size_t>> keys;
    keys.reserve(solids.size());
    for (std::size_t i = 0; i < solids.size(); ++i) keys.emplace_back(mortonCode(solids[i].impl().box(), all), i);
    std::sort(keys.begin(), keys.end());
    std::vector<Solid> ordered;
    ordered.reserve(solids.size());
    for (const auto& key : keys) ordered.push_back(std::move(solids[key.second]));
    solids = std::move(ordered);
}

// Balanced pairwise tree: each round pairs neighbouring operands and combines the pairs
// in parallel (pairs share nothing), until one solid remains.
Solid reduceBalanced(std::vector<Solid> solids, BooleanOp op)
{
    while (solids.size() > 1) {
        orderAlongSpace(solids);
        const std::size_t pairs = solids.size() / 2;
        std::vector<Solid> next(pairs + solids.size() % 2);
        runParallelBatch(
            pairs, [&](std::uint64_t i) { next[i] = booleanOp(std::move(solids[2 * i]), std::move(solids[2 * i + 1]), op); },
            BatchOptions{batchProgressLine()});
        if (solids.size() % 2) next.back() = std::move(solids.back());
        solids = std::move(next);
    }
    return std::move(solids.front());
}

} // namespace

Solid batchBoolean(std::vector<Solid> operands, BooleanOp op)
{
    if (operands.empty()) return Solid();
    for (const Solid& s : operands)
        if (s.status() != SolidStatus::Ok) {
            Solid failed;
            failed.impl().status = s.status();
            return failed;
        }
    if (op == BooleanOp::Subtract) {
        Solid first = std::move(operands.front());
        operands.erase(operands.begin());
        if (operands.empty()) return first;
        return booleanOp(std::move(first), batchBoolean(std::move(operands), BooleanOp::Union), op);
    }
    if (op == BooleanOp::Intersect) return reduceBalanced(std::move(operands), op);

    // Union: operands whose boxes touch no other operand's box join without a boolean.
    // Found by one sweep over the boxes, so that many scattered operands cost n log n.
    std::vector<FaceBox> boxes;
    boxes.reserve(operands.size());
    for (std::size_t i = 0; i < operands.size(); ++i)
        if (!operands[i].isEmpty()) boxes.emplace_back(operands[i].impl().box(), i);
    std::vector<bool> touches(operands.size(), false);
    // Two copies of one set: a box meets its own copy (same identity), which the callback
    // passes over.
    std::vector<FaceBox> copies = boxes;
    CGAL::box_intersection_d(boxes.begin(), boxes.end(), copies.begin(), copies.end(),
                             [&](const FaceBox& a, const FaceBox& b) {
                                 if (a.info() != b.info()) touches[a.info()] = touches[b.info()] = true;
                             });
    std::vector<Solid> overlapping;
    Solid joined;
    for (std::size_t i = 0; i < operands.size(); ++i) {
        if (touches[i]) {
            overlapping.push_back(std::move(operands[i]));
            continue;
        }
        auto& parts = operands[i].impl().parts;
        std::move(parts.begin(), parts.end(), std::back_inserter(joined.impl().parts));
    }
    if (overlapping.empty()) return joined;
    return booleanOp(reduceBalanced(std::move(overlapping), op), std::move(joined), BooleanOp::Union);
}
