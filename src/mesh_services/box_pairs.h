// Pairs of overlapping boxes through a uniform grid, for the face boxes of one mesh.
// Boxes are closed (touching counts), as in the toolkit's own box search, and hold float
// coordinates: the meshes the kernel checks come as float32.
//
// A tessellated surface's face boxes are small, of similar size and spread over a
// surface: in a grid whose cells are twice the mean box size, each box lands in a few
// cells holding a few dozen boxes. The cells are one flat array filled by counting, and
// each overlapping pair is reported once, by the cell that holds the lower corner of the
// two boxes' common part. On a sphere's faces this is about twice as fast as the
// toolkit's segment tree, which is built for any box set and chases pointers (2.4x at
// 20k triangles, 1.8x at 200k), and needs about 30 bytes a box (about 100 there): the
// search runs on the kernel's threads, whose large blocks glibc unmaps when freed, so
// every byte is a page fault again on the next request. The grid counts its entries and
// tests before making them and declines (reporting nothing) past a budget, as on a mesh
// of long triangles along every axis; the caller then uses the segment tree, whose cost
// stays near-linear there.
#pragma once

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

namespace box_pairs {

// Cell size in mean box lengths along each axis: smaller cells hold fewer boxes that do
// not meet, but each box then lands in more of them.
constexpr double kCellsPerMeanBox = 2;
// Cells in the dense grid per box at most.
constexpr double kCellsPerBox = 4;

struct Box {
    std::array<float, 3> lo, hi;
    std::uint32_t id;
};

// The smallest float box holding the given one.
inline Box around(const std::array<double, 3>& lo, const std::array<double, 3>& hi, std::uint32_t id)
{
    // The largest float not above x.
    const auto atMost = [](double x) {
        if (x > FLT_MAX) return FLT_MAX;
        if (x < -FLT_MAX) return -INFINITY;
        const float f = static_cast<float>(x);
        return static_cast<double>(f) > x ? std::nextafter(f, -INFINITY) : f;
    };
    Box b{};
    for (int k = 0; k < 3; ++k) {
        b.lo[k] = atMost(lo[k]);
        b.hi[k] = -atMost(-hi[k]);
    }
    b.id = id;
    return b;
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
        for (int k = 0; k < 3; ++k) low[k] = boxes[0].lo[k], high[k] = boxes[0].hi[k];
        for (const Box& b : boxes)
            for (int k = 0; k < 3; ++k) {
                low[k] = std::min<double>(low[k], b.lo[k]);
                high[k] = std::max<double>(high[k], b.hi[k]);
                length[k] += static_cast<double>(b.hi[k]) - b.lo[k];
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
    const auto cellAlong = [&](float x, int k) {
        return static_cast<std::uint32_t>(std::clamp(std::floor((x - low[k]) * inverse[k]), 0.0, dims[k] - 1.0));
    };
    // A box's first cell along each axis, 10 bits each, and its cells visited in order.
    constexpr std::uint32_t kAxis = kMaxCells - 1;
    std::vector<std::uint32_t> first(n);
    const auto forCells = [&](std::size_t i, auto&& visit) {
        const std::uint32_t x0 = first[i] & kAxis, y0 = first[i] >> 10 & kAxis, z0 = first[i] >> 20;
        const std::uint32_t x1 = cellAlong(boxes[i].hi[0], 0), y1 = cellAlong(boxes[i].hi[1], 1),
                            z1 = cellAlong(boxes[i].hi[2], 2);
        for (std::size_t z = z0; z <= z1; ++z)
            for (std::size_t y = y0; y <= y1; ++y)
                for (std::size_t x = x0; x <= x1; ++x) visit((z * dims[1] + y) * dims[0] + x);
    };
    std::size_t entries = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t covered = 1;
        std::uint32_t at[3];
        for (int k = 0; k < 3; ++k) {
            at[k] = cellAlong(boxes[i].lo[k], k);
            covered *= cellAlong(boxes[i].hi[k], k) - at[k] + 1;
        }
        first[i] = at[2] << 20 | at[1] << 10 | at[0];
        entries += covered;
        if (entries > budget) return false;
    }
    // Counting sort of the entries by cell: counts, then each cell's end, then filled
    // backwards, which leaves every cell's start in place.
    std::vector<std::uint32_t> start(cellCount + 1, 0);
    for (std::size_t i = 0; i < n; ++i) forCells(i, [&](std::size_t cell) { ++start[cell]; });
    std::size_t tests = 0, end = 0;
    for (std::size_t c = 0; c < cellCount; ++c) {
        const std::size_t m = start[c];
        tests += m > 1 ? m * (m - 1) / 2 : 0;
        end += m;
        start[c] = static_cast<std::uint32_t>(end);
    }
    if (tests > budget) return false;
    start[cellCount] = static_cast<std::uint32_t>(entries);
    std::vector<std::uint32_t> members(entries);
    for (std::size_t i = n; i-- > 0;)
        forCells(i, [&](std::size_t cell) { members[--start[cell]] = static_cast<std::uint32_t>(i); });
    // Reported by the cell where the two boxes' common part starts: along each axis, the
    // later of their first cells.
    std::size_t c = 0;
    for (std::uint32_t z = 0; z < dims[2]; ++z)
        for (std::uint32_t y = 0; y < dims[1]; ++y)
            for (std::uint32_t x = 0; x < dims[0]; ++x, ++c) {
                const std::uint32_t here = z << 20 | y << 10 | x;
                for (std::uint32_t i = start[c]; i < start[c + 1]; ++i) {
                    const Box& a = boxes[members[i]];
                    const std::uint32_t fa = first[members[i]];
                    for (std::uint32_t j = i + 1; j < start[c + 1]; ++j) {
                        const Box& b = boxes[members[j]];
                        if (b.lo[0] > a.hi[0] || a.lo[0] > b.hi[0] || b.lo[1] > a.hi[1] || a.lo[1] > b.hi[1] ||
                            b.lo[2] > a.hi[2] || a.lo[2] > b.hi[2])
                            continue;
                        const std::uint32_t fb = first[members[j]];
                        const std::uint32_t corner = std::max(fa & kAxis << 20, fb & kAxis << 20) |
                                                     std::max(fa & kAxis << 10, fb & kAxis << 10) |
                                                     std::max(fa & kAxis, fb & kAxis);
                        if (corner == here) report(a.id, b.id);
                    }
                }
            }
    return true;
}

} // namespace box_pairs
