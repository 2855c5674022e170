// Vertex welding on a grid: vertices whose coordinates fall into the same cell become one
// vertex. Smoothing welds on a fixed grid of side 0.0001 (model units); solids weld equal
// positions first and use a grid only where that leaves edges open (see weldGridStep).
//
// Cells are exact integer triples (coordinate / step, rounded half away from zero): no
// tolerance test and no neighbour search, so two vertices 0.00008 apart across a cell
// border stay split while two 0.00008 apart inside one cell merge. One open-addressing
// table, at most half full, keyed by cell; output vertices appear in order of the first
// vertex of each cell and keep that vertex's exact coordinates. O(n) expected.
//
// Memory is the cost that matters on large soups: fresh pages are dear, and a 3M-vertex
// soup would need 72 MB of stored cells alone. So cells are recomputed from coordinates
// when compared, and the output is compacted into the input array as it grows: a slot
// names the output vertex of its cell, whose coordinates are those of the cell's first
// input vertex and give the same cell again. The result is the same as storing the
// input vertex in the slot and mapping it through the remap array. For the same reason
// the table is sized by the cells found, not by the input's vertex count.
#include "mesh_services/mesh_services_internal.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <unordered_map>

namespace {

// Grid step in model units: far below any feature of a millimetre model, far above float
// noise of coincident vertices written twice. Not so for a part of a few millimetres
// modelled in metres, whose distinct vertices it merges; solids scale it down.
constexpr double kWeldStep = 0.0001;

// How many vertices ahead the probe loop asks for its table slots and candidate cells:
// a soup's vertices land on random slots, so without it every probe waits on memory.
constexpr std::size_t kLookahead = 16;

struct Cell {
    std::int64_t x, y, z;
    bool operator==(const Cell&) const = default;
};

// Cells beyond this many steps from the origin would overflow 64 bits. Floats that far
// out (above 4e14) lie millions of steps apart, so each is a cell of its own: its bits
// name it, past every grid cell, with the sign kept so that -x and x stay apart. NaN and
// infinities get cells of their own as well and are refused later as such.
constexpr double kLargestCell = 4.0e18;

std::int64_t farCell(float coordinate)
{
    std::uint32_t bits;
    std::memcpy(&bits, &coordinate, sizeof bits);
    const auto magnitude = static_cast<std::int64_t>(bits & 0x7fffffffu);
    const std::int64_t beyond = static_cast<std::int64_t>(kLargestCell) + 1 + magnitude;
    return bits >> 31 ? -beyond : beyond;
}

std::int64_t cell(float coordinate, double step)
{
    // Division, not multiplication by the inverse: the two can round to different integers.
    const double x = static_cast<double>(coordinate) / step;
    if (!(std::fabs(x) < kLargestCell)) return farCell(coordinate);
    // Halfway cases away from zero, as llround, without its call: the truncated value
    // converts back exactly, so the remainder is exact too.
    const auto whole = static_cast<std::int64_t>(x);
    const double rest = x - static_cast<double>(whole);
    return whole + (rest >= 0.5) - (rest <= -0.5);
}

// Cells of one grid step; a step of 0 makes each float value a cell of its own (both
// zeros one cell), so that only equal positions merge.
struct CellOf {
    double step;
    Cell operator()(const float* xyz) const
    {
        if (step > 0) return {cell(xyz[0], step), cell(xyz[1], step), cell(xyz[2], step)};
        return {farCell(xyz[0] + 0.0f), farCell(xyz[1] + 0.0f), farCell(xyz[2] + 0.0f)};
    }
};

std::uint32_t slotHash(const Cell& c)
{
    const auto low = [](std::int64_t q, std::uint32_t prime) {
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(q) * prime);
    };
    return low(c.z, 83492791u) ^ low(c.x, 73856093u) ^ low(c.y, 19349663u);
}
struct CellHash {
    std::size_t operator()(const Cell& c) const { return slotHash(c); }
};

// Welds n vertices, vertex(i, xyz) reading input vertex i, into `out` (room for 3n
// floats; it may be the input itself, compacted as it goes: a vertex is read into the
// look-ahead window before any output can reach it). Fills remap; returns the number of
// output vertices.
template <typename ReadVertex>
std::size_t weldInto(std::size_t n, const ReadVertex& vertex, float* out, std::uint32_t* remap, CellOf cellOf)
{
    // Sized for a soup's distinct corners (each about six times over) and doubled while
    // growing past half full, so the table follows the output, not the input: an indexed
    // mesh pays two rehashes, a soup none, and neither pays for slots it never uses (a
    // tree of a million small leaves welds each).
    if (n == 0) return 0;
    std::size_t slots = 1;
    while (slots < std::max<std::size_t>(n / 2, 16)) slots <<= 1;
    std::vector<std::int32_t> table(slots, -1);
    std::size_t mask = slots - 1;
    std::size_t count = 0;

    const auto grow = [&] {
        slots *= 2;
        mask = slots - 1;
        table.assign(slots, -1);
        for (std::size_t o = 0; o < count; ++o) {
            std::size_t slot = slotHash(cellOf(out + 3 * o)) & mask;
            while (table[slot] >= 0) slot = (slot + 1) & mask;
            table[slot] = static_cast<std::int32_t>(o);
        }
    };

    // Coordinates, cells and slot hashes of the next kLookahead vertices; the slot is
    // fetched when a vertex enters the window and the candidate it names halfway through.
    float xyz[kLookahead][3];
    Cell cells[kLookahead];
    std::uint32_t hashes[kLookahead];
    const auto enter = [&](std::size_t i) {
        const std::size_t w = i % kLookahead;
        vertex(i, xyz[w]);
        cells[w] = cellOf(xyz[w]);
        hashes[w] = slotHash(cells[w]);
        __builtin_prefetch(&table[hashes[w] & mask]);
    };
    for (std::size_t i = 0; i < std::min(n, kLookahead); ++i) enter(i);

    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t w = i % kLookahead;
        if (i + kLookahead / 2 < n) {
            const std::int32_t candidate = table[hashes[(i + kLookahead / 2) % kLookahead] & mask];
            if (candidate >= 0) __builtin_prefetch(out + 3 * candidate);
        }
        const float* v = xyz[w];
        std::size_t slot = hashes[w] & mask;
        for (;;) {
            const std::int32_t j = table[slot];
            if (j < 0) {
                if (2 * (count + 1) > slots) {
                    grow();
                    slot = hashes[w] & mask;
                    continue;
                }
                table[slot] = static_cast<std::int32_t>(count);
                remap[i] = static_cast<std::uint32_t>(count);
                std::copy_n(v, 3, out + 3 * count);
                ++count;
                break;
            }
            // Copies written twice are bitwise equal: the common match needs no division.
            const float* q = out + 3 * j;
            if ((q[0] == v[0] && q[1] == v[1] && q[2] == v[2]) || cellOf(q) == cells[w]) {
                remap[i] = static_cast<std::uint32_t>(j);
                break;
            }
            slot = (slot + 1) & mask;
        }
        if (i + kLookahead < n) enter(i + kLookahead);
    }
    return count;
}

} // namespace

void weldVertices(std::vector<float>& positions, std::vector<std::uint32_t>& indices, double step)
{
    const std::size_t n = positions.size() / 3;
    // Every entry is written before it is read; value-initialising would touch it twice.
    const std::unique_ptr<std::uint32_t[]> remap(new std::uint32_t[n]);
    const float* in = positions.data();
    const std::size_t count = weldInto(
        n, [in](std::size_t i, float* xyz) { std::copy_n(in + 3 * i, 3, xyz); }, positions.data(), remap.get(),
        CellOf{step});
    for (std::uint32_t& index : indices) index = remap[index];
    positions.resize(3 * count);
}

void weldVertices(std::vector<float>& positions, std::vector<std::uint32_t>& indices)
{
    weldVertices(positions, indices, kWeldStep);
}

double seamTolerance(const std::vector<float>& positions)
{
    // A seam's two copies of a vertex differ by the float rounding of where each side put
    // it: a few steps of the float spacing at the coordinates' magnitude (2^-20 of it is 8
    // such steps). Distinct vertices of a sound model lie further apart than a millionth
    // of its size, and than the fixed grid's 0.0001 in a millimetre model.
    float lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    float magnitude = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const float c = positions[i];
        if (!std::isfinite(c)) continue;
        lo[i % 3] = std::min(lo[i % 3], c);
        hi[i % 3] = std::max(hi[i % 3], c);
        magnitude = std::max(magnitude, std::fabs(c));
    }
    double extent = 0;
    for (int k = 0; k < 3; ++k)
        if (lo[k] <= hi[k]) extent = std::max(extent, double(hi[k]) - double(lo[k]));
    return std::max(std::min(extent * 1e-6, kWeldStep), std::ldexp(double(magnitude), -20));
}

std::size_t closeSeams(IndexedMesh& mesh, double tolerance)
{
    const std::size_t n = mesh.positions.size() / 3;
    const std::vector<std::uint32_t>& idx = mesh.indices;
    // Open edges: an undirected edge whose two directions are not used equally often.
    std::vector<std::pair<std::uint64_t, int>> edges;
    edges.reserve(idx.size());
    for (std::size_t t = 0; t + 2 < idx.size(); t += 3)
        for (int k = 0; k < 3; ++k) {
            const std::uint64_t u = idx[t + k], v = idx[t + (k + 1) % 3];
            if (u != v) edges.emplace_back(std::min(u, v) << 32 | std::max(u, v), u < v ? 1 : -1);
        }
    std::sort(edges.begin(), edges.end());
    std::vector<std::uint8_t> open(n, 0);
    for (std::size_t i = 0; i < edges.size();) {
        int net = 0;
        std::size_t j = i;
        for (; j < edges.size() && edges[j].first == edges[i].first; ++j) net += edges[j].second;
        if (net != 0) open[edges[i].first >> 32] = open[edges[i].first & 0xffffffffu] = 1;
        i = j;
    }

    // Open vertices within the tolerance of one another (on every axis) become one, the
    // first of each group standing for it: cells of the tolerance's size, each vertex
    // compared with those already placed in its own and the 26 cells around it.
    std::vector<std::uint32_t> root(n);
    std::iota(root.begin(), root.end(), 0u);
    const auto find = [&](std::uint32_t x) {
        while (root[x] != x) x = root[x] = root[root[x]];
        return x;
    };
    constexpr double kLargestCellIndex = 1e15; // beyond it, a vertex is left alone
    std::unordered_map<Cell, std::vector<std::uint32_t>, CellHash> cells;
    const float* p = mesh.positions.data();
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!open[i]) continue;
        std::int64_t c[3];
        bool representable = true;
        for (int k = 0; k < 3; ++k) {
            const double q = std::floor(double(p[3 * i + k]) / tolerance);
            representable = representable && std::fabs(q) < kLargestCellIndex;
            c[k] = representable ? static_cast<std::int64_t>(q) : 0;
        }
        if (!representable) continue;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    const auto near = cells.find({c[0] + dx, c[1] + dy, c[2] + dz});
                    if (near == cells.end()) continue;
                    for (const std::uint32_t j : near->second) {
                        bool close = true;
                        for (int k = 0; k < 3; ++k)
                            close = close && std::fabs(double(p[3 * i + k]) - double(p[3 * j + k])) <= tolerance;
                        if (!close) continue;
                        const std::uint32_t a = find(i), b = find(j);
                        if (a != b) root[std::max(a, b)] = std::min(a, b);
                    }
                }
        cells[{c[0], c[1], c[2]}].push_back(i);
    }

    // Renumbered in order of each group's first vertex, which keeps its coordinates.
    std::vector<std::uint32_t> number(n);
    std::size_t count = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (find(i) != i) {
            number[i] = number[find(i)];
            continue;
        }
        number[i] = static_cast<std::uint32_t>(count);
        std::copy_n(p + 3 * i, 3, mesh.positions.data() + 3 * count);
        ++count;
    }
    mesh.positions.resize(3 * count);
    for (std::uint32_t& index : mesh.indices) index = number[index];
    return count;
}

IndexedMesh weldedCopy(const MeshView& mesh, double step)
{
    const std::size_t n = mesh.vertexCount;
    const std::unique_ptr<std::uint32_t[]> remap(new std::uint32_t[n]);
    // Room for every vertex; only the pages the output reaches are ever touched.
    const std::unique_ptr<float[]> out(new float[3 * n]);
    const std::size_t count = weldInto(
        n, [&mesh](std::size_t i, float* xyz) { std::memcpy(xyz, mesh.positions + 12 * i, 12); }, out.get(),
        remap.get(), CellOf{step});

    IndexedMesh welded;
    welded.positions.assign(out.get(), out.get() + 3 * count);
    welded.indices.resize(3 * mesh.triangleCount);
    for (std::size_t k = 0; k < welded.indices.size(); ++k) {
        std::uint32_t index;
        std::memcpy(&index, mesh.indices + 4 * k, 4);
        welded.indices[k] = remap[index];
    }
    return welded;
}

IndexedMesh weldedCopy(const MeshView& mesh) { return weldedCopy(mesh, kWeldStep); }
