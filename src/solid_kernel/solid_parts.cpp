// Parts, planes and measures of solids: the exact mesh of each connected piece, the
// conversions from the checked (double) meshes and to doubles, and what a solid reports
// about itself.
#include "solid_kernel/solid_internal.h"

#include <CGAL/Exact_rational.h>
#include <CGAL/Polygon_mesh_processing/connected_components.h>

#include "solid_kernel/halfedge_fill.h"
#include "solid_kernel/planar_patches.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <numeric>

namespace PMP = CGAL::Polygon_mesh_processing;

namespace solid_kernel {

namespace {

std::atomic<std::uint64_t> nextPlane{2};

// A coordinate's interval is usually far narrower than a float's spacing; its midpoint
// is then as good as the exact value, which costs an exact evaluation to get.
bool isTight(const CGAL::Interval_nt<false>& i)
{
    return i.sup() - i.inf() <= 0x1p-40 * std::max(std::abs(i.inf()), std::abs(i.sup()));
}

// Calls visit(corners) with each face's corner positions in double precision, each
// vertex read once (a vertex is a corner of six faces, and reading one costs).
template <typename Visit>
void forEachFaceInDoubles(const Mesh& mesh, Visit&& visit)
{
    std::vector<std::array<double, 3>> at(mesh.num_vertices());
    for (const auto v : mesh.vertices()) at[v.idx()] = toDoubles(mesh.point(v));
    for (const auto f : mesh.faces()) {
        std::array<std::array<double, 3>, 3> c{};
        int k = 0;
        for (const auto v : CGAL::vertices_around_face(mesh.halfedge(f), mesh)) c[k++] = at[v.idx()];
        visit(c);
    }
}

// Six times the signed volume of the tetrahedron of a face's corners and the origin.
double sixTetrahedronVolume(const std::array<std::array<double, 3>, 3>& c)
{
    return c[0][0] * (c[1][1] * c[2][2] - c[1][2] * c[2][1]) - c[0][1] * (c[1][0] * c[2][2] - c[1][2] * c[2][0]) +
           c[0][2] * (c[1][0] * c[2][1] - c[1][1] * c[2][0]);
}

// The sign of a closed piece's volume, or 0 when it is too flat to tell. The signed
// volume is summed from double coordinates relative to the box corner and must exceed a
// bound on its rounding error, so that a sign given is never wrong. `toDoubles` reads a
// point; `coordinateError` bounds its error relative to the largest magnitude.
template <typename AnyMesh, typename ToDoubles>
int volumeSign(const AnyMesh& mesh, const CGAL::Bbox_3& box, double coordinateError, ToDoubles toDoubles)
{
    const double origin[3] = {box.xmin(), box.ymin(), box.zmin()};
    double sixVolume = 0;
    for (const auto f : mesh.faces()) {
        std::array<std::array<double, 3>, 3> c{};
        int k = 0;
        for (const auto v : CGAL::vertices_around_face(mesh.halfedge(f), mesh)) c[k++] = toDoubles(mesh.point(v));
        for (auto& corner : c)
            for (int i = 0; i < 3; ++i) corner[i] -= origin[i];
        sixVolume += sixTetrahedronVolume(c);
    }
    double extent = 0, magnitude = 0;
    for (int k = 0; k < 3; ++k) {
        extent = std::max(extent, box.max(k) - box.min(k));
        magnitude = std::max({magnitude, std::abs(box.min(k)), std::abs(box.max(k))});
    }
    const double error = coordinateError * magnitude + DBL_EPSILON * extent;
    const double bound = 64.0 * static_cast<double>(mesh.number_of_faces()) * extent * extent * (error + DBL_EPSILON * extent);
    if (std::abs(sixVolume) > bound) return sixVolume > 0 ? 1 : -1;
    if (coordinateError != 0 || !std::isfinite(sixVolume)) return 0;
    // The bound is loose for a thin body far larger than it is thick (a slab of plate);
    // with the coordinates exact, the sum can be made exact instead.
    using Exact = CGAL::Exact_rational;
    Exact exact(0);
    for (const auto f : mesh.faces()) {
        std::array<std::array<Exact, 3>, 3> c;
        int k = 0;
        for (const auto v : CGAL::vertices_around_face(mesh.halfedge(f), mesh)) {
            const auto p = toDoubles(mesh.point(v));
            c[k++] = {Exact(p[0]), Exact(p[1]), Exact(p[2])};
        }
        exact += c[0][0] * (c[1][1] * c[2][2] - c[1][2] * c[2][1]) - c[0][1] * (c[1][0] * c[2][2] - c[1][2] * c[2][0]) +
                 c[0][2] * (c[1][0] * c[2][1] - c[1][1] * c[2][0]);
    }
    return CGAL::sign(exact);
}

// Whether a closed component is an outward shell of clearly non-zero volume.
bool isOutwardShell(const Mesh& mesh, const CGAL::Bbox_3& box)
{
    return volumeSign(mesh, box, 0x1p-40, toDoubles) > 0; // see toDoubles
}

// One mesh per component of closed sheets. Each component is a closed, oriented
// 2-manifold by construction; false if the halfedge structure refuses one anyway.
template <typename AnyMesh, typename Point>
bool meshesFromSheets(const std::vector<Point>& points, const solid_sheets::Sheets& sheets, std::vector<AnyMesh>& out)
{
    using solid_sheets::Triangle;
    constexpr std::uint32_t kNone = UINT32_MAX;
    const std::uint32_t count = sheets.componentCount;
    out.resize(count);
    if (count == 1)
        return halfedge_fill::fill(out[0], sheets.pointOf.size(), [&](std::size_t v) { return points[sheets.pointOf[v]]; },
                                   sheets.triangles, sheets.twin);
    // Each component numbers its own vertices and triangles, in the order first met.
    std::vector<std::uint32_t> localVertex(sheets.pointOf.size(), kNone);
    std::vector<std::uint32_t> localTriangle(sheets.triangles.size());
    std::vector<std::vector<std::uint32_t>> vertices(count); // per component: its vertices' sheet numbers
    std::vector<std::vector<Triangle>> triangles(count);
    for (std::size_t t = 0; t < sheets.triangles.size(); ++t) {
        const std::uint32_t c = sheets.component[t];
        localTriangle[t] = static_cast<std::uint32_t>(triangles[c].size());
        Triangle local{};
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t v = sheets.triangles[t][k];
            if (localVertex[v] == kNone) {
                localVertex[v] = static_cast<std::uint32_t>(vertices[c].size());
                vertices[c].push_back(v);
            }
            local[k] = localVertex[v];
        }
        triangles[c].push_back(local);
    }
    std::vector<std::vector<std::uint32_t>> twins(count);
    for (std::uint32_t c = 0; c < count; ++c) twins[c].resize(3 * triangles[c].size());
    for (std::uint32_t h = 0; h < sheets.twin.size(); ++h) {
        const std::uint32_t g = sheets.twin[h];
        twins[sheets.component[h / 3]][3 * localTriangle[h / 3] + h % 3] = 3 * localTriangle[g / 3] + g % 3;
    }
    for (std::uint32_t c = 0; c < count; ++c) {
        const auto& own = vertices[c];
        if (!halfedge_fill::fill(out[c], own.size(), [&](std::size_t v) { return points[sheets.pointOf[own[v]]]; },
                                 triangles[c], twins[c]))
            return false;
    }
    return true;
}

} // namespace

PlaneMap planesOf(Mesh& mesh)
{
    return mesh.add_property_map<Mesh::Face_index, std::uint64_t>(kPlaneProperty, planar_patches::kNoPlane).first;
}

void numberPlanes(Mesh& mesh)
{
    const PlaneMap plane = planesOf(mesh);
    std::uint64_t next = nextPlane.fetch_add(2 * mesh.number_of_faces());
    for (const auto f : mesh.faces()) {
        plane[f] = next;
        next += 2;
    }
}

// Faces turned round take the other number of their plane.
void turnPlanes(Mesh& mesh)
{
    const auto [plane, numbered] = mesh.property_map<Mesh::Face_index, std::uint64_t>(kPlaneProperty);
    if (!numbered) return;
    for (const auto f : mesh.faces())
        if (plane[f] != planar_patches::kNoPlane) plane[f] ^= 1;
}

void settleCoordinates(Mesh& mesh)
{
    for (const auto v : mesh.vertices()) CGAL::exact(mesh.point(v));
}

std::array<double, 3> toDoubles(const Point& p)
{
    const auto& a = p.approx();
    if (isTight(a.x()) && isTight(a.y()) && isTight(a.z()))
        return {CGAL::to_double(a.x()), CGAL::to_double(a.y()), CGAL::to_double(a.z())};
    const auto& e = p.exact();
    return {CGAL::to_double(e.x()), CGAL::to_double(e.y()), CGAL::to_double(e.z())};
}

// The checked mesh again with exact points. Both meshes have dense element indices, so
// the connectivity is copied array by array instead of being rebuilt face by face.
void copyWithExactPoints(CheckMesh& from, Mesh& to)
{
    if (from.has_garbage()) from.collect_garbage();
    using V = Mesh::Vertex_index;
    using H = Mesh::Halfedge_index;
    using F = Mesh::Face_index;
    to.reserve(from.number_of_vertices(), from.number_of_edges(), from.number_of_faces());
    for (const auto v : from.vertices()) to.add_vertex(Point(from.point(v).x(), from.point(v).y(), from.point(v).z()));
    for (std::size_t e = 0; e < from.number_of_edges(); ++e) to.add_edge();
    for (std::size_t f = 0; f < from.number_of_faces(); ++f) to.add_face();
    for (const auto h : from.halfedges()) {
        const H g(h.idx());
        to.set_target(g, V(from.target(h).idx()));
        to.set_next(g, H(from.next(h).idx()));
        to.set_face(g, from.is_border(h) ? Mesh::null_face() : F(from.face(h).idx()));
    }
    for (const auto v : from.vertices()) to.set_halfedge(V(v.idx()), H(from.halfedge(v).idx()));
    for (const auto f : from.faces()) to.set_halfedge(F(f.idx()), H(from.halfedge(f).idx()));
}

int volumeSign(const CheckMesh& mesh, const CGAL::Bbox_3& box)
{
    const auto exactDoubles = [](const CheckKernel::Point_3& p) { return std::array<double, 3>{p.x(), p.y(), p.z()}; };
    return volumeSign(mesh, box, 0.0, exactDoubles);
}

bool meshesFromSheets(const std::vector<CheckKernel::Point_3>& points, const solid_sheets::Sheets& sheets,
                      std::vector<CheckMesh>& out)
{
    return meshesFromSheets<CheckMesh>(points, sheets, out);
}

// Adds a closed mesh to a solid's parts, one part per connected component. A boolean
// then hands the library only the components near the other operand: a component with
// no intersection makes the library classify it against a search tree built over the
// whole other operand, which costs more than the intersections themselves.
void addComponents(Mesh mesh, bool settled, std::vector<Part>& parts)
{
    if (mesh.has_garbage()) mesh.collect_garbage();
    auto component = mesh.add_property_map<Mesh::Face_index, std::size_t>("f:component", 0).first;
    const std::size_t count = PMP::connected_components(mesh, component);
    if (count > 1) {
        // Faces grouped by component, then each group rebuilt as its own mesh. A vertex
        // shared by two components (they meet at a point) gets a copy in each.
        std::vector<std::size_t> start(count + 1, 0);
        for (const auto f : mesh.faces()) ++start[component[f] + 1];
        for (std::size_t c = 0; c < count; ++c) start[c + 1] += start[c];
        std::vector<Mesh::Face_index> grouped(mesh.number_of_faces());
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (const auto f : mesh.faces()) grouped[fill[component[f]]++] = f;
        std::vector<std::size_t> owner(mesh.number_of_vertices(), SIZE_MAX);
        std::vector<Mesh::Vertex_index> copy(mesh.number_of_vertices());
        std::vector<Part> split;
        bool representable = true;
        const auto [planes, numbered] = mesh.property_map<Mesh::Face_index, std::uint64_t>(kPlaneProperty);
        for (std::size_t c = 0; c < count && representable; ++c) {
            Part part;
            part.settled = settled;
            const PlaneMap partPlanes = planesOf(part.mesh);
            for (std::size_t i = start[c]; i < start[c + 1]; ++i) {
                std::array<Mesh::Vertex_index, 3> corner;
                int k = 0;
                for (const auto v : CGAL::vertices_around_face(mesh.halfedge(grouped[i]), mesh)) {
                    if (owner[v.idx()] != c) {
                        owner[v.idx()] = c;
                        copy[v.idx()] = part.mesh.add_vertex(mesh.point(v));
                    }
                    corner[k++] = copy[v.idx()];
                }
                // A component the halfedge structure cannot hold alone keeps the mesh whole.
                const Mesh::Face_index added = part.mesh.add_face(corner[0], corner[1], corner[2]);
                representable = added != Mesh::null_face();
                if (!representable) break;
                if (numbered) partPlanes[added] = planes[grouped[i]];
            }
            part.box = boxOf(part.mesh);
            split.push_back(std::move(part));
        }
        if (representable) {
            for (Part& part : split) parts.push_back(std::move(part));
            return;
        }
    }
    mesh.remove_property_map(component);
    Part whole;
    whole.box = boxOf(mesh);
    whole.mesh = std::move(mesh);
    whole.settled = settled;
    if (count != 1) whole.outward = false;
    parts.push_back(std::move(whole));
}

bool isOutward(Part& part)
{
    if (!part.outward) part.outward = isOutwardShell(part.mesh, part.box);
    return *part.outward;
}

// All pieces in one mesh, settled for the boolean they go into.
Mesh mergeSettled(std::vector<Part>& parts)
{
    Mesh merged;
    for (Part& part : parts) {
        if (!part.settled) settleCoordinates(part.mesh);
        if (merged.is_empty()) merged = std::move(part.mesh);
        else merged += part.mesh;
    }
    return merged;
}

// The vertices of those parts whose boxes meet `box`: sheets that may touch a new one.
std::vector<Point> pointsNear(const std::vector<Part>& parts, const CGAL::Bbox_3& box)
{
    std::vector<Point> points;
    for (const Part& part : parts)
        if (boxesTouch(part.box, box))
            for (const auto v : part.mesh.vertices()) points.push_back(part.mesh.point(v));
    return points;
}

// Closed sheets from triangles over points that may repeat, as parts appended to `out`:
// one vertex per position, sheets that touch kept apart (and flagged so), flat faces made
// compact where no sheet touches another. False when the triangles do not close.
bool addSheets(std::vector<Point> points, const std::vector<solid_sheets::Triangle>& triangles, std::vector<Part>& out)
{
    if (triangles.empty()) return true;

    // One vertex per position: sides and sheets meet at shared points.
    std::vector<std::uint32_t> order(points.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return points[a] < points[b]; });
    std::vector<std::uint32_t> merged(points.size());
    std::vector<Point> unique;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i == 0 || points[order[i]] != points[order[i - 1]]) unique.push_back(points[order[i]]);
        merged[order[i]] = static_cast<std::uint32_t>(unique.size() - 1);
    }
    std::vector<solid_sheets::Triangle> kept;
    kept.reserve(triangles.size());
    for (auto t : triangles) {
        for (auto& v : t) v = merged[v];
        if (t[0] != t[1] && t[1] != t[2] && t[2] != t[0]) kept.push_back(t);
    }
    const auto sheets = solid_sheets::buildSheets(unique, kept);
    if (!sheets) return false;
    std::vector<Mesh> meshes;
    if (!meshesFromSheets(unique, *sheets, meshes)) return false;
    for (Mesh& m : meshes) {
        // Sheets that touch share their border points; each keeps all of them.
        if (!sheets->split) planar_patches::mergeCoplanarFaces(m, pointsNear(out, boxOf(m)));
        Part part;
        part.box = boxOf(m);
        part.mesh = std::move(m);
        part.settled = false;
        part.pinched = sheets->split;
        out.push_back(std::move(part));
    }
    return true;
}

} // namespace solid_kernel

using namespace solid_kernel;

Solid::Solid() : impl_(std::make_unique<Impl>()) {}
Solid::~Solid() = default;
Solid::Solid(Solid&&) noexcept = default;
Solid& Solid::operator=(Solid&&) noexcept = default;

SolidStatus Solid::status() const { return impl_->status; }

bool Solid::isEmpty() const { return impl_->parts.empty(); }

std::size_t Solid::triangleCount() const
{
    std::size_t count = 0;
    for (const Part& part : impl_->parts) count += part.mesh.number_of_faces();
    return count;
}

double Solid::volume() const
{
    double sum = 0;
    for (const Part& part : impl_->parts) {
        forEachFaceInDoubles(part.mesh, [&](const auto& c) { sum += sixTetrahedronVolume(c); });
    }
    return sum / 6.0;
}

double Solid::surfaceArea() const
{
    double sum = 0;
    for (const Part& part : impl_->parts) {
        forEachFaceInDoubles(part.mesh, [&](const auto& c) {
            const double u[3] = {c[1][0] - c[0][0], c[1][1] - c[0][1], c[1][2] - c[0][2]};
            const double v[3] = {c[2][0] - c[0][0], c[2][1] - c[0][1], c[2][2] - c[0][2]};
            const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
            sum += std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) / 2.0;
        });
    }
    return sum;
}

int Solid::genus() const
{
    long long chi = 0;
    for (const Part& part : impl_->parts) {
        const Mesh& m = part.mesh;
        chi += static_cast<long long>(m.number_of_vertices()) - static_cast<long long>(m.number_of_edges()) +
               static_cast<long long>(m.number_of_faces());
    }
    return static_cast<int>(1 - chi / 2);
}

SolidMesh Solid::mesh() const
{
    SolidMesh out;
    std::size_t vertexCount = 0;
    for (const Part& part : impl_->parts) vertexCount += part.mesh.number_of_vertices();
    out.positions.reserve(3 * vertexCount);
    out.indices.reserve(3 * triangleCount());
    for (const Part& part : impl_->parts) {
        const Mesh& m = part.mesh;
        std::vector<std::uint32_t> compact(m.num_vertices(), 0);
        auto next = static_cast<std::uint32_t>(out.positions.size() / 3);
        for (const auto v : m.vertices()) {
            compact[v.idx()] = next++;
            for (const double c : toDoubles(m.point(v))) out.positions.push_back(static_cast<float>(c));
        }
        for (const auto f : m.faces())
            for (const auto v : CGAL::vertices_around_face(m.halfedge(f), m)) out.indices.push_back(compact[v.idx()]);
    }
    return out;
}
