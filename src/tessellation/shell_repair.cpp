// Shell repair before meshing and the raw-mesh diagnostic after extraction.
//
// Bodies with open free boundaries (gaps between faces) are healed with the toolkit's
// shape fixer; the healed shape replaces the body. The diagnostic counts mesh edges used
// by one triangle or by more than two. Because extracted meshes never share vertices
// between faces, seams between faces count as naked edges too: the line reports what
// leaves the toolkit, not the B-Rep's own closedness.
#include "tessellation/tessellation_internal.h"

#include "common/common.h"
#include "log/log.h"

#include <ShapeAnalysis_FreeBounds.hxx>
#include <ShapeFix_Shape.hxx>
#include <TopoDS_Compound.hxx>
#include <TopoDS_Iterator.hxx>

#include <algorithm>

namespace {
// Healing tolerances, mm: sew within a micron at first, never widen beyond 0.1.
constexpr double kFixPrecision = 1e-7;
constexpr double kFixMaxTolerance = 0.1;

void logRepair(const std::string& line)
{
    std::lock_guard lock(consoleMutex);
    logOnly(line);
}
} // namespace

bool hasOpenFreeBounds(const TopoDS_Shape& shape)
{
    ShapeAnalysis_FreeBounds analysis(shape, false, true, false);
    const TopoDS_Compound& open = analysis.GetOpenWires();
    if (open.IsNull()) return false;
    TopoDS_Iterator wires(open);
    return wires.More();
}

TopoDS_Shape repairShell(const TopoDS_Shape& shape, const std::string& name, ImportCounters& counters)
{
    try {
        if (!hasOpenFreeBounds(shape)) return shape;
        Handle(ShapeFix_Shape) fixer = new ShapeFix_Shape(shape);
        fixer->SetPrecision(kFixPrecision);
        fixer->SetMaxTolerance(kFixMaxTolerance);
        fixer->Perform(Message_ProgressRange());
        const TopoDS_Shape repaired = fixer->Shape();
        const std::string label = name.substr(0, 40);
        if (!repaired.IsNull() && !hasOpenFreeBounds(repaired)) {
            ++counters.repairedBodies;
            logRepair("  REPAIR       [ok] \"" + label + "\" - shell re-sewn (B-Rep)\n");
            return repaired;
        }
        ++counters.partialRepairs;
        logRepair("  REPAIR       [partial] \"" + label + "\" - residual free edges, TERVANE gap-fill will take over\n");
        return repaired.IsNull() ? shape : repaired;
    } catch (...) {
        return shape;
    }
}

void checkRawManifold(const MeshData& mesh, ImportCounters& counters)
{
    const std::vector<std::uint32_t>& idx = mesh.indices;
    if (idx.size() < 3) return;
    // Undirected edge keys, sorted: equal keys sit together, so each run length is the
    // edge's use count. Flat and cache-friendly, unlike a node-based map.
    std::vector<std::uint64_t> edges;
    edges.reserve(idx.size());
    const auto key = [](std::uint32_t a, std::uint32_t b) {
        return (static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
    };
    for (std::size_t i = 0; i + 2 < idx.size(); i += 3) {
        edges.push_back(key(idx[i], idx[i + 1]));
        edges.push_back(key(idx[i + 1], idx[i + 2]));
        edges.push_back(key(idx[i + 2], idx[i]));
    }
    std::sort(edges.begin(), edges.end());
    std::size_t naked = 0, overValenced = 0;
    for (std::size_t i = 0; i < edges.size();) {
        std::size_t j = i + 1;
        while (j < edges.size() && edges[j] == edges[i]) ++j;
        naked += (j - i) == 1;
        overValenced += (j - i) > 2;
        i = j;
    }
    if (naked == 0 && overValenced == 0) return;
    ++counters.rawManifold;
    logRepair("[MANIFOLD-RAW] \"" + mesh.name.substr(0, 40) +
              "\" ALREADY has holes as it leaves OCCT (before any browser-side repair) : " + std::to_string(naked) +
              " naked edge(s), " + std::to_string(overValenced) + " over-valenced edge(s), " +
              std::to_string(idx.size() / 3) + " triangle(s)\n");
}
