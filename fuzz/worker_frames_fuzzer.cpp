// The worker's frames as either side decodes them: a frame head, then the payload decoder
// its type selects. Anything but a ProtocolError (a crash, a read past the input, an
// allocation the bytes did not ask for) is a finding.
#include "server/worker_protocol.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace worker_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        const FrameHead head = decodeFrameHead(input);
        const std::string_view payload = input.substr(kFrameHeadBytes);
        std::string_view body;
        switch (head.type) {
        case FrameType::ImportRequest: decodeImportRequest(payload, body); break;
        case FrameType::MeshRequest: decodeMeshRequest(payload, body); break;
        case FrameType::RunawayMeshers: decodeRunawayMeshers(payload); break;
        case FrameType::Figures: decodeFigures(payload); break;
        case FrameType::MeshReply: decodeMeshReply(payload); break;
        case FrameType::Error: decodeError(payload); break;
        case FrameType::Done: decodeDone(payload); break;
        case FrameType::Log:
        case FrameType::Mesh:
        case FrameType::Progress:
        case FrameType::Document: break; // bytes only
        }
    } catch (const ProtocolError&) {
    }
    return 0;
}
