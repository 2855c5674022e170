// Closed surfaces that cross themselves, read as the material they wind around. Float
// tessellations of folded or curved bodies, and results rounded to float and sent back,
// cross themselves a little; the corefinement cannot take such a surface, but its owner
// meant the region inside it.
//
// Steps: every pair of triangles that meets beyond its shared corners is intersected
// exactly; each triangle met so is triangulated again in its own plane with those points
// and segments as constraints (a constrained Delaunay triangulation that computes where
// the constraints cross), the new points lifted back onto the plane exactly, so that a
// point cut from two triangles is one rational point; coincident pieces of triangles are
// grouped and their orientations summed. The refined surface is then read in patches
// (regions bounded by edges where more than two groups meet, which is where the surface
// crosses or touches itself), and one exact ray per patch gives the winding number in
// front of it; a group is kept, oriented outwards, where the winding is positive on one
// side only. What is kept bounds the region of positive winding: for a surface that
// crosses itself a little, the body without its folds; for overlapping pieces, their
// union; for a cavity that pokes out of its shell, the shell with the cavity cut off.
//
// Cost: the exact intersections and retriangulations are paid only by the triangles that
// meet; the rays cost one pass over all triangles per patch (a box test in doubles
// before the exact one), so a surface that crosses itself in many places is refused
// rather than resolved (kMaxRayTests).
#include "solid_kernel/solid_contacts.h"

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/intersections.h>

#include <map>
#include <numeric>

namespace solid_kernel {
namespace {

using Triangle = Kernel::Triangle_3;
using Corners = std::array<std::uint32_t, 3>;
using Cdt = CGAL::Constrained_Delaunay_triangulation_2<Kernel, CGAL::Default, CGAL::Exact_intersections_tag>;

// Rays times triangles past which resolving costs more than a request should wait for
// (a ray's exact tests on cut points take microseconds).
constexpr std::size_t kMaxRayTests = 20'000'000;
// A surface whose refinement has this many times its triangles crosses itself all over,
// not a little: it is refused rather than resolved.
constexpr std::size_t kMaxRefinement = 16;
// Likewise one where more than one triangle in this many meets another beyond its corners.
constexpr std::size_t kMaxMeetingShare = 4;
// Two operands that touch face to face meet in every pair of coplanar neighbours: a few
// per triangle.
constexpr std::size_t kMaxMeetingsPerFace = 4;
// Directions tried for one patch's ray before it is given up: each one that grazes an
// edge or a vertex is replaced by the next.
constexpr int kRayDirections = 12;

// Where other triangles meet one triangle: points and segments in its plane.
struct Cuts {
    std::vector<Point> points;
    std::vector<std::pair<Point, Point>> segments;
};

// The exact meeting of two triangles, recorded as cuts of both.
void recordMeeting(const Triangle& a, const Triangle& b, Cuts& ca, Cuts& cb)
{
    const auto meeting = CGAL::intersection(a, b);
    if (!meeting) return;
    const auto segment = [&](const Point& p, const Point& q) {
        ca.segments.emplace_back(p, q);
        cb.segments.emplace_back(p, q);
    };
    if (const Point* p = boost::get<Point>(&*meeting)) {
        ca.points.push_back(*p);
        cb.points.push_back(*p);
    } else if (const auto* s = boost::get<Kernel::Segment_3>(&*meeting)) {
        segment(s->source(), s->target());
    } else if (const auto* t = boost::get<Triangle>(&*meeting)) {
        for (int k = 0; k < 3; ++k) segment(t->vertex(k), t->vertex(k + 1));
    } else if (const auto* polygon = boost::get<std::vector<Point>>(&*meeting)) {
        for (std::size_t k = 0; k < polygon->size(); ++k) segment((*polygon)[k], (*polygon)[(k + 1) % polygon->size()]);
    }
}

// Refined triangles over one table of exact points: equal points are one vertex.
class RefinedSurface {
public:
    std::uint32_t vertex(const Point& p)
    {
        const auto [at, added] = index_.emplace(p, static_cast<std::uint32_t>(points_.size()));
        if (added) points_.push_back(p);
        return at->second;
    }
    void add(const Corners& t, std::uint32_t parent)
    {
        if (t[0] != t[1] && t[1] != t[2] && t[2] != t[0]) faces_.push_back({t, parent});
    }
    struct Face {
        Corners v;
        std::uint32_t parent; // the input triangle it is part of
    };
    const std::vector<Face>& faces() const { return faces_; }
    std::vector<Point>& points() { return points_; }

private:
    std::map<Point, std::uint32_t> index_;
    std::vector<Point> points_;
    std::vector<Face> faces_;
};

// `corners` triangulated again with its cuts, in the plane seen across its normal's
// largest component (orientations kept, see plane_projection.h).
void retriangulate(const std::array<Point, 3>& corners, const Cuts& cuts, std::uint32_t parent, RefinedSurface& out)
{
    const Kernel::Vector_3 n = CGAL::cross_product(corners[1] - corners[0], corners[2] - corners[0]);
    const std::array<int, 2> axes = plane_projection::axesAcross(n);
    const int u = axes[0], v = axes[1], w = 3 - u - v;
    const auto flat = [&](const Point& p) { return Kernel::Point_2(p[u], p[v]); };
    std::map<Kernel::Point_2, Point> known; // the points cut from other triangles, as given
    const auto insert = [&](const Point& p) {
        known.emplace(flat(p), p);
        return flat(p);
    };
    Cdt cdt;
    for (int k = 0; k < 3; ++k) cdt.insert_constraint(insert(corners[k]), insert(corners[(k + 1) % 3]));
    for (const auto& [p, q] : cuts.segments) {
        const auto a = insert(p), b = insert(q);
        if (a == b) cdt.insert(a);
        else cdt.insert_constraint(a, b);
    }
    for (const Point& p : cuts.points) cdt.insert(insert(p));
    // Points where constraints cross are made in the plane; lifted back onto the
    // triangle's plane they are the very points the other triangles make there.
    const auto lift = [&](const Kernel::Point_2& q) {
        if (const auto at = known.find(q); at != known.end()) return at->second;
        std::array<Kernel::FT, 3> c;
        c[u] = q.x();
        c[v] = q.y();
        c[w] = corners[0][w] - (n[u] * (q.x() - corners[0][u]) + n[v] * (q.y() - corners[0][v])) / n[w];
        return Point(c[0], c[1], c[2]);
    };
    for (auto f = cdt.finite_faces_begin(); f != cdt.finite_faces_end(); ++f) {
        Corners t;
        for (int k = 0; k < 3; ++k) t[k] = out.vertex(lift(f->vertex(k)->point()));
        out.add(t, parent);
    }
}

// Coincident refined triangles, one group each: `face` is one of them turned the way most
// of them face, and `turns` the number facing that way less the number facing the other.
struct Group {
    Corners face;
    int turns = 0;
    std::vector<std::uint32_t> parents;
};

std::vector<Group> groupCoincident(const std::vector<RefinedSurface::Face>& faces)
{
    std::map<Corners, std::size_t> bySet;
    std::vector<Group> groups;
    for (const auto& f : faces) {
        Corners key = f.v;
        std::sort(key.begin(), key.end());
        const auto [at, added] = bySet.emplace(key, groups.size());
        if (added) groups.push_back({f.v, 0, {}});
        Group& g = groups[at->second];
        // The same cyclic order as the group's face, or the other one.
        const Corners& r = g.face;
        const bool same = (f.v[0] == r[0] && f.v[1] == r[1]) || (f.v[0] == r[1] && f.v[1] == r[2]) ||
                          (f.v[0] == r[2] && f.v[1] == r[0]);
        g.turns += same ? 1 : -1;
        g.parents.push_back(f.parent);
    }
    for (Group& g : groups)
        if (g.turns < 0) {
            std::swap(g.face[1], g.face[2]);
            g.turns = -g.turns;
        }
    return groups;
}

// Patches: groups joined across edges that exactly two facing groups share in opposite
// directions. The winding number in front of a patch is the same all over it.
std::vector<std::uint32_t> patchesOf(const std::vector<Group>& groups, std::uint32_t& count)
{
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::pair<std::uint32_t, bool>>> edges;
    for (std::uint32_t g = 0; g < groups.size(); ++g) {
        if (groups[g].turns == 0) continue;
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t a = groups[g].face[k], b = groups[g].face[(k + 1) % 3];
            edges[{std::min(a, b), std::max(a, b)}].emplace_back(g, a < b);
        }
    }
    std::vector<std::uint32_t> parent(groups.size());
    std::iota(parent.begin(), parent.end(), 0u);
    const auto find = [&](std::uint32_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (const auto& [edge, around] : edges)
        if (around.size() == 2 && around[0].second != around[1].second) parent[find(around[0].first)] = find(around[1].first);
    std::vector<std::uint32_t> patch(groups.size());
    std::map<std::uint32_t, std::uint32_t> numbers;
    for (std::uint32_t g = 0; g < groups.size(); ++g)
        patch[g] = numbers.emplace(find(g), static_cast<std::uint32_t>(numbers.size())).first->second;
    count = static_cast<std::uint32_t>(numbers.size());
    return patch;
}

enum class Hit { Miss, Out, In, Grazes };

// How the ray from `q` along `d` meets triangle t, exactly: through its inside leaving
// the side it faces (Out) or entering it (In), or through an edge, a vertex or its plane
// (Grazes: the count would depend on how that is read, so another ray is taken).
Hit rayMeets(const Point& q, const Kernel::Vector_3& d, const std::array<Point, 3>& t)
{
    const auto side = CGAL::orientation(t[0], t[1], t[2], q);
    const auto heading = CGAL::orientation(t[0], t[1], t[2], t[0] + d);
    if (heading == CGAL::ZERO) return side == CGAL::ZERO ? Hit::Grazes : Hit::Miss;
    if (side == heading) return Hit::Miss; // going away from the plane
    const Point r = q + d;
    const CGAL::Orientation s[3] = {CGAL::orientation(q, r, t[0], t[1]), CGAL::orientation(q, r, t[1], t[2]),
                                    CGAL::orientation(q, r, t[2], t[0])};
    const bool positive = std::find(std::begin(s), std::end(s), CGAL::POSITIVE) != std::end(s);
    const bool negative = std::find(std::begin(s), std::end(s), CGAL::NEGATIVE) != std::end(s);
    if (positive && negative) return Hit::Miss;
    if (std::find(std::begin(s), std::end(s), CGAL::ZERO) != std::end(s)) return Hit::Grazes;
    if (side == CGAL::ZERO) return Hit::Grazes; // starts on this triangle
    return heading == CGAL::POSITIVE ? Hit::Out : Hit::In;
}

// Whether the ray q + t d (t >= 0, in doubles) may meet the box, with room for the
// approximation of q and d.
bool rayMayMeet(const std::array<double, 3>& q, const std::array<double, 3>& d, const CGAL::Bbox_3& box)
{
    double lo = 0, hi = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 3; ++k) {
        const double slack = 1e-9 * (std::abs(box.min(k)) + std::abs(box.max(k)) + std::abs(q[k])) + 1e-300;
        const double a = box.min(k) - slack - q[k], b = box.max(k) + slack - q[k];
        if (std::abs(d[k]) < 1e-300) {
            if (a > 0 || b < 0) return false;
            continue;
        }
        double t0 = a / d[k], t1 = b / d[k];
        if (t0 > t1) std::swap(t0, t1);
        lo = std::max(lo, t0 * (1 - 1e-9) - 1e-300);
        hi = std::min(hi, t1 * (1 + 1e-9) + 1e-300);
        if (lo > hi) return false;
    }
    return true;
}

// The winding number in front of `group`'s face: rays from its centroid into the half
// space it faces, counted over every input triangle but those the group is made of.
std::optional<int> windingInFront(const Group& group, const std::vector<Point>& points,
                                  const std::vector<std::array<Point, 3>>& input, const std::vector<CGAL::Bbox_3>& boxes)
{
    const Point& a = points[group.face[0]];
    const Point& b = points[group.face[1]];
    const Point& c = points[group.face[2]];
    const Point q = CGAL::centroid(a, b, c);
    const Kernel::Vector_3 n = CGAL::cross_product(b - a, c - a);
    // 4n plus at most sqrt(3) |n| of a fixed wobble: still in front.
    const auto& na = CGAL::approx(n);
    Kernel::FT scale(std::max({std::abs(CGAL::to_double(na.x())), std::abs(CGAL::to_double(na.y())),
                               std::abs(CGAL::to_double(na.z()))}) /
                     2);
    constexpr int kWobble[kRayDirections][3] = {{0, 0, 0},  {1, 0, 0},  {0, 1, 0},   {0, 0, 1},  {1, 1, 0},  {0, 1, 1},
                                                {1, 0, 1},  {-1, 1, 0}, {0, -1, 1},  {1, 0, -1}, {1, -1, 1}, {-1, 1, 1}};
    std::vector<bool> own(input.size(), false);
    for (const std::uint32_t p : group.parents) own[p] = true;
    const auto qa = toDoubles(q);
    for (const auto& wobble : kWobble) {
        const Kernel::Vector_3 d = n * 4 + Kernel::Vector_3(scale * wobble[0], scale * wobble[1], scale * wobble[2]);
        const auto da = std::array<double, 3>{CGAL::to_double(d.x()), CGAL::to_double(d.y()), CGAL::to_double(d.z())};
        int winding = 0;
        bool grazed = false;
        for (std::size_t t = 0; t < input.size() && !grazed; ++t) {
            if (own[t] || !rayMayMeet(qa, da, boxes[t])) continue;
            switch (rayMeets(q, d, input[t])) {
            case Hit::Out: ++winding; break;
            case Hit::In: --winding; break;
            case Hit::Grazes: grazed = true; break;
            case Hit::Miss: break;
            }
        }
        if (!grazed) return winding;
    }
    return std::nullopt;
}

// A soup of exact triangles: `input` with the boxes of its triangles and, per triangle, where
// others meet it.
struct Soup {
    std::vector<std::array<Point, 3>> input;
    std::vector<CGAL::Bbox_3> boxes;
    std::vector<Cuts> cuts;

    void add(const std::array<Point, 3>& t)
    {
        input.push_back(t);
        boxes.push_back(t[0].bbox() + t[1].bbox() + t[2].bbox());
    }
    void meet(std::uint32_t f, std::uint32_t g)
    {
        cuts.resize(input.size());
        recordMeeting(Triangle(input[f][0], input[f][1], input[f][2]), Triangle(input[g][0], input[g][1], input[g][2]),
                      cuts[f], cuts[g]);
    }
};

// The soup refined at its cuts, and of it, turned outwards, what bounds the region where
// the winding number is at least `depth`, as parts.
bool keepWoundRegion(Soup& soup, int depth, std::vector<Part>& out)
{
    const std::size_t faceCount = soup.input.size();
    soup.cuts.resize(faceCount);
    std::size_t segments = 0;
    for (const Cuts& c : soup.cuts) segments += c.segments.size() + c.points.size();
    if (segments > kMaxRefinement * faceCount + 256) return false;
    RefinedSurface refined;
    for (std::uint32_t f = 0; f < faceCount; ++f) {
        const auto& t = soup.input[f];
        if (soup.cuts[f].points.empty() && soup.cuts[f].segments.empty())
            refined.add({refined.vertex(t[0]), refined.vertex(t[1]), refined.vertex(t[2])}, f);
        else
            retriangulate(t, soup.cuts[f], f, refined);
    }
    if (refined.faces().size() > kMaxRefinement * faceCount + 256) return false;

    const std::vector<Group> groups = groupCoincident(refined.faces());
    std::uint32_t patchCount = 0;
    const std::vector<std::uint32_t> patch = patchesOf(groups, patchCount);
    if (static_cast<double>(patchCount) * static_cast<double>(faceCount) > kMaxRayTests) return false;
    std::vector<std::optional<int>> front(patchCount);
    std::vector<bool> asked(patchCount, false);
    std::vector<solid_sheets::Triangle> kept;
    for (std::uint32_t g = 0; g < groups.size(); ++g) {
        const Group& group = groups[g];
        if (group.turns == 0) continue;
        if (!asked[patch[g]]) {
            asked[patch[g]] = true;
            front[patch[g]] = windingInFront(group, refined.points(), soup.input, soup.boxes);
        }
        if (!front[patch[g]]) return false;
        const int ahead = *front[patch[g]], behind = ahead + group.turns;
        if (ahead < depth && behind >= depth) kept.push_back(group.face);
        else if (behind < depth && ahead >= depth) kept.push_back({group.face[0], group.face[2], group.face[1]});
    }
    if (kept.empty()) return false;
    std::vector<Part> parts;
    if (!addSheets(std::move(refined.points()), kept, parts)) return false;
    out = std::move(parts);
    return true;
}

} // namespace

bool resolveByWinding(const std::vector<CheckMesh>& pieces, std::vector<Part>& out)
{
    // All pieces as one soup of exact triangles, with the vertex numbers the contact judge
    // reads shared corners by.
    CheckMesh all;
    for (const CheckMesh& piece : pieces) all += piece;
    if (all.has_garbage()) all.collect_garbage();
    const std::size_t faceCount = all.number_of_faces();
    std::vector<ContactJudge::Corners> corners(faceCount);
    Soup soup;
    for (const auto f : all.faces()) {
        std::array<Point, 3> t;
        int k = 0;
        for (const auto v : CGAL::vertices_around_face(all.halfedge(f), all)) {
            corners[f.idx()][k] = v.idx();
            const auto& p = all.point(v);
            t[k++] = Point(p.x(), p.y(), p.z());
        }
        soup.add(t);
    }
    // A mirrored body winds around its material negatively: turned as a whole. Cavities
    // stay as they are, being negative inside positive.
    if (volumeSign(all, boxOf(all)) < 0)
        for (auto& t : soup.input) std::swap(t[1], t[2]);

    // Every pair that meets beyond its shared corners.
    std::vector<box_pairs::Box> faceBoxes;
    faceBoxes.reserve(faceCount);
    for (std::uint32_t f = 0; f < faceCount; ++f) faceBoxes.push_back(floatBox(soup.boxes[f], f));
    const ContactJudge judge;
    const auto tri = [&](std::uint32_t f) {
        const auto& c = corners[f];
        return ContactJudge::Tri{all.point(CheckMesh::Vertex_index(c[0])), all.point(CheckMesh::Vertex_index(c[1])),
                                 all.point(CheckMesh::Vertex_index(c[2]))};
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> meeting;
    forOverlappingBoxes(faceBoxes, [&](std::uint32_t f, std::uint32_t g) {
        if (judge.judge(tri(f), corners[f], tri(g), corners[g]) != Contact::None) meeting.emplace_back(f, g);
    });
    if (meeting.size() > faceCount / kMaxMeetingShare + 64) return false;
    for (const auto& [f, g] : meeting) soup.meet(f, g);
    return keepWoundRegion(soup, 1, out);
}

bool combineByWinding(const Mesh& x, const Mesh& y, BooleanOp op, std::vector<Part>& out)
{
    // Each operand winds once around its material, so the union is where the two wind at
    // least once, the intersection where they wind twice, and the difference where x less
    // y (y turned) winds once.
    Soup soup;
    const Mesh* sides[2] = {&x, &y};
    std::size_t firstOfY = 0;
    for (int k = 0; k < 2; ++k) {
        const Mesh& m = *sides[k];
        for (const auto f : m.faces()) {
            std::array<Point, 3> t;
            int c = 0;
            for (const auto v : CGAL::vertices_around_face(m.halfedge(f), m)) t[c++] = m.point(v);
            if (k == 1 && op == BooleanOp::Subtract) std::swap(t[1], t[2]);
            soup.add(t);
        }
        if (k == 0) firstOfY = soup.input.size();
    }
    // Only triangles of different operands cross; each operand is clear of itself.
    std::vector<box_pairs::Box> boxes;
    boxes.reserve(soup.input.size());
    for (std::uint32_t f = 0; f < soup.input.size(); ++f) boxes.push_back(floatBox(soup.boxes[f], f));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> meeting;
    forOverlappingBoxes(boxes, [&](std::uint32_t f, std::uint32_t g) {
        if ((f < firstOfY) == (g < firstOfY)) return;
        const auto& a = soup.input[f];
        const auto& b = soup.input[g];
        if (CGAL::do_intersect(Triangle(a[0], a[1], a[2]), Triangle(b[0], b[1], b[2]))) meeting.emplace_back(f, g);
    });
    if (meeting.size() > kMaxMeetingsPerFace * soup.input.size() + 64) return false;
    for (const auto& [f, g] : meeting) soup.meet(f, g);
    return keepWoundRegion(soup, op == BooleanOp::Intersect ? 2 : 1, out);
}

} // namespace solid_kernel
