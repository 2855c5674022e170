// Results that are no 2-manifold: after corefinement, the faces of both operands are
// grouped into patches bounded by the intersection edges; each patch lies wholly inside,
// outside or on the other operand, which one point per patch decides. The kept patches
// are joined by position and split into closed sheets, so solids that touch along an
// edge or at a vertex stay apart instead of being refused.
#include "solid_kernel/solid_internal.h"

#include <CGAL/AABB_face_graph_triangle_primitive.h>
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/Side_of_triangle_mesh.h>

#include <map>
#include <unordered_set>

namespace solid_kernel {

namespace {

constexpr std::uint32_t kNoPatch = UINT32_MAX;

std::vector<std::uint32_t> patchesOf(const Mesh& m, const EdgeFlags& constrained, std::uint32_t& count)
{
    std::vector<std::uint32_t> patch(m.num_faces(), kNoPatch);
    std::vector<Mesh::Face_index> stack;
    count = 0;
    for (const auto f : m.faces()) {
        if (patch[f.idx()] != kNoPatch) continue;
        patch[f.idx()] = count;
        stack.push_back(f);
        while (!stack.empty()) {
            const auto g = stack.back();
            stack.pop_back();
            for (const auto h : CGAL::halfedges_around_face(m.halfedge(g), m)) {
                if (constrained[m.edge(h)]) continue;
                const auto n = m.face(m.opposite(h));
                if (n == Mesh::null_face() || patch[n.idx()] != kNoPatch) continue;
                patch[n.idx()] = count;
                stack.push_back(n);
            }
        }
        ++count;
    }
    return patch;
}

enum class Where : std::uint8_t { Unknown, In, Out, Same, Opposite };

Kernel::Triangle_3 triangleOf(const Mesh& m, Mesh::Face_index f)
{
    const auto h = m.halfedge(f);
    return {m.point(m.source(h)), m.point(m.target(h)), m.point(m.target(m.next(h)))};
}

// The other operand in doubles, for the quick side test: its points' approximations, how
// far those may lie from the exact points, and a box tree for both rays and distances.
class QuickSide {
public:
    explicit QuickSide(const Mesh& other)
    {
        std::vector<CheckMesh::Vertex_index> copy(other.num_vertices());
        for (const auto v : other.vertices()) {
            const auto& a = CGAL::approx(other.point(v));
            for (int k = 0; k < 3; ++k) {
                slack_ = std::max(slack_, a[k].sup() - a[k].inf());
                magnitude_ = std::max({magnitude_, std::abs(a[k].inf()), std::abs(a[k].sup())});
            }
            copy[v.idx()] = mesh_.add_vertex(CheckKernel::Point_3(CGAL::to_double(a[0]), CGAL::to_double(a[1]),
                                                                   CGAL::to_double(a[2])));
        }
        for (const auto f : other.faces()) {
            std::array<CheckMesh::Vertex_index, 3> c;
            int k = 0;
            for (const auto v : CGAL::vertices_around_face(other.halfedge(f), other)) c[k++] = copy[v.idx()];
            if (mesh_.add_face(c[0], c[1], c[2]) == CheckMesh::null_face()) return; // not usable: all go exact
        }
        tree_.emplace(faces(mesh_).first, faces(mesh_).second, mesh_);
        tree_->accelerate_distance_queries();
        side_.emplace(*tree_);
    }

    // In or out when the point lies clear of the surface by more than the doubles may be
    // off (the exact surface then lies on the same side of it); Unknown otherwise.
    std::optional<CGAL::Bounded_side> operator()(const Point& p) const
    {
        if (!side_) return std::nullopt;
        const auto& a = CGAL::approx(p);
        double width = slack_;
        for (int k = 0; k < 3; ++k) width = std::max(width, a[k].sup() - a[k].inf());
        const CheckKernel::Point_3 q(CGAL::to_double(a[0]), CGAL::to_double(a[1]), CGAL::to_double(a[2]));
        // Both the surface and the point may be off by a width; the distance itself is
        // computed in doubles, a few rounding steps of the magnitude.
        const double clear = 4 * width + 1e-12 * magnitude_;
        if (!(tree_->squared_distance(q) > clear * clear)) return std::nullopt;
        return (*side_)(q);
    }

private:
    using Tree = CGAL::AABB_tree<CGAL::AABB_traits<CheckKernel, CGAL::AABB_face_graph_triangle_primitive<CheckMesh>>>;
    CheckMesh mesh_;
    double slack_ = 0, magnitude_ = 0;
    std::optional<Tree> tree_;
    std::optional<CGAL::Side_of_triangle_mesh<CheckMesh, CheckKernel, CGAL::Default, Tree>> side_;
};

// Where each patch of `m` lies relative to `other`, decided at the centroid of one of its
// faces: in doubles where the centroid lies clear of the other surface, exactly where it
// does not (a box tree over exact triangles costs a lazy construction per coordinate
// asked, most of a touching union's time when it was the only test). A centroid on the
// other surface lies in a coplanar patch: a face of the other holding it tells whether
// the two face the same way. A face that only touches the other surface there is passed
// over for the next face of its patch.
std::vector<Where> classifyPatches(const Mesh& m, const std::vector<std::uint32_t>& patch, std::uint32_t count,
                                   const Mesh& other)
{
    constexpr std::size_t kTries = 4;
    std::vector<std::vector<Mesh::Face_index>> candidates(count);
    for (const auto f : m.faces())
        if (candidates[patch[f.idx()]].size() < kTries) candidates[patch[f.idx()]].push_back(f);
    std::vector<Where> where(count, Where::Unknown);
    const QuickSide quick(other);
    std::optional<CGAL::Side_of_triangle_mesh<Mesh, Kernel>> exactSide;
    std::vector<FaceBox> otherBoxes;
    for (std::size_t round = 0; round < kTries; ++round) {
        std::vector<FaceBox> queries;
        std::vector<std::pair<std::uint32_t, Point>> centroid; // patch, point, per query
        for (std::uint32_t p = 0; p < count; ++p) {
            if (where[p] != Where::Unknown || round >= candidates[p].size()) continue;
            const auto t = triangleOf(m, candidates[p][round]);
            const Point c = CGAL::centroid(t[0], t[1], t[2]);
            // Clear of the other surface, doubles decide; near it, most centroids lie on a
            // face of the other (touching parts), which the search below finds without
            // the exact ray test.
            if (const std::optional<CGAL::Bounded_side> s = quick(c)) {
                where[p] = *s == CGAL::ON_BOUNDED_SIDE ? Where::In : Where::Out;
                continue;
            }
            queries.emplace_back(c.bbox(), centroid.size());
            centroid.emplace_back(p, c);
        }
        if (queries.empty()) continue;
        if (otherBoxes.empty())
            for (const auto g : other.faces()) {
                CGAL::Bbox_3 box;
                for (const auto v : CGAL::vertices_around_face(other.halfedge(g), other)) box += other.point(v).bbox();
                otherBoxes.emplace_back(box, g.idx());
            }
        CGAL::box_intersection_d(queries.begin(), queries.end(), otherBoxes.begin(), otherBoxes.end(),
                                 [&](const FaceBox& q, const FaceBox& b) {
                                     const auto& [p, c] = centroid[q.info()];
                                     if (where[p] != Where::Unknown) return;
                                     const auto g = triangleOf(other, Mesh::Face_index(static_cast<Mesh::size_type>(b.info())));
                                     if (!g.has_on(c)) return;
                                     const auto f = triangleOf(m, candidates[p][round]);
                                     for (int k = 0; k < 3; ++k)
                                         if (CGAL::orientation(g[0], g[1], g[2], f[k]) != CGAL::COPLANAR) return;
                                     const Point off = g[0] + CGAL::cross_product(g[1] - g[0], g[2] - g[0]);
                                     where[p] = CGAL::orientation(f[0], f[1], f[2], off) == CGAL::POSITIVE ? Where::Same
                                                                                                            : Where::Opposite;
                                 });
        // On no face of the other: near it, the exact ray test; a centroid on its surface
        // all the same (on an edge) leaves the patch to its next face.
        for (const auto& [p, c] : centroid) {
            if (where[p] != Where::Unknown) continue;
            if (!exactSide) exactSide.emplace(other);
            const CGAL::Bounded_side s = (*exactSide)(c);
            if (s == CGAL::ON_BOUNDED_SIDE) where[p] = Where::In;
            else if (s == CGAL::ON_UNBOUNDED_SIDE) where[p] = Where::Out;
        }
    }
    return where;
}

// Which faces a boolean keeps; `side` 0 is the first operand. Coincident faces facing the
// same way are kept once, from the first operand.
bool keepFace(Where w, int side, BooleanOp op)
{
    switch (op) {
    case BooleanOp::Union: return w == Where::Out || (side == 0 && w == Where::Same);
    case BooleanOp::Intersect: return w == Where::In || (side == 0 && w == Where::Same);
    case BooleanOp::Subtract: return side == 0 ? w == Where::Out || w == Where::Opposite : w == Where::In;
    }
    return false;
}

} // namespace

// Where a solid touches itself along an edge, that edge has two copies (between copies of
// its end points, or between the same two vertices). The corefinement may flag only one
// copy as an intersection edge, and a patch grown across the other would then reach past
// the cut. Every copy of a flagged edge is flagged.
void flagEdgeCopies(const Mesh& mesh, EdgeFlags flags)
{
    // One number per position.
    std::vector<Mesh::Vertex_index> order(mesh.vertices().begin(), mesh.vertices().end());
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return mesh.point(a) < mesh.point(b); });
    std::vector<std::uint32_t> position(mesh.num_vertices());
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0 && mesh.point(order[i]) != mesh.point(order[i - 1])) ++count;
        position[order[i].idx()] = count;
    }
    std::vector<std::pair<std::uint64_t, Mesh::Edge_index>> byEnds;
    byEnds.reserve(mesh.number_of_edges());
    for (const auto e : mesh.edges()) {
        const std::uint64_t s = position[mesh.source(mesh.halfedge(e)).idx()];
        const std::uint64_t t = position[mesh.target(mesh.halfedge(e)).idx()];
        byEnds.emplace_back(std::min(s, t) << 32 | std::max(s, t), e);
    }
    std::sort(byEnds.begin(), byEnds.end());
    for (std::size_t i = 0; i < byEnds.size();) {
        std::size_t j = i + 1;
        bool flagged = flags[byEnds[i].second];
        for (; j < byEnds.size() && byEnds[j].first == byEnds[i].first; ++j) flagged = flagged || flags[byEnds[j].second];
        if (flagged)
            for (std::size_t k = i; k < j; ++k) flags[byEnds[k].second] = true;
        i = j;
    }
}

// Builds the result of `op` from two corefined operands whose intersection edges are
// flagged, as closed sheets appended to `out`. False when a patch could not be placed or
// the kept faces do not close.
bool combineByPatches(const Mesh& x, const EdgeFlags& xEdges, const Mesh& y, const EdgeFlags& yEdges, BooleanOp op,
                      std::vector<Part>& out)
{
    return combineOpenByPatches(x, xEdges, y, yEdges, x, y, SharedFaces{}, op, out);
}

bool combineOpenByPatches(const Mesh& x, const EdgeFlags& xEdges, const Mesh& y, const EdgeFlags& yEdges,
                          const Mesh& xWhole, const Mesh& yWhole, const SharedFaces& shared, BooleanOp op,
                          std::vector<Part>& out)
{
    std::vector<Point> points;
    std::vector<solid_sheets::Triangle> triangles;
    const Mesh* sides[2] = {&x, &y};
    const Mesh* wholes[2] = {&xWhole, &yWhole};
    const EdgeFlags* flags[2] = {&xEdges, &yEdges};
    // A shared face bounds the result once where the operation keeps the first operand's
    // face of a coincident pair facing that way, and not at all otherwise.
    for (const auto* list : {&shared.same, &shared.opposite}) {
        if (!keepFace(list == &shared.same ? Where::Same : Where::Opposite, 0, op)) continue;
        for (const auto& t : *list) {
            const auto at = static_cast<std::uint32_t>(points.size());
            points.insert(points.end(), t.begin(), t.end());
            triangles.push_back({at, at + 1, at + 2});
        }
    }
    for (int k = 0; k < 2; ++k) {
        const Mesh& m = *sides[k];
        if (m.is_empty()) continue;
        std::uint32_t count = 0;
        const auto patch = patchesOf(m, *flags[k], count);
        const auto where = classifyPatches(m, patch, count, *wholes[1 - k]);
        if (std::find(where.begin(), where.end(), Where::Unknown) != where.end()) return false;
        std::vector<std::uint32_t> id(m.num_vertices(), UINT32_MAX);
        for (const auto f : m.faces()) {
            if (!keepFace(where[patch[f.idx()]], k, op)) continue;
            solid_sheets::Triangle t{};
            int c = 0;
            for (const auto v : CGAL::vertices_around_face(m.halfedge(f), m)) {
                if (id[v.idx()] == UINT32_MAX) {
                    id[v.idx()] = static_cast<std::uint32_t>(points.size());
                    points.push_back(m.point(v));
                }
                t[c++] = id[v.idx()];
            }
            if (op == BooleanOp::Subtract && k == 1) std::swap(t[1], t[2]); // a cavity of the first
            triangles.push_back(t);
        }
    }
    return addSheets(std::move(points), triangles, out);
}

} // namespace solid_kernel

namespace solid_kernel {

bool takeOutSharedFaces(const Mesh& x, const Mesh& y, SharedFaces& shared, Mesh& xOpen, Mesh& yOpen)
{
    // Corners by their approximations (both ends of each interval): a point that came in
    // as doubles has one value, and a cut point made alike in both operands (a part and
    // its own copy, both cut by the same third one) gets the same interval in both. Faces
    // are found by those; a match with a cut point is confirmed exactly, the only exact
    // values asked for.
    using Corner = std::array<double, 6>;
    const auto cornerOf = [](const Mesh& m, Mesh::Vertex_index v) {
        const auto& a = CGAL::approx(m.point(v));
        Corner c;
        for (int i = 0; i < 3; ++i) {
            c[2 * i] = a[i].inf() + 0.0; // both zeros alike
            c[2 * i + 1] = a[i].sup() + 0.0;
        }
        return c;
    };
    using Key = std::array<Corner, 3>; // rotated to start at the least
    const auto keyOf = [&](const Mesh& m, Mesh::Face_index f) {
        Key key;
        int k = 0;
        for (const auto v : CGAL::vertices_around_face(m.halfedge(f), m)) key[k++] = cornerOf(m, v);
        std::rotate(key.begin(), std::min_element(key.begin(), key.end()), key.end());
        return key;
    };
    const auto turned = [](Key key) {
        std::swap(key[1], key[2]);
        return key;
    };
    // Only faces whose three corners both operands have can be shared: most pairs share
    // no corner at all, and one pass over the corners says so.
    struct CornerHash {
        std::size_t operator()(const Corner& p) const
        {
            std::size_t h = 0;
            for (const double c : p) h = h * 1000003u ^ std::hash<double>()(c);
            return h;
        }
    };
    // A shared corner lies in both operands' boxes.
    const CGAL::Bbox_3 xBox = boxOf(x), yBox = boxOf(y);
    if (!boxesTouch(xBox, yBox)) return false;
    std::unordered_set<Corner, CornerHash> yCorners;
    for (const auto v : y.vertices())
        if (boxesTouch(y.point(v).bbox(), xBox)) yCorners.insert(cornerOf(y, v));
    if (yCorners.size() < 3) return false;
    std::unordered_set<Corner, CornerHash> bothCorners;
    for (const auto v : x.vertices())
        if (boxesTouch(x.point(v).bbox(), yBox))
            if (const Corner c = cornerOf(x, v); yCorners.count(c)) bothCorners.insert(c);
    if (bothCorners.size() < 3) return false;
    const auto onBoth = [&](const Mesh& m, Mesh::Face_index f) {
        for (const auto v : CGAL::vertices_around_face(m.halfedge(f), m))
            if (!bothCorners.count(cornerOf(m, v))) return false;
        return true;
    };
    const auto cornersOf = [](const Mesh& m, Mesh::Face_index f) {
        std::array<Point, 3> corners;
        int k = 0;
        for (const auto v : CGAL::vertices_around_face(m.halfedge(f), m)) corners[k++] = m.point(v);
        return corners;
    };
    // The same three points: equal approximations of one value each are equal; others are
    // compared exactly.
    const auto samePoints = [](const std::array<Point, 3>& a, const std::array<Point, 3>& b) {
        for (const Point& p : a)
            if (std::none_of(b.begin(), b.end(), [&](const Point& q) { return p == q; })) return false;
        return true;
    };
    std::map<Key, Mesh::Face_index> ofY;
    for (const auto f : y.faces())
        if (onBoth(y, f)) ofY.emplace(keyOf(y, f), f);
    if (ofY.empty()) return false;
    std::vector<bool> xShared(x.num_faces(), false), yShared(y.num_faces(), false);
    bool any = false;
    for (const auto f : x.faces()) {
        if (!onBoth(x, f)) continue;
        const Key key = keyOf(x, f);
        for (const bool facing : {true, false}) {
            const auto it = ofY.find(facing ? key : turned(key));
            if (it == ofY.end() || yShared[it->second.idx()]) continue;
            const std::array<Point, 3> corners = cornersOf(x, f);
            if (!samePoints(corners, cornersOf(y, it->second))) continue;
            xShared[f.idx()] = yShared[it->second.idx()] = any = true;
            (facing ? shared.same : shared.opposite).push_back(corners);
            break;
        }
    }
    if (!any) return false;
    const auto without = [](const Mesh& m, const std::vector<bool>& gone, Mesh& open) {
        std::vector<Mesh::Vertex_index> copy(m.num_vertices());
        std::vector<bool> made(m.num_vertices(), false);
        for (const auto f : m.faces()) {
            if (gone[f.idx()]) continue;
            std::array<Mesh::Vertex_index, 3> c;
            int k = 0;
            for (const auto v : CGAL::vertices_around_face(m.halfedge(f), m)) {
                if (!made[v.idx()]) {
                    copy[v.idx()] = open.add_vertex(m.point(v));
                    made[v.idx()] = true;
                }
                c[k++] = copy[v.idx()];
            }
            if (open.add_face(c[0], c[1], c[2]) == Mesh::null_face()) return false;
        }
        return true;
    };
    return without(x, xShared, xOpen) && without(y, yShared, yOpen);
}

} // namespace solid_kernel
