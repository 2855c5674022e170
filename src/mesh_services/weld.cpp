// Vertex welding on a fixed grid: vertices whose coordinates fall into the same cell of
// side 0.0001 (model units) become one vertex.
//
// Cells are exact integer triples (coordinate / 0.0001, rounded half away from zero): no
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
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// Grid step in model units: far below any feature a CAD front end shows, far above
// float noise of coincident vertices written twice.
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

std::int64_t cell(float coordinate)
{
    // Division, not multiplication by 10000: the two can round to different integers.
    const double x = static_cast<double>(coordinate) / kWeldStep;
    if (!(std::fabs(x) < kLargestCell)) return farCell(coordinate);
    // Halfway cases away from zero, as llround, without its call: the truncated value
    // converts back exactly, so the remainder is exact too.
    const auto whole = static_cast<std::int64_t>(x);
    const double rest = x - static_cast<double>(whole);
    return whole + (rest >= 0.5) - (rest <= -0.5);
}

Cell cellOf(const float* xyz) { return {cell(xyz[0]), cell(xyz[1]), cell(xyz[2])}; }

std::uint32_t slotHash(const Cell& c)
{
    const auto low = [](std::int64_t q, std::uint32_t prime) {
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(q) * prime);
    };
    return low(c.z, 83492791u) ^ low(c.x, 73856093u) ^ low(c.y, 19349663u);
}

// Welds n vertices, vertex(i, xyz) reading input vertex i, into `out` (room for 3n
// floats; it may be the input itself, compacted as it goes: a vertex is read into the
// look-ahead window before any output can reach it). Fills remap; returns the number of
// output vertices.
template <typename ReadVertex>
std::size_t weldInto(std::size_t n, const ReadVertex& vertex, float* out, std::uint32_t* remap)
{
    // Sized for a soup's distinct corners (each about six times over) and doubled while
    // growing past half full, so the table follows the output, not the input: an indexed
    // mesh pays two rehashes, a soup none, and neither pays for slots it never uses.
    std::size_t slots = 1;
    while (slots < std::max<std::size_t>(n / 2, 1024)) slots <<= 1;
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

void weldVertices(std::vector<float>& positions, std::vector<std::uint32_t>& indices)
{
    const std::size_t n = positions.size() / 3;
    // Every entry is written before it is read; value-initialising would touch it twice.
    const std::unique_ptr<std::uint32_t[]> remap(new std::uint32_t[n]);
    const float* in = positions.data();
    const std::size_t count = weldInto(
        n, [in](std::size_t i, float* xyz) { std::copy_n(in + 3 * i, 3, xyz); }, positions.data(), remap.get());
    for (std::uint32_t& index : indices) index = remap[index];
    positions.resize(3 * count);
}

IndexedMesh weldedCopy(const MeshView& mesh)
{
    const std::size_t n = mesh.vertexCount;
    const std::unique_ptr<std::uint32_t[]> remap(new std::uint32_t[n]);
    // Room for every vertex; only the pages the output reaches are ever touched.
    const std::unique_ptr<float[]> out(new float[3 * n]);
    const std::size_t count = weldInto(
        n, [&mesh](std::size_t i, float* xyz) { std::memcpy(xyz, mesh.positions + 12 * i, 12); }, out.get(),
        remap.get());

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
