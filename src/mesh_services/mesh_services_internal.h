// Inside the mesh services: the bounded reader of request bodies and the pieces of the
// boolean endpoints' replies.
#pragma once

#include "mesh_services/mesh_services.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Bounded little-endian reads of a request body; every failure throws the endpoint's
// own fixed message.
class BodyReader {
public:
    BodyReader(std::string_view body, std::string endpoint) : body_(body), endpoint_(std::move(endpoint)) {}
    std::uint32_t u32();
    float f32();
    // A mesh record: vertCount, triCount, positions, indices. truncatedMessage names the
    // record kind ("truncated operand"); indices must be below vertCount.
    IndexedMesh meshRecord(const char* truncatedMessage);
    // The same record checked alike but not copied; valid while the body is.
    MeshView meshView(const char* truncatedMessage);
    // A soup record: nVert (a multiple of 3), positions.
    TriangleSoup soupRecord();
    std::size_t offset() const { return offset_; }
    std::size_t size() const { return body_.size(); }
    [[noreturn]] void fail(std::string_view what) const;

private:
    std::string_view body_;
    std::string endpoint_;
    std::size_t offset_ = 0;
};

// What a solid status means, in words for replies and the log.
const char* solidStatusText(SolidStatus status);
// ",\"<key>\":[{\"index\":i,\"status\":s,\"reason\":\"...\"},...]" for the statuses
// that are not Ok, nothing when all are.
std::string refusedJson(const char* key, const std::vector<SolidStatus>& statuses);
// "<noun> i cannot be combined: <reason>" for the first status that is not Ok, or nothing.
std::string refusalWarning(const char* noun, const std::vector<SolidStatus>& statuses);
// The JSON text of /csg and /csgtree: the measures, then `tail` (",\"operandCount\":3" and
// the like), then the warning if any.
std::string csgJson(const CsgResult& result, double csgMs, const std::string& tail);

// The reply of /csg and /csgtree: u32 JSON length, the JSON, positions, indices, then
// the origins when asked for (u32 operand or leaf, u32 triangle, per result triangle).
MeshReply csgReply(CsgResult result, const std::string& json, std::vector<std::uint32_t> origins = {});
// A record's arrays copied out of the body, for the origins of a result.
SolidMesh meshOf(const MeshView& record);
// The origins as the reply's pairs, and the JSON that announces them (",\"idCount\":n"
// when asked, nothing otherwise).
std::vector<std::uint32_t> originPairs(const std::vector<TriangleOrigin>& origins);
std::string originsJson(bool asked, const std::vector<std::uint32_t>& pairs);
// " -> V verts, T tris, volume=.., area=..[, EMPTY], ms ms\n" of the summary lines.
std::string csgSummaryTail(const CsgResult& result, double csgMs);
