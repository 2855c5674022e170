// A solid from a welded float mesh: its closed sheets, how they meet, which are cavities,
// and the union of those that touch or overlap.
#include "solid_kernel/solid_contacts.h"

#include <cmath>

using namespace solid_kernel;

namespace {

// The float mesh as exact points and triangles: only referenced vertices, and only
// triangles with three distinct corners.
struct Soup {
    std::vector<CheckKernel::Point_3> points;
    std::vector<solid_sheets::Triangle> triangles;
};
Soup soupOf(const std::vector<float>& positions, const std::vector<std::uint32_t>& indices)
{
    Soup soup;
    std::vector<std::uint32_t> remap(positions.size() / 3, UINT32_MAX);
    soup.triangles.reserve(indices.size() / 3);
    for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
        const std::uint32_t a = indices[t], b = indices[t + 1], c = indices[t + 2];
        if (a == b || b == c || c == a) continue;
        solid_sheets::Triangle triangle{};
        const std::uint32_t corner[3] = {a, b, c};
        for (int k = 0; k < 3; ++k) {
            std::uint32_t& slot = remap[corner[k]];
            if (slot == UINT32_MAX) {
                slot = static_cast<std::uint32_t>(soup.points.size());
                soup.points.emplace_back(positions[3 * corner[k]], positions[3 * corner[k] + 1],
                                         positions[3 * corner[k] + 2]);
            }
            triangle[k] = slot;
        }
        soup.triangles.push_back(triangle);
    }
    return soup;
}

// How the closed pieces of a soup lie and meet, and so what becomes of them.
struct Reading {
    enum class Verdict {
        Build,     // pieces as they are (apart, or sheets that meet as operands do)
        Empty,     // nothing closed with area
        ByWinding, // a surface that crosses or touches itself: read by what it winds around
        Cancelled, // faces that bound nothing go, and the rest is read again
        Refused,
    };
    Verdict verdict = Verdict::Build;
    SolidStatus refusal = SolidStatus::Ok;
    std::vector<CheckMesh> pieces;
    std::vector<bool> outermost, redundant, material;
    Contact contact = Contact::None;
    bool pinched = false;
    std::vector<solid_sheets::Triangle> remaining; // when cancelled
};

// The closed pieces of a soup, without their flat faces, and how they touch.
Reading readPieces(const Soup& soup)
{
    Reading r;
    const auto give = [&](Reading::Verdict verdict, SolidStatus refusal = SolidStatus::Ok) {
        r.verdict = verdict;
        r.refusal = refusal;
        return std::move(r);
    };
    bool selfTouching = false; // a piece touches itself face to face
    bool sheetsMeet = false;   // pieces meet where their triangles alone cannot tell how
    std::optional<std::vector<solid_sheets::Triangle>> cancelled;
    try {
        const auto sheets = solid_sheets::buildSheets(soup.points, soup.triangles);
        if (!sheets || !meshesFromSheets(soup.points, *sheets, r.pieces))
            return give(Reading::Verdict::Refused, SolidStatus::NotClosedManifold);
        r.pinched = sheets->split;
        for (CheckMesh& piece : r.pieces)
            if (!dropDegenerateFaces(piece)) return give(Reading::Verdict::Refused, SolidStatus::NotClosedManifold);
        r.pieces.erase(std::remove_if(r.pieces.begin(), r.pieces.end(), [](const CheckMesh& m) { return m.is_empty(); }),
                       r.pieces.end());
        if (r.pieces.empty()) return give(Reading::Verdict::Empty);
        CheckMesh all;
        std::vector<std::size_t> pieceOf; // per face of `all`
        for (std::size_t i = 0; i < r.pieces.size(); ++i) {
            all += r.pieces[i];
            pieceOf.resize(all.number_of_faces(), i);
        }
        std::vector<FacePair> touching;
        FacePair crossing;
        r.contact = selfContact(all, touching, crossing);
        r.pinched = r.pinched || (r.pieces.size() > 1 && r.contact != Contact::None);
        if (r.contact == Contact::Crossing) {
            // Triangles of different pieces that meet without shared corners: pieces set side
            // by side (a block against a larger face) or overlapping; their union joins
            // them, below. Each piece must then be clear of itself.
            if (pieceOf[crossing.first.idx()] == pieceOf[crossing.second.idx()]) return give(Reading::Verdict::ByWinding);
            for (const CheckMesh& piece : r.pieces) {
                std::vector<FacePair> own;
                if (selfContact(piece, own, crossing) != Contact::None) return give(Reading::Verdict::ByWinding);
            }
            sheetsMeet = true;
        }
        if (r.contact == Contact::Faces) {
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
            cancelled = withoutCancellingFaces(soup.points, soup.triangles, pairs);
        }
        // The corefinement cannot be given a surface that touches itself.
        if (!cancelled && selfTouching) return give(Reading::Verdict::ByWinding);
        if (!cancelled && !orientPieces(r.pieces, r.outermost, r.redundant, r.material))
            return give(Reading::Verdict::Refused, SolidStatus::NotClosedManifold);
        // Sheets that meet are joined as solids of their own, which a cavity or an island
        // in one is not; material nested in material is.
        for (std::size_t i = 0; sheetsMeet && i < r.pieces.size(); ++i)
            if (!r.outermost[i] && !(r.redundant[i] && r.material[i])) return give(Reading::Verdict::ByWinding);
    } catch (const std::exception&) {
        // The toolkit refuses input it cannot handle by throwing; that is a status here.
        return give(Reading::Verdict::Refused, SolidStatus::SelfIntersecting);
    }
    if (cancelled) {
        r.remaining = std::move(*cancelled);
        return give(Reading::Verdict::Cancelled);
    }
    return give(Reading::Verdict::Build);
}

// The pieces as the solid's parts, with exact coordinates (floats convert exactly):
// apart, each that adds material; meeting, each sheet a solid of its own, joined by their
// union.
Solid builtFromPieces(Reading& r)
{
    Solid solid;
    const auto partOf = [&](std::size_t i, bool pinchedPart) {
        Part part;
        copyWithExactPoints(r.pieces[i], part.mesh);
        numberPlanes(part.mesh);
        part.box = boxOf(part.mesh);
        part.pinched = pinchedPart;
        part.outward = r.outermost[i] || (r.redundant[i] && r.material[i]);
        return part;
    };
    if (r.contact == Contact::None) {
        // Pieces apart from one another: what lies in material of the same operand adds nothing.
        for (std::size_t i = 0; i < r.pieces.size(); ++i)
            if (!r.redundant[i]) solid.impl().parts.push_back(partOf(i, r.pinched));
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
    std::vector<bool> pinchedSheet(r.pieces.size());
    for (std::size_t i = 0; i < r.pieces.size(); ++i) pinchedSheet[i] = touchesItself(r.pieces[i]);
    std::vector<Solid> sheets(r.pieces.size());
    for (std::size_t i = 0; i < r.pieces.size(); ++i) sheets[i].impl().parts.push_back(partOf(i, pinchedSheet[i]));
    // An operand is the material of all its pieces: sheets that touch are one solid, and
    // pieces that overlap (parts placed under a rotation, rounded to float, overlap by a
    // hair where they touched; bodies may interfere) are joined by their union too.
    return batchBoolean(std::move(sheets), BooleanOp::Union);
}

Solid refused(SolidStatus status)
{
    Solid solid;
    solid.impl().status = status;
    return solid;
}

Solid solidOfMesh(const std::vector<float>& positions, const std::vector<std::uint32_t>& indices)
{
    for (const float c : positions)
        if (!std::isfinite(c)) return refused(SolidStatus::NonFiniteVertex);
    const Soup soup = soupOf(positions, indices);
    if (soup.triangles.empty()) return Solid();

    Reading reading = readPieces(soup);
    switch (reading.verdict) {
    case Reading::Verdict::Empty: return Solid();
    case Reading::Verdict::Refused: return refused(reading.refusal);
    case Reading::Verdict::ByWinding:
        try {
            Solid solid;
            if (resolveByWinding(reading.pieces, solid.impl().parts)) return solid;
        } catch (const std::exception&) {
            // As a refusal by the toolkit while reading the pieces.
        }
        return refused(SolidStatus::SelfIntersecting);
    case Reading::Verdict::Cancelled: {
        // Built again without the cancelled faces: what remains is checked like any input.
        std::vector<float> remaining;
        remaining.reserve(3 * soup.points.size());
        for (const auto& p : soup.points)
            for (int k = 0; k < 3; ++k) remaining.push_back(static_cast<float>(p[k])); // float-born, exact
        std::vector<std::uint32_t> kept;
        kept.reserve(3 * reading.remaining.size());
        for (const auto& t : reading.remaining) kept.insert(kept.end(), t.begin(), t.end());
        return Solid::fromMesh(remaining, kept);
    }
    case Reading::Verdict::Build: break;
    }
    return builtFromPieces(reading);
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
