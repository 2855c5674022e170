// The HTTP request reader, fed in pieces of a size the input chooses, then the access
// check and the tuning query of whatever path arrived.
#include "server/server_internal.h"
#include "support/memory_connection.h"

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static std::stringbuf sink;
    std::cerr.rdbuf(&sink);
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    MemoryConnection connection(std::string(reinterpret_cast<const char*>(data + 1), size - 1), piece);
    HttpRequest request;
    try {
        if (!readRequest(connection, request)) return 0;
    } catch (const std::length_error&) {
        return 0; // a declared length no machine can hold: the reader's refusal
    }
    setAccessPolicy({"http://localhost:5173"}, 8765);
    admitRequest(connection, request);
    setAccessPolicy({}, 8765);
    parseTuningQuery(request.path);
    engineSettings = EngineSettings{};
    sink.str({});
    return 0;
}
