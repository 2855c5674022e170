// The replies of /csg and /csgtree: their JSON, refusals in words, the binary layout and
// the summary line's tail.
#include "mesh_services/mesh_services_internal.h"

#include "common/common.h"

// Turns a measured boolean result and the per-operand statuses into the pieces that both handlers
// assemble. Refusals travel two ways: as a JSON list spliced in through the tail, and as one
// sentence the handler stores in the result's warning. Origins are flattened first, then counted
// in the JSON and sent as the last binary part. The JSON and the summary tail read the mesh sizes,
// so both must be built before csgReply takes the result's arrays.
const char* solidStatusText(SolidStatus status)
{
    switch (status) {
    case SolidStatus::Ok: return "a closed solid";
    case SolidStatus::NonFiniteVertex: return "a coordinate is NaN or infinite";
    case SolidStatus::NotClosedManifold: return "the surface is open, folded or inconsistently oriented, or too flat to orient";
    case SolidStatus::SelfIntersecting: return "the surface crosses itself";
    case SolidStatus::BooleanFailed: return "a boolean could not produce a result";
    }
    return "unknown status";
}

// The fragment brings its own leading comma, or is empty when nothing was refused, so callers can
// join it blindly. An index counts accepted entries too: with only the second of three refused,
// the list holds index 1.
std::string refusedJson(const char* key, const std::vector<SolidStatus>& statuses)
{
    std::string list;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        if (statuses[i] == SolidStatus::Ok) continue;
        if (!list.empty()) list += ',';
        list += "{\"index\":" + std::to_string(i) + ",\"status\":" + std::to_string(static_cast<int>(statuses[i])) + ",\"reason\":\"" +
                jsonEscape(solidStatusText(statuses[i])) + "\"}";
    }
    return list.empty() ? std::string() : ",\"" + std::string(key) + "\":[" + list + "]";
}

// Names only the first refusal; an empty string means none, which the handlers test before setting
// the warning.
std::string refusalWarning(const char* noun, const std::vector<SolidStatus>& statuses)
{
    for (std::size_t i = 0; i < statuses.size(); ++i)
        if (statuses[i] != SolidStatus::Ok)
            return std::string(noun) + " " + std::to_string(i) + " cannot be combined: " + solidStatusText(statuses[i]);
    return {};
}

// The tail must be empty or start with a comma, since it lands straight after the csgMs number.
std::string csgJson(const CsgResult& result, double csgMs, const std::string& tail)
{
    std::string json = "{\"success\":true,\"vertCount\":" + std::to_string(result.mesh.positions.size() / 3) +
                       ",\"triCount\":" + std::to_string(result.mesh.indices.size() / 3) + ",\"volume\":";
    appendNumber(json, result.volume);
    json += ",\"surfaceArea\":";
    appendNumber(json, result.area);
    json += std::string(",\"manifold\":") + (result.status == SolidStatus::Ok ? "true" : "false");
    json += std::string(",\"isEmpty\":") + (result.empty ? "true" : "false");
    json += ",\"genus\":" + std::to_string(result.genus) + ",\"csgMs\":";
    appendNumber(json, csgMs);
    json += tail;
    if (!result.warning.empty()) json += ",\"warning\":\"" + jsonEscape(result.warning) + "\"";
    return json + "}";
}

std::vector<std::uint32_t> originPairs(const std::vector<TriangleOrigin>& origins)
{
    std::vector<std::uint32_t> pairs;
    pairs.reserve(2 * origins.size());
    for (const TriangleOrigin& o : origins) pairs.insert(pairs.end(), {o.operand, o.triangle});
    return pairs;
}

// Counts pairs, not numbers: 6 values give 2 x 3, so idCount is 3. When asked for, a count of 0 is
// still written.
std::string originsJson(bool asked, const std::vector<std::uint32_t>& pairs)
{
    return asked ? ",\"idCount\":" + std::to_string(pairs.size() / 2) : std::string();
}

MeshReply csgReply(CsgResult result, const std::string& json, std::vector<std::uint32_t> origins)
{
    MeshReply reply;
    reply.chunked = true;
    const auto length = static_cast<std::uint32_t>(json.size());
    // Low byte first whatever the host's byte order: a length of 300 goes out as 44, 1, 0, 0.
    reply.append(std::string{static_cast<char>(length), static_cast<char>(length >> 8),
                             static_cast<char>(length >> 16), static_cast<char>(length >> 24)});
    reply.append(json);
    reply.append(std::move(result.mesh.positions));
    reply.append(std::move(result.mesh.indices));
    reply.append(std::move(origins));
    return reply;
}

std::string csgSummaryTail(const CsgResult& result, double csgMs)
{
    std::string line = " -> " + std::to_string(result.mesh.positions.size() / 3) + " verts, " +
                       std::to_string(result.mesh.indices.size() / 3) + " tris, volume=" + formatNumber(result.volume) +
                       ", area=" + formatNumber(result.area);
    if (result.empty) line += ", EMPTY";
    return line + ", " + formatNumber(csgMs) + " ms\n";
}
