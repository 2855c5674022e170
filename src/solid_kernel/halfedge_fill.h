// A halfedge mesh filled array by array from triangles whose edges are already paired:
// adding the faces one by one makes the mesh look up and relink each corner's fan, which
// cost several times more than everything else in rebuilding a large result.
//
// Included by the solid kernel only (the mesh type is the toolkit's).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace halfedge_fill {

// Fills `mesh` (emptied first) with `vertexCount` vertices at pointAt(v) and the triangles
// over them; twin[3t + k] is the partner of the halfedge from corner k to corner k + 1 of
// triangle t, and pairs must run opposite ways. False, with the mesh left in no useful
// state, when a vertex is on no triangle or its triangles form more than one fan: the
// halfedge mesh cannot hold either.
template <typename Mesh, typename PointAt>
bool fill(Mesh& mesh, std::size_t vertexCount, PointAt&& pointAt, const std::vector<std::array<std::uint32_t, 3>>& tris,
          const std::vector<std::uint32_t>& twin)
{
    using V = typename Mesh::Vertex_index;
    using H = typename Mesh::Halfedge_index;
    using F = typename Mesh::Face_index;
    const std::size_t halfedges = 3 * tris.size();
    mesh.clear();
    mesh.reserve(vertexCount, halfedges / 2, tris.size());
    for (std::size_t v = 0; v < vertexCount; ++v) mesh.add_vertex(pointAt(v));
    for (std::size_t e = 0; e < halfedges / 2; ++e) mesh.add_edge();
    for (std::size_t t = 0; t < tris.size(); ++t) mesh.add_face();

    // A mesh edge's two halfedges are numbered 2e and 2e + 1.
    std::vector<std::uint32_t> index(halfedges);
    std::uint32_t next = 0;
    for (std::uint32_t h = 0; h < halfedges; ++h)
        if (h < twin[h]) {
            index[h] = next;
            index[twin[h]] = next + 1;
            next += 2;
        }
    std::vector<std::uint32_t> incoming(vertexCount, 0);
    for (std::uint32_t h = 0; h < halfedges; ++h) {
        const std::uint32_t t = h / 3, k = h % 3;
        const V target(tris[t][(k + 1) % 3]);
        const H g(index[h]);
        mesh.set_target(g, target);
        mesh.set_next(g, H(index[3 * t + (k + 1) % 3]));
        mesh.set_face(g, F(t));
        mesh.set_halfedge(target, g);
        ++incoming[target.idx()];
    }
    for (std::uint32_t t = 0; t < tris.size(); ++t) mesh.set_halfedge(F(t), H(index[3 * t]));

    // Around each vertex, the walk from its halfedge must meet every triangle there.
    for (const V v : mesh.vertices()) {
        if (incoming[v.idx()] == 0) return false;
        std::uint32_t steps = 0;
        const H start = mesh.halfedge(v);
        H h = start;
        do {
            h = mesh.opposite(mesh.next(h));
            ++steps;
        } while (h != start && steps <= incoming[v.idx()]);
        if (steps != incoming[v.idx()]) return false;
    }
    return true;
}

} // namespace halfedge_fill
