// Crease-angle normal smoothing: an indexed mesh with per-vertex normals that are smooth
// across gentle edges and sharp across creases.
//
// After welding, triangles are grouped by a breadth-first flood fill across shared edges,
// joining a neighbour when its normal is within the crease angle of the triangle being
// expanded (not of the group's first triangle, so a group can follow a gently curving
// surface through any total angle). Each vertex gets one copy per group meeting at it;
// a copy's normal is the corner-angle-weighted sum of its group's face normals.
//
// The triangles on an edge are found from the vertex-to-triangle lists, not from a table
// of edges: the triangles holding both ends of edge (a, b) are those of the shorter of the
// two lists that also hold the other end, met in increasing order as an edge table built
// in triangle order would list them. That saves hashing 3T edges into a table several
// times the mesh's size, which on large meshes cost more than everything else together.
// A degenerate edge (a, a) belongs to the triangles that hold a at two corners or more.
// Every stage but the flood fill is split across threads on large meshes.
#include "mesh_services/mesh_services_internal.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <thread>

namespace {

// Below this, a length is treated as zero and not divided by.
constexpr double kTinyLength = 1e-20;
constexpr std::uint32_t kUnvisited = std::numeric_limits<std::uint32_t>::max();
// Below this many elements per thread a stage runs on the calling thread alone.
constexpr std::size_t kParallelGrain = 1 << 16;

struct Vec3 {
    double x, y, z;
};

// Runs body(begin, end) over [0, count) in at most `threads` contiguous ranges. An error
// in any range is raised here once all have ended; when no thread can be started, the
// ranges left run on the calling thread.
template <typename Body>
void forRanges(std::size_t count, unsigned threads, const Body& body)
{
    const std::size_t parts = std::clamp<std::size_t>(count / kParallelGrain, 1, std::max(1u, threads));
    if (parts == 1) {
        body(std::size_t{0}, count);
        return;
    }
    std::vector<std::exception_ptr> errors(parts);
    const auto run = [&](std::size_t part) {
        try {
            body(count * part / parts, count * (part + 1) / parts);
        } catch (...) {
            errors[part] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(parts - 1);
    std::size_t started = 1;
    try {
        for (; started < parts; ++started) helpers.emplace_back(run, started);
    } catch (...) {
        // Threads already started must still be joined below; the rest run here.
    }
    run(0);
    for (std::size_t part = started; part < parts; ++part) run(part);
    for (std::thread& helper : helpers) helper.join();
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
}

template <typename T>
std::unique_ptr<T[]> uninitialised(std::size_t count)
{
    return std::unique_ptr<T[]>(new T[count]);
}

Vec3 point(const float* p, std::uint32_t v) { return {p[3 * v], p[3 * v + 1], p[3 * v + 2]}; }

// Unit face normals in float32, as the corners are stored.
void faceNormals(const float* p, const std::uint32_t* idx, std::size_t t, float* normals, unsigned threads)
{
    forRanges(t, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t f = begin; f < end; ++f) {
            const float* a = &p[3 * idx[3 * f]];
            const float* b = &p[3 * idx[3 * f + 1]];
            const float* c = &p[3 * idx[3 * f + 2]];
            const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
            const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            const float n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
            float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            if (!(length >= kTinyLength)) length = 1.0f; // degenerate: a near-zero normal stays
            for (int k = 0; k < 3; ++k) normals[3 * f + k] = n[k] / length;
        }
    });
}

// Triangles per vertex in compressed form: offsets (count + 1) and entries, each list in
// increasing triangle order, a triangle listed once per corner it holds the vertex at.
struct Incidence {
    std::vector<std::uint32_t> offsets;
    std::unique_ptr<std::uint32_t[]> entries;

    std::uint32_t size(std::uint32_t v) const { return offsets[v + 1] - offsets[v]; }
};

Incidence vertexTriangles(const std::uint32_t* idx, std::size_t corners, std::size_t vertexCount)
{
    Incidence l;
    l.offsets.assign(vertexCount + 1, 0);
    for (std::size_t i = 0; i < corners; ++i) ++l.offsets[idx[i] + 1];
    for (std::size_t v = 0; v < vertexCount; ++v) l.offsets[v + 1] += l.offsets[v];
    l.entries = uninitialised<std::uint32_t>(corners);
    // Filled from the back through each list's end, which walks down to the list's start
    // and leaves it one place up: no cursor array. Then shifted back into place.
    for (std::size_t i = corners; i-- > 0;) l.entries[--l.offsets[idx[i] + 1]] = static_cast<std::uint32_t>(i / 3);
    for (std::size_t v = 0; v < vertexCount; ++v) l.offsets[v] = l.offsets[v + 1];
    l.offsets[vertexCount] = static_cast<std::uint32_t>(corners);
    return l;
}

bool holds(const std::uint32_t* tri, std::uint32_t v) { return tri[0] == v || tri[1] == v || tri[2] == v; }
int cornersAt(const std::uint32_t* tri, std::uint32_t v) { return (tri[0] == v) + (tri[1] == v) + (tri[2] == v); }

std::vector<std::uint32_t> smoothingGroups(const float* normals, const std::uint32_t* idx, std::size_t t,
                                           const Incidence& incidence, double k)
{
    std::vector<std::uint32_t> group(t, kUnvisited);
    const auto queue = uninitialised<std::uint32_t>(t);
    std::uint32_t groups = 0;
    for (std::size_t start = 0; start < t; ++start) {
        if (group[start] != kUnvisited) continue;
        group[start] = groups;
        std::size_t tail = 0;
        queue[tail++] = static_cast<std::uint32_t>(start);
        for (std::size_t head = 0; head < tail; ++head) {
            const std::uint32_t q = queue[head];
            const float* nq = &normals[3 * q];
            for (int e = 0; e < 3; ++e) {
                std::uint32_t a = idx[3 * q + e], b = idx[3 * q + (e + 1) % 3];
                if (incidence.size(b) < incidence.size(a)) std::swap(a, b);
                for (std::uint32_t i = incidence.offsets[a]; i < incidence.offsets[a + 1]; ++i) {
                    const std::uint32_t u = incidence.entries[i];
                    if (group[u] != kUnvisited) continue;
                    const std::uint32_t* tri = &idx[3 * u];
                    if (a == b ? cornersAt(tri, a) < 2 : !holds(tri, b)) continue;
                    const float* nu = &normals[3 * u];
                    const double dot = double(nu[0]) * nq[0] + double(nu[1]) * nq[1] + double(nu[2]) * nq[2];
                    if (!(dot >= k)) continue; // NaN normals never join
                    group[u] = group[q];
                    queue[tail++] = u;
                }
            }
        }
        ++groups;
    }
    return group;
}

// Interior angle at corner v of triangle t.
double cornerAngle(const float* p, const std::uint32_t* tri, std::uint32_t v)
{
    int at = 0;
    while (at < 2 && tri[at] != v) ++at;
    const Vec3 pv = point(p, v), ph = point(p, tri[(at + 1) % 3]), pp = point(p, tri[(at + 2) % 3]);
    const Vec3 e1{ph.x - pv.x, ph.y - pv.y, ph.z - pv.z};
    const Vec3 e2{pp.x - pv.x, pp.y - pv.y, pp.z - pv.z};
    double l1 = std::sqrt(e1.x * e1.x + e1.y * e1.y + e1.z * e1.z);
    double l2 = std::sqrt(e2.x * e2.x + e2.y * e2.y + e2.z * e2.z);
    if (l1 < kTinyLength) l1 = 1;
    if (l2 < kTinyLength) l2 = 1;
    const double c = (e1.x * e2.x + e1.y * e2.y + e1.z * e2.z) / (l1 * l2);
    return std::acos(std::clamp(c, -1.0, 1.0));
}

// Distinct groups of v's triangles, in order of first appearance, written to `out`
// (room for the list's length); returns how many.
std::uint32_t vertexGroups(const Incidence& incidence, const std::vector<std::uint32_t>& group, std::uint32_t v,
                           std::uint32_t* out)
{
    std::uint32_t n = 0;
    for (std::uint32_t i = incidence.offsets[v]; i < incidence.offsets[v + 1]; ++i) {
        const std::uint32_t g = group[incidence.entries[i]];
        if (std::find(out, out + n, g) == out + n) out[n++] = g;
    }
    return n;
}


SmoothedMesh smoothWelded(const std::vector<float>& positions, const std::vector<std::uint32_t>& indices, double k,
                          unsigned threads)
{
    const std::size_t vertexCount = positions.size() / 3;
    const std::size_t triangleCount = indices.size() / 3;
    const float* p = positions.data();
    const std::uint32_t* idx = indices.data();

    const auto normals = uninitialised<float>(3 * triangleCount);
    faceNormals(p, idx, triangleCount, normals.get(), threads);
    const Incidence incidence = vertexTriangles(idx, indices.size(), vertexCount);
    const std::vector<std::uint32_t> group =
        smoothingGroups(normals.get(), idx, triangleCount, incidence, k);

    // Copies: per vertex, the distinct groups of its triangles in order of appearance,
    // counted first so each range of vertices knows where its copies start.
    std::vector<std::uint32_t> firstCopy(vertexCount + 1, 0);
    forRanges(vertexCount, threads, [&](std::size_t begin, std::size_t end) {
        std::vector<std::uint32_t> scratch;
        for (std::size_t v = begin; v < end; ++v) {
            scratch.resize(incidence.size(static_cast<std::uint32_t>(v)));
            firstCopy[v + 1] = vertexGroups(incidence, group, static_cast<std::uint32_t>(v), scratch.data());
        }
    });
    for (std::size_t v = 0; v < vertexCount; ++v) firstCopy[v + 1] += firstCopy[v];
    const std::size_t copies = firstCopy[vertexCount];
    const auto copyGroup = uninitialised<std::uint32_t>(copies);

    SmoothedMesh out;
    out.positions.resize(3 * copies);
    out.normals.resize(3 * copies);
    forRanges(vertexCount, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t v = begin; v < end; ++v) {
            const auto vertex = static_cast<std::uint32_t>(v);
            vertexGroups(incidence, group, vertex, &copyGroup[firstCopy[v]]);
            for (std::uint32_t c = firstCopy[v]; c < firstCopy[v + 1]; ++c) {
                Vec3 sum{0, 0, 0};
                for (std::uint32_t i = incidence.offsets[v]; i < incidence.offsets[v + 1]; ++i) {
                    const std::uint32_t t = incidence.entries[i];
                    if (group[t] != copyGroup[c]) continue;
                    const double w = cornerAngle(p, &idx[3 * t], vertex);
                    sum.x += w * normals[3 * t];
                    sum.y += w * normals[3 * t + 1];
                    sum.z += w * normals[3 * t + 2];
                }
                double length = std::sqrt(sum.x * sum.x + sum.y * sum.y + sum.z * sum.z);
                if (length < kTinyLength) length = 1;
                out.normals[3 * c] = static_cast<float>(sum.x / length);
                out.normals[3 * c + 1] = static_cast<float>(sum.y / length);
                out.normals[3 * c + 2] = static_cast<float>(sum.z / length);
                std::copy_n(&p[3 * v], 3, &out.positions[3 * c]);
            }
        }
    });

    out.indices.resize(indices.size());
    forRanges(triangleCount, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t)
            for (int corner = 0; corner < 3; ++corner) {
                const std::uint32_t v = idx[3 * t + corner];
                std::uint32_t c = firstCopy[v];
                while (copyGroup[c] != group[t]) ++c;
                out.indices[3 * t + corner] = c;
            }
    });
    return out;
}

} // namespace

SmoothedMesh smoothMesh(std::vector<float> positions, std::vector<std::uint32_t> indices, double k, unsigned threads)
{
    weldVertices(positions, indices);
    return smoothWelded(positions, indices, k, threads);
}

SmoothedMesh smoothMesh(const MeshView& mesh, double k, unsigned threads)
{
    const IndexedMesh welded = weldedCopy(mesh);
    return smoothWelded(welded.positions, welded.indices, k, threads);
}
