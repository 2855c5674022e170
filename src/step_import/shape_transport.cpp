// Shapes bound to STEP entities, written by one process and read by another bit for bit.
//
// The toolkit's binary shape format keeps every number of the topology and of free-form
// geometry, but rebuilds elementary curves and surfaces (planes, cylinders, circles, lines
// and their 2D kin) through their axes' constructors, which normalise the directions again
// and make the X direction orthogonal again. The last bits can change, and with them where
// a mesher breaks a tie between two diagonals. So after the shapes the writer sends the
// axes of each such object as they are, in the order a walk over the shape set meets them,
// and the reader puts them back after checking that each belongs where it lands.
#include "step_import/step_import_internal.h"

#include <BinTools_ShapeSet.hxx>
#include <BRep_CurveOnClosedSurface.hxx>
#include <BRep_CurveOnSurface.hxx>
#include <BRep_CurveRepresentation.hxx>
#include <BRep_PointRepresentation.hxx>
#include <BRep_TEdge.hxx>
#include <BRep_TFace.hxx>
#include <BRep_TVertex.hxx>
#include <Geom2d_Conic.hxx>
#include <Geom2d_Line.hxx>
#include <Geom2d_OffsetCurve.hxx>
#include <Geom2d_TrimmedCurve.hxx>
#include <Geom_Conic.hxx>
#include <Geom_ElementarySurface.hxx>
#include <Geom_Line.hxx>
#include <Geom_OffsetCurve.hxx>
#include <Geom_OffsetSurface.hxx>
#include <Geom_RectangularTrimmedSurface.hxx>
#include <Geom_SurfaceOfLinearExtrusion.hxx>
#include <Geom_SurfaceOfRevolution.hxx>
#include <Geom_TrimmedCurve.hxx>
#include <Standard_Failure.hxx>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <type_traits>
#include <unordered_set>

namespace {

enum class AxesKind : std::uint8_t {
    surface = 1,   // gp_Ax3 of an elementary surface
    revolution,    // gp_Ax1 of a surface of revolution
    extrusion,     // gp_Dir of a surface of linear extrusion
    conic,         // gp_Ax2 of a circle, ellipse, parabola, hyperbola
    line,          // gp_Ax1 of a line
    offsetCurve,   // gp_Dir of an offset curve
    line2d,        // gp_Ax2d of a 2D line
    conic2d,       // gp_Ax22d of a 2D conic
};

// The axes are plain arrays of doubles; both ends are this one executable.
template <class Axes>
constexpr std::size_t kDoubles = sizeof(Axes) / sizeof(double);

template <class Axes>
std::array<double, kDoubles<Axes>> doublesOf(const Axes& axes)
{
    static_assert(std::is_trivially_copyable_v<Axes> && sizeof(Axes) % sizeof(double) == 0);
    std::array<double, kDoubles<Axes>> values;
    std::memcpy(values.data(), &axes, sizeof axes);
    return values;
}

// Walks the distinct geometry of a shape set in a fixed order and hands each elementary
// object's axes to the visitor with a way to set them.
template <class Visitor>
class GeometryWalk {
public:
    explicit GeometryWalk(Visitor& visitor) : visitor_(visitor) {}

    // False where the walk met a located representation (the format rebuilds its
    // transformation too, which the axes cannot mend).
    bool walk(BinTools_ShapeSet& shapes)
    {
        for (int i = 1; i <= shapes.NbShapes(); ++i) {
            const Handle(TopoDS_TShape)& tshape = shapes.Shape(i).TShape();
            if (const auto face = Handle(BRep_TFace)::DownCast(tshape); !face.IsNull()) {
                if (!face->Location().IsIdentity()) return false;
                surface(face->Surface());
            } else if (const auto edge = Handle(BRep_TEdge)::DownCast(tshape); !edge.IsNull()) {
                for (BRep_ListIteratorOfListOfCurveRepresentation it(edge->Curves()); it.More(); it.Next()) {
                    const Handle(BRep_CurveRepresentation)& rep = it.Value();
                    if (!rep->Location().IsIdentity()) return false;
                    if (rep->IsCurve3D()) curve(rep->Curve3D());
                    if (rep->IsCurveOnSurface()) {
                        curve2d(rep->PCurve());
                        if (rep->IsCurveOnClosedSurface()) curve2d(rep->PCurve2());
                        surface(rep->Surface());
                    }
                    if (rep->IsRegularity()) {
                        surface(rep->Surface());
                        surface(rep->Surface2());
                    }
                }
            } else if (const auto vertex = Handle(BRep_TVertex)::DownCast(tshape); !vertex.IsNull()) {
                for (BRep_ListIteratorOfListOfPointRepresentation it(vertex->Points()); it.More(); it.Next()) {
                    const Handle(BRep_PointRepresentation)& rep = it.Value();
                    if (!rep->Location().IsIdentity()) return false;
                    if (rep->IsPointOnCurve()) curve(rep->Curve());
                    if (rep->IsPointOnCurveOnSurface()) {
                        curve2d(rep->PCurve());
                        surface(rep->Surface());
                    }
                    if (rep->IsPointOnSurface()) surface(rep->Surface());
                }
            }
        }
        return true;
    }

private:
    bool first(const Handle(Standard_Transient)& object)
    {
        return !object.IsNull() && seen_.insert(object.get()).second;
    }

    void surface(const Handle(Geom_Surface)& s)
    {
        if (!first(s)) return;
        if (const auto e = Handle(Geom_ElementarySurface)::DownCast(s); !e.IsNull()) {
            visitor_(AxesKind::surface, e->Position(), [&](const gp_Ax3& a) { e->SetPosition(a); });
        } else if (const auto r = Handle(Geom_SurfaceOfRevolution)::DownCast(s); !r.IsNull()) {
            visitor_(AxesKind::revolution, r->Axis(), [&](const gp_Ax1& a) { r->SetAxis(a); });
            curve(r->BasisCurve());
        } else if (const auto x = Handle(Geom_SurfaceOfLinearExtrusion)::DownCast(s); !x.IsNull()) {
            visitor_(AxesKind::extrusion, x->Direction(), [&](const gp_Dir& d) { x->SetDirection(d); });
            curve(x->BasisCurve());
        } else if (const auto t = Handle(Geom_RectangularTrimmedSurface)::DownCast(s); !t.IsNull()) {
            surface(t->BasisSurface());
        } else if (const auto o = Handle(Geom_OffsetSurface)::DownCast(s); !o.IsNull()) {
            surface(o->BasisSurface());
        }
    }

    void curve(const Handle(Geom_Curve)& c)
    {
        if (!first(c)) return;
        if (const auto k = Handle(Geom_Conic)::DownCast(c); !k.IsNull()) {
            visitor_(AxesKind::conic, k->Position(), [&](const gp_Ax2& a) { k->SetPosition(a); });
        } else if (const auto l = Handle(Geom_Line)::DownCast(c); !l.IsNull()) {
            visitor_(AxesKind::line, l->Position(), [&](const gp_Ax1& a) { l->SetPosition(a); });
        } else if (const auto t = Handle(Geom_TrimmedCurve)::DownCast(c); !t.IsNull()) {
            curve(t->BasisCurve());
        } else if (const auto o = Handle(Geom_OffsetCurve)::DownCast(c); !o.IsNull()) {
            visitor_(AxesKind::offsetCurve, o->Direction(), [&](const gp_Dir& d) { o->SetDirection(d); });
            curve(o->BasisCurve());
        }
    }

    void curve2d(const Handle(Geom2d_Curve)& c)
    {
        if (!first(c)) return;
        if (const auto k = Handle(Geom2d_Conic)::DownCast(c); !k.IsNull()) {
            visitor_(AxesKind::conic2d, k->Position(), [&](const gp_Ax22d& a) { k->SetAxis(a); });
        } else if (const auto l = Handle(Geom2d_Line)::DownCast(c); !l.IsNull()) {
            visitor_(AxesKind::line2d, l->Position(), [&](const gp_Ax2d& a) { l->SetPosition(a); });
        } else if (const auto t = Handle(Geom2d_TrimmedCurve)::DownCast(c); !t.IsNull()) {
            curve2d(t->BasisCurve());
        } else if (const auto o = Handle(Geom2d_OffsetCurve)::DownCast(c); !o.IsNull()) {
            curve2d(o->BasisCurve());
        }
    }

    Visitor& visitor_;
    std::unordered_set<const Standard_Transient*> seen_;
};

struct AxesWriter {
    std::ostream& out;
    std::uint32_t count = 0;
    std::string bytes;

    template <class Axes, class Set>
    void operator()(AxesKind kind, const Axes& axes, Set&&)
    {
        bytes += static_cast<char>(kind);
        bytes.append(reinterpret_cast<const char*>(doublesOf(axes).data()), sizeof(Axes));
        ++count;
    }
};

struct AxesReader {
    std::istream& in;
    std::uint32_t left = 0;
    bool matches = true;

    template <class Axes, class Set>
    void operator()(AxesKind kind, const Axes& axes, Set&& set)
    {
        char got = 0;
        std::array<double, kDoubles<Axes>> exact;
        if (!matches || left == 0 || !in.get(got) || got != static_cast<char>(kind) ||
            !in.read(reinterpret_cast<char*>(exact.data()), sizeof(Axes))) {
            matches = false;
            return;
        }
        --left;
        // What the format rebuilt differs from the original in the last bits only.
        const auto rebuilt = doublesOf(axes);
        for (std::size_t i = 0; i < exact.size(); ++i)
            if (!(std::abs(exact[i] - rebuilt[i]) <= 1e-9 * std::max(1.0, std::abs(exact[i])))) matches = false;
        if (!matches) return;
        // Trivially copyable (see doublesOf), so its bytes may be set directly.
        Axes restored;
        std::memcpy(static_cast<void*>(&restored), exact.data(), sizeof restored);
        set(restored);
    }
};

} // namespace

bool writeShapeBindings(const std::vector<ShapeBinding>& bindings, std::ostream& out)
{
    BinTools_ShapeSet shapes;
    // The newest format leaves out the end points of the curves on surfaces (the reader
    // evaluates them again) and each shape's checked flag.
    shapes.SetFormatNb(BinTools_FormatVersion_VERSION_3);
    for (const ShapeBinding& b : bindings) shapes.Add(b.shape);
    // The format rebuilds a location's transformation from its matrix, as it rebuilds axes.
    if (shapes.Locations().NbLocations() > 0) return false;
    AxesWriter axes{out, 0, {}};
    if (!GeometryWalk(axes).walk(shapes)) return false;
    shapes.Write(out);
    putU32(out, static_cast<std::uint32_t>(bindings.size()));
    for (const ShapeBinding& b : bindings) {
        putU32(out, static_cast<std::uint32_t>(b.entity));
        shapes.Write(b.shape, out);
    }
    putU32(out, axes.count);
    out.write(axes.bytes.data(), static_cast<std::streamsize>(axes.bytes.size()));
    return static_cast<bool>(out);
}

bool readShapeBindings(std::istream& in, int entityCount, std::vector<ShapeBinding>& bindings)
{
    bindings.clear();
    try {
        BinTools_ShapeSet shapes;
        shapes.Read(in);
        std::uint32_t count = 0;
        if (!in || !getU32(in, count)) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t entity = 0;
            if (!getU32(in, entity) || entity == 0 || entity > static_cast<std::uint32_t>(entityCount)) return false;
            TopoDS_Shape shape;
            shapes.ReadSubs(shape, in, shapes.NbShapes());
            if (!in || shape.IsNull()) return false;
            bindings.push_back({static_cast<int>(entity), shape});
        }
        AxesReader axes{in, 0, true};
        if (!getU32(in, axes.left)) return false;
        return GeometryWalk(axes).walk(shapes) && axes.matches && axes.left == 0;
    } catch (const Standard_Failure&) {
        return false;
    }
}
