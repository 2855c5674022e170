// One input of the HTTP request fuzzer: the reader fed in pieces of a size the input's
// first byte chooses, then the access check and the tuning query of whatever path
// arrived. Shared with the tests, which replay the fuzzer's regressions through it.
#pragma once

#include "server/server_internal.h"
#include "support/memory_connection.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

inline void readAdmitAndTune(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return;
    const std::size_t piece = 1 + data[0] % 64;
    MemoryConnection connection(std::string(reinterpret_cast<const char*>(data + 1), size - 1), piece);
    HttpRequest request;
    try {
        if (!readRequest(connection, request)) return;
    } catch (const std::length_error&) {
        return; // a declared length no machine can hold: the reader's refusal
    }
    setAccessPolicy({"http://localhost:5173"}, 8765);
    admitRequest(connection, request);
    setAccessPolicy({}, 8765);
    parseTuningQuery(request.path);
    engineSettings = EngineSettings{};
}
