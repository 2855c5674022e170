// Vertex welding on a fixed grid: vertices whose coordinates fall into the same cell of
// side 0.0001 (model units) become one vertex.
//
// Cells are exact integer triples (coordinate / 0.0001, rounded half away from zero): no
// tolerance test and no neighbour search, so two vertices 0.00008 apart across a cell
// border stay split while two 0.00008 apart inside one cell merge. One open-addressing
// table of at least 2n slots (at most half full) keyed by cell; output vertices appear
// in order of the first vertex of each cell and keep that vertex's exact coordinates.
// O(n) expected.
#include "mesh_services/mesh_services_internal.h"

#include <cmath>
#include <cstdint>

namespace {

// Grid step in model units: far below any feature a CAD front end shows, far above
// float noise of coincident vertices written twice.
constexpr double kWeldStep = 0.0001;

std::int64_t cell(float coordinate)
{
    // Division, not multiplication by 10000: the two can round to different integers.
    return static_cast<std::int64_t>(std::llround(static_cast<double>(coordinate) / kWeldStep));
}

std::uint32_t slotHash(std::int64_t qx, std::int64_t qy, std::int64_t qz)
{
    const auto low = [](std::int64_t q, std::uint32_t prime) {
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(q) * prime);
    };
    return low(qz, 83492791u) ^ low(qx, 73856093u) ^ low(qy, 19349663u);
}

} // namespace

void weldVertices(std::vector<float>& positions, std::vector<std::uint32_t>& indices)
{
    const std::size_t n = positions.size() / 3;
    std::vector<std::int64_t> qx(n), qy(n), qz(n);
    for (std::size_t i = 0; i < n; ++i) {
        qx[i] = cell(positions[3 * i]);
        qy[i] = cell(positions[3 * i + 1]);
        qz[i] = cell(positions[3 * i + 2]);
    }
    std::size_t slots = 1;
    while (slots < 2 * n) slots <<= 1;
    std::vector<std::int32_t> table(slots, -1);
    std::vector<std::uint32_t> remap(n);
    std::vector<float> welded;
    welded.reserve(positions.size());

    for (std::size_t i = 0; i < n; ++i) {
        std::size_t slot = slotHash(qx[i], qy[i], qz[i]) & (slots - 1);
        for (;;) {
            const std::int32_t j = table[slot];
            if (j < 0) {
                table[slot] = static_cast<std::int32_t>(i);
                remap[i] = static_cast<std::uint32_t>(welded.size() / 3);
                welded.insert(welded.end(), positions.begin() + 3 * i, positions.begin() + 3 * i + 3);
                break;
            }
            if (qx[j] == qx[i] && qy[j] == qy[i] && qz[j] == qz[i]) {
                remap[i] = remap[j];
                break;
            }
            slot = (slot + 1) & (slots - 1);
        }
    }
    for (std::uint32_t& index : indices) index = remap[index];
    positions = std::move(welded);
}
