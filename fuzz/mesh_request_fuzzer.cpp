// One mesh endpoint (chosen at build time: ORLIMO_FUZZ_ENDPOINT) run whole on the input
// as its request body: the decoders, the CSG tree reader and the solid kernel, with the
// checks of a Release build. What the endpoint throws the server turns into its error
// reply; here it is the expected end of most inputs. Inputs above the target's cap are
// refused, so that they never enter its corpus.
#include "mesh_services/mesh_services.h"

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > ORLIMO_FUZZ_MAX_INPUT) return -1;
    static std::stringbuf sink;
    static const MeshHandler handler = meshHandlerFor(ORLIMO_FUZZ_ENDPOINT);
    std::cerr.rdbuf(&sink);
    try {
        handler(ORLIMO_FUZZ_ENDPOINT, std::string(reinterpret_cast<const char*>(data), size));
    } catch (...) {
    }
    sink.str({});
    return 0;
}
