// Triangulation extraction: the triangulations stored on a body's faces become one flat
// MeshData in world coordinates. Every face contributes its own vertices (no welding:
// seams between faces stay split, which keeps per-face colours and normals exact).
// A reversed face keeps its first corner and swaps the other two, so every triangle
// faces outward. One pass over faces, nodes and triangles; capacity grows once per face.
#include "tessellation/tessellation_internal.h"


#include <BRep_Tool.hxx>
#include <Poly_Triangulation.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>
#include <TopoDS_Face.hxx>

#include <cmath>

namespace {

struct ColourRecord {
    std::uint32_t key;
    FaceColorRange range;
};

// 8-bit quantisation: colours closer than one step count as equal.
std::uint32_t quantise(float v) { return static_cast<std::uint32_t>(std::lround(v * 255.0f)) & 0xFF; }

std::uint32_t colourKey(float r, float g, float b, float a)
{
    return (quantise(a) << 24) | (quantise(r) << 16) | (quantise(g) << 8) | quantise(b);
}

} // namespace

int extractMesh(const TopoDS_Shape& shape, const std::string& name, const OptionalColor& colour,
                std::vector<MeshData>& out, const FaceColorMap* faceColours, float alpha)
{
    MeshData mesh;
    mesh.name = name;
    if (colour) {
        const Srgb s = toSrgb(*colour);
        mesh.hasColor = true;
        mesh.r = s.r;
        mesh.g = s.g;
        mesh.b = s.b;
        mesh.a = alpha;
    }

    std::vector<ColourRecord> records;
    std::uint32_t base = 0;
    int visited = 0;
    for (TopExp_Explorer faces(shape, TopAbs_FACE); faces.More(); faces.Next(), ++visited) {
        const TopoDS_Face& face = TopoDS::Face(faces.Current());
        TopLoc_Location location;
        const Handle(Poly_Triangulation) t = BRep_Tool::Triangulation(face, location, Poly_MeshPurpose_NONE);
        if (t.IsNull()) continue;
        const gp_Trsf transform = location.Transformation();
        const int nodes = t->NbNodes();
        const int triangles = t->NbTriangles();
        mesh.positions.reserve(mesh.positions.size() + 3 * static_cast<std::size_t>(nodes));
        mesh.indices.reserve(mesh.indices.size() + 3 * static_cast<std::size_t>(triangles));
        for (int n = 1; n <= nodes; ++n) {
            const gp_Pnt p = t->Node(n).Transformed(transform);
            mesh.positions.push_back(static_cast<float>(p.X()));
            mesh.positions.push_back(static_cast<float>(p.Y()));
            mesh.positions.push_back(static_cast<float>(p.Z()));
        }
        const auto start = static_cast<std::uint32_t>(mesh.indices.size());
        const bool reversed = face.Orientation() == TopAbs_REVERSED;
        for (int k = 1; k <= triangles; ++k) {
            int a, b, c;
            t->Triangle(k).Get(a, b, c);
            mesh.indices.push_back(static_cast<std::uint32_t>(a - 1) + base);
            mesh.indices.push_back(static_cast<std::uint32_t>((reversed ? c : b) - 1) + base);
            mesh.indices.push_back(static_cast<std::uint32_t>((reversed ? b : c) - 1) + base);
        }
        const auto count = static_cast<std::uint32_t>(mesh.indices.size()) - start;
        if (faceColours && count > 0) {
            FaceColorRange range{mesh.r, mesh.g, mesh.b, start, count, mesh.a};
            if (auto found = faceColours->find(face.TShape().get()); found != faceColours->end())
                range = FaceColorRange{found->second.r, found->second.g, found->second.b, start, count, found->second.a};
            records.push_back({colourKey(range.r, range.g, range.b, range.a), range});
        }
        base += static_cast<std::uint32_t>(nodes);
    }

    bool mixed = false;
    for (const ColourRecord& r : records) mixed = mixed || r.key != records.front().key;
    if (records.size() >= 2 && mixed) {
        mesh.faceColors.reserve(records.size());
        for (const ColourRecord& r : records) mesh.faceColors.push_back(r.range);
    }
    if (!mesh.positions.empty() && !mesh.indices.empty()) out.push_back(std::move(mesh));
    return visited;
}
