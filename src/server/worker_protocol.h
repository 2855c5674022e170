// The frames between the server and its worker process, over a Unix stream socket that
// the worker finds as file descriptor `kWorkerFd`.
//
// A frame is a 9-byte head, then its payload:
//
//   offset  size  field
//   0       1     type (one ASCII letter, below)
//   1       8     payload length in bytes, uint64 little-endian
//
// Every number in a payload is little-endian; doubles travel as the little-endian bytes
// of their IEEE-754 binary64 pattern, flags as one byte (0 or 1). A payload's "rest" is
// every byte after its fields, and may be empty.
//
//   type  from    payload
//   'R'   server  an import: f64 deviation (a fraction of a body's extent), i64 triangle
//                 budget (<= 0: none), f64 forced deflection (mm, <= 0: none), f64 root
//                 cap (mm, the cap in force), u8 streaming; rest: the STEP body
//   'Q'   server  a mesh request: u32 length + path (its query included); rest: its body
//   'L'   worker  one insertion into the worker's log, as text; rest only
//   'M'   worker  one mesh record of a streaming import (mesh_document's layout); rest only
//   'G'   worker  where a streaming import is, as the JSON of a progress record; rest only
//   'T'   worker  mesher threads were just left running: i32 how many (the server keeps
//                 the total); sent the moment it happens, so that a worker the server ends
//                 at a deadline has told it already
//   'S'   worker  an import's figures, always before 'D' or 'E': i32 face count, f64
//                 elapsed ms, f64 root cap (mm, the cap in force after it); rest:
//                 metadata JSON, empty when the import failed
//   'D'   worker  an import's TMSH1 document; rest only
//   'P'   worker  a mesh request's reply: u8 chunked, u32 block count, then per block a
//                 u64 length and its bytes
//   'E'   worker  an import or a mesh request failed: u8 1 when it threw a std::exception, then its message
//                 as rest; u8 0 for anything else, with no rest
//   'Z'   worker  the request is done: i64 its peak resident size (KiB), u8 whether the
//                 worker now exits (the server then starts another)
//
// Each side reads and writes these layouts only through the functions below: decoding
// throws `ProtocolError` on a payload too short for its fields, on bytes beyond a layout
// without rest, and on a frame type not in the table.
#pragma once

#include "tessellation/tessellation.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace worker_protocol {

// The worker's end of its socket, placed there when it is started.
inline constexpr int kWorkerFd = 3;

enum class FrameType : char {
    ImportRequest = 'R',
    MeshRequest = 'Q',
    Log = 'L',
    Mesh = 'M',
    Progress = 'G',
    RunawayMeshers = 'T',
    Figures = 'S',
    Document = 'D',
    MeshReply = 'P',
    Error = 'E',
    Done = 'Z',
};
inline constexpr std::size_t kFrameHeadBytes = 9;

struct ProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct FrameHead {
    FrameType type = FrameType::Log;
    std::uint64_t length = 0;
};
std::string encodeFrameHead(FrameType type, std::uint64_t length);
// `head` holds at least kFrameHeadBytes; only those are read.
FrameHead decodeFrameHead(std::string_view head);

// What an import is asked to do, from the endpoint through the frame to the import: its
// tuning (forcedDeflection: the request's own deflection, mm), the cap in force before
// it, and whether its meshes stream.
struct ImportRequestFields {
    ImportTuning tuning;
    double rootCap = 1;
    bool streaming = false;
};

struct MeshRequestFields {
    std::string path;
};

// Blocks of bytes sent one after another (chunked: one chunk each); decoded, they point
// into the payload.
struct MeshReplyFields {
    bool chunked = false;
    std::vector<std::string_view> blocks;
};

struct ImportFigures {
    std::int32_t faceCount = 0;
    double elapsedMs = 0;
    double rootCap = 1;
    std::string metadata; // empty when the import failed
};

struct ImportError {
    bool standard = false; // a std::exception, whose text is `message`
    std::string message;
};

struct DoneFields {
    std::int64_t peakRssKb = 0;
    bool retire = false;
};

// Requests: the whole frame but its rest (the body), which the caller sends after it
// from where it lies. Decoding takes the payload and gives the rest in `body`.
std::string encodeImportRequest(const ImportRequestFields& fields, std::size_t bodyBytes);
ImportRequestFields decodeImportRequest(std::string_view payload, std::string_view& body);
std::string encodeMeshRequest(const MeshRequestFields& fields, std::size_t bodyBytes);
MeshRequestFields decodeMeshRequest(std::string_view payload, std::string_view& body);

// Replies: the payload alone.
std::string encodeRunawayMeshers(std::int32_t threads);
std::int32_t decodeRunawayMeshers(std::string_view payload);
std::string encodeFigures(const ImportFigures& figures);
ImportFigures decodeFigures(std::string_view payload);
std::string encodeError(const ImportError& error);
ImportError decodeError(std::string_view payload);
std::string encodeMeshReply(const MeshReplyFields& reply);
MeshReplyFields decodeMeshReply(std::string_view payload);
std::string encodeDone(const DoneFields& done);
DoneFields decodeDone(std::string_view payload);

} // namespace worker_protocol
