/*
 * Turns tessellated meshes into bytes, either as one document for a whole list or as a
 * self-contained record for a single mesh. Both writers finish the JSON text first, because its
 * length goes in front of it, then allocate the whole buffer once and copy the arrays in behind
 * the text. The JSON helpers append fragments that end in a comma, so the writer must add further
 * members and close the object. The document writer walks the meshes twice, and both walks must
 * keep the same order and sizes for the offsets to hold.
 */
#include "mesh_document/mesh_document.h"

#include "common/common.h"
#include "log/log.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Writes byte by byte, so `out` needs no alignment: 0x01020304 is stored as 04 03 02 01.
void putU32(std::uint8_t* out, std::uint32_t v)
{
    out[0] = static_cast<std::uint8_t>(v);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v >> 16);
    out[3] = static_cast<std::uint8_t>(v >> 24);
}

// Copies the arrays as little-endian bytes (the host order on every supported machine).
static_assert(std::endian::native == std::endian::little, "document writer assumes little-endian");

// Returns the end of what it wrote, where the next mesh starts. The caller must have reserved
// arrayBytes(mesh) bytes at `out`.
std::uint8_t* copyArrays(std::uint8_t* out, const MeshData& mesh)
{
    const std::size_t posBytes = mesh.positions.size() * sizeof(float);
    const std::size_t idxBytes = mesh.indices.size() * sizeof(std::uint32_t);
    // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
    if (posBytes) std::memcpy(out, mesh.positions.data(), posBytes);
    if (idxBytes) std::memcpy(out + posBytes, mesh.indices.data(), idxBytes);
    return out + posBytes + idxBytes;
}

std::uint64_t arrayBytes(const MeshData& mesh)
{
    return 4ull * mesh.positions.size() + 4ull * mesh.indices.size();
}

// A colour component or alpha as written: within [0, 1] whatever a file declared (a
// component of 1.E400 must not become "nan" in the JSON).
float unitInterval(float value, float fallback)
{
    // Tested first because clamp's comparisons are all false for NaN and would let it through.
    // Infinities need no such test: they clamp to 0 or 1.
    if (std::isnan(value)) return fallback;
    return std::clamp(value, 0.0f, 1.0f);
}

// "name" and "color" members, with the trailing comma.
void appendNameAndColour(std::string& json, const MeshData& mesh, bool withAlpha)
{
    json += "{\"name\":\"";
    appendJsonEscaped(json, mesh.name);
    json += "\",";
    if (!mesh.hasColor) {
        json += "\"color\":null,";
        return;
    }
    json += "\"color\":{\"r\":";
    appendNumber(json, unitInterval(mesh.r, 0));
    json += ",\"g\":";
    appendNumber(json, unitInterval(mesh.g, 0));
    json += ",\"b\":";
    appendNumber(json, unitInterval(mesh.b, 0));
    // A NaN alpha falls back to 1, so it counts as opaque and is left out.
    if (const float a = unitInterval(mesh.a, 1); withAlpha && a < 1.0f) {
        json += ",\"a\":";
        appendNumber(json, a);
    }
    json += "},";
}

void appendFaces(std::string& json, const MeshData& mesh, bool withAlpha)
{
    if (mesh.faceColors.empty()) return;
    json += "\"faces\":[";
    for (std::size_t i = 0; i < mesh.faceColors.size(); ++i) {
        const FaceColorRange& f = mesh.faceColors[i];
        if (i) json += ',';
        json += '[';
        appendNumber(json, unitInterval(f.r, 0));
        json += ',';
        appendNumber(json, unitInterval(f.g, 0));
        json += ',';
        appendNumber(json, unitInterval(f.b, 0));
        json += ',' + std::to_string(f.firstIndex) + ',' + std::to_string(f.indexCount);
        // Alpha comes last, so the first five elements keep their positions whether or not it is
        // present.
        if (const float a = unitInterval(f.a, 1); withAlpha && a < 1.0f) {
            json += ',';
            appendNumber(json, a);
        }
        json += ']';
    }
    json += "],";
}

// Prints only when the whole percentage changes, and for the last mesh. With n = 200, i = 0 stays
// at 0% and prints nothing, while i = 1 reaches 1% and prints.
void reportProgress(std::size_t i, std::size_t n)
{
    const std::size_t d = i + 1;
    const auto p = static_cast<long long>(static_cast<double>(d) * 100.0 / static_cast<double>(n));
    const auto q = static_cast<long long>(static_cast<double>(i) * 100.0 / static_cast<double>(n));
    if (p == q && d != n) return;
    printProgress("STEP -> TMSH", static_cast<double>(d) / static_cast<double>(n),
                  std::to_string(p) + "%  (" + std::to_string(d) + "/" + std::to_string(n) + ")");
}

} // namespace

std::vector<std::uint8_t> writeMeshDocument(const std::vector<MeshData>& meshes, double elapsedMs,
                                            const std::string& metadata)
{
    endProgressLine();
    std::string json = "{\"success\":true,\"source\":\"tervane-orlimo-engine/3.1\",";
    if (!metadata.empty()) {
        // Inserted as it stands, so it must already be a complete JSON value.
        json += "\"metadata\":";
        json += metadata;
        json += ',';
    }
    json += "\"meshCount\":" + std::to_string(meshes.size()) + ",\"tessMs\":";
    appendNumber(json, elapsedMs);
    json += ",\"meshes\":[";

    // Kept in 64 bits so that passing the 32-bit limit is detected below instead of wrapping.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < meshes.size(); ++i) {
        const MeshData& mesh = meshes[i];
        if (i) json += ',';
        appendNameAndColour(json, mesh, true);
        appendFaces(json, mesh, true);
        const std::uint64_t posOffset = offset;
        // Sizes count floats, not vertices: a first mesh with 9 floats and 3 indices gets
        // posOffset 0 and idxOffset 36, and the next mesh starts at 48.
        const std::uint64_t idxOffset = posOffset + 4ull * mesh.positions.size();
        offset = idxOffset + 4ull * mesh.indices.size();
        if (offset > kMaxU32)
            throw std::runtime_error("TMSH: binary section exceeds 4 GiB (offsets are 32-bit)");
        json += "\"posOffset\":" + std::to_string(posOffset) + ",\"posCount\":" +
                std::to_string(mesh.positions.size()) + ",\"idxOffset\":" + std::to_string(idxOffset) +
                ",\"idxCount\":" + std::to_string(mesh.indices.size()) + "}";
        reportProgress(i, meshes.size());
    }
    json += "]}";
    // The outer remainder turns a padding of 4 into 0: 101 bytes get 3 spaces, 104 get none.
    json.append((4 - json.size() % 4) % 4, ' ');
    if (json.size() > kMaxU32) throw std::runtime_error("TMSH: JSON header exceeds 4 GiB");

    std::vector<std::uint8_t> document(16 + json.size() + offset);
    std::memcpy(document.data(), "TMSH", 4);
    putU32(document.data() + 4, 1);
    putU32(document.data() + 8, static_cast<std::uint32_t>(json.size()));
    putU32(document.data() + 12, static_cast<std::uint32_t>(offset));
    std::memcpy(document.data() + 16, json.data(), json.size());
    std::uint8_t* out = document.data() + 16 + json.size();
    for (const MeshData& mesh : meshes) out = copyArrays(out, mesh);
    return document;
}

std::vector<std::uint8_t> meshRecord(const MeshData& mesh)
{
    std::string json;
    appendNameAndColour(json, mesh, false);
    appendFaces(json, mesh, false);
    json += "\"posCount\":" + std::to_string(mesh.positions.size()) + ",\"idxCount\":" +
            std::to_string(mesh.indices.size()) + "}";
    // The 4 is the length prefix, so the limit covers the whole record.
    if (json.size() + arrayBytes(mesh) + 4 > kMaxU32)
        throw std::runtime_error("mesh record exceeds 4 GiB");

    std::vector<std::uint8_t> record(4 + json.size() + arrayBytes(mesh));
    putU32(record.data(), static_cast<std::uint32_t>(json.size()));
    std::memcpy(record.data() + 4, json.data(), json.size());
    // No padding precedes the arrays, so their start depends on the JSON length; the indices
    // follow 4 * posCount bytes later.
    copyArrays(record.data() + 4 + json.size(), mesh);
    return record;
}
