// One mesh endpoint (chosen at build time: ORLIMO_FUZZ_ENDPOINT) run whole on the input
// as its request body, through a memory connection: the decoders, the CSG tree reader
// and the solid kernel, with the checks of a Release build.
#include "mesh_services/mesh_services.h"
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
    static const bool registered = [] {
        setPostHandler("/csg", handleCsg);
        setPostHandler("/csgtree", handleCsgTree);
        setPostHandler("/smooth", handleSmooth);
        setPostHandler("/repair", handleRepair);
        return true;
    }();
    (void)registered;
    std::cerr.rdbuf(&sink);
    MemoryConnection connection;
    HttpRequest request;
    request.method = "POST";
    request.path = ORLIMO_FUZZ_ENDPOINT;
    request.body.assign(reinterpret_cast<const char*>(data), size);
    request.contentLength = size;
    routeRequest(connection, request);
    sink.str({});
    return 0;
}
