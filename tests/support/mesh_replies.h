// Client-side readers of the engine's mesh replies: the TMSH1 document, the chunked mesh
// stream, and plain HTTP reply splitting. They check what a client relies on and throw
// std::runtime_error naming the first thing that is wrong.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace mesh_replies {

using nlohmann::json;

struct HttpReply {
    std::string statusLine;
    std::string head;
    std::string body; // de-chunked when the reply was chunked
    // One entry per HTTP chunk, without its framing; parseStream reads these and not the body.
    // Empty when the reply was not chunked.
    std::vector<std::string> chunks;
};

inline std::uint32_t u32(const std::string& bytes, std::size_t at)
{
    // The check comes before the copy, so a cut reply gives an exception and not a stray read.
    // memcpy is used because `at` need not be aligned.
    if (at + 4 > bytes.size()) throw std::runtime_error("read past the end at " + std::to_string(at));
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

inline HttpReply splitReply(const std::string& raw)
{
    HttpReply reply;
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) throw std::runtime_error("no header block in reply");
    // The blank line stays in the head, so even the last header ends in CRLF and the search for
    // the transfer encoding below can match it there.
    reply.head = raw.substr(0, headEnd + 4);
    reply.statusLine = raw.substr(0, raw.find("\r\n"));
    const std::string rest = raw.substr(headEnd + 4);
    if (reply.head.find("Transfer-Encoding: chunked\r\n") == std::string::npos) {
        reply.body = rest;
        return reply;
    }
    std::size_t at = 0;
    for (;;) {
        const std::size_t lineEnd = rest.find("\r\n", at);
        if (lineEnd == std::string::npos) throw std::runtime_error("chunk size line missing");
        // Chunk sizes are hexadecimal: "1a" is 26 bytes.
        const std::size_t size = std::stoul(rest.substr(at, lineEnd - at), nullptr, 16);
        at = lineEnd + 2;
        if (size == 0) {
            // Exactly one empty line may follow the zero chunk; trailers or further bytes are
            // refused.
            if (rest.substr(at) != "\r\n") throw std::runtime_error("bad stream terminator");
            return reply;
        }
        // The length is tested first, because compare throws its own exception when its position
        // is beyond the end.
        if (at + size + 2 > rest.size() || rest.compare(at + size, 2, "\r\n") != 0)
            throw std::runtime_error("chunk framing broken");
        reply.chunks.push_back(rest.substr(at, size));
        reply.body += reply.chunks.back();
        // Skips the data and its CRLF. In "3\r\nabc\r\n0\r\n\r\n" the data starts at 3, and the
        // next size line at 3 + 3 + 2 = 8.
        at += size + 2;
    }
}

struct Mesh {
    json meta;
    std::vector<float> positions;
    std::vector<std::uint32_t> indices;
};

// Shared by both parsers, so a mesh obeys the same rules whether it came in a document or in a
// stream. A mesh without "faces" skips the last check.
inline void checkMesh(const Mesh& mesh)
{
    if (mesh.positions.size() % 3 || mesh.indices.size() % 3)
        throw std::runtime_error("counts not multiples of 3 in " + mesh.meta.dump());
    const std::size_t vertices = mesh.positions.size() / 3;
    for (const std::uint32_t i : mesh.indices)
        if (i >= vertices) throw std::runtime_error("index out of range in " + mesh.meta["name"].dump());
    if (mesh.meta.contains("faces")) {
        // Elements 3 and 4 of a range are its start and its length, counted in indices. For 12
        // indices, (0, 6) and (6, 6) pass, while a second range starting at 5 or 7 throws.
        std::uint64_t next = 0;
        for (const json& range : mesh.meta["faces"]) {
            if (range[3].get<std::uint64_t>() != next) throw std::runtime_error("face ranges not adjacent");
            next += range[4].get<std::uint64_t>();
        }
        if (next != mesh.indices.size()) throw std::runtime_error("face ranges do not cover the indices");
    }
}

struct Document {
    json top;
    std::vector<Mesh> meshes;
};

// The head is 16 bytes: magic, version, JSON length J and binary length B. The JSON and the binary
// section follow and must fill the rest exactly.
inline Document parseDocument(const std::string& bytes)
{
    if (bytes.size() < 16 || bytes.compare(0, 4, "TMSH") != 0) throw std::runtime_error("not a TMSH document");
    if (u32(bytes, 4) != 1) throw std::runtime_error("version is not 1");
    const std::uint32_t j = u32(bytes, 8), b = u32(bytes, 12);
    // With a 16-byte head, this puts the binary section at a multiple of 4 from the start of the
    // document.
    if (j % 4) throw std::runtime_error("JSON length not a multiple of 4");
    // The 64-bit constant makes the sum 64 bits wide, so two large 32-bit lengths cannot wrap to a
    // matching size.
    if (bytes.size() != 16ull + j + b) throw std::runtime_error("document size disagrees with J and B");
    Document doc;
    doc.top = json::parse(bytes.substr(16, j));
    const std::string binary = bytes.substr(16 + j);
    // Where the next mesh must start, counted from the start of the binary section. Arrays lie
    // back to back: a first mesh with 24 position floats and 36 indices has its indices at 96, and
    // the second mesh starts at 240.
    std::uint64_t offset = 0;
    if (doc.top["meshCount"].get<std::size_t>() != doc.top["meshes"].size())
        throw std::runtime_error("meshCount disagrees with meshes");
    for (const json& m : doc.top["meshes"]) {
        const auto po = m["posOffset"].get<std::uint64_t>(), pc = m["posCount"].get<std::uint64_t>();
        const auto io = m["idxOffset"].get<std::uint64_t>(), ic = m["idxCount"].get<std::uint64_t>();
        if (po != offset || io != po + 4 * pc) throw std::runtime_error("offsets out of sequence");
        offset = io + 4 * ic;
        // Has to come before the vectors are sized and filled from these counts.
        if (offset > binary.size()) throw std::runtime_error("arrays beyond the binary section");
        Mesh mesh{m, std::vector<float>(pc), std::vector<std::uint32_t>(ic)};
        std::memcpy(mesh.positions.data(), binary.data() + po, 4 * pc);
        std::memcpy(mesh.indices.data(), binary.data() + io, 4 * ic);
        checkMesh(mesh);
        doc.meshes.push_back(std::move(mesh));
    }
    // Leftover bytes that no mesh claims are an error too.
    if (offset != b) throw std::runtime_error("binary section length disagrees with the meshes");
    return doc;
}

struct Stream {
    std::vector<Mesh> meshes;
    std::vector<json> progress; // progress records, in order (a stream asked with ?progress=1)
    json end; // the end or error record
};

// Each HTTP chunk must be exactly one record: a 32-bit JSON length, the JSON and, for a mesh, its
// positions and indices. Records split or merged across chunks are refused.
inline Stream parseStream(const HttpReply& reply)
{
    Stream stream;
    for (std::size_t k = 0; k < reply.chunks.size(); ++k) {
        const std::string& chunk = reply.chunks[k];
        const std::uint32_t l = u32(chunk, 0);
        if (4ull + l > chunk.size()) throw std::runtime_error("record JSON beyond its chunk");
        json meta = json::parse(chunk.substr(4, l));
        if (meta.contains("progress")) {
            if (chunk.size() != 4ull + l) throw std::runtime_error("progress record with trailing bytes");
            stream.progress.push_back(meta);
            continue;
        }
        // The "end" key alone makes a record the last one, and this is the only way to return;
        // running out of chunks without it throws.
        if (meta.contains("end")) {
            if (k + 1 != reply.chunks.size()) throw std::runtime_error("records after the end record");
            if (chunk.size() != 4ull + l) throw std::runtime_error("end record with trailing bytes");
            stream.end = meta;
            return stream;
        }
        const auto pc = meta["posCount"].get<std::uint64_t>(), ic = meta["idxCount"].get<std::uint64_t>();
        // Equality refuses both short and surplus data and guards the copies below. With 100 bytes
        // of JSON, 24 floats and 36 indices, the chunk must have 4 + 100 + 96 + 144 = 344 bytes.
        if (chunk.size() != 4 + l + 4 * pc + 4 * ic) throw std::runtime_error("mesh record size wrong");
        Mesh mesh{meta, std::vector<float>(pc), std::vector<std::uint32_t>(ic)};
        std::memcpy(mesh.positions.data(), chunk.data() + 4 + l, 4 * pc);
        std::memcpy(mesh.indices.data(), chunk.data() + 4 + l + 4 * pc, 4 * ic);
        checkMesh(mesh);
        stream.meshes.push_back(std::move(mesh));
    }
    throw std::runtime_error("stream without an end record");
}

inline bool validUtf8(const std::string& s)
{
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the number of continuation bytes: 0xC3 has one, 0xE2 two,
        // 0xF0 three. A continuation byte in lead position gives -1.
        const int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // For a longer sequence the last byte must lie inside the string, so a lone 0xC3 is
        // refused. The added 1 keeps plain ASCII from failing on the final character.
        if (extra < 0 || i + extra >= s.size() + (extra == 0)) return false;
        for (int k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += 1 + extra;
    }
    return true;
}

} // namespace mesh_replies
