// Body size from vertices plus three samples per edge: curved edges bulge beyond their
// vertices (a full circle has one vertex), so vertices alone underestimate the box.
#include "tessellation/tessellation_internal.h"

#include <BRepAdaptor_Curve.hxx>
#include <BRep_Tool.hxx>
#include <Bnd_Box.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>

#include <cmath>

namespace {
// Parameters this large mark infinite curves, which have no meaningful samples.
constexpr double kInfiniteParameter = 1e100;
} // namespace

BodySize estimateBodySize(const TopoDS_Shape& placed)
{
    const TopoDS_Shape shape = placed.Located(TopLoc_Location());
    Bnd_Box box;
    bool any = false;
    for (TopExp_Explorer v(shape, TopAbs_VERTEX); v.More(); v.Next()) {
        box.Add(BRep_Tool::Pnt(TopoDS::Vertex(v.Current())));
        any = true;
    }
    if (!any) return {};
    for (TopExp_Explorer e(shape, TopAbs_EDGE); e.More(); e.Next()) {
        const TopoDS_Edge& edge = TopoDS::Edge(e.Current());
        if (BRep_Tool::Degenerated(edge) || !BRep_Tool::IsGeometric(edge)) continue;
        BRepAdaptor_Curve curve(edge);
        const double f = curve.FirstParameter();
        const double l = curve.LastParameter();
        if (std::fabs(f) >= kInfiniteParameter || std::fabs(l) >= kInfiniteParameter) continue;
        for (const double t : {0.25, 0.5, 0.75}) box.Add(curve.Value(f + t * (l - f)));
    }
    double xmin, ymin, zmin, xmax, ymax, zmax;
    box.Get(xmin, ymin, zmin, xmax, ymax, zmax);
    const double dx = xmax - xmin, dy = ymax - ymin, dz = zmax - zmin;
    return {true, (dx + dy + dz) / 3.0, std::sqrt(dx * dx + dy * dy + dz * dz)};
}
