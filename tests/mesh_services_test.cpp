// The four mesh endpoints through the router, as a client sees them, plus welding and
// smoothing on small meshes and the solid kernel's status of broken surfaces.
#include "solid_kernel/box_pairs.h"
#include "mesh_services/mesh_services.h"
#include "server/mesh_endpoints.h"
#include "server/server_internal.h"
#include "support/memory_connection.h"
#include "support/mesh_bodies.h"
#include "support/mesh_replies.h"

#include "log/log.h"

#include "support/capture.h"

#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>

#include <array>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <iostream>
#include <sstream>

using namespace mesh_bodies;
using mesh_replies::json;

namespace {

struct Reply {
    std::string status;
    json meta;
    std::string arrays;  // bytes after the JSON
    std::vector<std::string> chunks;
    std::string raw;
};

Reply post(const std::string& path, const std::string& body)
{
    static const bool registered = [] {
        for (const char* endpoint : {"/csg", "/csgtree", "/smooth", "/repair"})
            setPostHandler(endpoint, meshEndpointHere(meshHandlerFor(endpoint)));
        consoleColors = false;
        return true;
    }();
    (void)registered;
    MemoryConnection c;
    HttpRequest request{"POST", path, body.size(), {}, {}, body};
    routeRequest(c, request);
    const mesh_replies::HttpReply http = mesh_replies::splitReply(c.sent);
    Reply r{http.statusLine, {}, {}, http.chunks, http.body};
    if (http.statusLine != "HTTP/1.1 200 OK") {
        r.meta = json::parse(http.body);
        return r;
    }
    const std::uint32_t l = mesh_replies::u32(http.body, 0);
    r.meta = json::parse(http.body.substr(4, l));
    r.arrays = http.body.substr(4 + l);
    return r;
}

std::string errorOf(const std::string& path, const std::string& body)
{
    CerrToString quiet;
    const Reply r = post(path, body);
    EXPECT_EQ(r.status, "HTTP/1.1 500 Internal Server Error") << path;
    return r.meta.value("error", "");
}

std::vector<float> floatsAt(const std::string& bytes, std::size_t offset, std::size_t count)
{
    std::vector<float> out(count);
    if (count > 0) std::memcpy(out.data(), bytes.data() + offset, 4 * count); // an empty result has no array
    return out;
}

} // namespace

TEST(Weld, GridCellsNotDistances)
{
    struct Row {
        std::vector<float> positions;
        std::size_t welded;
    };
    const Row rows[] = {
        {{}, 0},
        {{1.00004f, 0, 0, 0.99996f, 0, 0}, 1},
        {{0.00004f, 0, 0, 0.00006f, 0, 0}, 2},
        {{5, 5, 5, 5, 5, 5, 5, 5, 5.00001f}, 1},
        // Far beyond the 64-bit grid: every float there is a cell of its own.
        {{1e15f, 0, 0, -1e15f, 0, 0, 1e15f, 0, 0, std::nextafter(1e15f, 2e15f), 0, 0, 3e38f, 0, 0}, 4},
    };
    for (const Row& row : rows) {
        std::vector<float> p = row.positions;
        std::vector<std::uint32_t> idx;
        weldVertices(p, idx);
        EXPECT_EQ(p.size() / 3, row.welded);
        if (!p.empty()) {
            EXPECT_EQ(p[0], row.positions[0]);
        }
    }

    Mesh split = cubeWithSplitFaces();
    ASSERT_EQ(split.vertexCount(), 24u);
    weldVertices(split.positions, split.indices);
    EXPECT_EQ(split.vertexCount(), 8u);
    EXPECT_EQ(split.indices.size(), 36u);
    Mesh again = split;
    weldVertices(again.positions, again.indices);
    EXPECT_EQ(again.positions, split.positions);
    EXPECT_EQ(again.indices, split.indices);

    // A triangle squeezed below the grid step stays, degenerate.
    std::vector<float> thin = {0, 0, 0, 0.00001f, 0, 0, 1, 1, 0};
    std::vector<std::uint32_t> tri = {0, 1, 2};
    weldVertices(thin, tri);
    EXPECT_EQ(tri, (std::vector<std::uint32_t>{0, 0, 1}));
}

// Welding against its definition on a soup large enough to grow the cell table: every
// corner written several times (some nudged within their cell, some across a border), in
// scrambled order.
TEST(Weld, LargeScrambledSoupMatchesTheGridDefinition)
{
    std::vector<float> positions;
    std::uint32_t state = 12345;
    const auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (int i = 0; i < 30000; ++i) {
        const float x = static_cast<float>(next() % 4000) * 0.00025f - 0.5f;
        const float y = static_cast<float>(next() % 4000) * 0.00025f;
        const float z = static_cast<float>(next() % 50) * 0.1f;
        for (int copy = 0; copy < 1 + static_cast<int>(next() % 6); ++copy) {
            const float nudge = (next() % 3) * 0.00002f; // 0, inside the cell, or maybe over its border
            positions.insert(positions.end(), {x + nudge, y, z});
        }
    }
    for (std::size_t v = positions.size() / 3; v > 1; --v) { // Fisher-Yates over whole vertices
        const std::size_t w = next() % v;
        for (int k = 0; k < 3; ++k) std::swap(positions[3 * (v - 1) + k], positions[3 * w + k]);
    }
    const std::size_t n = positions.size() / 3;
    std::vector<std::uint32_t> indices(n / 3 * 3);
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint32_t>(n - 1 - i);

    const auto cellOf = [](const float* p) {
        return std::array<long long, 3>{std::llround(p[0] / 0.0001), std::llround(p[1] / 0.0001),
                                        std::llround(p[2] / 0.0001)};
    };
    std::map<std::array<long long, 3>, std::uint32_t> firstOfCell;
    std::vector<float> expectedPositions;
    std::vector<std::uint32_t> expectedRemap;
    for (std::size_t v = 0; v < positions.size() / 3; ++v) {
        const auto [it, added] = firstOfCell.try_emplace(cellOf(&positions[3 * v]),
                                                         static_cast<std::uint32_t>(expectedPositions.size() / 3));
        if (added) expectedPositions.insert(expectedPositions.end(), &positions[3 * v], &positions[3 * v + 3]);
        expectedRemap.push_back(it->second);
    }
    std::vector<std::uint32_t> expectedIndices;
    for (const std::uint32_t i : indices) expectedIndices.push_back(expectedRemap[i]);

    // Read from request bytes (unaligned on purpose) and welded in place: the same result.
    std::string bytes(1, '\0');
    bytes.append(reinterpret_cast<const char*>(positions.data()), 4 * positions.size());
    bytes.append(reinterpret_cast<const char*>(indices.data()), 4 * indices.size());
    const IndexedMesh copied =
        weldedCopy(MeshView{bytes.data() + 1, positions.size() / 3, bytes.data() + 1 + 4 * positions.size(),
                            indices.size() / 3});
    EXPECT_EQ(copied.positions, expectedPositions);
    EXPECT_EQ(copied.indices, expectedIndices);

    weldVertices(positions, indices);
    EXPECT_GT(expectedPositions.size() / 3, 20000u);
    EXPECT_EQ(positions, expectedPositions);
    EXPECT_EQ(indices, expectedIndices);
}

TEST(Smooth, CubeSplitsAtThirtyDegreesAndJoinsAtHundred)
{
    CerrToString log;
    const Reply sharp = post("/smooth", smoothBody(30, {cube(-0.5f, -0.5f, -0.5f)}));
    ASSERT_EQ(sharp.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(sharp.meta["counts"], json::array({24}));
    EXPECT_EQ(sharp.meta["idxCounts"], json::array({36}));
    const std::vector<float> normals = floatsAt(sharp.arrays, 24 * 12, 72);
    for (std::size_t v = 0; v < 24; ++v) {
        int axes = 0;
        for (int k = 0; k < 3; ++k) axes += std::fabs(normals[3 * v + k]) == 1.0f;
        EXPECT_EQ(axes, 1) << v; // each corner copy carries its face's normal
    }
    EXPECT_NE(log.text().find("[POST /smooth] 1 mesh(es), crease=30deg, 1 thread(s) -> "), std::string::npos);
    EXPECT_NE(log.text().find(" ms (indexed output: 24 verts vs 36 old non-indexed, -33.3333%)\n"), std::string::npos);

    const Reply smooth = post("/smooth", smoothBody(100, {cube(-0.5f, -0.5f, -0.5f)}));
    EXPECT_EQ(smooth.meta["counts"], json::array({8}));
    const std::vector<float> corners = floatsAt(smooth.arrays, 8 * 12, 24);
    const std::vector<float> where = floatsAt(smooth.arrays, 0, 24);
    for (std::size_t v = 0; v < 8; ++v)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(corners[3 * v + k], std::copysign(1 / std::sqrt(3.0f), where[3 * v + k]), 1e-6) << v;
}

TEST(Smooth, SpheresStayWholeCylindersSplitAtTheRim)
{
    CerrToString quiet;
    const Mesh ball = sphere(3);
    Mesh cyl = cylinder(32);
    cyl.positions.insert(cyl.positions.end(), {9, 9, 9}); // referenced by no triangle
    const Reply r = post("/smooth", smoothBody(30, {ball, cyl}));
    ASSERT_EQ(r.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.meta["counts"][0], ball.vertexCount());
    EXPECT_EQ(r.meta["counts"][1], 2 * 2 * 32 + 2); // rim vertices in the side and a cap
    EXPECT_EQ(r.meta["idxCounts"], json::array({ball.indices.size(), cyl.indices.size()}));

    // At 0 degrees only exactly equal normals join; at 180 everything connected joins.
    EXPECT_EQ(post("/smooth", smoothBody(180, {cylinder(32)})).meta["counts"], json::array({66}));
}

TEST(Smooth, DegenerateTriangleStaysAloneAndAddsNothing)
{
    Mesh m;
    m.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0};
    m.indices = {0, 1, 2, 0, 1, 3}; // the second triangle is a line
    const SmoothedMesh out = smoothMesh(m.positions, m.indices, std::cos(30 * M_PI / 180));
    EXPECT_EQ(out.positions.size() / 3, 6u);
    EXPECT_EQ(out.normals[2], 1.0f); // vertex 0 in the flat triangle keeps its normal
}

// A triangle with a repeated corner has the degenerate edge (a, a); it reaches the other
// such triangles at a through it, and joins anything only when k <= 0.
TEST(Smooth, RepeatedCornerEdgesJoinOnlyAtObtuseCreases)
{
    Mesh m;
    m.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    m.indices = {0, 1, 2, 0, 0, 1, 0, 0, 3};
    EXPECT_EQ(smoothMesh(m.positions, m.indices, std::cos(100 * M_PI / 180)).positions.size() / 3, 4u);
    const SmoothedMesh apart = smoothMesh(m.positions, m.indices, std::cos(30 * M_PI / 180));
    EXPECT_EQ(apart.positions.size() / 3, 7u);
    EXPECT_EQ(apart.indices, (OutputArray<std::uint32_t>{0, 3, 5, 1, 1, 4, 2, 2, 6}));
}

// Large meshes are split across threads; the result must not depend on how.
TEST(Smooth, ThreadCountDoesNotChangeTheResult)
{
    Mesh big = cylinder(70000); // 140k vertices, cap centres at 70000 triangles each
    for (float& c : big.positions) c *= 100; // rim vertices well apart on the welding grid
    ASSERT_GT(big.vertexCount(), 2u * 65536);
    const SmoothedMesh one = smoothMesh(big.positions, big.indices, std::cos(10 * M_PI / 180), 1);
    const SmoothedMesh four = smoothMesh(big.positions, big.indices, std::cos(10 * M_PI / 180), 4);
    EXPECT_TRUE(one.positions == four.positions);
    EXPECT_TRUE(one.normals == four.normals);
    EXPECT_TRUE(one.indices == four.indices);
}

TEST(Solid, StatusOfClosedAndBrokenSurfaces)
{
    // Two cubes sharing only a corner: every edge is fine, the shared vertex has two fans.
    Mesh pinched = cube();
    const Mesh second = cube(1, 1, 1);
    pinched.positions.insert(pinched.positions.end(), second.positions.begin() + 3, second.positions.end());
    for (const std::uint32_t i : second.indices) pinched.indices.push_back(i == 0 ? 7 : i + 7);
    // A cone of many triangles around one apex, closed by a fan at the base: a valid solid
    // whose apex is shared by every side triangle.
    Mesh cone;
    const std::uint32_t sides = 1000;
    cone.positions = {0, 0, 1, 0, 0, 0};
    for (std::uint32_t k = 0; k < sides; ++k) {
        const double a = 2 * 3.141592653589793 * k / sides;
        cone.positions.insert(cone.positions.end(), {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), 0});
    }
    for (std::uint32_t k = 0; k < sides; ++k) {
        const std::uint32_t here = 2 + k, next = 2 + (k + 1) % sides;
        cone.indices.insert(cone.indices.end(), {0, here, next, 1, next, here});
    }
    Mesh flipped = cube();
    std::swap(flipped.indices[0], flipped.indices[1]);
    Mesh doubled = cube();
    doubled.indices.insert(doubled.indices.end(), {0, 2, 1});
    Mesh open = cube();
    open.indices.resize(30);
    Mesh nan = cube();
    nan.positions[4] = std::nanf("");
    const std::pair<const char*, std::pair<Mesh, SolidStatus>> cases[] = {
        {"cube", {cube(), SolidStatus::Ok}},          {"cone", {cone, SolidStatus::Ok}},
        {"pinched", {pinched, SolidStatus::Ok}}, {"flipped", {flipped, SolidStatus::NotClosedManifold}},
        {"doubled", {doubled, SolidStatus::NotClosedManifold}}, {"open", {open, SolidStatus::NotClosedManifold}},
        {"nan", {nan, SolidStatus::NonFiniteVertex}},
    };
    for (const auto& [name, c] : cases) {
        const Solid solid = Solid::fromMesh(c.first.positions, c.first.indices);
        EXPECT_EQ(solid.status(), c.second) << name;
        EXPECT_EQ(solid.isEmpty(), c.second != SolidStatus::Ok) << name;
    }
}

// The winding number of a closed surface around p: its triangles' solid angles over 4 pi
// (van Oosterom and Strackee), a measure independent of the kernel's.
double windingAround(const Mesh& m, const std::array<double, 3>& p)
{
    double sum = 0;
    for (std::size_t t = 0; t < m.indices.size(); t += 3) {
        std::array<std::array<double, 3>, 3> r{};
        double len[3];
        for (int k = 0; k < 3; ++k) {
            for (int c = 0; c < 3; ++c) r[k][c] = m.positions[3 * m.indices[t + k] + c] - p[c];
            len[k] = std::sqrt(r[k][0] * r[k][0] + r[k][1] * r[k][1] + r[k][2] * r[k][2]);
        }
        const auto dot = [&](int a, int b) { return r[a][0] * r[b][0] + r[a][1] * r[b][1] + r[a][2] * r[b][2]; };
        const double det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) -
                           r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                           r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
        sum += 2 * std::atan2(det, len[0] * len[1] * len[2] + dot(0, 1) * len[2] + dot(1, 2) * len[0] + dot(2, 0) * len[1]);
    }
    return sum / (4 * M_PI);
}

// The volume where the winding is positive, sampled at the centres of a grid of cells.
double positiveWindingVolume(const Mesh& m, int cells)
{
    std::array<double, 3> lo{1e30, 1e30, 1e30}, hi{-1e30, -1e30, -1e30};
    for (std::size_t i = 0; i < m.positions.size(); ++i) {
        lo[i % 3] = std::min<double>(lo[i % 3], m.positions[i]);
        hi[i % 3] = std::max<double>(hi[i % 3], m.positions[i]);
    }
    double cell = 1;
    for (int c = 0; c < 3; ++c) cell *= (hi[c] - lo[c]) / cells;
    std::size_t inside = 0;
    for (int i = 0; i < cells; ++i)
        for (int j = 0; j < cells; ++j)
            for (int k = 0; k < cells; ++k) {
                const std::array<double, 3> p{lo[0] + (i + 0.5) * (hi[0] - lo[0]) / cells,
                                              lo[1] + (j + 0.5) * (hi[1] - lo[1]) / cells,
                                              lo[2] + (k + 0.5) * (hi[2] - lo[2]) / cells};
                inside += windingAround(m, p) > 0.5;
            }
    return static_cast<double>(inside) * cell;
}

// A cube whose top is a fan round a centre vertex, that vertex at `apex`: below the
// bottom face, the fan crosses it.
Mesh cubeWithTopApex(float x, float y, float z)
{
    Mesh m = cube();
    m.indices.erase(m.indices.begin() + 6, m.indices.begin() + 12); // the top, z = 1: 4 5 6 7
    m.positions.insert(m.positions.end(), {x, y, z});
    m.indices.insert(m.indices.end(), {4, 5, 8, 5, 7, 8, 7, 6, 8, 6, 4, 8});
    return m;
}

// Surfaces that cross themselves are read as the material they wind around, as the
// owner of a slightly folded tessellation meant: the kernel's result against the
// analytic volume where there is one and against sampled winding numbers.
TEST(Solid, SurfacesThatCrossThemselvesKeepWhatTheyWindAround)
{
    // Corner 0 pushed through the opposite corner: three faces cross three others.
    Mesh spiked = cube();
    spiked.positions[0] = spiked.positions[1] = spiked.positions[2] = 2;
    // A fold: the apex of the top fan sunk below the bottom, so the cone it makes cuts the
    // bottom face; its tip below winds negatively and is no material. The cube less the
    // frustum of the cone between z = 0 and 1: 1 - (1.1 / 3) (1 - (1 / 11)^3).
    const Mesh sunk = cubeWithTopApex(0.5f, 0.5f, -0.1f);
    const double sunkVolume = 1 - 1.1 / 3 * (1 - 1.0 / 1331);
    // The apex off to one side: the fan crosses a side face and the bottom.
    const Mesh leaning = cubeWithTopApex(1.3f, 0.4f, -0.2f);
    const struct {
        const char* name;
        Mesh mesh;
        double exact; // 0: only sampled
        bool mirrored;
    } rows[] = {
        {"spiked", spiked, 0, false},
        {"sunk apex", sunk, sunkVolume, false},
        {"sunk apex, mirrored", inverted(sunk), sunkVolume, true},
        {"leaning apex", leaning, 0, false},
    };
    const Mesh around = cube(-1, -1, -1, 4);
    for (const auto& row : rows) {
        const Solid solid = Solid::fromMesh(row.mesh.positions, row.mesh.indices);
        ASSERT_EQ(solid.status(), SolidStatus::Ok) << row.name;
        const double sampled = positiveWindingVolume(row.mirrored ? inverted(row.mesh) : row.mesh, 48);
        EXPECT_NEAR(solid.volume(), sampled, 0.03 * sampled) << row.name;
        if (row.exact != 0) {
            EXPECT_NEAR(solid.volume(), row.exact, 1e-6) << row.name;
        }
        // What it keeps is a solid like any other: it goes on into a boolean.
        const Solid within = booleanOp(Solid::fromMesh(row.mesh.positions, row.mesh.indices),
                                       Solid::fromMesh(around.positions, around.indices), BooleanOp::Intersect);
        EXPECT_NEAR(within.volume(), solid.volume(), 1e-9) << row.name;
    }
}

// The grid search against testing every pair: boxes on a coarse lattice, so that many
// touch exactly at faces, edges and corners, with a few long ones among them.
TEST(BoxPairs, GridReportsEachOverlappingPairOnce)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> at(0, 40), size(0, 3);
    std::vector<box_pairs::Box> boxes;
    for (std::uint32_t i = 0; i < 3000; ++i) {
        box_pairs::Box b{};
        for (int k = 0; k < 3; ++k) {
            b.lo[k] = at(random) * 0.25;
            b.hi[k] = b.lo[k] + (i % 500 == 0 ? 6.0 : size(random) * 0.25);
        }
        b.id = 1000 + i;
        boxes.push_back(b);
    }
    using Pairs = std::set<std::pair<std::uint32_t, std::uint32_t>>;
    Pairs expected;
    for (std::size_t i = 0; i < boxes.size(); ++i)
        for (std::size_t j = i + 1; j < boxes.size(); ++j) {
            bool meet = true;
            for (int k = 0; k < 3; ++k)
                meet = meet && boxes[i].lo[k] <= boxes[j].hi[k] && boxes[j].lo[k] <= boxes[i].hi[k];
            if (meet) expected.emplace(boxes[i].id, boxes[j].id);
        }
    std::multiset<std::pair<std::uint32_t, std::uint32_t>> reported;
    const auto record = [&](std::uint32_t a, std::uint32_t b) { reported.emplace(std::min(a, b), std::max(a, b)); };
    ASSERT_TRUE(box_pairs::overlappingPairs(boxes, 256, record));
    EXPECT_EQ(Pairs(reported.begin(), reported.end()), expected);
    EXPECT_EQ(reported.size(), expected.size()); // none twice

    // Across two sets: the first half against the second, each pair once, in set order.
    const std::vector<box_pairs::Box> as(boxes.begin(), boxes.begin() + 1500), bs(boxes.begin() + 1500, boxes.end());
    Pairs across;
    for (const auto& [a, b] : expected)
        if (a < 2500 && b >= 2500) across.emplace(a, b);
    std::multiset<std::pair<std::uint32_t, std::uint32_t>> crossing;
    ASSERT_TRUE(box_pairs::overlappingPairsAcross(as, bs, 256, [&](std::uint32_t a, std::uint32_t b) {
        crossing.emplace(a, b);
    }));
    EXPECT_EQ(Pairs(crossing.begin(), crossing.end()), across);
    EXPECT_EQ(crossing.size(), across.size());

    // Boxes that all overlap make the grid decline, having reported nothing.
    for (box_pairs::Box& b : boxes) b.hi = {20, 20, 20};
    reported.clear();
    EXPECT_FALSE(box_pairs::overlappingPairs(boxes, 256, record));
    EXPECT_TRUE(reported.empty());
}

namespace {

// Mesh helpers for the inputs a CAD front end sends.
Mesh box(float x0, float y0, float z0, float x1, float y1, float z1)
{
    Mesh m = cube();
    for (std::size_t v = 0; v < 8; ++v) {
        m.positions[3 * v] = m.positions[3 * v] == 0 ? x0 : x1;
        m.positions[3 * v + 1] = m.positions[3 * v + 1] == 0 ? y0 : y1;
        m.positions[3 * v + 2] = m.positions[3 * v + 2] == 0 ? z0 : z1;
    }
    return m;
}
// A unit cube whose x = 0 face has a vertex in the middle of its edge to (0,0,1), with the
// crack against the neighbouring face closed by a zero-area triangle.
Mesh crackedCube()
{
    Mesh m = cube();
    m.positions.insert(m.positions.end(), {0, 0, 0.5f});
    for (std::size_t t = 0; t < m.indices.size(); t += 3)
        if (m.indices[t] == 0 && m.indices[t + 1] == 4 && m.indices[t + 2] == 2) {
            m.indices.erase(m.indices.begin() + static_cast<std::ptrdiff_t>(t), m.indices.begin() + static_cast<std::ptrdiff_t>(t) + 3);
            break;
        }
    m.indices.insert(m.indices.end(), {0, 8, 2, 8, 4, 2, 0, 4, 8});
    return m;
}
// A 2x2x1 block of four unit cubes in one closed surface that folds back onto itself: the
// faces between three neighbours are left out, the fourth pair (y = 1, 0 <= x <= 1) stays,
// coincident and opposite, as in a bent part whose ends touch.
Mesh foldedBlock()
{
    Mesh m = joined({cube(0, 0, 0), cube(1, 0, 0), cube(1, 1, 0), cube(0, 1, 0)});
    const auto inside = [&](std::uint32_t v, int axis, float at, int along, float from) {
        return m.positions[3 * v + axis] == at && m.positions[3 * v + along] >= from &&
               m.positions[3 * v + along] <= from + 1;
    };
    Mesh out = m;
    out.indices.clear();
    for (std::size_t t = 0; t < m.indices.size(); t += 3) {
        const auto all = [&](int axis, float at, int along, float from) {
            return inside(m.indices[t], axis, at, along, from) && inside(m.indices[t + 1], axis, at, along, from) &&
                   inside(m.indices[t + 2], axis, at, along, from);
        };
        if (all(0, 1, 1, 0) || all(1, 1, 0, 1) || all(0, 1, 1, 1)) continue;
        out.indices.insert(out.indices.end(), m.indices.begin() + static_cast<std::ptrdiff_t>(t),
                           m.indices.begin() + static_cast<std::ptrdiff_t>(t) + 3);
    }
    return out;
}

// The reply's mesh as a client reads it.
Mesh meshOf(const Reply& r)
{
    const std::size_t v = r.meta["vertCount"], t = r.meta["triCount"];
    Mesh m;
    m.positions = floatsAt(r.arrays, 0, 3 * v);
    m.indices.resize(3 * t);
    if (t > 0) std::memcpy(m.indices.data(), r.arrays.data() + 12 * v, 12 * t);
    return m;
}

// A result reported manifold must be clean in float: built again from exactly what the
// client received, it is a valid solid that loses no triangle (nothing flat, nothing
// crossing) and has the same volume.
void expectCleanInFloat(const Reply& r, const std::string& name)
{
    const Mesh m = meshOf(r);
    const Solid again = Solid::fromMesh(m.positions, m.indices);
    EXPECT_EQ(again.status(), SolidStatus::Ok) << name;
    EXPECT_EQ(again.triangleCount(), m.indices.size() / 3) << name;
    EXPECT_NEAR(again.volume(), r.meta["volume"].get<double>(), 1e-4) << name;
}

// Vertices whose triangles all lie in one plane, facing one way: they shape nothing.
std::size_t flatInnerVertices(const Mesh& m)
{
    std::vector<std::vector<std::array<double, 3>>> normals(m.vertexCount());
    for (std::size_t t = 0; t < m.indices.size(); t += 3) {
        std::array<std::array<double, 3>, 3> p;
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c) p[k][c] = m.positions[3 * m.indices[t + k] + c];
        const std::array<double, 3> u{p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const std::array<double, 3> v{p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        std::array<double, 3> n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const double l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        for (double& c : n) c /= l;
        for (int k = 0; k < 3; ++k) normals[m.indices[t + k]].push_back(n);
    }
    std::size_t flat = 0;
    for (const auto& around : normals) {
        bool same = !around.empty();
        for (const auto& n : around)
            same = same && std::abs(n[0] - around[0][0]) + std::abs(n[1] - around[0][1]) + std::abs(n[2] - around[0][2]) < 1e-9;
        flat += same;
    }
    return flat;
}

} // namespace

TEST(Csg, TouchingPinchedFlatAndMirroredInputsGiveTheExactSolid)
{
    CerrToString quiet;
    const Mesh cornerPair = joined({cube(), cube(1, 1, 1)});        // one solid, pinched at a vertex
    const Mesh edgePair = joined({cube(), cube(1, 1, 0)});          // two sheets sharing an edge
    struct Case {
        const char* name;
        std::uint32_t op;
        std::vector<Mesh> operands;
        double volume;
        int genus;
    };
    const Case cases[] = {
        {"union meeting along an edge", 0, {cube(), cube(1, 1, 0)}, 2, -1},
        {"the same and a far cube", 0, {cube(), cube(1, 1, 0), cube(5, 5, 5)}, 3, -2},
        {"union meeting at a corner", 0, {cube(), cube(1, 1, 1)}, 2, -1},
        {"subtract leaving two pieces on an edge", 1,
         {box(0, 0, 0, 2, 2, 1), box(-1, -1, -1, 1, 1, 2), box(1, 1, -1, 3, 3, 2)}, 2, -1},
        {"pinched operand and a far cube", 0, {cornerPair, cube(5, 5, 5)}, 3, -2},
        {"edge-sharing operand cut through", 1, {edgePair, box(0.5f, -1, -1, 1.5f, 3, 3)}, 1, -1},
        {"cracked cube with a flat triangle", 0, {crackedCube(), cube(0.5f, 0.5f, 0.5f)}, 1.875, 0},
        {"mirrored cube", 0, {inverted(cube()), cube(0.5f, 0.5f, 0.5f)}, 1.875, 0},
        {"mirrored cube intersected", 2, {inverted(cube()), cube(0.5f, 0.5f, 0.5f)}, 0.125, 0},
        {"faces touching", 0, {cube(), cube(1, 0, 0)}, 2, 0},
        // One operand: blocks against larger faces, their corners on no corner of the other.
        {"blocks set against faces and a far cube", 0,
         {joined({cube(), box(1, 0.25f, 0.25f, 2, 0.75f, 0.75f), box(0, 1, 0, 0.5f, 2, 0.5f)}), cube(5, 5, 5)}, 2.5, -1},
        {"body touching itself face to face, cut there", 0, {foldedBlock(), cube(0.5f, 0.5f, 0.5f)}, 4.5, 0},
        // Nested pieces by their winding: one facing as the piece around it adds nothing,
        // one facing the other way is a cavity, in a mirrored object too.
        {"cube inside a cube, both facing out", 0, {joined({cube(0, 0, 0, 2), cube(0.5f, 0.5f, 0.5f)}), cube(5, 5, 5)}, 9,
         -1},
        {"cube inside a cube, facing in: a cavity", 0,
         {joined({cube(0, 0, 0, 2), inverted(cube(0.5f, 0.5f, 0.5f))}), cube(5, 5, 5)}, 8, -2},
        {"the same mirrored", 0, {inverted(joined({cube(0, 0, 0, 2), inverted(cube(0.5f, 0.5f, 0.5f))})), cube(5, 5, 5)},
         8, -2},
        // Bodies of one operand that overlap and share faces and edges: welded, no pairing
        // of their edges closes; built body by body they are joined.
        {"overlapping bodies of one operand sharing faces", 0,
         {joined({box(3.5f, 0.5f, 0.5f, 4, 2.5f, 1), box(3.5f, 1, 0.5f, 4, 2.5f, 2)}), cube(6, 6, 6)}, 2.25, -1},
        // One operand is the union of its pieces, overlapping ones included.
        {"two cubes crossing in one operand, and a far cube", 0,
         {joined({cube(), cube(0.5f, 0.5f, 0.5f)}), cube(5, 5, 5)}, 2.875, -1},
        {"crossing pieces minus a slab through both", 1,
         {joined({cube(), cube(0.5f, 0.5f, 0.5f)}), box(-1, -1, 0.25f, 3, 3, 0.75f)}, 1.1875, -1},
        // The block stays whole around both ends of the edge where the notches meet.
        {"notches meeting along an edge, cut out", 1,
         {box(0, 0, 0, 3, 2, 2), box(1, 0, 0, 2, 1, 1), box(1, 1, 1, 2, 2, 2)}, 10, 0},
    };
    for (const Case& c : cases) {
        const Reply r = post("/csg", csgBody(c.op, c.operands, 1));
        ASSERT_EQ(r.status, "HTTP/1.1 200 OK") << c.name;
        EXPECT_EQ(r.meta["manifold"], true) << c.name;
        EXPECT_NEAR(r.meta["volume"].get<double>(), c.volume, 1e-6) << c.name;
        EXPECT_EQ(r.meta["genus"], c.genus) << c.name;
        expectCleanInFloat(r, c.name);
    }
}

// Axis-aligned boxes on a half-unit grid that meet along faces, edges and corners, as a
// random search found them: the union of the first group minus, and intersected with, the
// union of the rest. The volumes are counted in grid cells.
TEST(Csg, TouchingBoxesGiveTheVolumeOfTheirCells)
{
    CerrToString quiet;
    struct Case {
        const char* name;
        std::vector<Mesh> first, second;
        double subtract, intersect;
    };
    const Case cases[] = {
        {"a cut piece touching itself at a corner",
         {box(0.5f, 1.5f, 1, 1, 3.5f, 3), box(1.5f, 1.5f, 0.5f, 3.5f, 2, 2), box(1, 1, 1.5f, 2.5f, 3, 2.5f),
          box(0, 0.5f, 1, 1.5f, 1.5f, 3)},
         {box(0.5f, 0.5f, 0.5f, 1, 1.5f, 2.5f), box(2, 0.5f, 0, 3, 1, 1), box(1.5f, 1.5f, 0.5f, 2, 2, 2.5f)}, 7.75, 1.25},
        {"a union whose corner joins two fans of faces",
         {box(1.5f, 1.5f, 1, 2.5f, 2.5f, 2.5f), box(0, 1, 2, 0.5f, 2.5f, 4), box(1.5f, 1, 2, 2.5f, 3, 3.5f)},
         {box(1.5f, 1.5f, 1, 2, 3.5f, 3), box(2, 0, 0.5f, 2.5f, 2, 2), box(1, 0.5f, 2, 3, 1.5f, 3.5f)}, 3.25, 2.25},
        {"cavities meeting along an edge",
         {box(1.5f, 0.5f, 0.5f, 3.5f, 2.5f, 2.5f), box(1.5f, 1, 2, 3.5f, 1.5f, 3.5f)},
         {box(1.5f, 1, 0.5f, 2.5f, 2, 2), box(2, 0.5f, 2, 2.5f, 1, 2.5f), box(0.5f, 1.5f, 1, 1.5f, 2.5f, 1.5f)}, 7.375,
         1.625},
        {"cavities meeting along an edge, with more around",
         {box(0, 1.5f, 2, 2, 3.5f, 2.5f), box(1.5f, 1.5f, 2, 3, 3, 3), box(0.5f, 0.5f, 0.5f, 2.5f, 2.5f, 2.5f),
          box(0.5f, 1.5f, 1, 2, 3.5f, 2.5f)},
         {box(1, 1, 0, 3, 1.5f, 1), box(1.5f, 0, 0, 2, 1.5f, 1.5f), box(2, 1, 1.5f, 3, 2.5f, 2)}, 11.25, 1.125},
        {"an edge where a solid touches itself, its material wrapped round one end",
         {box(0.5f, 0.5f, 0, 2, 1.5f, 1.5f), box(2, 1.5f, 0, 3.5f, 3.5f, 2), box(0.5f, 1.5f, 0.5f, 2.5f, 3, 1),
          box(0, 2, 0.5f, 2, 3, 2)},
         {box(0.5f, 1.5f, 1, 2.5f, 3, 2)}, 9.375, 2.25},
        {"pieces that touch without a flag: one kept out of a boolean, next to its result",
         {box(2, 1.5f, 1.5f, 4, 2, 3), box(0, 1.5f, 0.5f, 1, 3, 1), box(2.5f, 1, 2.5f, 3.5f, 3, 4.5f),
          box(1, 0.5f, 1, 2.5f, 1, 3), box(0, 0, 2, 1.5f, 2, 4), box(1.5f, 2.5f, 2.5f, 3, 3.5f, 4)},
         {box(1, 2, 2, 3, 2.5f, 3), box(1.5f, 1, 2.5f, 2.5f, 1.5f, 4)}, 15, 0.125},
        {"a face laid over the edge where a solid touches itself",
         {box(0.5f, 1, 0.5f, 2.5f, 3, 1), box(0, 0.5f, 0.5f, 0.5f, 1, 2.5f), box(0.5f, 0.5f, 1, 2.5f, 2.5f, 2.5f)},
         {box(0, 1, 0.5f, 1, 1.5f, 1.5f), box(1.5f, 1.5f, 0.5f, 3, 2.5f, 2)}, 6.75, 1.75},
    };
    const auto unionNode = [](const std::vector<Mesh>& meshes) {
        std::vector<std::string> leaves;
        for (const Mesh& m : meshes) leaves.push_back(leafNode(m));
        return leaves.size() == 1 ? leaves.front() : internalNode(0, 0, leaves);
    };
    for (const Case& c : cases) {
        std::vector<Mesh> all = c.first;
        all.insert(all.end(), c.second.begin(), c.second.end());
        const Reply subtract = post("/csg", csgBody(1, all, static_cast<std::uint32_t>(c.first.size())));
        ASSERT_EQ(subtract.status, "HTTP/1.1 200 OK") << c.name;
        EXPECT_EQ(subtract.meta["manifold"], true) << c.name;
        EXPECT_NEAR(subtract.meta["volume"].get<double>(), c.subtract, 1e-6) << c.name;
        expectCleanInFloat(subtract, c.name);
        const Reply intersect = post("/csgtree", tree(internalNode(2, 0, {unionNode(c.first), unionNode(c.second)})));
        ASSERT_EQ(intersect.status, "HTTP/1.1 200 OK") << c.name;
        EXPECT_EQ(intersect.meta["manifold"], true) << c.name;
        EXPECT_NEAR(intersect.meta["volume"].get<double>(), c.intersect, 1e-6) << c.name;
    }
}

// Parts placed under one rotation and rounded to float32, as an assembly places them:
// where they touched they now overlap or gap by about 1e-7. The answer has the volume of
// the exact scene, nothing is refused, and a result is marked manifold only when it is
// clean as received; otherwise the reply says why.
TEST(Csg, RotatedTouchingPartsKeepTheirVolumeAndAnHonestFlag)
{
    CerrToString quiet;
    struct Case {
        const char* name;
        std::uint32_t op;
        std::vector<Mesh> operands;
        std::uint32_t solids;
        double volume;
    };
    const Case cases[] = {
        {"union of boxes sharing a face", 0, {box(0, 0, 0, 1, 1, 1), box(1, 0, 0, 2, 1, 1)}, 0, 2},
        {"one operand of two touching boxes minus a box", 1,
         {joined({box(0, 0, 0, 1, 1, 1), box(1, 0, 0, 2, 1, 1)}), box(0.5f, 0.5f, 0.5f, 1.5f, 1.5f, 1.5f)}, 1, 1.75},
        {"a box minus a tool of two touching boxes that does not reach it", 1,
         {box(0, 0, 0, 1, 1, 1), joined({box(2, 0, 0, 3, 1, 1), box(3, 0, 0, 4, 1, 1)})}, 1, 1},
        {"overlapping boxes intersected", 2, {box(0, 0, 0, 2, 1, 1), box(1, 0, 0, 3, 1, 1)}, 0, 1},
        {"a block on a face", 0, {box(0, 0, 0, 2, 2, 1), box(0.5f, 0.5f, 1, 1.5f, 1.5f, 2)}, 0, 5},
        {"a staggered stack", 0, {box(0, 0, 0, 2, 1, 1), box(1, 0, 1, 3, 1, 2), box(0.5f, 0, 2, 1.5f, 1, 3)}, 0, 5},
        {"an L of two boxes and a block in its corner", 0,
         {joined({box(0, 0, 0, 2, 1, 1), box(0, 1, 0, 1, 2, 1)}), box(1, 1, 0, 2, 2, 0.5f)}, 0, 3.5},
    };
    // Rotations as quaternions (w, x, y, z), normalised below; every scene is also moved
    // off the origin.
    const std::array<double, 4> rotations[] = {
        {0.9, 0.3, -0.2, 0.25}, {0.5, 0.5, 0.5, 0.5}, {0.2, -0.7, 0.6, 0.3}, {0.7, 0.1, 0.4, -0.3}, {0.3, 0.3, 0.8, 0.1}};
    for (const auto& q : rotations) {
        const double l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        const double w = q[0] / l, x = q[1] / l, y = q[2] / l, z = q[3] / l;
        const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                                {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                                {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
        const auto placed = [&](Mesh m) {
            for (std::size_t v = 0; v < m.vertexCount(); ++v) {
                const double p[3] = {m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]};
                for (int k = 0; k < 3; ++k)
                    m.positions[3 * v + k] = static_cast<float>(r[k][0] * p[0] + r[k][1] * p[1] + r[k][2] * p[2] + 3.7 * (k + 1));
            }
            return m;
        };
        for (const Case& c : cases) {
            std::vector<Mesh> operands;
            for (const Mesh& m : c.operands) operands.push_back(placed(m));
            const std::string name = std::string(c.name) + " under rotation " + std::to_string(q[0]);
            const Reply reply = post("/csg", csgBody(c.op, operands, c.solids));
            ASSERT_EQ(reply.status, "HTTP/1.1 200 OK") << name;
            EXPECT_FALSE(reply.meta.contains("operands")) << name;
            EXPECT_EQ(reply.meta["isEmpty"], false) << name;
            EXPECT_NEAR(reply.meta["volume"].get<double>(), c.volume, 2e-5) << name;
            if (reply.meta["manifold"] == true) expectCleanInFloat(reply, name);
            else EXPECT_TRUE(reply.meta.contains("warning")) << name;
        }
    }
}

// Coincident flat faces of many-sided prisms (a shaft with a collar, a part with its own
// copy, a pocket at a shaft's end), axis-aligned and under a rotation: the exact volume,
// clean in float. Coaxial prisms over one n-gon have volumes of their regular polygons.
TEST(Csg, CoincidentCapsOfManySidedPrisms)
{
    CerrToString quiet;
    struct Piece {
        float radius, z0, z1;
    };
    struct Case {
        const char* name;
        std::uint32_t op;
        std::vector<Piece> pieces;
        double areasTimesHeight; // the volume in units of the unit n-gon's area
    };
    const Case cases[] = {
        {"stacked cap to cap", 0, {{1, 0, 1}, {1, 1, 2}}, 2},
        {"united with its copy", 0, {{1, 0, 1}, {1, 0, 1}}, 1},
        {"intersected with its copy", 2, {{1, 0, 1}, {1, 0, 1}}, 1},
        {"less its copy", 1, {{1, 0, 1}, {1, 0, 1}}, 0},
        {"a collar on a shaft's end", 0, {{1, 0, 1}, {0.5f, 1, 1.5f}}, 1 + 0.25 * 0.5},
        {"a pocket in a shaft's end", 1, {{1, 0, 1}, {0.5f, 0.5f, 1}}, 1 - 0.25 * 0.5},
        {"a sunk copy", 0, {{1, 0, 1}, {1, 0.5f, 1.5f}}, 1.5},
        {"a stack intersected", 2, {{1, 0, 1}, {1, 1, 2}}, 0},
    };
    const double w = 0.9, x = 0.3, y = -0.2, z = 0.25, l = std::sqrt(w * w + x * x + y * y + z * z);
    const double q[4] = {w / l, x / l, y / l, z / l};
    const double turned[3][3] = {{1 - 2 * (q[2] * q[2] + q[3] * q[3]), 2 * (q[1] * q[2] - q[3] * q[0]), 2 * (q[1] * q[3] + q[2] * q[0])},
                                 {2 * (q[1] * q[2] + q[3] * q[0]), 1 - 2 * (q[1] * q[1] + q[3] * q[3]), 2 * (q[2] * q[3] - q[1] * q[0])},
                                 {2 * (q[1] * q[3] - q[2] * q[0]), 2 * (q[2] * q[3] + q[1] * q[0]), 1 - 2 * (q[1] * q[1] + q[2] * q[2])}};
    for (const std::uint32_t n : {8u, 48u, 256u})
        for (const bool rotated : {false, true})
            for (const Case& c : cases) {
                const double unitArea = 0.5 * n * std::sin(2 * M_PI / n);
                std::vector<Mesh> operands;
                for (std::size_t i = 0; i < c.pieces.size(); ++i) {
                    // Aligned, the two operands' caps are fanned differently (the same plane
                    // cut two ways); rotated alike, so that rounding keeps their triangles
                    // equal (rounded, a fan is no longer flat).
                    Mesh m = prism(n, c.pieces[i].radius, c.pieces[i].z0, c.pieces[i].z1, rotated || i % 2 == 0);
                    if (rotated)
                        for (std::size_t v = 0; v < m.vertexCount(); ++v) {
                            const double p[3] = {m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]};
                            for (int k = 0; k < 3; ++k)
                                m.positions[3 * v + k] = float(turned[k][0] * p[0] + turned[k][1] * p[1] + turned[k][2] * p[2] + k + 1);
                        }
                    operands.push_back(std::move(m));
                }
                const std::string name = std::string(c.name) + ", " + std::to_string(n) + " sides" + (rotated ? ", rotated" : "");
                const Reply r = post("/csg", csgBody(c.op, operands, 1));
                ASSERT_EQ(r.status, "HTTP/1.1 200 OK") << name;
                EXPECT_NEAR(r.meta["volume"].get<double>(), c.areasTimesHeight * unitArea, 2e-5) << name;
                EXPECT_EQ(r.meta["isEmpty"], c.areasTimesHeight == 0) << name;
                if (r.meta["manifold"] == true) expectCleanInFloat(r, name);
                else ADD_FAILURE() << name << ": " << r.meta.value("warning", "");
            }
}

// With ids=1, each result triangle names the operand (or leaf) and the triangle of it that
// it lies on: recoloured from them, every triangle takes its own operand's colour, where
// operands touch, overlap, are subtracted (tool faces turned) or placed under a rotation.
TEST(Csg, ResultTrianglesNameWhereTheyCameFrom)
{
    CerrToString quiet;
    struct Case {
        const char* path;
        std::string body;
        std::vector<Mesh> operands; // in the order the ids count them
    };
    Mesh turned = sphere(2, 0.8f, 1, 0.6f, 0.4f);
    for (std::size_t v = 0; v < turned.vertexCount(); ++v) {
        float* p = &turned.positions[3 * v];
        const float x = p[0], y = p[1];
        p[0] = 0.6f * x - 0.8f * y;
        p[1] = 0.8f * x + 0.6f * y;
    }
    const Mesh a = cube(), b = cube(0.5f, 0.5f, 0.5f), c = prism(32, 0.5f, 1, 2, false);
    const std::vector<Case> cases = {
        {"/csg?ids=1", csgBody(0, {a, b}), {a, b}},
        {"/csg?ids=1", csgBody(1, {a, b}, 1), {a, b}},
        {"/csg?x=2&ids=1", csgBody(0, {a, c, turned}), {a, c, turned}},
        {"/csgtree?ids=1", tree(internalNode(1, 1, {leafNode(a), internalNode(0, 0, {leafNode(b), leafNode(turned)})})),
         {a, b, turned}},
    };
    for (const Case& k : cases) {
        const Reply r = post(k.path, k.body);
        ASSERT_EQ(r.status, "HTTP/1.1 200 OK") << k.path;
        const Mesh m = meshOf(r);
        const std::size_t triangles = m.indices.size() / 3;
        ASSERT_EQ(r.meta["idCount"], triangles) << k.path;
        ASSERT_EQ(r.arrays.size(), 12 * m.vertexCount() + 12 * triangles + 8 * triangles) << k.path;
        std::vector<std::uint32_t> ids(2 * triangles);
        std::memcpy(ids.data(), r.arrays.data() + 12 * m.vertexCount() + 12 * triangles, 8 * triangles);
        std::set<std::uint32_t> colours; // the operands the result is painted in
        for (std::size_t t = 0; t < triangles; ++t) {
            ASSERT_LT(ids[2 * t], k.operands.size()) << k.path;
            const Mesh& source = k.operands[ids[2 * t]];
            ASSERT_LT(ids[2 * t + 1], source.indices.size() / 3) << k.path;
            colours.insert(ids[2 * t]);
            // The triangle's centroid lies on the triangle it names.
            std::array<std::array<double, 3>, 3> s;
            double centroid[3] = {0, 0, 0};
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 3; ++i) {
                    s[j][i] = source.positions[3 * source.indices[3 * ids[2 * t + 1] + j] + i];
                    centroid[i] += m.positions[3 * m.indices[3 * t + j] + i] / 3;
                }
            const auto sub = [](const double* p, const std::array<double, 3>& q) {
                return std::array<double, 3>{p[0] - q[0], p[1] - q[1], p[2] - q[2]};
            };
            const auto cross = [](const std::array<double, 3>& u, const std::array<double, 3>& v) {
                return std::array<double, 3>{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
            };
            const auto dot = [](const std::array<double, 3>& u, const std::array<double, 3>& v) {
                return u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
            };
            const std::array<double, 3> n = cross(sub(s[1].data(), s[0]), sub(s[2].data(), s[0]));
            const double area2 = std::sqrt(dot(n, n));
            EXPECT_LT(std::abs(dot(n, sub(centroid, s[0]))) / area2, 1e-5) << k.path << " triangle " << t;
            for (int j = 0; j < 3; ++j) {
                const std::array<double, 3> edge = sub(s[(j + 1) % 3].data(), s[j]);
                EXPECT_GT(dot(cross(edge, sub(centroid, s[j])), n) / area2, -1e-5) << k.path << " triangle " << t;
            }
        }
        EXPECT_EQ(colours.size(), k.operands.size()) << k.path;
    }
    // Without the query, the reply is as before: no key, no array.
    const Reply plain = post("/csg", csgBody(0, {a, b}));
    EXPECT_FALSE(plain.meta.contains("idCount"));
    EXPECT_EQ(plain.arrays.size(), 12 * plain.meta["vertCount"].get<std::size_t>() + 12 * plain.meta["triCount"].get<std::size_t>());
}

namespace {
// A request body kept in tests/fixtures, posted as it is.
Reply postFixture(const std::string& path, const std::string& file)
{
    std::ifstream in(std::string(ORLIMO_TEST_FIXTURES "/") + file, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(body.empty()) << file;
    return post(path, body);
}
} // namespace

// Two scenes of the touching-scene generator (bench/kernel_scenes.cpp, seed 7, scenes 1226
// and 2961: four operands of face-touching boxes under one rotation, united) on which the
// toolkit's corefinement throws; the boolean is then read from the operands' windings.
TEST(Csg, TouchingPiecesTheCorefinementRefusesAreCombinedByWinding)
{
    CerrToString quiet;
    const std::pair<const char*, double> scenes[] = {{"touching-boxes-the-corefinement-refuses-union-a.csg", 11.5},
                                                     {"touching-boxes-the-corefinement-refuses-union-b.csg", 8.75}};
    for (const auto& [file, volume] : scenes) {
        const Reply reply = postFixture("/csg", file);
        ASSERT_EQ(reply.status, "HTTP/1.1 200 OK") << file;
        EXPECT_EQ(reply.meta["isEmpty"], false) << file;
        EXPECT_NEAR(reply.meta["volume"].get<double>(), volume, 2e-5) << file;
        if (reply.meta["manifold"] == true) expectCleanInFloat(reply, file);
        else EXPECT_TRUE(reply.meta.contains("warning")) << file;
    }
}

// Scenes of the touching-scene generator (bench/kernel_scenes.cpp, seed 7, rotated only:
// scenes 40, 6 and 48) whose exact result, rounded to float, has triangles that cross
// (the cuts of touching faces lie within a float step of other faces) or that rounded
// flat; rebuilding and resolving them did not settle. Mended in float, they come back
// clean and manifold.
TEST(Csg, RoundedCutsOfTouchingFacesAreMendedInFloat)
{
    CerrToString quiet;
    const std::pair<const char*, double> scenes[] = {{"touching-boxes-rounded-into-crossings-union.csg", 8.375},
                                                     {"touching-boxes-rounded-flat-difference-a.csg", 7.5},
                                                     {"touching-boxes-rounded-flat-difference-b.csg", 2.375}};
    for (const auto& [file, volume] : scenes) {
        const Reply reply = postFixture("/csg", file);
        ASSERT_EQ(reply.status, "HTTP/1.1 200 OK") << file;
        EXPECT_EQ(reply.meta["manifold"], true) << file;
        EXPECT_NEAR(reply.meta["volume"].get<double>(), volume, 2e-5) << file;
        expectCleanInFloat(reply, file);
    }
}

TEST(Csg, ResultsAreCleanAfterRoundingToFloat)
{
    CerrToString quiet;
    // A UV sphere whose equator lies a float's breadth off z = 0: the cuts there make
    // intersection points that round onto the sphere's own vertices.
    Mesh uv;
    const std::uint32_t around = 32, rings = 16;
    uv.positions = {0, 0, 1};
    for (std::uint32_t i = 1; i < rings; ++i)
        for (std::uint32_t j = 0; j < around; ++j) {
            const double theta = M_PI * i / rings, phi = 2 * M_PI * j / around;
            uv.positions.insert(uv.positions.end(), {float(std::sin(theta) * std::cos(phi)),
                                                     float(std::sin(theta) * std::sin(phi)), float(std::cos(theta))});
        }
    uv.positions.insert(uv.positions.end(), {0, 0, -1});
    const std::uint32_t south = static_cast<std::uint32_t>(uv.vertexCount() - 1), last = 1 + (rings - 2) * around;
    for (std::uint32_t j = 0; j < around; ++j) {
        const std::uint32_t k = (j + 1) % around;
        uv.indices.insert(uv.indices.end(), {0, 1 + j, 1 + k, south, last + k, last + j});
        for (std::uint32_t i = 0; i + 2 < rings; ++i) {
            const std::uint32_t a = 1 + i * around + j, b = 1 + i * around + k;
            uv.indices.insert(uv.indices.end(), {a, a + around, b, b, a + around, b + around});
        }
    }
    const std::pair<const char*, std::string> cases[] = {
        {"lower half", csgBody(2, {uv, box(-2, -2, -2, 2, 2, 0)})},
        {"with a cube on a meridian", csgBody(0, {uv, cube()})},
        {"minus a slab", csgBody(1, {uv, box(-2, -2, -0.25f, 2, 2, 0)}, 1)},
    };
    for (const auto& [name, body] : cases) {
        const Reply r = post("/csg", body);
        ASSERT_EQ(r.meta["manifold"], true) << name;
        expectCleanInFloat(r, name);
    }
}

TEST(Csg, OverlappingCubesUnionBatchAndFold)
{
    CerrToString log;
    const std::string body = csgBody(0, {cube(), cube(0.5f, 0.5f, 0.5f)});
    for (const char* path : {"/csg", "/csg?x=1&legacy=10"}) {
        const Reply r = post(path, body);
        ASSERT_EQ(r.status, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.meta["manifold"], true);
        EXPECT_EQ(r.meta["isEmpty"], false);
        EXPECT_EQ(r.meta["genus"], 0);
        EXPECT_NEAR(r.meta["volume"].get<double>(), 1.875, 1e-9);
        EXPECT_NEAR(r.meta["surfaceArea"].get<double>(), 10.5, 1e-9);
        EXPECT_EQ(r.meta["operandCount"], 2);
        EXPECT_EQ(r.arrays.size(), 12 * r.meta["vertCount"].get<std::size_t>() + 12 * r.meta["triCount"].get<std::size_t>());
    }
    EXPECT_NE(log.text().find("[POST /csg] 2 operand(s), op=0 [batch] -> "), std::string::npos);
    EXPECT_NE(log.text().find("[POST /csg] 2 operand(s), op=0 [legacy fold] -> "), std::string::npos);
}

TEST(Csg, SubtractBatchVersusFoldAndIntersect)
{
    CerrToString quiet;
    // (o0 u o1) - (o2 u o3) versus ((o0 - o1) - o2) - o3.
    const std::vector<Mesh> four = {cube(), cube(1, 0, 0), cube(0.5f, 0, 0, 0.5f), cube(1.5f, 0.5f, 0.5f, 0.5f)};
    const Reply batch = post("/csg", csgBody(1, four, 2));
    const Reply fold = post("/csg?legacy=1", csgBody(1, four, 2));
    EXPECT_NEAR(batch.meta["volume"].get<double>(), 2 - 0.125 - 0.125, 1e-9);
    EXPECT_NEAR(fold.meta["volume"].get<double>(), 1 - 0.125, 1e-9);

    const Reply seven = post("/csg", csgBody(7, {cube(), cube(0.5f, 0.5f, 0.5f)}));
    EXPECT_NEAR(seven.meta["volume"].get<double>(), 0.125, 1e-9);
    EXPECT_NE(quiet.text().find("op=7 [batch]"), std::string::npos);
}

TEST(Csg, ConsumedSolidAnswersEmpty)
{
    CerrToString log;
    const Reply r = post("/csg", csgBody(1, {cube(0.25f, 0.25f, 0.25f, 0.5f), cube()}, 1));
    ASSERT_EQ(r.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.meta["isEmpty"], true);
    EXPECT_EQ(r.meta["vertCount"], 0);
    EXPECT_EQ(r.meta["triCount"], 0);
    EXPECT_EQ(r.chunks.size(), 2u); // only the length and the JSON
    EXPECT_NE(log.text().find(", EMPTY, "), std::string::npos);
    EXPECT_NE(log.text().find("  CSG: empty result (isEmpty=true) -- solid entirely consumed by the operation\n"),
              std::string::npos);
}

TEST(Csg, OperandsAreWeldedAndBadOnesReportedNotFatal)
{
    CerrToString log;
    const Reply welded = post("/csg", csgBody(0, {cubeWithSplitFaces(), cube(0.5f, 0.5f, 0.5f)}));
    EXPECT_EQ(welded.meta["manifold"], true);
    EXPECT_NE(log.text().find("  CSG: operand 0 welded (24 -> 8 vertices, UV seam duplicates merged)\n"),
              std::string::npos);
    EXPECT_EQ(log.text().find("  CSG: operand 1 welded"), std::string::npos);

    Mesh open = cube();
    open.indices.resize(30); // no top
    const Reply r = post("/csg", csgBody(0, {open, cube(0.5f, 0.5f, 0.5f)}));
    ASSERT_EQ(r.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.meta["manifold"], false);
    EXPECT_EQ(r.meta["isEmpty"], true);
    EXPECT_NE(log.text().find("  CSG: operand 0 status=2 after welding (residual - Manifold will try anyway)\n"),
              std::string::npos);
    // The reply itself says which operand was refused and why.
    ASSERT_EQ(r.meta["operands"].size(), 1u);
    EXPECT_EQ(r.meta["operands"][0]["index"], 0);
    EXPECT_EQ(r.meta["operands"][0]["status"], 2);
    EXPECT_NE(r.meta["operands"][0]["reason"].get<std::string>().find("open"), std::string::npos);
    EXPECT_NE(r.meta["warning"].get<std::string>().find("operand 0 cannot be combined"), std::string::npos);
    EXPECT_FALSE(welded.meta.contains("operands"));
    EXPECT_FALSE(welded.meta.contains("warning"));

    Mesh nan = cube();
    nan.positions[4] = std::nanf("");
    const Reply withNan = post("/csg", csgBody(0, {cube(), nan}));
    EXPECT_EQ(withNan.meta["manifold"], false);
    EXPECT_EQ(withNan.meta["operands"][0]["index"], 1);
    EXPECT_EQ(withNan.meta["operands"][0]["status"], 1);

    const Reply leaf = post("/csgtree", tree(internalNode(0, 0, {leafNode(cube()), leafNode(open)})));
    EXPECT_EQ(leaf.meta["manifold"], false);
    EXPECT_EQ(leaf.meta["leaves"][0]["index"], 1);
    EXPECT_EQ(leaf.meta["leaves"][0]["status"], 2);

    // Coordinates far beyond the weld grid's 64-bit range are kept, not merged into one
    // vertex: a thin slab of +-1e15 united with a unit cube far from its plane.
    const float far = 1e15f;
    const Reply huge = post("/csg", csgBody(0, {box(-far, -far, 10, far, far, 11), cube()}));
    EXPECT_EQ(huge.meta["manifold"], true);
    EXPECT_NEAR(huge.meta["volume"].get<double>() / (4.0 * double(far) * double(far)), 1.0, 1e-6);
    EXPECT_EQ(huge.meta["vertCount"], 16);
}

// Welding keeps every vertex a closed mesh keeps apart, at any scale (a part of a few
// millimetres modelled in metres has vertices closer than any fixed grid step), and still
// closes seams written twice a few float steps apart, as a soup's corners often are.
TEST(Csg, ClosedMeshesKeepTheirVolumeAtEveryScale)
{
    CerrToString quiet;
    const auto signedVolume = [](const Mesh& m) {
        double six = 0;
        for (std::size_t t = 0; t < m.indices.size(); t += 3) {
            const float* a = &m.positions[3 * m.indices[t]];
            const float* b = &m.positions[3 * m.indices[t + 1]];
            const float* c = &m.positions[3 * m.indices[t + 2]];
            six += double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) -
                   double(a[1]) * (double(b[0]) * c[2] - double(b[2]) * c[0]) +
                   double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0]);
        }
        return six / 6;
    };
    for (const float scale : {1e-6f, 1e-3f, 1.0f, 1e3f, 1e15f}) {
        const Mesh ball = sphere(3, scale);
        // Every corner of every triangle its own vertex, moved by up to two float steps.
        Mesh seams;
        for (std::size_t k = 0; k < ball.indices.size(); ++k) {
            for (int c = 0; c < 3; ++c) {
                float x = ball.positions[3 * ball.indices[k] + c];
                for (std::size_t step = 0; step < k % 3; ++step) x = std::nextafter(x, k % 2 ? 1e38f : -1e38f);
                seams.positions.push_back(x);
            }
            seams.indices.push_back(static_cast<std::uint32_t>(k));
        }
        const Mesh apart = cube(3 * scale, 0, 0, scale);
        const double expected = signedVolume(ball) + double(scale) * scale * scale;
        for (const Mesh* operand : {&ball, static_cast<const Mesh*>(&seams)}) {
            const Reply r = post("/csg", csgBody(0, {*operand, apart}));
            const std::string label = std::to_string(scale) + (operand == &ball ? " closed" : " seams");
            EXPECT_EQ(r.meta["manifold"], true) << label;
            EXPECT_NEAR(r.meta["volume"].get<double>() / expected, 1.0, 1e-5) << label;
            EXPECT_EQ(r.meta["triCount"], ball.indices.size() / 3 + 12) << label;
        }
    }
}

TEST(Csg, ChainedBooleansOnCoplanarGridStayExact)
{
    CerrToString quiet;
    std::vector<Mesh> grid;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) grid.push_back(cube(0.7f * i, 0.7f * j, 0));
    const Reply r = post("/csg", csgBody(0, grid));
    EXPECT_EQ(r.meta["manifold"], true);
    EXPECT_NEAR(r.meta["volume"].get<double>(), 3.8 * 3.8, 1e-4);
    EXPECT_EQ(r.meta["genus"], 0);
    // The cuts inside its flat faces and along its straight edges leave nothing behind: one
    // box (1872 triangles before).
    EXPECT_EQ(r.meta["triCount"], 12);
    // Disjoint operands join without a boolean.
    const Reply apart = post("/csg", csgBody(0, {cube(), cube(5, 0, 0), cube(10, 0, 0)}));
    EXPECT_NEAR(apart.meta["volume"].get<double>(), 3, 1e-9);
    EXPECT_EQ(apart.meta["genus"], -2);
}

// Flat faces cut by the other operand keep no vertex inside them or on their straight
// borders.
TEST(Csg, CoplanarCutsLeaveOnlyTheOutlinesOfFlatFaces)
{
    CerrToString quiet;
    std::vector<Mesh> operands = {box(0, 0, 0, 10, 10, 1)};
    for (const float x : {2.5f, 7.5f})
        for (const float y : {2.5f, 7.5f}) {
            Mesh hole = cylinder(16);
            for (std::size_t i = 0; i < hole.positions.size(); i += 3) {
                hole.positions[i] += x;
                hole.positions[i + 1] += y;
                hole.positions[i + 2] = 3 * hole.positions[i + 2] - 1;
            }
            operands.push_back(hole);
        }
    const Reply r = post("/csg", csgBody(1, operands, 1));
    ASSERT_EQ(r.status, "HTTP/1.1 200 OK") << r.raw;
    EXPECT_EQ(r.meta["manifold"], true);
    EXPECT_EQ(r.meta["genus"], 4);
    EXPECT_NEAR(r.meta["volume"].get<double>(), 100 - 4 * 8 * std::sin(M_PI / 8), 1e-4);
    EXPECT_EQ(flatInnerVertices(meshOf(r)), 0u);
    // Nor on the straight borders of the flat faces: each face is its outline with four
    // 16-gon holes (74 triangles), the sides 8, the holes' walls 4 x 32.
    EXPECT_EQ(r.meta["triCount"], 2 * 74 + 8 + 4 * 32);
    expectCleanInFloat(r, "plate with holes");
}

TEST(Csg, DecoderErrors)
{
    std::string eightBytes;
    put32(eightBytes, 0);
    put32(eightBytes, 1);
    std::string nineBytes;
    put32(nineBytes, 0);
    put32(nineBytes, 2);
    nineBytes += 'x';
    std::string claimsMany;
    put32(claimsMany, 0);
    put32(claimsMany, 1000);
    put32(claimsMany, 0);
    claimsMany.resize(100);
    std::string shortSecond = csgBody(0, {cube(), cube()});
    shortSecond.pop_back();
    Mesh wild = cube();
    wild.indices[5] = 8;

    const std::pair<std::string, const char*> rows[] = {
        {"abc", "/csg request body too short"},
        {eightBytes, "/csg: at least 2 operands required"},
        {nineBytes, "/csg: out-of-bounds read"},
        {csgBody(1, {cube(), cube(), cube()}, 3), "/csg: invalid solidsCount for subtract (must be in [1, operandCount-1])"},
        {csgBody(1, {cube(), cube()}, 0), "/csg: invalid solidsCount for subtract (must be in [1, operandCount-1])"},
        {claimsMany, "/csg: operandCount inconsistent with request size (corrupt header)"},
        {shortSecond, "/csg: truncated operand"},
        {csgBody(0, {wild, cube()}), "/csg: vertex index out of range"},
    };
    for (const auto& [body, message] : rows) EXPECT_EQ(errorOf("/csg", body), message);

    // Every cut of a valid body is refused with one of the messages, never a crash.
    const std::string full = csgBody(0, {cube(), cube(0.5f, 0.5f, 0.5f)}, 3);
    for (std::size_t n = 0; n < full.size(); ++n) EXPECT_FALSE(errorOf("/csg", full.substr(0, n)).empty()) << n;
    // solidsCount is checked only for subtract; trailing bytes are ignored.
    CerrToString quiet;
    EXPECT_EQ(post("/csg", csgBody(0, {cube(), cube(), cube()}, 3) + "trailing").status, "HTTP/1.1 200 OK");
}

TEST(CsgTree, EvaluatesLikeCsg)
{
    CerrToString log;
    const Reply u = post("/csgtree", tree(internalNode(0, 0, {leafNode(cube()), leafNode(cube(0.5f, 0.5f, 0.5f))})));
    ASSERT_EQ(u.status, "HTTP/1.1 200 OK");
    EXPECT_NEAR(u.meta["volume"].get<double>(), 1.875, 1e-9);
    EXPECT_EQ(u.meta["nodeCount"], 3);
    EXPECT_EQ(u.meta["leafCount"], 2);
    EXPECT_NE(log.text().find("[POST /csgtree] 3 node(s), 2 leaf/leaves -> "), std::string::npos);

    const Reply s = post("/csgtree", tree(internalNode(1, 2, {leafNode(cube()), leafNode(cube(1, 0, 0)),
                                                              leafNode(cube(0.5f, 0, 0, 0.5f))})));
    EXPECT_NEAR(s.meta["volume"].get<double>(), 2 - 0.125, 1e-9);

    // One child passes through whatever the operation says.
    const Reply one = post("/csgtree", tree(internalNode(1, 0, {leafNode(cube())})));
    EXPECT_NEAR(one.meta["volume"].get<double>(), 1, 1e-9);

    const Reply gone = post("/csgtree", tree(internalNode(2, 0, {leafNode(cube()), leafNode(cube(3, 0, 0))})));
    EXPECT_EQ(gone.meta["isEmpty"], true);
    EXPECT_NE(log.text().find("  CSGTREE: empty result (isEmpty=true) -- tree entirely consumed\n"), std::string::npos);
}

TEST(CsgTree, SolidsInSeveralPiecesCombineOnlyWhereTheyMeet)
{
    CerrToString quiet;
    // A union of cubes far apart is one solid in two pieces; the other operand meets
    // the first piece (at 0.5), the second (at 5.5), both, or neither (at 10).
    const std::string pair = internalNode(0, 0, {leafNode(cube()), leafNode(cube(5, 0, 0))});
    const std::string near0 = leafNode(cube(0.5f, 0.5f, 0.5f));
    const std::string nearBoth = internalNode(0, 0, {near0, leafNode(cube(5.5f, 0.5f, 0.5f))});
    const std::string far = leafNode(cube(10, 0, 0));
    struct Case {
        std::uint32_t op;
        const std::string* other;
        double volume;
        int genus;
    };
    const Case cases[] = {
        {0, &near0, 2.875, -1},    {0, &nearBoth, 3.75, -1}, {0, &far, 3, -2},
        {1, &near0, 1.875, -1},    {1, &nearBoth, 1.75, -1}, {1, &far, 2, -1},
        {2, &near0, 0.125, 0},     {2, &nearBoth, 0.25, -1}, {2, &far, 0, 1},
    };
    for (const Case& c : cases) {
        const Reply r = post("/csgtree", tree(internalNode(c.op, 1, {pair, *c.other})));
        ASSERT_EQ(r.status, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.meta["manifold"], true) << c.op;
        EXPECT_NEAR(r.meta["volume"].get<double>(), c.volume, 1e-9) << c.op << " " << c.volume;
        EXPECT_EQ(r.meta["genus"], c.genus) << c.op << " " << c.volume;
        EXPECT_EQ(r.meta["isEmpty"], c.volume == 0);
    }
}

TEST(CsgTree, PiecesThatMeetNothingAreKeptOrDroppedByWhereTheyLie)
{
    CerrToString quiet;
    // `a` is three cubes apart: one crosses the L-shaped `b`, one lies inside it, one lies
    // in the empty corner of its box, outside it. The last two touch nothing of `b`.
    const std::string crossing = leafNode(cube());
    const std::string inside = leafNode(cube(2.2f, 0.2f, 0.2f, 0.6f));
    const std::string corner = leafNode(cube(0.25f, 3.25f, 0.25f, 0.5f));
    const std::string a = internalNode(0, 0, {crossing, inside, corner});
    const std::string b = internalNode(0, 0, {leafNode(cube(0.5f, -1, -1, 3)), leafNode(cube(2.5f, 1.5f, -1, 3))});
    // An island in the cavity that b - a leaves where `inside` was.
    const std::string island = leafNode(cube(2.3f, 0.3f, 0.3f, 0.4f));
    struct Case {
        const char* name;
        std::string node;
        double volume;
        int genus;
    };
    const Case cases[] = {
        {"a + b", internalNode(0, 0, {a, b}), 52.5 + 0.5 + 0.125, -1},
        {"a - b", internalNode(1, 1, {a, b}), 0.5 + 0.125, -1},
        {"a * b", internalNode(2, 0, {a, b}), 0.5 + 0.216, -1},
        {"b - a", internalNode(1, 1, {b, a}), 52.5 - 0.5 - 0.216, -1},
        {"(b - a) + island", internalNode(0, 0, {internalNode(1, 1, {b, a}), island}), 52.5 - 0.5 - 0.216 + 0.064, -2},
        // One piece against one: the kernel itself finds that they do not meet.
        {"inside + b", internalNode(0, 0, {inside, b}), 52.5, 0},
        {"b - inside", internalNode(1, 1, {b, inside}), 52.5 - 0.216, -1},
        {"b * inside", internalNode(2, 0, {b, inside}), 0.216, 0},
        {"corner + b", internalNode(0, 0, {corner, b}), 52.5 + 0.125, -1},
    };
    for (const Case& c : cases) {
        const Reply r = post("/csgtree", tree(c.node));
        ASSERT_EQ(r.status, "HTTP/1.1 200 OK") << c.name;
        EXPECT_EQ(r.meta["manifold"], true) << c.name;
        EXPECT_NEAR(r.meta["volume"].get<double>(), c.volume, 1e-5) << c.name;
        EXPECT_EQ(r.meta["genus"], c.genus) << c.name;
    }
}

// Inputs the fuzzers found crashing the kernel, kept as they were found.
TEST(CsgTree, FuzzFindingsAreAnsweredNotCrashedOn)
{
    CerrToString quiet;
    for (const std::string endpoint : {"csg", "csgtree"})
        for (const auto& entry : std::filesystem::directory_iterator(ORLIMO_FUZZ_REGRESSIONS "/" + endpoint)) {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const Reply r = post("/" + endpoint, body);
            EXPECT_EQ(r.status, "HTTP/1.1 200 OK") << entry.path();
        }
    // The class of the first finding: a pinched operand (two cubes on a corner, with a
    // box touching one of them face to face) cut out of a larger cube.
    const Reply r = post("/csgtree", tree(internalNode(1, 1, {leafNode(cube(0, 0, 0, 2)),
        internalNode(0, 0, {leafNode(box(0.5f, 0.5f, -1, 1.5f, 1.5f, 0)), leafNode(joined({cube(), cube(1, 1, 1)}))})})));
    EXPECT_EQ(r.meta["manifold"], true);
    EXPECT_NEAR(r.meta["volume"].get<double>(), 6, 1e-6);
    // The class of the last: a union whose solids meet at a corner, cut out of a box.
    const Reply corner = post("/csgtree", tree(internalNode(1, 1, {leafNode(box(-1, -1, -1, 3, 3, 3)),
        internalNode(0, 0, {leafNode(cube()), leafNode(cube(1, 1, 1))})})));
    EXPECT_EQ(corner.meta["manifold"], true);
    EXPECT_NEAR(corner.meta["volume"].get<double>(), 62, 1e-6);
}

TEST(CsgTree, HostileTreesAreRefused)
{
    const auto chain = [](int depth) {
        std::string node = leafNode(cube());
        for (int i = 0; i < depth; ++i) node = internalNode(0, 0, {node});
        return tree(node);
    };
    std::string twelve = "CTRE";
    put32(twelve, 1);
    put32(twelve, 1);
    std::string fiveChildren = "CTRE";
    put32(fiveChildren, 1);
    for (const std::uint32_t v : {1u, 0u, 0u, 5u}) put32(fiveChildren, v);
    fiveChildren += std::string(16, '\0');
    std::string sixChildren = fiveChildren;
    sixChildren.replace(20, 4, std::string("\x06\0\0\0", 4));
    std::string badKind = "CTRE";
    put32(badKind, 1);
    put32(badKind, 2);

    const std::pair<std::string, const char*> rows[] = {
        {"CTRE", "/csgtree request body too short"},
        {"ERTC" + std::string(8, '\0'), "/csgtree: bad magic (expected 'CTRE')"},
        {tree(leafNode(cube()), 2), "/csgtree: unsupported protocol version"},
        {twelve, "/csgtree: out-of-bounds read"},
        {tree(leafNode(cube())), "/csgtree: root must be an internal node (nothing to evaluate)"},
        {chain(257), "/csgtree: tree deeper than 256 levels (corrupt payload?)"},
        {fiveChildren, "/csgtree: out-of-bounds read"},
        {sixChildren, "/csgtree: childCount inconsistent with request size"},
        {tree(internalNode(3, 0, {leafNode(cube())})), "/csgtree: invalid opType"},
        {badKind, "/csgtree: unknown node kind (corrupt payload?)"},
        {tree(internalNode(0, 0, {})), "/csgtree: internal node with no child"},
        {tree(internalNode(1, 3, {leafNode(cube()), leafNode(cube()), leafNode(cube())})),
         "/csgtree: invalid solidsCount for subtract (must be in [1, childCount-1])"},
    };
    for (const auto& [body, message] : rows) EXPECT_EQ(errorOf("/csgtree", body), message);

    CerrToString quiet;
    EXPECT_EQ(post("/csgtree", chain(256)).status, "HTTP/1.1 200 OK");
    // A node claiming four billion children is bounded by the body, not allocated.
    std::string huge = "CTRE";
    put32(huge, 1);
    for (const std::uint32_t v : {1u, 0u, 0u, 0xFFFFFFFFu}) put32(huge, v);
    EXPECT_EQ(errorOf("/csgtree", huge), "/csgtree: childCount inconsistent with request size");
}

TEST(Repair, ClosedSoupsRebuiltOthersUnchanged)
{
    CerrToString log;
    std::vector<float> open = soupOf(cube());
    open.resize(30 * 3);
    const Reply r = post("/repair", repairBody({soupOf(cube()), open, {}, soupOf(cube(3, 0, 0))}));
    ASSERT_EQ(r.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.meta["repairedCount"], 2);
    EXPECT_EQ(r.meta["counts"], json::array({8, 30, 0, 8}));
    EXPECT_EQ(r.meta["idxCounts"], json::array({36, 30, 0, 36}));
    // The unchanged soup comes back with trivial indices after its 30 positions.
    const std::size_t openAt = 8 * 12 + 36 * 4;
    std::vector<std::uint32_t> indices(30);
    std::memcpy(indices.data(), r.arrays.data() + openAt + 30 * 12, 30 * 4);
    for (std::uint32_t i = 0; i < 30; ++i) EXPECT_EQ(indices[i], i);
    EXPECT_NE(log.text().find("[POST /repair] 4 mesh(es), "), std::string::npos);
    EXPECT_NE(log.text().find(" ms (2/4 actually repaired, 2 unchanged fallback)\n"), std::string::npos);
}

TEST(Repair, SoupsThatTouchThemselvesAreRepairedAsTheirUnion)
{
    CerrToString quiet;
    struct Case {
        const char* name;
        Mesh mesh;
        std::size_t vertices;
        double volume;
    };
    const Case cases[] = {
        {"sharing a vertex", joined({cube(), cube(1, 1, 1)}), 16, 2},
        {"sharing an edge", joined({cube(), cube(1, 1, 0)}), 16, 2},
        {"sharing a face", joined({cube(), cube(1, 0, 0)}), 12, 2}, // one box
        {"inside out", inverted(cube()), 8, 1},
        // Mirrored as a whole, the sheets that meet are wound inward where they do.
        {"inside out, sharing a face", inverted(joined({cube(), cube(1, 0, 0)})), 12, 2},
        {"inside out, sharing an edge", inverted(joined({cube(), cube(1, 1, 0)})), 16, 2},
    };
    for (const Case& c : cases) {
        const Reply r = post("/repair", repairBody({soupOf(c.mesh)}));
        ASSERT_EQ(r.meta["repairedCount"], 1) << c.name;
        EXPECT_EQ(r.meta["counts"][0], c.vertices) << c.name;
        Mesh out;
        out.positions = floatsAt(r.arrays, 0, 3 * c.vertices);
        out.indices.resize(r.meta["idxCounts"][0].get<std::size_t>());
        std::memcpy(out.indices.data(), r.arrays.data() + 12 * c.vertices, 4 * out.indices.size());
        const Solid solid = Solid::fromMesh(out.positions, out.indices);
        EXPECT_NEAR(solid.volume(), c.volume, 1e-9) << c.name;
        // Outward as sent: the signed volume of the triangles as they stand.
        double sixVolume = 0;
        for (std::size_t t = 0; t < out.indices.size(); t += 3) {
            const float* a = &out.positions[3 * out.indices[t]];
            const float* b = &out.positions[3 * out.indices[t + 1]];
            const float* d = &out.positions[3 * out.indices[t + 2]];
            sixVolume += a[0] * (b[1] * d[2] - b[2] * d[1]) - a[1] * (b[0] * d[2] - b[2] * d[0]) +
                         a[2] * (b[0] * d[1] - b[1] * d[0]);
        }
        EXPECT_NEAR(sixVolume / 6, c.volume, 1e-6) << c.name;
    }
}

TEST(Repair, ManySoupsComeBackInRequestOrder)
{
    CerrToString quiet;
    std::vector<std::vector<float>> soups;
    for (int i = 0; i < 12; ++i) soups.push_back(i % 3 ? soupOf(cube(float(i), 0, 0)) : std::vector<float>(9, 0.0f));
    const Reply r = post("/repair", repairBody(soups));
    EXPECT_EQ(r.meta["repairedCount"], 8);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(r.meta["counts"][i], i % 3 ? 8 : 3) << i;
}

TEST(MeshDecoders, SmoothAndRepairErrors)
{
    std::string smoothNone;
    putF(smoothNone, 30);
    put32(smoothNone, 0);
    std::string smoothMany;
    putF(smoothMany, 30);
    put32(smoothMany, 100);
    std::string smoothCut = smoothBody(30, {cube(), cube()});
    smoothCut.pop_back();
    Mesh wild = cube();
    wild.indices[0] = 1000;
    std::string repairFour;
    put32(repairFour, 1);
    put32(repairFour, 4);
    repairFour += std::string(48, '\0');
    std::string repairMany;
    put32(repairMany, 5);
    std::string repairCut = repairBody({soupOf(cube())});
    repairCut.resize(repairCut.size() - 1);

    const std::tuple<const char*, std::string, const char*> rows[] = {
        {"/smooth", "1234567", "/smooth request body too short"},
        {"/smooth", smoothNone, "/smooth: at least 1 mesh required"},
        {"/smooth", smoothMany, "/smooth: meshCount inconsistent with request size (corrupt header)"},
        {"/smooth", smoothCut, "/smooth: truncated mesh"},
        {"/smooth", smoothBody(30, {wild}), "/smooth: vertex index out of range"},
        {"/repair", "abc", "/repair request body too short"},
        {"/repair", std::string(4, '\0'), "/repair: at least 1 mesh required"},
        {"/repair", repairMany, "/repair: meshCount inconsistent with request size (corrupt header)"},
        {"/repair", repairFour, "/repair: nVert not a multiple of 3 (non-indexed triangle soup expected)"},
        {"/repair", repairCut, "/repair: truncated mesh"},
    };
    for (const auto& [path, body, message] : rows) EXPECT_EQ(errorOf(path, body), message) << path;

    CerrToString quiet;
    Mesh empty;
    EXPECT_EQ(post("/smooth", smoothBody(30, {empty}) + "tail").meta["counts"], json::array({0}));
}
