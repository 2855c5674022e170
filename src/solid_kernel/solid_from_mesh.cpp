// A solid from a welded float mesh: its closed sheets, how they meet, which are cavities,
// and the union of those that touch or overlap.
#include "solid_kernel/solid_contacts.h"

#include <cmath>

using namespace solid_kernel;

namespace {

Solid solidOfMesh(const std::vector<float>& positions, const std::vector<std::uint32_t>& indices)
{
    Solid solid;
    Solid::Impl& s = solid.impl();
    for (const float c : positions)
        if (!std::isfinite(c)) {
            s.status = SolidStatus::NonFiniteVertex;
            return solid;
        }

    // Only referenced vertices, and only triangles with three distinct corners.
    const std::size_t vertexCount = positions.size() / 3;
    std::vector<std::uint32_t> remap(vertexCount, UINT32_MAX);
    std::vector<CheckKernel::Point_3> points;
    std::vector<solid_sheets::Triangle> triangles;
    triangles.reserve(indices.size() / 3);
    for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
        const std::uint32_t a = indices[t], b = indices[t + 1], c = indices[t + 2];
        if (a == b || b == c || c == a) continue;
        solid_sheets::Triangle triangle{};
        const std::uint32_t corner[3] = {a, b, c};
        for (int k = 0; k < 3; ++k) {
            std::uint32_t& slot = remap[corner[k]];
            if (slot == UINT32_MAX) {
                slot = static_cast<std::uint32_t>(points.size());
                points.emplace_back(positions[3 * corner[k]], positions[3 * corner[k] + 1], positions[3 * corner[k] + 2]);
            }
            triangle[k] = slot;
        }
        triangles.push_back(triangle);
    }
    if (triangles.empty()) return solid;

    const auto refuse = [&](SolidStatus status) {
        s.status = status;
        s.parts.clear();
        return std::move(solid);
    };
    std::vector<CheckMesh> pieces;
    // A surface that crosses or touches itself is read by what it winds around.
    const auto resolved = [&]() -> Solid {
        std::vector<Part> parts;
        if (!resolveByWinding(pieces, parts)) return refuse(SolidStatus::SelfIntersecting);
        s.parts = std::move(parts);
        return std::move(solid);
    };
    std::vector<bool> outermost, redundant, material;
    Contact contact = Contact::None;
    bool pinched = false;
    bool selfTouching = false; // a piece touches itself face to face
    bool sheetsMeet = false;   // pieces meet where their triangles alone cannot tell how
    std::optional<std::vector<solid_sheets::Triangle>> cancelled;
    try {
        const auto sheets = solid_sheets::buildSheets(points, triangles);
        if (!sheets || !meshesFromSheets(points, *sheets, pieces)) return refuse(SolidStatus::NotClosedManifold);
        pinched = sheets->split;
        for (CheckMesh& piece : pieces)
            if (!dropDegenerateFaces(piece)) return refuse(SolidStatus::NotClosedManifold);
        pieces.erase(std::remove_if(pieces.begin(), pieces.end(), [](const CheckMesh& m) { return m.is_empty(); }),
                     pieces.end());
        if (pieces.empty()) return solid;
        CheckMesh all;
        std::vector<std::size_t> pieceOf; // per face of `all`
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            all += pieces[i];
            pieceOf.resize(all.number_of_faces(), i);
        }
        std::vector<FacePair> touching;
        FacePair crossing;
        contact = selfContact(all, touching, crossing);
        pinched = pinched || (pieces.size() > 1 && contact != Contact::None);
        if (contact == Contact::Crossing) {
            // Triangles of different pieces that meet without shared corners: pieces set side
            // by side (a block against a larger face) or overlapping; their union joins
            // them, below. Each piece must then be clear of itself.
            if (pieceOf[crossing.first.idx()] == pieceOf[crossing.second.idx()]) return resolved();
            for (const CheckMesh& piece : pieces) {
                std::vector<FacePair> own;
                if (selfContact(piece, own, crossing) != Contact::None) return resolved();
            }
            sheetsMeet = true;
        }
        if (contact == Contact::Faces) {
            std::vector<std::pair<ContactJudge::Tri, ContactJudge::Tri>> pairs;
            const auto triangle = [&](CheckMesh::Face_index f) {
                ContactJudge::Tri t;
                int k = 0;
                for (const auto v : CGAL::vertices_around_face(all.halfedge(f), all)) t[k++] = all.point(v);
                return t;
            };
            for (const auto& [f, g] : touching) {
                pairs.emplace_back(triangle(f), triangle(g));
                selfTouching = selfTouching || pieceOf[f.idx()] == pieceOf[g.idx()];
            }
            cancelled = withoutCancellingFaces(points, triangles, pairs);
        }
        // The corefinement cannot be given a surface that touches itself.
        if (!cancelled && selfTouching) return resolved();
        if (!cancelled && !orientPieces(pieces, outermost, redundant, material))
            return refuse(SolidStatus::NotClosedManifold);
        // Sheets that meet are joined as solids of their own, which a cavity or an island
        // in one is not; material nested in material is.
        for (std::size_t i = 0; sheetsMeet && i < pieces.size(); ++i)
            if (!outermost[i] && !(redundant[i] && material[i])) return resolved();
    } catch (const std::exception&) {
        // The toolkit refuses input it cannot handle by throwing; that is a status here.
        return refuse(SolidStatus::SelfIntersecting);
    }

    if (cancelled) {
        // Built again without the cancelled faces: what remains is checked like any input.
        std::vector<float> remaining;
        remaining.reserve(3 * points.size());
        for (const auto& p : points)
            for (int k = 0; k < 3; ++k) remaining.push_back(static_cast<float>(p[k])); // float-born, exact
        std::vector<std::uint32_t> kept;
        kept.reserve(3 * cancelled->size());
        for (const auto& t : *cancelled) kept.insert(kept.end(), t.begin(), t.end());
        return Solid::fromMesh(remaining, kept);
    }

    // The solid itself keeps exact coordinates (floats convert exactly).
    const auto partOf = [&](std::size_t i, bool pinchedPart) {
        Part part;
        copyWithExactPoints(pieces[i], part.mesh);
        numberPlanes(part.mesh);
        part.box = boxOf(part.mesh);
        part.pinched = pinchedPart;
        part.outward = outermost[i] || (redundant[i] && material[i]);
        return part;
    };
    if (contact == Contact::None) {
        // Pieces apart from one another: what lies in material of the same operand adds nothing.
        for (std::size_t i = 0; i < pieces.size(); ++i)
            if (!redundant[i]) s.parts.push_back(partOf(i, pinched));
        return solid;
    }
    // Each sheet becomes a solid of its own, pinched only where it touches itself: the
    // sheets then meet as separate operands do.
    const auto touchesItself = [](const CheckMesh& piece) {
        std::vector<CheckKernel::Point_3> at;
        for (const auto v : piece.vertices()) at.push_back(piece.point(v));
        std::sort(at.begin(), at.end());
        return std::adjacent_find(at.begin(), at.end()) != at.end();
    };
    std::vector<bool> pinchedSheet(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) pinchedSheet[i] = touchesItself(pieces[i]);
    std::vector<Solid> sheets(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) sheets[i].impl().parts.push_back(partOf(i, pinchedSheet[i]));
    // An operand is the material of all its pieces: sheets that touch are one solid, and
    // pieces that overlap (parts placed under a rotation, rounded to float, overlap by a
    // hair where they touched; bodies may interfere) are joined by their union too.
    return batchBoolean(std::move(sheets), BooleanOp::Union);
}

} // namespace

Solid Solid::fromMesh(const std::vector<float>& positions, const std::vector<std::uint32_t>& indices)
{
    Solid solid = solidOfMesh(positions, indices);
    if (solid.status() != SolidStatus::NotClosedManifold) return solid;
    // Where sheets share an edge, each triangle is paired with its neighbour across the
    // material its facing puts behind it. A mirrored soup (every triangle turned, sheets
    // that touch wound inward) puts it on the wrong side and pairs the sheets through one
    // another; turned round, it pairs as sent the right way, and its pieces are oriented
    // afterwards as any are.
    std::vector<std::uint32_t> turned = indices;
    for (std::size_t t = 0; t + 2 < turned.size(); t += 3) std::swap(turned[t + 1], turned[t + 2]);
    Solid again = solidOfMesh(positions, turned);
    return again.status() == SolidStatus::Ok ? std::move(again) : std::move(solid);
}
