// Adaptive deflection: each body is meshed with a deflection proportional to its size
// (deviation x mean box side), never finer than 1 micron and never coarser than a cap
// derived from its whole root assembly (a thousandth of the root's mean side, at least
// 5 microns), so small parts get fine meshes and no part of a model looks coarser than
// the model allows.
#include "step_import/step_import_detail.h"
#include "step_import/step_import_internal.h"

#include "common/common.h"

#include <BRepBndLib.hxx>
#include <Bnd_Box.hxx>

#include <algorithm>

namespace {
// Root cap as a fraction of the root's mean box side.
constexpr double kRootCapFraction = 0.001;
// Finest root cap: below this, meshes of tiny models explode in size for nothing.
constexpr double kMinRootCap = 0.005;
// A cap this small means a degenerate box; fall back to the default cap.
constexpr double kDegenerateCap = 1e-7;
constexpr double kDefaultCap = 1.0;
// Finest body deflection, mm.
constexpr double kMinBodyDeflection = 0.001;
} // namespace

double rootCapFromExtents(bool boxVoid, double dx, double dy, double dz)
{
    if (boxVoid) return kDefaultCap;
    const double v = (dx + dy + dz) / 3.0 * kRootCapFraction;
    return v > kDegenerateCap ? std::max(kMinRootCap, v) : kDefaultCap;
}

double bodyDeflectionFromSize(bool sized, double meanSide, double cap, double deviation)
{
    if (!sized) return cap;
    return std::min(cap, std::max(kMinBodyDeflection, deviation * meanSide));
}

double rootDeflectionCap(const TopoDS_Shape& shape)
{
    Bnd_Box box;
    BRepBndLib::Add(shape, box, false);
    if (box.IsVoid()) return rootCapFromExtents(true, 0, 0, 0);
    double xmin, ymin, zmin, xmax, ymax, zmax;
    box.Get(xmin, ymin, zmin, xmax, ymax, zmax);
    return rootCapFromExtents(false, xmax - xmin, ymax - ymin, zmax - zmin);
}

double bodyDeflection(const TopoDS_Shape& shape, double cap, double deviation)
{
    const BodySize size = estimateBodySize(shape);
    return bodyDeflectionFromSize(size.ok, size.meanSide, cap, deviation);
}

std::string deflectionSummary(std::vector<double> deflections, double rootCap, double deviation,
                              std::int64_t triangleBudget)
{
    std::sort(deflections.begin(), deflections.end());
    const std::size_t n = deflections.size();
    return "[DEFLECTION] " + std::to_string(n) + " bodies | per-body min=" + formatNumber(deflections.front()) +
           " p50=" + formatNumber(deflections[n / 2]) + " max=" + formatNumber(deflections.back()) +
           " mm | root cap=" + formatNumber(rootCap) + " mm | deviation=" + formatNumber(deviation * 100.0) +
           "% | budget/body=" + std::to_string(triangleBudget) + "\n";
}
