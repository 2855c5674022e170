// Random scenes of boxes that touch and overlap, checked against their exact volumes:
// the boolean kernel as CAD input reaches it, in one process (a long history of requests
// in one worker, which is where memory damage would show).
//
// Boxes lie on a half-unit grid, so they share faces, edges and corners often; an operand
// is one to three boxes joined into one mesh (touching or overlapping pieces). Half of
// the scenes are placed under one random rotation and translation and rounded to float32,
// as an assembly placement does; their volume is still the count of grid cells. Every
// result is judged as the client would receive it: the volume, and for a result marked
// manifold, a check of the float mesh written here (zero-area triangles, triangles that
// cross or overlap), independent of the kernel's own; a result flagged not manifold has
// its volume checked all the same.
//
//   kernel_scenes <scenes> [seed] [--rotated-only] [--prisms] [--coaxial] [--verbose] [--only N]
//
// `--coaxial` makes every piece a right prism over one regular n-gon per scene (8 to 256
// sides, all about the z axis with their corners at the same angles), of radius 0.5, 1 or
// 1.5, on whole and half steps of z: stacked cap to cap, copied, sunk into one another and
// nested, their caps fanned from the centre or from a corner. Concentric regular polygons
// nest, so in each slab of z an operand is the n-gon of its largest radius there and the
// expected volume is a sum of polygon areas.
//
// `--prisms` makes half the pieces right prisms standing on the grid: an isosceles right
// triangle across x and y (its long side along cell diagonals), extruded along z. The
// expected volume then counts quarters of cells (each cell cut by both its diagonals in
// x and y), which lie wholly in or out of every piece.
//
// Prints one line per wrong scene and a summary; exits 1 when any scene was wrong.
// `--only N` judges scene N alone (the scenes before it are drawn, not run) and writes it
// as a /csg request body to scene-N.csg.
#include "mesh_services/mesh_services.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/box_intersection_d.h>
#include <CGAL/intersections.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using P = K::Point_3;

constexpr int kCells = 8; // half-unit cells per axis: the scene spans [0, 4]^3
constexpr int kQuarters = 4; // of a cell, cut by both its diagonals in x and y

struct GridBox {
    int lo[3], hi[3]; // in cells
};

struct FloatMesh {
    std::vector<float> positions;
    std::vector<std::uint32_t> indices;
};

void appendBox(FloatMesh& m, const GridBox& b, const double (&rotation)[3][3], const double (&shift)[3])
{
    const auto base = static_cast<std::uint32_t>(m.positions.size() / 3);
    for (int i = 0; i < 8; ++i) {
        const double c[3] = {(i & 1 ? b.hi[0] : b.lo[0]) * 0.5, (i & 2 ? b.hi[1] : b.lo[1]) * 0.5,
                             (i & 4 ? b.hi[2] : b.lo[2]) * 0.5};
        for (int r = 0; r < 3; ++r)
            m.positions.push_back(
                static_cast<float>(rotation[r][0] * c[0] + rotation[r][1] * c[1] + rotation[r][2] * c[2] + shift[r]));
    }
    // Outward faces of the corner numbering above (bit 0: x, bit 1: y, bit 2: z).
    static const std::uint32_t faces[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                               {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    for (const auto& f : faces)
        for (const std::uint32_t v : f) m.indices.push_back(base + v);
}

// A right prism over the triangle with its right angle at the corner `corner` of b's
// x-y rectangle (bit 0: x at hi, bit 1: y at hi), from b.lo[2] to b.hi[2]; b's x and y
// extents are equal. Faces outward.
void appendPrism(FloatMesh& m, const GridBox& b, int corner, const double (&rotation)[3][3], const double (&shift)[3])
{
    const auto base = static_cast<std::uint32_t>(m.positions.size() / 3);
    const int cx = corner & 1 ? b.hi[0] : b.lo[0], cy = corner & 2 ? b.hi[1] : b.lo[1];
    const int ox = corner & 1 ? b.lo[0] : b.hi[0], oy = corner & 2 ? b.lo[1] : b.hi[1];
    const int xy[3][2] = {{cx, cy}, {ox, cy}, {cx, oy}};
    double grid[6][3];
    for (int i = 0; i < 6; ++i) {
        const double c[3] = {xy[i % 3][0] * 0.5, xy[i % 3][1] * 0.5, (i < 3 ? b.lo[2] : b.hi[2]) * 0.5};
        std::memcpy(grid[i], c, sizeof c);
        for (int r = 0; r < 3; ++r)
            m.positions.push_back(
                static_cast<float>(rotation[r][0] * c[0] + rotation[r][1] * c[1] + rotation[r][2] * c[2] + shift[r]));
    }
    std::uint32_t faces[8][3] = {{0, 2, 1}, {3, 4, 5}, {0, 1, 4}, {0, 4, 3}, {1, 2, 5}, {1, 5, 4}, {2, 0, 3}, {2, 3, 5}};
    // The corner decides the triangle's turn; the rotation keeps it.
    double volume = 0;
    for (const auto& f : faces) {
        const double *a = grid[f[0]], *p = grid[f[1]], *q = grid[f[2]];
        volume += a[0] * (p[1] * q[2] - p[2] * q[1]) - a[1] * (p[0] * q[2] - p[2] * q[0]) + a[2] * (p[0] * q[1] - p[1] * q[0]);
    }
    if (volume < 0)
        for (auto& f : faces) std::swap(f[1], f[2]);
    for (const auto& f : faces)
        for (const std::uint32_t v : f) m.indices.push_back(base + v);
}

// A right prism over a regular n-gon about the z axis (its first corner on +x), of the
// given radius, from z0 to z1; its caps fanned from their centres or from their first
// corner, as tessellators write the ends of shafts. Faces outward.
void appendNgonPrism(FloatMesh& m, int n, double radius, double z0, double z1, bool centreFans,
                     const double (&rotation)[3][3], const double (&shift)[3])
{
    const auto base = static_cast<std::uint32_t>(m.positions.size() / 3);
    const auto put = [&](double x, double y, double z) {
        for (int r = 0; r < 3; ++r)
            m.positions.push_back(static_cast<float>(rotation[r][0] * x + rotation[r][1] * y + rotation[r][2] * z + shift[r]));
    };
    const auto un = static_cast<std::uint32_t>(n);
    for (const double z : {z0, z1})
        for (int k = 0; k < n; ++k) put(radius * std::cos(2 * M_PI * k / n), radius * std::sin(2 * M_PI * k / n), z);
    for (std::uint32_t i = 0; i < un; ++i) {
        const std::uint32_t j = (i + 1) % un;
        m.indices.insert(m.indices.end(), {base + i, base + j, base + un + j, base + i, base + un + j, base + un + i});
    }
    if (centreFans) {
        put(0, 0, z0);
        put(0, 0, z1);
        const std::uint32_t bottom = base + 2 * un, top = bottom + 1;
        for (std::uint32_t i = 0; i < un; ++i) {
            const std::uint32_t j = (i + 1) % un;
            m.indices.insert(m.indices.end(), {bottom, base + j, base + i, top, base + un + i, base + un + j});
        }
    } else {
        for (std::uint32_t i = 1; i + 1 < un; ++i)
            m.indices.insert(m.indices.end(), {base, base + i + 1, base + i, base + un, base + un + i, base + un + i + 1});
    }
}

// Whether quarter q of the cell (x, y) lies in the prism's triangle (see appendPrism), by
// its centroid, in cell units.
bool quarterInTriangle(int x, int y, int q, const GridBox& b, int corner)
{
    static const double offset[kQuarters][2] = {{0, -1.0 / 3}, {1.0 / 3, 0}, {0, 1.0 / 3}, {-1.0 / 3, 0}};
    const double px = x + 0.5 + offset[q][0], py = y + 0.5 + offset[q][1];
    if (px < b.lo[0] || px > b.hi[0] || py < b.lo[1] || py > b.hi[1]) return false;
    const double u = corner & 1 ? b.hi[0] - px : px - b.lo[0], v = corner & 2 ? b.hi[1] - py : py - b.lo[1];
    return u + v < b.hi[0] - b.lo[0];
}

// The float mesh's defects as a client's checker finds them: one vertex per position,
// then every pair of triangles whose boxes meet, judged with exact predicates on the
// float coordinates. Triangles may share corners; beyond those they must not meet.
std::string floatDefect(const SolidMesh& mesh)
{
    std::map<std::array<float, 3>, std::uint32_t> at;
    std::vector<P> points;
    std::vector<std::uint32_t> id(mesh.positions.size() / 3);
    for (std::size_t v = 0; v < id.size(); ++v) {
        const std::array<float, 3> key{mesh.positions[3 * v] + 0.0f, mesh.positions[3 * v + 1] + 0.0f,
                                       mesh.positions[3 * v + 2] + 0.0f};
        const auto [it, added] = at.emplace(key, static_cast<std::uint32_t>(points.size()));
        if (added) points.emplace_back(key[0], key[1], key[2]);
        id[v] = it->second;
    }
    const std::size_t n = mesh.indices.size() / 3;
    std::vector<std::array<std::uint32_t, 3>> tri(n);
    for (std::size_t t = 0; t < n; ++t) {
        for (int k = 0; k < 3; ++k) tri[t][k] = id[mesh.indices[3 * t + k]];
        const P &a = points[tri[t][0]], &b = points[tri[t][1]], &c = points[tri[t][2]];
        if (tri[t][0] == tri[t][1] || tri[t][1] == tri[t][2] || tri[t][0] == tri[t][2] || CGAL::collinear(a, b, c))
            return "zero-area triangle";
    }
    using Box = CGAL::Box_intersection_d::Box_with_info_d<double, 3, std::size_t>;
    std::vector<Box> boxes;
    for (std::size_t t = 0; t < n; ++t)
        boxes.emplace_back(points[tri[t][0]].bbox() + points[tri[t][1]].bbox() + points[tri[t][2]].bbox(), t);
    std::string found;
    const auto judge = [&](const Box& x, const Box& y) {
        if (!found.empty()) return;
        const auto& s = tri[x.info()];
        const auto& t = tri[y.info()];
        const K::Triangle_3 ts(points[s[0]], points[s[1]], points[s[2]]), tt(points[t[0]], points[t[1]], points[t[2]]);
        int shared = 0, freeS = -1, freeT = -1;
        for (int i = 0; i < 3; ++i) {
            bool in = false;
            for (int j = 0; j < 3; ++j) in = in || s[i] == t[j];
            shared += in;
            if (!in) freeS = i;
        }
        for (int j = 0; j < 3; ++j) {
            bool in = false;
            for (int i = 0; i < 3; ++i) in = in || s[i] == t[j];
            if (!in) freeT = j;
        }
        if (shared == 0) {
            if (CGAL::do_intersect(ts, tt)) found = "crossing triangles";
            return;
        }
        if (shared == 3) {
            found = "doubled triangle";
            return;
        }
        if (shared == 2) {
            // Two triangles on one edge overlap only when they fold onto one another.
            const P& e0 = points[s[(freeS + 1) % 3]];
            const P& e1 = points[s[(freeS + 2) % 3]];
            if (CGAL::orientation(e0, e1, points[s[freeS]], points[t[freeT]]) == CGAL::COPLANAR &&
                CGAL::coplanar_orientation(e0, e1, points[s[freeS]], points[t[freeT]]) == CGAL::POSITIVE)
                found = "folded triangles";
            return;
        }
        // One shared corner: the side across it of each must miss the other triangle, and
        // in a common plane neither triangle may reach into the other's angle.
        int cs = 0, ct = 0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                if (s[i] == t[j]) cs = i, ct = j;
        const P& v = points[s[cs]];
        const P &s1 = points[s[(cs + 1) % 3]], &s2 = points[s[(cs + 2) % 3]];
        const P &t1 = points[t[(ct + 1) % 3]], &t2 = points[t[(ct + 2) % 3]];
        if (CGAL::do_intersect(K::Segment_3(s1, s2), tt) || CGAL::do_intersect(K::Segment_3(t1, t2), ts)) {
            found = "crossing triangles";
            return;
        }
        if (CGAL::orientation(v, s1, s2, t1) != CGAL::COPLANAR || CGAL::orientation(v, s1, s2, t2) != CGAL::COPLANAR)
            return;
        const auto inside = [&](const P& a, const P& b, const P& e) { // e strictly within angle (a, v, b)
            return CGAL::coplanar_orientation(v, a, b, e) == CGAL::POSITIVE &&
                   CGAL::coplanar_orientation(v, b, a, e) == CGAL::POSITIVE;
        };
        const auto overlapAlong = [&](const P& a, const P& e) { // edges v-a and v-e on one ray
            return CGAL::collinear(v, a, e) && CGAL::angle(a, v, e) == CGAL::ACUTE;
        };
        if (inside(s1, s2, t1) || inside(s1, s2, t2) || inside(t1, t2, s1) || inside(t1, t2, s2) ||
            (overlapAlong(s1, t1) && overlapAlong(s2, t2)) || (overlapAlong(s1, t2) && overlapAlong(s2, t1)))
            found = "overlapping triangles";
    };
    CGAL::box_self_intersection_d(boxes.begin(), boxes.end(), judge);
    return found;
}

struct Tally {
    int scenes = 0, right = 0, wrongVolume = 0, refused = 0, dirty = 0, failed = 0, honestDirty = 0,
        flaggedRightVolume = 0; // of the failed ones
    double slowest = 0;     // ms, one scene
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: kernel_scenes <scenes> [seed] [--rotated-only] [--prisms] [--coaxial] [--verbose] [--only N]\n");
        return 2;
    }
    const int scenes = std::atoi(argv[1]);
    const unsigned seed = argc > 2 && argv[2][0] != '-' ? static_cast<unsigned>(std::atoi(argv[2])) : 1;
    bool rotatedOnly = false, verbose = false, prisms = false, coaxial = false;
    int only = -1;
    for (int i = 2; i < argc; ++i) {
        rotatedOnly = rotatedOnly || std::strcmp(argv[i], "--rotated-only") == 0;
        prisms = prisms || std::strcmp(argv[i], "--prisms") == 0;
        coaxial = coaxial || std::strcmp(argv[i], "--coaxial") == 0;
        verbose = verbose || std::strcmp(argv[i], "--verbose") == 0;
        if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = std::atoi(argv[i + 1]);
    }
    std::mt19937 random(seed);
    const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    Tally tally[2]; // axis-aligned, rotated
    const auto start = std::chrono::steady_clock::now();

    for (int scene = 0; scene < scenes; ++scene) {
        const bool rotated = rotatedOnly || uniform(0, 1) == 1;
        double rotation[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        double shift[3] = {0, 0, 0};
        if (rotated) {
            // A uniformly random rotation from a unit quaternion.
            std::normal_distribution<double> normal;
            double q[4];
            double length = 0;
            for (double& c : q) {
                c = normal(random);
                length += c * c;
            }
            for (double& c : q) c /= std::sqrt(length);
            const double w = q[0], x = q[1], y = q[2], z = q[3];
            const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                                    {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                                    {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
            std::memcpy(rotation, r, sizeof r);
            for (double& s : shift) s = std::uniform_real_distribution<double>(-10, 10)(random);
        }
        const int operandCount = uniform(2, 4);
        const int op = uniform(0, 2);
        const int solidsCount = op == 1 ? uniform(1, operandCount - 1) : 0;
        std::vector<FloatMesh> operands(operandCount);
        double expected = 0, area = 0;
        if (coaxial) {
            constexpr int kSides[] = {8, 16, 32, 64, 128, 256};
            const int n = kSides[uniform(0, 5)];
            const double unitArea = 0.5 * n * std::sin(2 * M_PI / n);
            constexpr int kSlabs = 8; // half steps of z over [0, 4]
            // Per operand and slab, the largest radius there (0: none).
            std::vector<std::array<double, kSlabs>> radius(operandCount);
            for (auto& r : radius) r.fill(0);
            std::vector<std::array<int, 3>> made; // radius step, z0, z1 of pieces so far: copies reuse them
            for (int i = 0; i < operandCount; ++i)
                for (int p = uniform(1, 2); p > 0; --p) {
                    std::array<int, 3> piece{uniform(1, 3), uniform(0, kSlabs - 1), 0};
                    piece[2] = std::min(kSlabs, piece[1] + uniform(1, 4));
                    if (!made.empty() && uniform(0, 2) == 0) piece = made[uniform(0, static_cast<int>(made.size()) - 1)];
                    made.push_back(piece);
                    const double r = 0.5 * piece[0];
                    appendNgonPrism(operands[i], n, r, 0.5 * piece[1], 0.5 * piece[2], uniform(0, 1) == 1, rotation, shift);
                    for (int z = piece[1]; z < piece[2]; ++z) radius[i][z] = std::max(radius[i][z], r);
                    area += 2 * unitArea * r * r + 2 * n * r * std::sin(M_PI / n) * 0.5 * (piece[2] - piece[1]);
                }
            for (int z = 0; z < kSlabs; ++z) {
                double squared = 0; // of the result's outer radius, less its hole's
                if (op == 0) {
                    double r = 0;
                    for (int i = 0; i < operandCount; ++i) r = std::max(r, radius[i][z]);
                    squared = r * r;
                } else if (op == 1) {
                    double first = 0, rest = 0;
                    for (int i = 0; i < operandCount; ++i) {
                        double& side = i < solidsCount ? first : rest;
                        side = std::max(side, radius[i][z]);
                    }
                    squared = rest < first ? first * first - rest * rest : 0;
                } else {
                    double r = radius[0][z];
                    for (int i = 1; i < operandCount; ++i) r = std::min(r, radius[i][z]);
                    squared = r * r;
                }
                expected += unitArea * squared * 0.5;
            }
        }
        constexpr int kPlaces = kCells * kCells * kCells * kQuarters;
        std::vector<std::vector<bool>> cells(operandCount, std::vector<bool>(kPlaces, false));
        const auto place = [](int x, int y, int z, int q) { return ((x * kCells + y) * kCells + z) * kQuarters + q; };
        for (int i = 0; i < operandCount && !coaxial; ++i) {
            const int pieces = uniform(1, 3);
            for (int p = 0; p < pieces; ++p) {
                GridBox b{};
                if (prisms && uniform(0, 1) == 1) {
                    const int legs = uniform(1, 4), corner = uniform(0, 3);
                    for (int k = 0; k < 2; ++k) {
                        b.lo[k] = uniform(0, kCells - legs);
                        b.hi[k] = b.lo[k] + legs;
                    }
                    b.lo[2] = uniform(0, kCells - 1);
                    b.hi[2] = std::min(kCells, b.lo[2] + uniform(1, 4));
                    appendPrism(operands[i], b, corner, rotation, shift);
                    const double l = legs * 0.5, h = (b.hi[2] - b.lo[2]) * 0.5;
                    area += l * l + (2 + std::sqrt(2.0)) * l * h;
                    for (int x = b.lo[0]; x < b.hi[0]; ++x)
                        for (int y = b.lo[1]; y < b.hi[1]; ++y)
                            for (int q = 0; q < kQuarters; ++q)
                                if (quarterInTriangle(x, y, q, b, corner))
                                    for (int z = b.lo[2]; z < b.hi[2]; ++z) cells[i][place(x, y, z, q)] = true;
                    continue;
                }
                for (int k = 0; k < 3; ++k) {
                    b.lo[k] = uniform(0, kCells - 1);
                    b.hi[k] = std::min(kCells, b.lo[k] + uniform(1, 4));
                }
                appendBox(operands[i], b, rotation, shift);
                const double e[3] = {(b.hi[0] - b.lo[0]) * 0.5, (b.hi[1] - b.lo[1]) * 0.5, (b.hi[2] - b.lo[2]) * 0.5};
                area += 2 * (e[0] * e[1] + e[1] * e[2] + e[0] * e[2]);
                for (int x = b.lo[0]; x < b.hi[0]; ++x)
                    for (int y = b.lo[1]; y < b.hi[1]; ++y)
                        for (int z = b.lo[2]; z < b.hi[2]; ++z)
                            for (int q = 0; q < kQuarters; ++q) cells[i][place(x, y, z, q)] = true;
            }
        }
        // The exact answer: an operand is the union of its pieces.
        int expectedQuarters = 0;
        for (int c = 0; c < kPlaces; ++c) {
            bool in = false;
            if (op == 0) {
                for (int i = 0; i < operandCount; ++i) in = in || cells[i][c];
            } else if (op == 1) {
                bool first = false, rest = false;
                for (int i = 0; i < operandCount; ++i) {
                    bool& side = i < solidsCount ? first : rest;
                    side = side || cells[i][c];
                }
                in = first && !rest;
            } else {
                in = true;
                for (int i = 0; i < operandCount; ++i) in = in && cells[i][c];
            }
            expectedQuarters += in;
        }
        if (!coaxial) expected = expectedQuarters * 0.125 / kQuarters;

        if (only >= 0 && scene != only) continue;
        if (only >= 0) {
            std::string body;
            const auto put = [&](const void* p, std::size_t n) { body.append(static_cast<const char*>(p), n); };
            const std::uint32_t head[3] = {static_cast<std::uint32_t>(op), static_cast<std::uint32_t>(operandCount),
                                           static_cast<std::uint32_t>(solidsCount)};
            put(head, sizeof head);
            for (const FloatMesh& m : operands) {
                const std::uint32_t counts[2] = {static_cast<std::uint32_t>(m.positions.size() / 3),
                                                 static_cast<std::uint32_t>(m.indices.size() / 3)};
                put(counts, sizeof counts);
                put(m.positions.data(), 4 * m.positions.size());
                put(m.indices.data(), 4 * m.indices.size());
            }
            const std::string name = "scene-" + std::to_string(scene) + ".csg";
            if (FILE* f = std::fopen(name.c_str(), "wb")) {
                std::fwrite(body.data(), 1, body.size(), f);
                std::fclose(f);
            }
        }
        const auto sceneStart = std::chrono::steady_clock::now();
        std::vector<Solid> solids;
        for (const FloatMesh& m : operands) {
            const MeshView record{reinterpret_cast<const char*>(m.positions.data()), m.positions.size() / 3,
                                  reinterpret_cast<const char*>(m.indices.data()), m.indices.size() / 3};
            std::size_t welded = 0;
            solids.push_back(operandSolid(record, welded));
        }
        std::vector<SolidStatus> operandStatus;
        for (const Solid& s : solids) operandStatus.push_back(s.status());
        Solid result;
        if (op == 1) {
            std::vector<Solid> first, rest;
            for (int i = 0; i < operandCount; ++i) (i < solidsCount ? first : rest).push_back(std::move(solids[i]));
            Solid a = first.size() == 1 ? std::move(first[0]) : batchBoolean(std::move(first), BooleanOp::Union);
            result = booleanOp(std::move(a), batchBoolean(std::move(rest), BooleanOp::Union), BooleanOp::Subtract);
        } else {
            result = batchBoolean(std::move(solids), op == 0 ? BooleanOp::Union : BooleanOp::Intersect);
        }
        const CsgResult measured = measure(result);
        const double sceneMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sceneStart).count();

        Tally& t = tally[rotated];
        t.slowest = std::max(t.slowest, sceneMs);
        ++t.scenes;
        const double tolerance = 1e-9 + 2e-6 * area;
        std::string wrong;
        bool anyRefused = false;
        for (const SolidStatus s : operandStatus) anyRefused = anyRefused || s != SolidStatus::Ok;
        if (anyRefused) {
            ++t.refused;
            wrong = "operand refused:";
            for (const SolidStatus status : operandStatus) wrong += " " + std::to_string(static_cast<int>(status));
        } else if (measured.status != SolidStatus::Ok) {
            // Not manifold: honest when the float mesh does have a defect.
            const std::string defect = floatDefect(measured.mesh);
            if (!defect.empty()) ++t.honestDirty;
            ++t.failed;
            const bool volumeRight = std::abs(measured.volume - expected) <= tolerance;
            t.flaggedRightVolume += volumeRight;
            wrong = "result status " + std::to_string(static_cast<int>(measured.status)) + " (" +
                    (defect.empty() ? "no float defect" : defect) + ", volume " +
                    (volumeRight ? "right" : std::to_string(measured.volume) + " instead of " + std::to_string(expected)) +
                    ")";
        } else if (const std::string defect = floatDefect(measured.mesh); !defect.empty()) {
            ++t.dirty;
            wrong = "marked manifold with a " + defect;
        } else if (std::abs(measured.volume - expected) > tolerance) {
            ++t.wrongVolume;
            wrong = "volume " + std::to_string(measured.volume) + " instead of " + std::to_string(expected);
        } else {
            ++t.right;
        }
        if (!wrong.empty() || verbose) {
            std::printf("scene %d (%s, op %d, %d operands%s, %.0f ms): %s\n", scene, rotated ? "rotated" : "aligned", op,
                        operandCount, op == 1 ? (", solids " + std::to_string(solidsCount)).c_str() : "", sceneMs,
                        wrong.empty() ? "right" : wrong.c_str());
            std::fflush(stdout);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bool allRight = true;
    for (int r = 0; r < 2; ++r) {
        const Tally& t = tally[r];
        std::printf("%s: %d scenes, %d right (%.2f%%), %d wrong volume, %d refused operands, %d not manifold "
                    "(%d with a float defect, %d of the right volume), %d marked manifold with a defect; slowest %.0f ms\n",
                    r ? "rotated" : "aligned", t.scenes, t.right, t.scenes ? 100.0 * t.right / t.scenes : 100.0,
                    t.wrongVolume, t.refused, t.failed, t.honestDirty, t.flaggedRightVolume, t.dirty, t.slowest);
        allRight = allRight && t.right == t.scenes;
    }
    std::printf("%.1f s in all\n", seconds);
    return allRight ? 0 : 1;
}
