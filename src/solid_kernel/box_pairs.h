// Pairs of overlapping boxes through a uniform grid: among the face boxes of one mesh, or
// between two sets (one mesh's faces and the other's edges).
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

inline bool overlap(const Box& a, const Box& b)
{
    return !(b.lo[0] > a.hi[0] || a.lo[0] > b.hi[0] || b.lo[1] > a.hi[1] || a.lo[1] > b.hi[1] || b.lo[2] > a.hi[2] ||
             a.lo[2] > b.hi[2]);
}

// The box around all of them; an empty set gives one that overlaps nothing.
inline Box enclosing(const std::vector<Box>& boxes)
{
    Box all{{FLT_MAX, FLT_MAX, FLT_MAX}, {-FLT_MAX, -FLT_MAX, -FLT_MAX}, 0};
    for (const Box& b : boxes)
        for (int k = 0; k < 3; ++k) {
            all.lo[k] = std::min(all.lo[k], b.lo[k]);
            all.hi[k] = std::max(all.hi[k], b.hi[k]);
        }
    return all;
}

namespace detail {

constexpr std::uint32_t kMaxCells = 1024; // per axis: a cell's coordinates pack into 32 bits
constexpr std::uint32_t kAxis = kMaxCells - 1;

// The cells over the boxes of one or two sets.
struct Frame {
    std::array<double, 3> low{}, inverse{};
    std::array<std::uint32_t, 3> dims{};

    std::size_t cellCount() const { return static_cast<std::size_t>(dims[0]) * dims[1] * dims[2]; }
    std::uint32_t cellAlong(float x, int k) const
    {
        return static_cast<std::uint32_t>(std::clamp(std::floor((x - low[k]) * inverse[k]), 0.0, dims[k] - 1.0));
    }
};

inline Frame frameOver(const std::vector<const std::vector<Box>*>& sets)
{
    Frame f;
    std::array<double, 3> high{}, length{}, size{};
    bool first = true;
    std::size_t n = 0;
    for (const std::vector<Box>* set : sets)
        for (const Box& b : *set) {
            for (int k = 0; k < 3; ++k) {
                f.low[k] = first ? b.lo[k] : std::min<double>(f.low[k], b.lo[k]);
                high[k] = first ? b.hi[k] : std::max<double>(high[k], b.hi[k]);
                length[k] += static_cast<double>(b.hi[k]) - b.lo[k];
            }
            first = false;
            ++n;
        }
    double cells = 1;
    for (int k = 0; k < 3; ++k) {
        const double spread = high[k] - f.low[k];
        size[k] = std::max(kCellsPerMeanBox * length[k] / static_cast<double>(n), spread / kMaxCells);
        if (!(size[k] > 0) || !std::isfinite(spread / size[k])) size[k] = spread > 0 ? spread : 1;
        cells *= std::ceil(spread / size[k]) + 1;
    }
    // The cell array is dense: cells are made larger where it would pass kCellsPerBox.
    const double most = kCellsPerBox * static_cast<double>(n);
    if (cells > most)
        for (int k = 0; k < 3; ++k) size[k] *= std::cbrt(cells / most);
    for (int k = 0; k < 3; ++k) {
        f.inverse[k] = 1 / size[k];
        f.dims[k] = static_cast<std::uint32_t>(
            std::min(std::floor((high[k] - f.low[k]) * f.inverse[k]) + 1, static_cast<double>(kMaxCells)));
    }
    return f;
}

// The boxes of one set listed by cell: members[start[c]..start[c+1]) are in cell c.
// first[i] is box i's first cell along each axis, 10 bits each.
struct CellLists {
    std::vector<std::uint32_t> first, start, members;
};

// False when the lists would pass `budget` entries (`entries` counts them across sets).
inline bool listByCell(const std::vector<Box>& boxes, const Frame& f, std::size_t budget, std::size_t& entries,
                       CellLists& out)
{
    const std::size_t n = boxes.size();
    out.first.resize(n);
    const auto forCells = [&](std::size_t i, auto&& visit) {
        const std::uint32_t x0 = out.first[i] & kAxis, y0 = out.first[i] >> 10 & kAxis, z0 = out.first[i] >> 20;
        const std::uint32_t x1 = f.cellAlong(boxes[i].hi[0], 0), y1 = f.cellAlong(boxes[i].hi[1], 1),
                            z1 = f.cellAlong(boxes[i].hi[2], 2);
        for (std::size_t z = z0; z <= z1; ++z)
            for (std::size_t y = y0; y <= y1; ++y)
                for (std::size_t x = x0; x <= x1; ++x) visit((z * f.dims[1] + y) * f.dims[0] + x);
    };
    const std::size_t before = entries;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t covered = 1;
        std::uint32_t at[3];
        for (int k = 0; k < 3; ++k) {
            at[k] = f.cellAlong(boxes[i].lo[k], k);
            covered *= f.cellAlong(boxes[i].hi[k], k) - at[k] + 1;
        }
        out.first[i] = at[2] << 20 | at[1] << 10 | at[0];
        entries += covered;
        if (entries > budget) return false;
    }
    // Counting sort of the entries by cell: counts, then each cell's end, then filled
    // backwards, which leaves every cell's start in place.
    const std::size_t cellCount = f.cellCount();
    out.start.assign(cellCount + 1, 0);
    for (std::size_t i = 0; i < n; ++i) forCells(i, [&](std::size_t cell) { ++out.start[cell]; });
    std::size_t end = 0;
    for (std::size_t c = 0; c < cellCount; ++c) {
        end += out.start[c];
        out.start[c] = static_cast<std::uint32_t>(end);
    }
    out.start[cellCount] = static_cast<std::uint32_t>(entries - before);
    out.members.resize(entries - before);
    for (std::size_t i = n; i-- > 0;)
        forCells(i, [&](std::size_t cell) { out.members[--out.start[cell]] = static_cast<std::uint32_t>(i); });
    return true;
}

// The cell where two boxes' common part starts: along each axis, the later of their
// first cells. A pair is reported by that cell only.
inline std::uint32_t commonStart(std::uint32_t fa, std::uint32_t fb)
{
    return std::max(fa & kAxis << 20, fb & kAxis << 20) | std::max(fa & kAxis << 10, fb & kAxis << 10) |
           std::max(fa & kAxis, fb & kAxis);
}

// Calls visit(index, packed coordinates) for each cell, in index order.
template <typename Visit>
void forEachCell(const Frame& f, Visit&& visit)
{
    std::size_t c = 0;
    for (std::uint32_t z = 0; z < f.dims[2]; ++z)
        for (std::uint32_t y = 0; y < f.dims[1]; ++y)
            for (std::uint32_t x = 0; x < f.dims[0]; ++x, ++c) visit(c, z << 20 | y << 10 | x);
}

} // namespace detail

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
    const detail::Frame frame = detail::frameOver({&boxes});
    if (frame.cellCount() > budget) return false;
    detail::CellLists cells;
    std::size_t entries = 0;
    if (!detail::listByCell(boxes, frame, budget, entries, cells)) return false;
    std::size_t tests = 0;
    for (std::size_t c = 0; c < frame.cellCount(); ++c) {
        const std::size_t m = cells.start[c + 1] - cells.start[c];
        tests += m > 1 ? m * (m - 1) / 2 : 0;
    }
    if (tests > budget) return false;
    detail::forEachCell(frame, [&](std::size_t c, std::uint32_t here) {
        for (std::uint32_t i = cells.start[c]; i < cells.start[c + 1]; ++i) {
            const std::uint32_t a = cells.members[i];
            for (std::uint32_t j = i + 1; j < cells.start[c + 1]; ++j) {
                const std::uint32_t b = cells.members[j];
                if (overlap(boxes[a], boxes[b]) && detail::commonStart(cells.first[a], cells.first[b]) == here)
                    report(boxes[a].id, boxes[b].id);
            }
        }
    });
    return true;
}

// Calls report(a, b) once for each overlapping pair of a box of `as` and a box of `bs`,
// with their ids in that order. False, having reported nothing, past the same budget,
// counted over the boxes of both sets.
template <typename Report>
bool overlappingPairsAcross(const std::vector<Box>& as, const std::vector<Box>& bs, std::size_t costPerBox,
                            Report&& report)
{
    if (as.empty() || bs.empty()) return true;
    const std::size_t budget = std::min<std::size_t>(costPerBox * (as.size() + bs.size()), UINT32_MAX / 2);
    const detail::Frame frame = detail::frameOver({&as, &bs});
    if (frame.cellCount() > budget) return false;
    detail::CellLists a, b;
    std::size_t entries = 0;
    if (!detail::listByCell(as, frame, budget, entries, a) || !detail::listByCell(bs, frame, budget, entries, b))
        return false;
    std::size_t tests = 0;
    for (std::size_t c = 0; c < frame.cellCount(); ++c)
        tests += std::size_t{a.start[c + 1] - a.start[c]} * (b.start[c + 1] - b.start[c]);
    if (tests > budget) return false;
    detail::forEachCell(frame, [&](std::size_t c, std::uint32_t here) {
        for (std::uint32_t i = a.start[c]; i < a.start[c + 1]; ++i) {
            const std::uint32_t p = a.members[i];
            for (std::uint32_t j = b.start[c]; j < b.start[c + 1]; ++j) {
                const std::uint32_t q = b.members[j];
                if (overlap(as[p], bs[q]) && detail::commonStart(a.first[p], b.first[q]) == here)
                    report(as[p].id, bs[q].id);
            }
        }
    });
    return true;
}

} // namespace box_pairs
