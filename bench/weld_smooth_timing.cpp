// Times the engine's welding and crease smoothing on one mesh file, in process.
//
// Usage: weld_smooth_timing mesh.bin creaseDeg repeats
//   mesh.bin: u32 vertexCount, u32 triangleCount, positions (f32 x 3), indices (u32 x 3).
// Prints one JSON line: best times in milliseconds, the output vertex counts and a digest of
// the welded and smoothed arrays.
#include "common/batch_runner.h"
#include "mesh_services/mesh_services.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

constexpr std::uint64_t kFnvBasis = 14695981039346656037ull;

// Fingerprint of the outputs, so a faster build can be checked against an older one byte for byte.
template <typename Array>
std::uint64_t fnv1a(std::uint64_t h, const Array& values)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
    for (std::size_t b = 0; b < values.size() * sizeof(values[0]); ++b) h = (h ^ bytes[b]) * 1099511628211ull;
    return h;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s mesh.bin creaseDeg repeats\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string data = bytes.str();
    std::uint32_t counts[2];
    std::memcpy(counts, data.data(), 8);
    std::vector<float> positions(3ull * counts[0]);
    std::vector<std::uint32_t> indices(3ull * counts[1]);
    std::memcpy(positions.data(), data.data() + 8, 12ull * counts[0]);
    std::memcpy(indices.data(), data.data() + 8 + 12ull * counts[0], 12ull * counts[1]);
    const double k = std::cos(std::atof(argv[2]) * 3.141592653589793 / 180.0);
    const int repeats = std::max(1, std::atoi(argv[3]));

    using Clock = std::chrono::steady_clock;
    double weldMs = 1e300, smoothMs = 1e300;
    std::size_t welded = 0, smoothed = 0;
    std::uint64_t digest = 0;
    for (int r = 0; r < repeats; ++r) {
        std::vector<float> p = positions;
        std::vector<std::uint32_t> i = indices;
        const auto a = Clock::now();
        weldVertices(p, i);
        const auto b = Clock::now();
        weldMs = std::min(weldMs, std::chrono::duration<double, std::milli>(b - a).count());
        welded = p.size() / 3;

        std::vector<float> p2 = positions;
        std::vector<std::uint32_t> i2 = indices;
        const auto c = Clock::now();
        const SmoothedMesh s = smoothMesh(std::move(p2), std::move(i2), k, batchWorkerCount(~std::uint64_t{0}));
        const auto d = Clock::now();
        smoothMs = std::min(smoothMs, std::chrono::duration<double, std::milli>(d - c).count());
        smoothed = s.positions.size() / 3;
        digest = fnv1a(fnv1a(fnv1a(fnv1a(fnv1a(kFnvBasis, p), i), s.positions), s.normals), s.indices);
    }
    std::printf("{\"weldMs\":%.2f,\"smoothMs\":%.2f,\"weldedVertices\":%zu,\"smoothedVertices\":%zu,"
                "\"digest\":\"%016llx\"}\n",
                weldMs, smoothMs, welded, smoothed, static_cast<unsigned long long>(digest));
    return 0;
}
