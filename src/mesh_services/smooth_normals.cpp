// Crease-angle normal smoothing: an indexed mesh with per-vertex normals that are smooth
// across gentle edges and sharp across creases.
//
// After welding, triangles are grouped by a breadth-first flood fill across shared edges,
// joining a neighbour when its normal is within the crease angle of the triangle being
// expanded (not of the group's first triangle, so a group can follow a gently curving
// surface through any total angle). Each vertex gets one copy per group meeting at it;
// a copy's normal is the corner-angle-weighted sum of its group's face normals.
// Linear apart from hashing edges; flat arrays throughout (compressed incidence lists,
// one open-addressing edge table).
#include "mesh_services/mesh_services_internal.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Below this, a length is treated as zero and not divided by.
constexpr double kTinyLength = 1e-20;
constexpr std::uint32_t kUnvisited = std::numeric_limits<std::uint32_t>::max();

struct Vec3 {
    double x, y, z;
};

Vec3 point(const std::vector<float>& p, std::uint32_t v) { return {p[3 * v], p[3 * v + 1], p[3 * v + 2]}; }

// Unit face normals in float32, as the corners are stored.
std::vector<float> faceNormals(const std::vector<float>& p, const std::vector<std::uint32_t>& idx)
{
    const std::size_t t = idx.size() / 3;
    std::vector<float> normals(3 * t);
    for (std::size_t f = 0; f < t; ++f) {
        const float* a = &p[3 * idx[3 * f]];
        const float* b = &p[3 * idx[3 * f + 1]];
        const float* c = &p[3 * idx[3 * f + 2]];
        const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        float n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (!(length >= kTinyLength)) length = 1.0f; // degenerate: a near-zero normal stays
        for (int k = 0; k < 3; ++k) normals[3 * f + k] = n[k] / length;
    }
    return normals;
}

// Compressed lists: offsets (count + 1) and entries.
struct Lists {
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> entries;
};

Lists vertexTriangles(const std::vector<std::uint32_t>& idx, std::size_t vertexCount)
{
    Lists l;
    l.offsets.assign(vertexCount + 1, 0);
    for (const std::uint32_t v : idx) ++l.offsets[v + 1];
    for (std::size_t v = 0; v < vertexCount; ++v) l.offsets[v + 1] += l.offsets[v];
    l.entries.resize(idx.size());
    std::vector<std::uint32_t> fill(l.offsets.begin(), l.offsets.end() - 1);
    for (std::size_t i = 0; i < idx.size(); ++i) l.entries[fill[idx[i]]++] = static_cast<std::uint32_t>(i / 3);
    return l;
}

// Triangles per undirected edge. edgeOf[3t + e] names the list of edge e of triangle t
// (edges (a,b), (b,c), (c,a)); each list holds its triangles in increasing order.
struct EdgeLists {
    std::vector<std::uint32_t> edgeOf;
    Lists lists;
};

EdgeLists edgeTriangles(const std::vector<std::uint32_t>& idx, std::size_t vertexCount)
{
    const std::size_t t = idx.size() / 3;
    std::size_t slots = 1;
    while (slots < 2 * 3 * t) slots <<= 1; // at most half full
    constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> keys(slots, kEmpty);
    std::vector<std::uint32_t> ids(slots);

    EdgeLists e;
    e.edgeOf.resize(3 * t);
    std::vector<std::uint32_t> counts;
    counts.reserve(3 * t / 2 + 1);
    for (std::size_t f = 0; f < t; ++f)
        for (int k = 0; k < 3; ++k) {
            const std::uint64_t u = idx[3 * f + k], v = idx[3 * f + (k + 1) % 3];
            const std::uint64_t key = std::min(u, v) * vertexCount + std::max(u, v);
            std::size_t slot = (key * 0x9E3779B97F4A7C15ull >> 20) & (slots - 1);
            while (keys[slot] != kEmpty && keys[slot] != key) slot = (slot + 1) & (slots - 1);
            if (keys[slot] == kEmpty) {
                keys[slot] = key;
                ids[slot] = static_cast<std::uint32_t>(counts.size());
                counts.push_back(0);
            }
            e.edgeOf[3 * f + k] = ids[slot];
            ++counts[ids[slot]];
        }
    e.lists.offsets.assign(counts.size() + 1, 0);
    for (std::size_t g = 0; g < counts.size(); ++g) e.lists.offsets[g + 1] = e.lists.offsets[g] + counts[g];
    e.lists.entries.resize(3 * t);
    std::vector<std::uint32_t> fill(e.lists.offsets.begin(), e.lists.offsets.end() - 1);
    for (std::size_t i = 0; i < 3 * t; ++i) e.lists.entries[fill[e.edgeOf[i]]++] = static_cast<std::uint32_t>(i / 3);
    return e;
}

std::vector<std::uint32_t> smoothingGroups(const std::vector<float>& normals, const EdgeLists& edges, double k)
{
    const std::size_t t = normals.size() / 3;
    std::vector<std::uint32_t> group(t, kUnvisited);
    std::vector<std::uint32_t> queue;
    queue.reserve(t);
    std::uint32_t groups = 0;
    for (std::size_t start = 0; start < t; ++start) {
        if (group[start] != kUnvisited) continue;
        group[start] = groups;
        queue.clear();
        queue.push_back(static_cast<std::uint32_t>(start));
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::uint32_t q = queue[head];
            const float* nq = &normals[3 * q];
            for (int e = 0; e < 3; ++e) {
                const std::uint32_t list = edges.edgeOf[3 * q + e];
                for (std::uint32_t i = edges.lists.offsets[list]; i < edges.lists.offsets[list + 1]; ++i) {
                    const std::uint32_t u = edges.lists.entries[i];
                    if (group[u] != kUnvisited) continue;
                    const float* nu = &normals[3 * u];
                    const double dot = double(nu[0]) * nq[0] + double(nu[1]) * nq[1] + double(nu[2]) * nq[2];
                    if (!(dot >= k)) continue; // NaN normals never join
                    group[u] = group[q];
                    queue.push_back(u);
                }
            }
        }
        ++groups;
    }
    return group;
}

// Interior angle at corner v of triangle t.
double cornerAngle(const std::vector<float>& p, const std::uint32_t* tri, std::uint32_t v)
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

} // namespace

SmoothedMesh smoothMesh(std::vector<float> positions, std::vector<std::uint32_t> indices, double k)
{
    weldVertices(positions, indices);
    const std::size_t vertexCount = positions.size() / 3;
    const std::size_t triangleCount = indices.size() / 3;
    const std::vector<float> normals = faceNormals(positions, indices);
    const Lists incidence = vertexTriangles(indices, vertexCount);
    const std::vector<std::uint32_t> group = smoothingGroups(normals, edgeTriangles(indices, vertexCount), k);

    // Copies: per vertex, the distinct groups of its triangles in order of appearance.
    std::vector<std::uint32_t> firstCopy(vertexCount + 1, 0);
    std::vector<std::uint32_t> copyGroup;
    copyGroup.reserve(vertexCount);
    for (std::size_t v = 0; v < vertexCount; ++v) {
        firstCopy[v] = static_cast<std::uint32_t>(copyGroup.size());
        for (std::uint32_t i = incidence.offsets[v]; i < incidence.offsets[v + 1]; ++i) {
            const std::uint32_t g = group[incidence.entries[i]];
            if (std::find(copyGroup.begin() + firstCopy[v], copyGroup.end(), g) == copyGroup.end())
                copyGroup.push_back(g);
        }
    }
    firstCopy[vertexCount] = static_cast<std::uint32_t>(copyGroup.size());

    SmoothedMesh out;
    out.positions.resize(3 * copyGroup.size());
    out.normals.resize(3 * copyGroup.size());
    for (std::size_t v = 0; v < vertexCount; ++v)
        for (std::uint32_t c = firstCopy[v]; c < firstCopy[v + 1]; ++c) {
            Vec3 sum{0, 0, 0};
            for (std::uint32_t i = incidence.offsets[v]; i < incidence.offsets[v + 1]; ++i) {
                const std::uint32_t t = incidence.entries[i];
                if (group[t] != copyGroup[c]) continue;
                const double w = cornerAngle(positions, &indices[3 * t], static_cast<std::uint32_t>(v));
                sum.x += w * normals[3 * t];
                sum.y += w * normals[3 * t + 1];
                sum.z += w * normals[3 * t + 2];
            }
            double length = std::sqrt(sum.x * sum.x + sum.y * sum.y + sum.z * sum.z);
            if (length < kTinyLength) length = 1;
            out.normals[3 * c] = static_cast<float>(sum.x / length);
            out.normals[3 * c + 1] = static_cast<float>(sum.y / length);
            out.normals[3 * c + 2] = static_cast<float>(sum.z / length);
            std::copy_n(&positions[3 * v], 3, &out.positions[3 * c]);
        }

    out.indices.resize(indices.size());
    for (std::size_t t = 0; t < triangleCount; ++t)
        for (int k3 = 0; k3 < 3; ++k3) {
            const std::uint32_t v = indices[3 * t + k3];
            std::uint32_t c = firstCopy[v];
            while (copyGroup[c] != group[t]) ++c;
            out.indices[3 * t + k3] = c;
        }
    return out;
}
