// Few triangles on flat faces (planar_patches.h): the patches found, their border loops
// walked and each patch triangulated again in its plane.
#include "solid_kernel/planar_patches.h"

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/FPU.h>
#include <CGAL/Constrained_triangulation_face_base_2.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/Triangulation_face_base_with_info_2.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

#include "solid_kernel/coincident_points.h"
#include "solid_kernel/halfedge_fill.h"
#include "solid_kernel/plane_projection.h"
#include "solid_kernel/solid_sheets.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

namespace planar_patches {

namespace {

template <typename Kernel>
class Merger {
    using Point = typename Kernel::Point_3;
    using Mesh = CGAL::Surface_mesh<Point>;
    using Face = typename Mesh::Face_index;
    using Vertex = typename Mesh::Vertex_index;
    using Halfedge = typename Mesh::Halfedge_index;

    using Traits = CGAL::Projection_traits_3<Kernel>;
    using Vb = CGAL::Triangulation_vertex_base_with_info_2<std::uint32_t, Traits>;
    using Fb0 = CGAL::Constrained_triangulation_face_base_2<Traits>;
    using Fb = CGAL::Triangulation_face_base_with_info_2<int, Traits, Fb0>; // nesting depth
    using Tds = CGAL::Triangulation_data_structure_2<Vb, Fb>;
    // Borders of a valid patch never cross; a crossing throws and the mesh stays as it was.
    using Cdt = CGAL::Constrained_Delaunay_triangulation_2<Traits, Tds, CGAL::No_constraint_intersection_tag>;

    static constexpr std::uint32_t kNone = UINT32_MAX;
    // Faces that the boolean left whole and no patch grew into are patches of their own,
    // numbered by face with this bit set and not listed: most of a curved result.
    static constexpr std::uint32_t kSingle = 0x80000000u;

public:
    Merger(const Mesh& mesh, const Origins<Point>* origins, const std::vector<Point>& fixed)
        : mesh_(mesh), origins_(origins), fixed_(fixed)
    {
    }

    // The mesh with its flat patches triangulated afresh; false when nothing changes or a
    // patch is not a plain polygon with holes. `outOrigin` gets an origin per face of `out`
    // that lies in its plane and faces its way: a new face takes its patch's first.
    bool run(Mesh& out, std::vector<std::uint32_t>& outOrigin)
    {
        if (!labelPatches()) return false;
        markRemovable();
        // A patch that keeps all its corners has as few triangles as its outline allows.
        std::vector<bool> redo(patchFaces_.size(), false);
        bool any = false;
        for (const Vertex v : mesh_.vertices())
            if (removable_[v.idx()]) {
                any = true;
                for (const Face f : CGAL::faces_around_target(mesh_.halfedge(v), mesh_)) {
                    const std::uint32_t p = patchOf(f);
                    if (p & kSingle) return false; // a lone face has no vertex to spare
                    redo[p] = true;
                }
            }
        if (!any) return false;
        std::vector<std::array<std::uint32_t, 3>> triangles;
        outOrigin.clear();
        const auto keepFace = [&](Face f) {
            std::array<std::uint32_t, 3> t{};
            int k = 0;
            for (const Vertex v : CGAL::vertices_around_face(mesh_.halfedge(f), mesh_)) t[k++] = v.idx();
            triangles.push_back(t);
            outOrigin.push_back(originOf(f));
        };
        for (std::size_t p = 0; p < patchFaces_.size(); ++p) {
            if (!redo[p]) {
                for (const Face f : patchFaces_[p]) keepFace(f);
                continue;
            }
            if (!triangulate(static_cast<std::uint32_t>(p), triangles)) return false;
            outOrigin.resize(triangles.size(), originOf(patchFaces_[p][0]));
        }
        for (const Face f : mesh_.faces())
            if (patch_[f.idx()] == kNone) keepFace(f);
        if (triangles.size() >= mesh_.number_of_faces()) return false;

        std::vector<std::uint32_t> map(mesh_.number_of_vertices());
        std::vector<Vertex> kept;
        for (const Vertex v : mesh_.vertices())
            if (!removable_[v.idx()]) {
                map[v.idx()] = static_cast<std::uint32_t>(kept.size());
                kept.push_back(v);
            }
        for (auto& t : triangles)
            for (auto& v : t) v = map[v];
        const auto twin = solid_sheets::pairEdges(triangles, kept.size());
        return twin && halfedge_fill::fill(out, kept.size(), [&](std::size_t v) { return mesh_.point(kept[v]); },
                                           triangles, *twin);
    }

private:
    const Mesh& mesh_;
    const Origins<Point>* origins_;
    const std::vector<Point>& fixed_; // points of other sheets that may touch this mesh
    mutable std::unordered_map<std::uint64_t, bool> samePlane_; // per pair of origins
    std::vector<std::uint32_t> patch_;             // per face
    std::vector<std::vector<Face>> patchFaces_;    // per patch, its faces
    std::vector<bool> flatless_;                   // per patch: a face without a plane
    std::vector<bool> removable_;                  // per vertex
    mutable std::vector<bool> traced_;             // per halfedge: walked as a border

    std::array<Point, 3> corners(Face f) const
    {
        std::array<Point, 3> c;
        int k = 0;
        for (const Vertex v : CGAL::vertices_around_face(mesh_.halfedge(f), mesh_)) c[k++] = mesh_.point(v);
        return c;
    }

    std::uint32_t originOf(Face f) const
    {
        return origins_ && f.idx() < origins_->ofFace.size() ? origins_->ofFace[f.idx()] : kNoOrigin;
    }

    // Two origin faces span one plane and face the same way.
    bool samePlane(std::uint32_t a, std::uint32_t b) const
    {
        const std::uint64_t plane = origins_->plane[a];
        if (plane != kNoPlane && plane == origins_->plane[b]) return true;
        const std::uint64_t key = std::uint64_t{std::min(a, b)} << 32 | std::max(a, b);
        const auto known = samePlane_.find(key);
        if (known != samePlane_.end()) return known->second;
        const auto& p = origins_->corners[a];
        const auto& q = origins_->corners[b];
        // Neighbouring origins share corners, which lie in the plane whatever it is: an
        // exact test of those costs much and says nothing. Any corner the interval
        // approximations already put off the plane settles it.
        {
            CGAL::Protect_FPU_rounding<true> rounding;
            for (int i = 0; i < 3; ++i) {
                const auto side = CGAL::orientation(CGAL::approx(p[0]), CGAL::approx(p[1]), CGAL::approx(p[2]),
                                                    CGAL::approx(q[i]));
                if (CGAL::is_certain(side) && CGAL::get_certain(side) != CGAL::COPLANAR) {
                    samePlane_.emplace(key, false);
                    return false;
                }
            }
        }
        bool same = !CGAL::collinear(p[0], p[1], p[2]) && !CGAL::collinear(q[0], q[1], q[2]);
        // A corner both share is in the plane; its exact test is the costly kind (the
        // filter cannot settle a zero), so it is skipped by identity.
        for (int i = 0; i < 3 && same; ++i)
            if (!CGAL::identical(q[i], p[0]) && !CGAL::identical(q[i], p[1]) && !CGAL::identical(q[i], p[2]))
                same = CGAL::coplanar(p[0], p[1], p[2], q[i]);
        if (same)
            same = CGAL::angle(CGAL::normal(p[0], p[1], p[2]), CGAL::normal(q[0], q[1], q[2])) == CGAL::ACUTE;
        samePlane_.emplace(key, same);
        return same;
    }

    // Three points spanning the face's plane in its orientation: its origin's corners when
    // known (a cut face can be a sliver; its origin is the operand's own face).
    std::array<Point, 3> planeCorners(Face f) const
    {
        const std::uint32_t o = originOf(f);
        return o != kNoOrigin ? origins_->corners[o] : corners(f);
    }

    // The faces on both sides of `h` lie in one plane and continue each other (not a fold).
    bool continues(Halfedge h) const
    {
        const Halfedge o = mesh_.opposite(h);
        const std::uint32_t a = originOf(mesh_.face(h)), b = originOf(mesh_.face(o));
        // Two faces of one surface side by side in one plane, facing one way, cannot overlap.
        if (a != kNoOrigin && b != kNoOrigin) return a == b || samePlane(a, b);
        const Point& p = mesh_.point(mesh_.source(h));
        const Point& q = mesh_.point(mesh_.target(h));
        const Point& r = mesh_.point(mesh_.target(mesh_.next(h)));
        const Point& s = mesh_.point(mesh_.target(mesh_.next(o)));
        if (CGAL::collinear(p, q, r) || CGAL::collinear(p, q, s)) return false;
        return CGAL::coplanar(p, q, r, s) && CGAL::coplanar_orientation(p, q, r, s) == CGAL::NEGATIVE;
    }

    // False when the mesh is not a closed triangle mesh or no two faces share a plane.
    bool labelPatches()
    {
        if (mesh_.number_of_faces() >= kSingle) return false;
        for (const Halfedge h : mesh_.halfedges())
            if (mesh_.is_border(h)) return false;
        patch_.assign(mesh_.number_of_faces(), kNone);
        bool merged = false;
        std::deque<Face> queue;
        // Faces the boolean left whole lie as the operands had them; only patches that hold
        // a cut face can change. Those are grown (into any face that continues them); every
        // other face stays a patch of its own, untested.
        for (const Face seed : mesh_.faces()) {
            if (patch_[seed.idx()] != kNone || !wasCut(seed)) continue;
            const auto id = static_cast<std::uint32_t>(patchFaces_.size());
            patchFaces_.emplace_back();
            const std::array<Point, 3> c = planeCorners(seed);
            flatless_.push_back(CGAL::collinear(c[0], c[1], c[2]));
            patch_[seed.idx()] = id;
            queue.push_back(seed);
            while (!queue.empty()) {
                const Face f = queue.front();
                queue.pop_front();
                patchFaces_[id].push_back(f);
                for (const Halfedge h : CGAL::halfedges_around_face(mesh_.halfedge(f), mesh_)) {
                    const Face g = mesh_.face(mesh_.opposite(h));
                    if (patch_[g.idx()] != kNone || !continues(h)) continue;
                    patch_[g.idx()] = id;
                    queue.push_back(g);
                    merged = true;
                }
            }
        }
        return merged;
    }

    // Cut by the boolean; every face when nothing says where faces came from.
    bool wasCut(Face f) const
    {
        const std::uint32_t o = originOf(f);
        return o == kNoOrigin || origins_->cut[o];
    }

    std::uint32_t patchOf(Face f) const
    {
        const std::uint32_t p = patch_[f.idx()];
        return p != kNone ? p : kSingle | static_cast<std::uint32_t>(f.idx());
    }
    std::uint32_t patchOf(Halfedge h) const { return patchOf(mesh_.face(h)); }
    // A face of patch p.
    Face faceOf(std::uint32_t p) const { return p & kSingle ? Face(p & ~kSingle) : patchFaces_[p][0]; }

    bool flatless(std::uint32_t p) const
    {
        if (!(p & kSingle)) return flatless_[p];
        const std::array<Point, 3> c = planeCorners(Face(p & ~kSingle));
        return CGAL::collinear(c[0], c[1], c[2]);
    }

    // Inside one patch, or on the straight border of exactly two.
    void markRemovable()
    {
        removable_.assign(mesh_.number_of_vertices(), false);
        // Only corners of listed patches: a vertex among lone faces alone meets three
        // patches or more.
        std::vector<bool> seen(mesh_.number_of_vertices(), false);
        for (const std::vector<Face>& faces : patchFaces_)
            for (const Face f : faces)
                for (const Vertex v : CGAL::vertices_around_face(mesh_.halfedge(f), mesh_)) {
                    if (seen[v.idx()]) continue;
                    seen[v.idx()] = true;
                    markIfRemovable(v);
                }
        keepContacts();
    }

    void markIfRemovable(Vertex v)
    {
        std::uint32_t first = kNone, second = kNone;
        std::array<Vertex, 2> across; // far ends of the edges between two patches
        int crossings = 0;
        bool plain = true;
        for (const Halfedge h : CGAL::halfedges_around_target(mesh_.halfedge(v), mesh_)) {
            const std::uint32_t p = patchOf(h), q = patchOf(mesh_.opposite(h));
            if (first == kNone) first = p;
            if (p != first && second == kNone) second = p;
            if (p != first && p != second) plain = false;
            if (p != q && crossings++ < 2) across[crossings - 1] = mesh_.source(h);
        }
        if (!plain || first == kNone || flatless(first) || (second != kNone && flatless(second))) return;
        if (crossings == 0) {
            removable_[v.idx()] = true;
        } else if (crossings == 2) {
            // All three lie in the first patch's plane: collinear there is collinear in
            // its projection, a two-coordinate test.
            const std::array<Point, 3> c = planeCorners(faceOf(first));
            const plane_projection::Predicates<Point> plane(plane_projection::axesAcross(CGAL::normal(c[0], c[1], c[2])));
            removable_[v.idx()] = plane.orientation(mesh_.point(across[0]), mesh_.point(v), mesh_.point(across[1])) ==
                                  CGAL::COLLINEAR;
        }
    }

    // A vertex that shares its position with another, of this mesh or of another sheet of
    // the solid, is where sheets touch; dropped, it would leave the other sheet's vertex on
    // an edge or a face of this one.
    void keepContacts()
    {
        std::vector<Vertex> candidates;
        for (const Vertex v : mesh_.vertices())
            if (removable_[v.idx()]) candidates.push_back(v);
        const std::vector<bool> shared = coincident_points::sharedPositionsOf(mesh_, fixed_, candidates);
        for (std::size_t i = 0; i < candidates.size(); ++i)
            if (shared[i]) removable_[candidates[i].idx()] = false;
    }

    // Border loops of patch p, each over the vertices that stay.
    bool borderLoops(std::uint32_t p, std::vector<std::vector<Vertex>>& loops) const
    {
        std::vector<Halfedge> border;
        for (const Face f : patchFaces_[p])
            for (const Halfedge h : CGAL::halfedges_around_face(mesh_.halfedge(f), mesh_))
                if (patchOf(mesh_.opposite(h)) != p) border.push_back(h);
        if (border.empty()) return false;
        // Each halfedge borders one face, so one patch: the marks of patches never meet.
        std::vector<bool>& used = traced_;
        used.resize(mesh_.number_of_halfedges(), false);
        for (const Halfedge start : border) {
            if (used[start.idx()]) continue;
            std::vector<Vertex> loop;
            Halfedge h = start;
            do {
                if (used[h.idx()]) return false;
                used[h.idx()] = true;
                if (!removable_[mesh_.source(h).idx()]) loop.push_back(mesh_.source(h));
                // The next border halfedge of this patch, turning about h's target inside it.
                Halfedge n = mesh_.next(h);
                while (patchOf(mesh_.opposite(n)) == p) n = mesh_.next(mesh_.opposite(n));
                h = n;
            } while (h != start);
            if (loop.size() < 3) return false;
            loops.push_back(std::move(loop));
        }
        return true;
    }

    bool triangulate(std::uint32_t p, std::vector<std::array<std::uint32_t, 3>>& out) const
    {
        std::vector<std::vector<Vertex>> loops;
        if (!borderLoops(p, loops)) return false;
        const std::array<Point, 3> c = planeCorners(patchFaces_[p][0]);
        const Traits traits(CGAL::normal(c[0], c[1], c[2]));
        try {
            Cdt cdt(traits);
            std::size_t corners = 0;
            for (const auto& loop : loops) {
                std::vector<typename Cdt::Vertex_handle> handles;
                for (const Vertex v : loop) {
                    // Corners come in order along their loop: the last one is a short walk away.
                    const auto hint = handles.empty() ? typename Cdt::Face_handle() : handles.back()->face();
                    const auto vh = cdt.insert(mesh_.point(v), hint);
                    if (cdt.number_of_vertices() > corners) {
                        vh->info() = v.idx();
                        ++corners;
                    } else if (vh->info() != v.idx()) {
                        return false; // two vertices at one point
                    }
                    handles.push_back(vh);
                }
                for (std::size_t i = 0; i < handles.size(); ++i)
                    cdt.insert_constraint(handles[i], handles[(i + 1) % handles.size()]);
            }
            if (cdt.number_of_vertices() != corners) return false; // borders crossed
            markDomain(cdt);
            // A polygon with h holes and n corners, none inside, has n + 2h - 2 triangles.
            const std::size_t expected = corners + 2 * (loops.size() - 1) - 2;
            const bool ccw = traits.orientation_2_object()(c[0], c[1], c[2]) == CGAL::COUNTERCLOCKWISE;
            std::size_t made = 0;
            for (auto f = cdt.finite_faces_begin(); f != cdt.finite_faces_end(); ++f) {
                if (f->info() % 2 == 0) continue;
                const std::uint32_t a = f->vertex(0)->info(), b = f->vertex(1)->info(), d = f->vertex(2)->info();
                out.push_back(ccw ? std::array<std::uint32_t, 3>{a, b, d} : std::array<std::uint32_t, 3>{a, d, b});
                ++made;
            }
            return made == expected;
        } catch (...) {
            return false;
        }
    }

    // Nesting depth of each face: 0 outside, odd inside the polygon, even in its holes.
    static void markDomain(Cdt& cdt)
    {
        for (auto f = cdt.all_faces_begin(); f != cdt.all_faces_end(); ++f) f->info() = -1;
        std::deque<typename Cdt::Edge> border;
        const auto flood = [&](typename Cdt::Face_handle start, int depth) {
            std::deque<typename Cdt::Face_handle> queue{start};
            start->info() = depth;
            while (!queue.empty()) {
                const auto f = queue.front();
                queue.pop_front();
                for (int i = 0; i < 3; ++i) {
                    const auto n = f->neighbor(i);
                    if (n->info() != -1) continue;
                    if (cdt.is_constrained(typename Cdt::Edge(f, i))) {
                        border.push_back(typename Cdt::Edge(f, i));
                    } else {
                        n->info() = depth;
                        queue.push_back(n);
                    }
                }
            }
        };
        flood(cdt.infinite_face(), 0);
        while (!border.empty()) {
            const typename Cdt::Edge e = border.front();
            border.pop_front();
            const auto n = e.first->neighbor(e.second);
            if (n->info() == -1) flood(n, e.first->info() + 1);
        }
    }
};

} // namespace

bool mergeCoplanarFaces(solid_kernel::Mesh& mesh, const std::vector<solid_kernel::Point>& fixed,
                        Origins<solid_kernel::Point>* origins)
{
    solid_kernel::Mesh out;
    std::vector<std::uint32_t> outOrigin;
    if (!Merger<solid_kernel::Kernel>(mesh, origins, fixed).run(out, outOrigin)) return false;
    mesh = std::move(out);
    if (origins) origins->ofFace = std::move(outOrigin);
    return true;
}

} // namespace planar_patches
