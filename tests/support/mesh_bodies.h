// Builders of the binary mesh request bodies and small test meshes.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mesh_bodies {

// Makes small triangle meshes and packs them into request bodies as raw bytes. The shape builders
// return indexed meshes, three floats per vertex and three indices per triangle; `record` turns
// one mesh into counts followed by both arrays, and the body builders put their own header words
// in front of such records. Tree bodies are built from the leaves up, since a parent takes its
// children as finished strings. Sizes and indices aren't checked, so a malformed mesh is written
// as it stands.
struct Mesh {
    std::vector<float> positions;
    std::vector<std::uint32_t> indices;
    std::size_t vertexCount() const { return positions.size() / 3; }
};

// Copies the value's bytes as they lie in memory, so the bodies carry the byte order of the
// machine running the tests.
inline void put32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
inline void putF(std::string& out, float v) { out.append(reinterpret_cast<const char*>(&v), 4); }

inline std::string record(const Mesh& m)
{
    std::string out;
    // The counts come from integer division while both arrays are appended whole, so lengths that
    // are multiples of three are needed for header and data to agree. A `cube()` takes 8 + 96 +
    // 144 = 248 bytes.
    put32(out, static_cast<std::uint32_t>(m.vertexCount()));
    put32(out, static_cast<std::uint32_t>(m.indices.size() / 3));
    out.append(reinterpret_cast<const char*>(m.positions.data()), 4 * m.positions.size());
    out.append(reinterpret_cast<const char*>(m.indices.data()), 4 * m.indices.size());
    return out;
}

inline std::string csgBody(std::uint32_t op, const std::vector<Mesh>& operands, std::uint32_t solidsCount = 0)
{
    std::string out;
    put32(out, op);
    put32(out, static_cast<std::uint32_t>(operands.size()));
    // Written as passed in, without comparing it with the number of operands.
    put32(out, solidsCount);
    for (const Mesh& m : operands) out += record(m);
    return out;
}

inline std::string smoothBody(float creaseDeg, const std::vector<Mesh>& meshes)
{
    std::string out;
    putF(out, creaseDeg);
    put32(out, static_cast<std::uint32_t>(meshes.size()));
    for (const Mesh& m : meshes) out += record(m);
    return out;
}

// Soups: every three vertices a triangle.
inline std::string repairBody(const std::vector<std::vector<float>>& soups)
{
    std::string out;
    put32(out, static_cast<std::uint32_t>(soups.size()));
    for (const auto& s : soups) {
        // Soups carry no index block: `soupOf(cube())` has 108 floats, giving a vertex count of 36
        // and 432 bytes of positions.
        put32(out, static_cast<std::uint32_t>(s.size() / 3));
        out.append(reinterpret_cast<const char*>(s.data()), 4 * s.size());
    }
    return out;
}

// CTRE trees: nodes in pre-order, then the whole body behind its magic and version.
inline std::string internalNode(std::uint32_t op, std::uint32_t solids, const std::vector<std::string>& children)
{
    std::string out;
    // The first word tells the node kinds apart, 1 here and 0 in `leafNode`.
    put32(out, 1);
    put32(out, op);
    put32(out, solids);
    // Counts direct children only, and no byte length is stored, so the next sibling is found only
    // by parsing the one before it.
    put32(out, static_cast<std::uint32_t>(children.size()));
    for (const std::string& c : children) out += c;
    return out;
}
inline std::string leafNode(const Mesh& m)
{
    std::string out;
    put32(out, 0);
    return out + record(m);
}
inline std::string tree(const std::string& root, std::uint32_t version = 1)
{
    // Four characters with no terminating zero; with the version after them, the root node starts
    // at byte 8.
    std::string out = "CTRE";
    put32(out, version);
    return out + root;
}

// All meshes in one, each keeping its own vertices.
inline Mesh joined(const std::vector<Mesh>& meshes)
{
    Mesh out;
    for (const Mesh& m : meshes) {
        // Taken before the positions are appended, while it still equals the number of vertices
        // already present. For two cubes the second gets base 8, so its index 3 becomes 11.
        const auto base = static_cast<std::uint32_t>(out.vertexCount());
        out.positions.insert(out.positions.end(), m.positions.begin(), m.positions.end());
        for (const std::uint32_t i : m.indices) out.indices.push_back(base + i);
    }
    return out;
}
// Every triangle turned: a mirrored (inside-out) object.
inline Mesh inverted(Mesh m)
{
    // Swapping two corners reverses the winding: (0, 2, 1) becomes (0, 1, 2). The mesh was passed
    // by value, so the caller's copy keeps its orientation.
    for (std::size_t t = 0; t < m.indices.size(); t += 3) std::swap(m.indices[t + 1], m.indices[t + 2]);
    return m;
}

// Axis-aligned cube with outward triangles; 8 shared corners.
inline Mesh cube(float x = 0, float y = 0, float z = 0, float size = 1)
{
    Mesh m;
    // The bits of k pick the corner: bit 0 moves along x, bit 1 along y, bit 2 along z. Corner 5
    // is thus (x + size, y, z + size).
    for (int k = 0; k < 8; ++k) {
        m.positions.push_back(x + ((k & 1) ? size : 0));
        m.positions.push_back(y + ((k & 2) ? size : 0));
        m.positions.push_back(z + ((k & 4) ? size : 0));
    }
    // Six indices per face, in the order low z, high z, low y, high y, low x, high x.
    // `cubeWithSplitFaces` relies on this grouping by six.
    m.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    return m;
}

// The same cube with every triangle's corners written out (36 vertices).
inline std::vector<float> soupOf(const Mesh& m)
{
    std::vector<float> soup;
    for (const std::uint32_t i : m.indices) soup.insert(soup.end(), &m.positions[3 * i], &m.positions[3 * i + 3]);
    return soup;
}

// The cube as 24 vertices: each face with its own four corners.
inline Mesh cubeWithSplitFaces()
{
    const Mesh c = cube();
    Mesh m;
    for (std::size_t f = 0; f < 6; ++f) {
        const std::uint32_t base = static_cast<std::uint32_t>(m.vertexCount());
        std::vector<std::uint32_t> corners;
        for (std::size_t k = 0; k < 6; ++k) {
            const std::uint32_t v = c.indices[6 * f + k];
            std::size_t at = 0;
            while (at < corners.size() && corners[at] != v) ++at;
            // Corners are shared within a face but not between faces. The first face, 0 2 1 1 2 3,
            // stores corners 0, 2, 1, 3 and gets local indices 0 1 2 2 1 3.
            if (at == corners.size()) {
                corners.push_back(v);
                m.positions.insert(m.positions.end(), &c.positions[3 * v], &c.positions[3 * v + 3]);
            }
            m.indices.push_back(base + static_cast<std::uint32_t>(at));
        }
    }
    return m;
}

// Closed cylinder around z: `segments` around, centre vertices on the caps.
inline Mesh cylinder(std::uint32_t segments)
{
    Mesh m;
    for (std::uint32_t ring = 0; ring < 2; ++ring)
        for (std::uint32_t i = 0; i < segments; ++i) {
            const double a = 2 * M_PI * i / segments;
            m.positions.insert(m.positions.end(), {float(std::cos(a)), float(std::sin(a)), float(ring)});
        }
    // The centres follow both rings: with 8 segments the rings take 0 to 15, the bottom centre is
    // 16 and the top one 17.
    const std::uint32_t bottom = 2 * segments, top = bottom + 1;
    m.positions.insert(m.positions.end(), {0, 0, 0, 0, 0, 1});
    for (std::uint32_t i = 0; i < segments; ++i) {
        // The wrap joins the last segment to vertex 0; without it the side would stay open.
        const std::uint32_t j = (i + 1) % segments;
        m.indices.insert(m.indices.end(), {i, j, segments + j, i, segments + j, segments + i});
        // The bottom fan runs j before i and the top fan i before j, so that both caps face
        // outwards.
        m.indices.insert(m.indices.end(), {bottom, j, i, top, segments + i, segments + j});
    }
    return m;
}

// A right prism over a regular n-gon of the given radius, from z0 to z1, its caps fanned
// from their centres (as `cylinder`) or from their first corner, as tessellators write
// the ends of shafts.
inline Mesh prism(std::uint32_t segments, float radius, float z0, float z1, bool centreFans = true)
{
    Mesh m;
    // The z0 ring comes first and the winding assumes z0 < z1; with the two exchanged the prism
    // would be inside out.
    for (const float z : {z0, z1})
        for (std::uint32_t i = 0; i < segments; ++i) {
            const double a = 2 * M_PI * i / segments;
            m.positions.insert(m.positions.end(), {float(radius * std::cos(a)), float(radius * std::sin(a)), z});
        }
    for (std::uint32_t i = 0; i < segments; ++i) {
        const std::uint32_t j = (i + 1) % segments;
        m.indices.insert(m.indices.end(), {i, j, segments + j, i, segments + j, segments + i});
    }
    if (centreFans) {
        const std::uint32_t bottom = 2 * segments, top = bottom + 1;
        m.positions.insert(m.positions.end(), {0, 0, z0, 0, 0, z1});
        for (std::uint32_t i = 0; i < segments; ++i) {
            const std::uint32_t j = (i + 1) % segments;
            m.indices.insert(m.indices.end(), {bottom, j, i, top, segments + i, segments + j});
        }
    } else {
        // Each cap takes segments - 2 triangles and no extra vertex. With 6 segments i runs from 1
        // to 4, starting with (0, 2, 1) below and (6, 7, 8) above.
        for (std::uint32_t i = 1; i + 1 < segments; ++i)
            m.indices.insert(m.indices.end(), {0, i + 1, i, segments, segments + i, segments + i + 1});
    }
    return m;
}

// Icosphere: a closed, finely and evenly tessellated sphere.
inline Mesh sphere(int subdivisions, float radius = 1, float cx = 0, float cy = 0, float cz = 0)
{
    const double t = (1 + std::sqrt(5.0)) / 2;
    std::vector<double> p = {-1, t, 0, 1, t, 0, -1, -t, 0, 1, -t, 0, 0, -1, t, 0, 1, t,
                             0, -1, -t, 0, 1, -t, t, 0, -1, t, 0, 1, -t, 0, -1, -t, 0, 1};
    std::vector<std::uint32_t> f = {0, 11, 5, 0, 5, 1, 0, 1, 7, 0, 7, 10, 0, 10, 11, 1, 5, 9, 5, 11, 4,
                                    11, 10, 2, 10, 7, 6, 7, 1, 8, 3, 9, 4, 3, 4, 2, 3, 2, 6, 3, 6, 8,
                                    3, 8, 9, 4, 9, 5, 2, 4, 11, 6, 2, 10, 8, 6, 7, 9, 8, 1};
    for (int s = 0; s < subdivisions; ++s) {
        std::vector<std::uint32_t> next;
        // Holds the midpoints of the current round, so the two triangles at an edge share one
        // vertex and the surface stays closed. The search is linear, so time grows with the square
        // of the edge count.
        std::vector<std::pair<std::uint64_t, std::uint32_t>> mids;
        const auto mid = [&](std::uint32_t a, std::uint32_t b) {
            // Neighbouring triangles run along their common edge in opposite directions; ordering
            // the ends gives (5, 11) and (11, 5) the same key.
            const std::uint64_t key = (std::uint64_t(std::min(a, b)) << 32) | std::max(a, b);
            for (const auto& [k, v] : mids)
                if (k == key) return v;
            const std::uint32_t v = static_cast<std::uint32_t>(p.size() / 3);
            for (int c = 0; c < 3; ++c) p.push_back((p[3 * a + c] + p[3 * b + c]) / 2);
            mids.emplace_back(key, v);
            return v;
        };
        for (std::size_t i = 0; i < f.size(); i += 3) {
            const std::uint32_t a = f[i], b = f[i + 1], c = f[i + 2];
            const std::uint32_t ab = mid(a, b), bc = mid(b, c), ca = mid(c, a);
            // Three corner triangles and the middle one, all wound like the parent. Each round
            // multiplies the triangles by four: 20, 80, 320.
            next.insert(next.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
        }
        f = std::move(next);
    }
    Mesh m;
    for (std::size_t i = 0; i < p.size(); i += 3) {
        // Midpoints stay on the flat faces of the icosahedron until here, where every vertex is
        // pushed out to the radius in one pass.
        const double l = std::sqrt(p[i] * p[i] + p[i + 1] * p[i + 1] + p[i + 2] * p[i + 2]);
        m.positions.insert(m.positions.end(), {float(cx + radius * p[i] / l), float(cy + radius * p[i + 1] / l),
                                               float(cz + radius * p[i + 2] / l)});
    }
    m.indices = std::move(f);
    return m;
}

} // namespace mesh_bodies
