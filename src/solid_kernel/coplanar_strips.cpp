// Flat faces of two operands that lie in one plane (a shaft's end against a collar's, a
// part united with its own copy) cost the corefinement a test of every triangle of one
// face against every triangle of the other whose box its box meets. Fanned from one
// corner or from the centre, as tessellators write the ends of shafts, every triangle of
// a face reaches that corner: each meets all of the other face's, and each such coplanar
// pair is cut in exact arithmetic. A 64-sided stack took 3 s, a 96-sided one past the
// time limit.
//
// Strips cost a few pairs a triangle: a convex face cut across one direction, triangle by
// triangle from one end to the other, is a row of triangles each spanning only its own
// stretch of that direction. So before the corefinement, each patch of faces (faces that
// continue one another in one plane) of either operand that is a convex polygon, has
// sixteen triangles or more and lies in the plane of faces of the other operand whose boxes
// meet it, is triangulated again as strips across the same direction on both sides; its
// inner vertices go (they shape nothing). Two copies of one face then carry the same
// triangles. Only the triangulation changes: the solids are the same point sets.
//
// Exact predicates throughout (the projection across the plane's largest normal
// component, as the flat-face pass uses); a patch that is not a convex disk, or whose
// strips would not all face its way, is left as it was.
#include "solid_kernel/solid_internal.h"

#include "solid_kernel/planar_patches.h"

#include <iterator>
#include <numeric>

namespace solid_kernel {
namespace {

using Face = Mesh::Face_index;
using Vertex = Mesh::Vertex_index;
using Halfedge = Mesh::Halfedge_index;
using Predicates = plane_projection::Predicates<Point>;

// Patches of fewer faces cost the corefinement little however they are cut, and are
// common where it cut a curved surface's quads; finding their partners would cost more.
constexpr std::size_t kFewestFaces = 16;
constexpr std::uint32_t kNoPatch = UINT32_MAX;

struct Patch {
    std::vector<Face> faces;
    CGAL::Bbox_3 box;
    std::array<Point, 3> corners; // of its first face: its plane and facing
    // The two coordinates its strips are ordered by (the plane's projection, sorted so
    // that both operands order their copies of a plane alike); unset: left as it is.
    std::optional<std::array<int, 2>> axes;
};

struct Patches {
    std::vector<std::uint32_t> ofFace; // per face index
    std::vector<Patch> list;
};

std::array<Point, 3> cornersOf(const Mesh& m, Face f)
{
    std::array<Point, 3> c;
    int k = 0;
    for (const Vertex v : CGAL::vertices_around_face(m.halfedge(f), m)) c[k++] = m.point(v);
    return c;
}

// Whether four points are surely not in one plane, from their approximations alone (an
// exact value would be computed, and kept, for every constructed point): the determinant
// of the intervals' midpoints well beyond its rounding error and their widths. Most edges
// of a curved surface are settled so, without the exact predicate.
bool surelyNotCoplanar(const Point& p, const Point& q, const Point& r, const Point& s)
{
    double at[4][3], scale = 0, width = 0;
    const Point* points[4] = {&p, &q, &r, &s};
    for (int i = 0; i < 4; ++i) {
        const auto& a = CGAL::approx(*points[i]);
        for (int k = 0; k < 3; ++k) {
            at[i][k] = 0.5 * (a[k].inf() + a[k].sup());
            width = std::max(width, a[k].sup() - a[k].inf());
        }
    }
    double u[3], v[3], w[3];
    for (int k = 0; k < 3; ++k) {
        u[k] = at[1][k] - at[0][k];
        v[k] = at[2][k] - at[0][k];
        w[k] = at[3][k] - at[0][k];
        scale = std::max({scale, std::abs(u[k]), std::abs(v[k]), std::abs(w[k])});
    }
    if (!(width <= 1e-12 * scale)) return false;
    const double det = u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0]) +
                       u[2] * (v[0] * w[1] - v[1] * w[0]);
    return std::abs(det) > 1e-10 * scale * scale * scale;
}

bool isInputPoint(const Point& p)
{
    const auto& a = CGAL::approx(p);
    for (int k = 0; k < 3; ++k)
        if (a[k].inf() != a[k].sup()) return false;
    return true;
}

// Whether four points lie in one plane, asked exactly only of points that are doubles as
// they came in. A constructed point (a cut of an earlier boolean) would have its exact
// value computed and kept; faces cut from one plane are known by their plane numbers
// instead, and any others are left to the corefinement as before.
bool knownCoplanar(const Point& p, const Point& q, const Point& r, const Point& s)
{
    if (surelyNotCoplanar(p, q, r, s)) return false;
    if (!isInputPoint(p) || !isInputPoint(q) || !isInputPoint(r) || !isInputPoint(s)) return false;
    return CGAL::orientation(p, q, r, s) == CGAL::COPLANAR;
}

// Unit normals from the points' approximations: faces whose normals part by more than
// any rounding does are not in one plane, which settles most edges of a curved surface.
std::vector<std::array<double, 3>> roughNormals(const Mesh& m)
{
    std::vector<std::array<double, 3>> normals(m.num_faces(), {0, 0, 0});
    for (const Face f : m.faces()) {
        std::array<std::array<double, 3>, 3> c;
        int k = 0;
        for (const Vertex v : CGAL::vertices_around_face(m.halfedge(f), m)) {
            const auto& a = CGAL::approx(m.point(v));
            for (int i = 0; i < 3; ++i) c[k][i] = 0.5 * (a[i].inf() + a[i].sup());
            ++k;
        }
        const double u[3] = {c[1][0] - c[0][0], c[1][1] - c[0][1], c[1][2] - c[0][2]};
        const double w[3] = {c[2][0] - c[0][0], c[2][1] - c[0][1], c[2][2] - c[0][2]};
        const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (length > 0) normals[f.idx()] = {n[0] / length, n[1] / length, n[2] / length};
    }
    return normals;
}

// The patches of `m` with enough faces to be worth restriping; smaller ones are left
// out (their faces have no patch).
Patches patchesOf(const Mesh& m)
{
    const auto [planes, numbered] = m.property_map<Face, std::uint64_t>(kPlaneProperty);
    const std::vector<std::array<double, 3>> normal = roughNormals(m);
    std::vector<std::uint32_t> parent(m.num_faces());
    std::iota(parent.begin(), parent.end(), 0u);
    const auto find = [&](std::uint32_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (const auto e : m.edges()) {
        const Halfedge h = m.halfedge(e);
        const Halfedge g = m.opposite(h);
        if (m.is_border(h) || m.is_border(g)) continue;
        const Point& p = m.point(m.source(h));
        const Point& q = m.point(m.target(h));
        const Point& r = m.point(m.target(m.next(h)));
        const Point& s = m.point(m.target(m.next(g)));
        // Continued across the edge: in the plane, on the other side of the edge's line.
        // One plane number says both (a face cut from one input face, or made in its plane).
        const bool oneNumber = numbered && planes[m.face(h)] != planar_patches::kNoPlane &&
                               planes[m.face(h)] == planes[m.face(g)];
        if (!oneNumber) {
            const auto& a = normal[m.face(h).idx()];
            const auto& b = normal[m.face(g).idx()];
            // A zero normal (a sliver's) says nothing: the tests below decide.
            const bool unknown = a == std::array<double, 3>{0, 0, 0} || b == std::array<double, 3>{0, 0, 0};
            if (!unknown && a[0] * b[0] + a[1] * b[1] + a[2] * b[2] < 1 - 1e-6) continue;
            if (!knownCoplanar(p, q, r, s) || CGAL::coplanar_orientation(p, q, r, s) != CGAL::NEGATIVE) continue;
        }
        const std::uint32_t a = find(m.face(h).idx()), b = find(m.face(g).idx());
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
    std::vector<std::uint32_t> size(m.num_faces(), 0);
    for (const Face f : m.faces()) ++size[find(f.idx())];
    Patches out;
    out.ofFace.assign(m.num_faces(), kNoPatch);
    std::vector<std::uint32_t> number(m.num_faces(), kNoPatch);
    for (const Face f : m.faces()) {
        if (size[find(f.idx())] < kFewestFaces) continue;
        std::uint32_t& n = number[find(f.idx())];
        if (n == kNoPatch) {
            n = static_cast<std::uint32_t>(out.list.size());
            out.list.emplace_back();
            out.list.back().corners = cornersOf(m, f);
        }
        out.ofFace[f.idx()] = n;
        Patch& patch = out.list[n];
        patch.faces.push_back(f);
        for (const Vertex v : CGAL::vertices_around_face(m.halfedge(f), m)) patch.box += m.point(v).bbox();
    }
    return out;
}

std::array<int, 2> sortedAxes(const std::array<Point, 3>& c)
{
    std::array<int, 2> axes = plane_projection::axesAcross(CGAL::normal(c[0], c[1], c[2]));
    if (axes[0] > axes[1]) std::swap(axes[0], axes[1]);
    return axes;
}

// Gives each of the patches with enough faces that lies in the plane of some face of
// `other` (their boxes meeting) the axes of its strips; `linked` gets, per face of `other`
// so met, the axes it was met with.
void markShared(Patches& ownPatches, const Mesh& other,
                std::vector<std::optional<std::array<int, 2>>>& linked)
{
    std::vector<FaceBox> big, faces;
    CGAL::Bbox_3 around; // of all the patches: most of the other's faces lie far from them
    for (std::size_t p = 0; p < ownPatches.list.size(); ++p) {
        big.emplace_back(ownPatches.list[p].box, p);
        around += ownPatches.list[p].box;
    }
    if (big.empty()) return;
    for (const Face f : other.faces()) {
        CGAL::Bbox_3 box;
        for (const Vertex v : CGAL::vertices_around_face(other.halfedge(f), other)) box += other.point(v).bbox();
        if (boxesTouch(box, around)) faces.emplace_back(box, f.idx());
    }
    if (faces.empty()) return;
    CGAL::box_intersection_d(big.begin(), big.end(), faces.begin(), faces.end(), [&](const FaceBox& a, const FaceBox& b) {
        Patch& patch = ownPatches.list[a.info()];
        const Face f(static_cast<Mesh::size_type>(b.info()));
        if (linked[f.idx()] && patch.axes) return;
        const auto& c = patch.corners;
        for (const Vertex v : CGAL::vertices_around_face(other.halfedge(f), other))
            if (!knownCoplanar(c[0], c[1], c[2], other.point(v))) return;
        if (!patch.axes) patch.axes = sortedAxes(c);
        if (!linked[f.idx()]) linked[f.idx()] = patch.axes;
    });
}

// What restriping one patch changes: its faces go, these triangles (over its border's
// vertices, facing its way) come, and so do its inner vertices.
struct Restriped {
    std::vector<std::array<Vertex, 3>> triangles;
    std::vector<Vertex> inner;
};

// The border of a patch as one loop of distinct vertices, in the patch's facing; empty
// when the patch is no disk.
std::vector<Vertex> borderLoop(const Mesh& m, const Patches& patches, std::uint32_t p)
{
    const auto inPatch = [&](Halfedge h) { return !m.is_border(h) && patches.ofFace[m.face(h).idx()] == p; };
    std::size_t borderCount = 0;
    Halfedge first;
    for (const Face f : patches.list[p].faces)
        for (const Halfedge h : CGAL::halfedges_around_face(m.halfedge(f), m))
            if (!inPatch(m.opposite(h))) {
                if (borderCount++ == 0) first = h;
            }
    std::vector<Vertex> loop;
    if (borderCount < 3) return loop;
    Halfedge h = first;
    do {
        loop.push_back(m.source(h));
        if (loop.size() > borderCount) return {};
        // The next border halfedge, turning round the end of this one inside the patch.
        Halfedge g = m.next(h);
        std::size_t turns = 0;
        while (inPatch(m.opposite(g))) {
            g = m.next(m.opposite(g));
            if (++turns > patches.list[p].faces.size()) return {};
        }
        h = g;
    } while (h != first);
    if (loop.size() != borderCount) return {}; // more than one loop: holes
    std::vector<Vertex> sorted = loop;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return {};
    return loop;
}

std::optional<Restriped> restripe(const Mesh& m, const Patches& patches, std::uint32_t p)
{
    const Patch& patch = patches.list[p];
    const std::vector<Vertex> loop = borderLoop(m, patches, p);
    if (loop.empty()) return std::nullopt;
    // A disk: F = L - 2 + 2 I for L border and I inner vertices.
    std::vector<Vertex> all;
    for (const Face f : patch.faces)
        for (const Vertex v : CGAL::vertices_around_face(m.halfedge(f), m)) all.push_back(v);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    const std::size_t inner = all.size() - loop.size();
    if (patch.faces.size() != loop.size() - 2 + 2 * inner) return std::nullopt;

    const auto& c = patch.corners;
    const Predicates predicates(plane_projection::axesAcross(CGAL::normal(c[0], c[1], c[2])));
    const CGAL::Orientation facing = predicates.orientation(c[0], c[1], c[2]);
    if (facing == CGAL::COLLINEAR) return std::nullopt;
    const std::size_t n = loop.size();
    const auto at = [&](std::size_t i) -> const Point& { return m.point(loop[i % n]); };
    // Convex: no corner turns against the facing (straight ones may).
    bool turns = false;
    for (std::size_t i = 0; i < n; ++i) {
        const CGAL::Orientation o = predicates.orientation(at(i + n - 1), at(i), at(i + 1));
        if (o == -facing) return std::nullopt;
        turns = turns || o == facing;
    }
    if (!turns) return std::nullopt;

    const std::array<int, 2> axes = *patch.axes;
    const auto less = [&](const Point& a, const Point& b) {
        for (const int k : axes)
            if (const CGAL::Comparison_result r = CGAL::compare(a[k], b[k]); r != CGAL::EQUAL) return r == CGAL::SMALLER;
        return false;
    };
    std::size_t lo = 0, hi = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (less(at(i), at(lo))) lo = i;
        if (less(at(hi), at(i))) hi = i;
    }
    if (lo == hi) return std::nullopt;
    // Chain A runs along the loop from lo to hi, chain B on from hi back to lo; each must
    // rise (A) or fall (B) strictly, as a convex loop's do.
    std::vector<std::size_t> a, b; // loop positions, rising
    for (std::size_t i = lo; i != hi; i = (i + 1) % n) a.push_back(i);
    a.push_back(hi);
    for (std::size_t i = lo; i != hi; i = (i + n - 1) % n) b.push_back(i);
    b.push_back(hi);
    for (const auto* chain : {&a, &b})
        for (std::size_t k = 1; k < chain->size(); ++k)
            if (!less(at((*chain)[k - 1]), at((*chain)[k]))) return std::nullopt;

    // From lo to hi: each next vertex of either chain closes a triangle with the front
    // edge between the chains' last vertices; hi closes the last one.
    Restriped out;
    std::size_t i = 1, j = 1, lastA = lo, lastB = lo;
    while (i < a.size() || j < b.size()) {
        const bool takeA = j == b.size() || (i < a.size() && (i + 1 == a.size() ? j + 1 == b.size() : less(at(a[i]), at(b[j]))));
        std::array<std::size_t, 3> t;
        if (takeA) {
            t = {lastA, a[i], lastB};
            lastA = a[i++];
        } else {
            t = {b[j], lastB, lastA};
            lastB = b[j++];
        }
        if (t[0] == t[2] || t[1] == t[2]) continue; // the first step leaves lo alone
        if (predicates.orientation(at(t[0]), at(t[1]), at(t[2])) != facing) return std::nullopt;
        out.triangles.push_back({loop[t[0]], loop[t[1]], loop[t[2]]});
    }
    if (out.triangles.size() != n - 2) return std::nullopt;
    std::vector<Vertex> border = loop;
    std::sort(border.begin(), border.end());
    std::set_difference(all.begin(), all.end(), border.begin(), border.end(), std::back_inserter(out.inner));
    return out;
}

// The mesh with the restriped patches in place of theirs; false, and the mesh as it was,
// when the halfedge structure refuses the result.
bool rebuild(Mesh& m, const Patches& patches, const std::vector<std::optional<Restriped>>& redo)
{
    std::vector<bool> gone(m.num_vertices(), false);
    for (const auto& r : redo)
        if (r)
            for (const Vertex v : r->inner) gone[v.idx()] = true;
    Mesh out;
    const PlaneMap outPlanes = planesOf(out);
    // Not a structured binding: clang does not capture those in the lambda below.
    const auto planeMap = m.property_map<Face, std::uint64_t>(kPlaneProperty);
    const auto& planes = planeMap.first;
    const bool numbered = planeMap.second;
    std::vector<Vertex> copy(m.num_vertices());
    for (const Vertex v : m.vertices())
        if (!gone[v.idx()]) copy[v.idx()] = out.add_vertex(m.point(v));
    const auto add = [&](const std::array<Vertex, 3>& t, Face from) {
        const Face f = out.add_face(copy[t[0].idx()], copy[t[1].idx()], copy[t[2].idx()]);
        if (f == Mesh::null_face()) return false;
        if (numbered) outPlanes[f] = planes[from];
        return true;
    };
    for (const Face f : m.faces()) {
        const std::uint32_t p = patches.ofFace[f.idx()];
        if (p != kNoPatch && redo[p]) continue;
        std::array<Vertex, 3> t;
        int k = 0;
        for (const Vertex v : CGAL::vertices_around_face(m.halfedge(f), m)) t[k++] = v;
        if (!add(t, f)) return false;
    }
    // A restriped patch lies in one plane and faces one way: one number serves it.
    for (std::size_t p = 0; p < redo.size(); ++p)
        if (redo[p])
            for (const auto& t : redo[p]->triangles)
                if (!add(t, patches.list[p].faces.front())) return false;
    m = std::move(out);
    return true;
}

// A patch met by the other side's marked patch takes that one's axes, so that both order
// the plane alike (two normals of one plane can pick different axes where components tie).
void adoptLinked(const Mesh& m, Patches& patches, const std::vector<std::optional<std::array<int, 2>>>& linked)
{
    for (const Face f : m.faces())
        if (linked[f.idx()] && patches.ofFace[f.idx()] != kNoPatch) {
            Patch& patch = patches.list[patches.ofFace[f.idx()]];
            if (!patch.axes) patch.axes = linked[f.idx()];
        }
}

void restripeMarked(Mesh& m, Patches& patches)
{
    std::vector<std::optional<Restriped>> redo(patches.list.size());
    bool any = false;
    for (std::uint32_t p = 0; p < patches.list.size(); ++p)
        if (patches.list[p].axes && (redo[p] = restripe(m, patches, p))) any = true;
    if (any) rebuild(m, patches, redo);
}

} // namespace

void stripSharedPlanes(Mesh& x, Mesh& y)
{
    if (x.has_garbage()) x.collect_garbage();
    if (y.has_garbage()) y.collect_garbage();
    Patches xPatches = patchesOf(x), yPatches = patchesOf(y);
    if (xPatches.list.empty() && yPatches.list.empty()) return; // no flat face of a few triangles
    std::vector<std::optional<std::array<int, 2>>> xLinked(x.num_faces()), yLinked(y.num_faces());
    markShared(xPatches, y, yLinked);
    adoptLinked(y, yPatches, yLinked);
    markShared(yPatches, x, xLinked);
    adoptLinked(x, xPatches, xLinked);
    restripeMarked(x, xPatches);
    restripeMarked(y, yPatches);
}

} // namespace solid_kernel
