// Tessellated bodies as the rest of the engine sees them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One face's colour inside a body's index array. Offsets and counts are in index
// entries (three per triangle), not triangles or bytes.
struct FaceColorRange {
    float r = 0, g = 0, b = 0;   // sRGB, 0..1
    std::uint32_t firstIndex = 0;
    std::uint32_t indexCount = 0;
    float a = 1;
};

// One body as a flat triangle mesh in world coordinates (model unit, mm).
//
// Invariants after extraction: positions and indices non-empty, both multiples of 3,
// every index below the vertex count; no vertex is shared between two faces (an edge
// between faces occurs once per face); faceColors is either empty or one range per face
// with triangles, in face order, adjacent, covering all indices from 0.
struct MeshData {
    std::string name;            // UTF-8 as the importer gave it; escaped only in JSON
    bool hasColor = false;
    float r = 0, g = 0, b = 0;   // sRGB 0..1; zeros without a colour
    float a = 1;                 // alpha 0..1
    std::vector<float> positions;          // x, y, z per vertex
    std::vector<std::uint32_t> indices;    // three per triangle, 0-based
    std::vector<FaceColorRange> faceColors;
};

// The mesher's angular deflection, radians (about 28.5 degrees): fine enough for round
// parts to look round, coarse enough for speed.
inline constexpr double kAngularDeflectionRad = 0.497419;

// The tuning one import meshes with.
struct ImportTuning {
    double deviation = 0.005;             // body deflection as a fraction of its mean extent
    std::int64_t triangleBudget = 600000; // per body; <= 0 switches the budget off
    double forcedDeflection = -1.0;       // mm: > 0 meshes every body with it; else adaptive
};

// Receives each finished body (streaming import); called one at a time.
using MeshCallback = std::function<void(const MeshData&)>;

// Where an import is: its phase ("reading", "transfer", "meshing"), the phase's fraction
// done (0..1), and for meshing the bodies done and their total. Called often and from
// any thread, one call at a time; the receiver decides how often to pass it on.
struct ImportProgress {
    const char* phase = "";
    double fraction = 0;
    std::int64_t bodiesDone = 0, bodiesTotal = 0;
};
using ProgressCallback = std::function<void(const ImportProgress&)>;
