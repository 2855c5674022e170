// Pairs of overlapping boxes through a uniform grid, for the face boxes of one mesh.
// Boxes are closed (touching counts), as in the toolkit's own box search.
//
// A tessellated surface's face boxes are small, of similar size and spread over a
// surface: in a grid whose cells are twice the mean box size, each box lands in a few
// cells holding a few dozen boxes. The cells are one flat array filled by counting, and
// each overlapping pair is reported once, by the cell that holds the lower corner of the
// two boxes' common part. On a sphere's faces this is about twice as fast as the
// toolkit's segment tree, which is built for any box set and chases pointers (2.4x at
// 20k triangles, 1.8x at 200k). The grid counts its entries and tests before making them
// and declines (reporting nothing) past a budget, as on a mesh of long triangles along
// every axis; the caller then uses the segment tree, whose cost stays near-linear there.
#pragma once

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace box_pairs {

// Cell size in mean box lengths along each axis: smaller cells hold fewer boxes that do
// not meet, but each box then lands in more of them.
constexpr double kCellsPerMeanBox = 2;
// Cells in the dense grid per box at most: about 16 bytes a box.
constexpr double kCellsPerBox = 4;

struct Box {
    std::array<double, 3> lo, hi;
    std::uint32_t id;
};

// The largest float not above x.
inline float floatAtMost(double x)
{
    if (x > FLT_MAX) return FLT_MAX;
    if (x < -FLT_MAX) return -INFINITY;
    const float f = static_cast<float>(x);
    return static_cast<double>(f) > x ? std::nextafter(f, -INFINITY) : f;
}

// Calls report(a, b) once for each pair of overlapping boxes, with the ids of the two.
// False, having reported nothing, when the grid would hold more than `costPerBox` entries
// or make more than `costPerBox` tests per box on average.
template <typename Report>
bool overlappingPairs(const std::vector<Box>& boxes, std::size_t costPerBox, Report&& report)
{
    const std::size_t n = boxes.size();
    if (n < 2) return true;
    // Cell starts are 32-bit.
    const std::size_t budget = std::min<std::size_t>(costPerBox * n, UINT32_MAX / 2);
    constexpr std::uint32_t kMaxCells = 1024; // per axis: a cell's coordinates pack into 32 bits
    std::array<double, 3> low{}, inverse{};
    std::array<std::uint32_t, 3> dims{};
    {
        std::array<double, 3> high{}, length{}, size{};
        low = boxes[0].lo;
        high = boxes[0].hi;
        for (const Box& b : boxes)
            for (int k = 0; k < 3; ++k) {
                low[k] = std::min(low[k], b.lo[k]);
                high[k] = std::max(high[k], b.hi[k]);
                length[k] += b.hi[k] - b.lo[k];
            }
        double cells = 1;
        for (int k = 0; k < 3; ++k) {
            const double spread = high[k] - low[k];
            size[k] = std::max(kCellsPerMeanBox * length[k] / static_cast<double>(n), spread / kMaxCells);
            if (!(size[k] > 0) || !std::isfinite(spread / size[k])) size[k] = spread > 0 ? spread : 1;
            cells *= std::ceil(spread / size[k]) + 1;
        }
        // The cell array is dense: cells are made larger where it would pass kCellsPerBox.
        const double most = kCellsPerBox * static_cast<double>(n);
        if (cells > most)
            for (int k = 0; k < 3; ++k) size[k] *= std::cbrt(cells / most);
        for (int k = 0; k < 3; ++k) {
            inverse[k] = 1 / size[k];
            dims[k] = static_cast<std::uint32_t>(
                std::min(std::floor((high[k] - low[k]) * inverse[k]) + 1, static_cast<double>(kMaxCells)));
        }
    }
    const std::size_t cellCount = static_cast<std::size_t>(dims[0]) * dims[1] * dims[2];
    if (cellCount > budget) return false;
    const auto cellAlong = [&](double x, int k) {
        return static_cast<std::uint32_t>(std::clamp(std::floor((x - low[k]) * inverse[k]), 0.0, dims[k] - 1.0));
    };
    std::vector<std::array<std::uint32_t, 6>> span(n); // first and last cell along each axis
    std::size_t entries = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t covered = 1;
        for (int k = 0; k < 3; ++k) {
            span[i][k] = cellAlong(boxes[i].lo[k], k);
            span[i][k + 3] = cellAlong(boxes[i].hi[k], k);
            covered *= span[i][k + 3] - span[i][k] + 1;
        }
        entries += covered;
        if (entries > budget) return false;
    }
    const auto forCells = [&](std::size_t i, auto&& visit) {
        const auto& c = span[i];
        for (std::size_t z = c[2]; z <= c[5]; ++z)
            for (std::size_t y = c[1]; y <= c[4]; ++y)
                for (std::size_t x = c[0]; x <= c[3]; ++x) visit((z * dims[1] + y) * dims[0] + x);
    };
    std::vector<std::uint32_t> start(cellCount + 1, 0);
    for (std::size_t i = 0; i < n; ++i) forCells(i, [&](std::size_t cell) { ++start[cell + 1]; });
    std::size_t tests = 0;
    for (std::size_t c = 0; c < cellCount; ++c) {
        const std::size_t m = start[c + 1];
        tests += m > 1 ? m * (m - 1) / 2 : 0;
        start[c + 1] += start[c];
    }
    if (tests > budget) return false;
    // Each cell's boxes side by side, in single precision rounded outwards: the tests
    // then stream through memory. A pair whose boxes only nearly touch may be reported.
    struct Member {
        std::array<float, 3> lo, hi;
        std::uint32_t first; // first cell along each axis, 10 bits each
        std::uint32_t box;
    };
    // Every slot is written before it is read.
    const std::unique_ptr<Member[]> members(new Member[entries]);
    {
        std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < n; ++i) {
            Member m;
            for (int k = 0; k < 3; ++k) {
                m.lo[k] = floatAtMost(boxes[i].lo[k]);
                m.hi[k] = -floatAtMost(-boxes[i].hi[k]);
            }
            m.first = span[i][2] << 20 | span[i][1] << 10 | span[i][0];
            m.box = static_cast<std::uint32_t>(i);
            forCells(i, [&](std::size_t cell) { members[fill[cell]++] = m; });
        }
    }
    // Reported by the cell where the two boxes' common part starts: along each axis, the
    // later of their first cells.
    constexpr std::uint32_t kAxis = kMaxCells - 1;
    std::size_t c = 0;
    for (std::uint32_t z = 0; z < dims[2]; ++z)
        for (std::uint32_t y = 0; y < dims[1]; ++y)
            for (std::uint32_t x = 0; x < dims[0]; ++x, ++c) {
                const std::uint32_t here = z << 20 | y << 10 | x;
                for (std::uint32_t i = start[c]; i < start[c + 1]; ++i) {
                    const Member& a = members[i];
                    for (std::uint32_t j = i + 1; j < start[c + 1]; ++j) {
                        const Member& b = members[j];
                        const bool apart = (b.lo[0] > a.hi[0]) | (a.lo[0] > b.hi[0]) | (b.lo[1] > a.hi[1]) |
                                           (a.lo[1] > b.hi[1]) | (b.lo[2] > a.hi[2]) | (a.lo[2] > b.hi[2]);
                        if (apart) continue;
                        const std::uint32_t corner = std::max(a.first & kAxis << 20, b.first & kAxis << 20) |
                                                     std::max(a.first & kAxis << 10, b.first & kAxis << 10) |
                                                     std::max(a.first & kAxis, b.first & kAxis);
                        if (corner == here) report(boxes[a.box].id, boxes[b.box].id);
                    }
                }
            }
    return true;
}

} // namespace box_pairs
