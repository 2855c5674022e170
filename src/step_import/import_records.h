// Records of one STEP import shared by the three toolkit folders (step_import/, colour/,
// tessellation/), and the calls each of them makes into another. A folder's own
// `*_internal.h` stays inside that folder. Toolkit types stay inside these folders.
#pragma once

#include "colour/colour.h"
#include "step_import/step_import.h"
#include "tessellation/tessellation.h"

#include <Quantity_Color.hxx>
#include <Standard_Handle.hxx>
#include <TDF_Label.hxx>
#include <TopLoc_Location.hxx>
#include <TopoDS_Shape.hxx>
#include <XCAFDoc_ColorTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using OptionalColor = std::optional<Quantity_Color>;

// One placed assembly leaf.
struct BodyEntry {
    std::string name;             // product name on the prototype label, or "Body"
    OptionalColor color;          // decided colour
    double rootCap = 1.0;         // mm: rootCap in force when the entry was made
    TopoDS_Shape placedShape;     // prototype moved to its place in the assembly
    TopoDS_Shape prototypeShape;  // as stored on the prototype label
    SharedFaceColorMap faceMap;   // set when per-face colours are needed
    TDF_Label prototypeLabel;
    std::string colorPath;        // which source decided the colour
    float alpha = 1.0f;
};

// One solid, free shell or whole shape handed to tessellation.
struct MeshJob {
    TopoDS_Shape shape;           // placed
    std::string name;
    OptionalColor color;          // after the per-solid refinement
    double cap = 1.0;             // mm: upper bound of this job's deflection
    SharedFaceColorMap faceMap;
    float alpha = 1.0f;
};

// ---- step_import/

class STEPCAFControl_Reader;
// Names and colours on; layers and GD&T off: what the import and the colour commands read.
void configureXcafReader(STEPCAFControl_Reader& reader);

// Walks the assembly under label into placed leaves (depth-first, components in order),
// composing placements; subtrees deeper than 64 levels are skipped. Each entry records
// rootCap, the cap in force when it was made.
void collectBodies(const Handle(XCAFDoc_ShapeTool)& shapes, const Handle(XCAFDoc_ColorTool)& colors,
                   const TDF_Label& label, const TopLoc_Location& parent, std::vector<BodyEntry>& entries,
                   double rootCap, int depth);
// Deflection cap of a free root shape from its bounding box.
double rootDeflectionCap(const TopoDS_Shape& shape);
// A body's deflection from its size, under the cap.
double bodyDeflection(const TopoDS_Shape& shape, double cap, double deviation);

// ---- colour/

// Shape and colour tools of the document being imported; either may be null (the
// plain-reader road has none). Set after a successful transfer, released at the end.
struct ImportTools {
    Handle(XCAFDoc_ShapeTool) shapes;
    Handle(XCAFDoc_ColorTool) colors;
};
ImportTools& currentImportTools();

struct LabelColor {
    OptionalColor color;
    std::string path = "none";
    float alpha = 1.0f;
};
// Instance label first, then the prototype label; Surf, Gen, Curv each.
LabelColor labelColor(const Handle(XCAFDoc_ColorTool)& colors, const TDF_Label& instance,
                      const TDF_Label& prototype);

// Face analysis of one prototype shape.
struct FaceColorInfo {
    SharedFaceColorMap faces;     // null when no face has a colour
    OptionalColor firstColor;
    float firstAlpha = 1.0f;
    bool uniform = true;
    std::size_t faceCount = 0;
    std::size_t coloredCount = 0;
};
// Cached per prototype (by its shared topology) until clearFaceColorCache.
const FaceColorInfo& faceColorInfo(const TopoDS_Shape& prototype, const Handle(XCAFDoc_ColorTool)& colors);
void clearFaceColorCache();

struct ColorDecision {
    OptionalColor color;
    bool useFaceMap = false;
    std::string path;
    float alpha = 1.0f;
};
ColorDecision decideBodyColor(const OptionalColor& labelColour, const std::string& labelPath, float labelAlpha,
                              const FaceColorInfo& faces);

struct JobColor {
    OptionalColor color;
    float alpha = 1.0f;
};
// Colour of one solid of an entry; writes the [COLOR] diagnostic lines.
JobColor refineJobColor(const BodyEntry& entry, const TopoDS_Shape& prototypeSolid);

// sRGB components as floats 0..1.
struct Srgb {
    float r, g, b;
};
Srgb toSrgb(const Quantity_Color& colour);

// ---- tessellation/

// Per-import counters; the driver resets them at the points the import road names.
struct ImportCounters {
    std::atomic<std::int32_t> missingBodies{0};
    std::atomic<std::int32_t> repairedBodies{0};
    std::atomic<std::int32_t> partialRepairs{0};
    std::atomic<std::int32_t> rawManifold{0};
};
ImportCounters& importCounters();

// Size of a body from its vertices and edge samples (mm). ok is false without vertices.
struct BodySize {
    bool ok = false;
    double meanSide = 0;
    double diagonal = 0;
};
BodySize estimateBodySize(const TopoDS_Shape& shape);

// Geometry (shared topology) -> its own mutex, for one pass. Entries keep their geometry
// alive so that an address cannot be reused by another geometry during the pass.
class GeometryLocks {
public:
    std::mutex& lockFor(const TopoDS_Shape& shape);

private:
    struct Entry {
        Handle(Standard_Transient) geometry;
        std::mutex mutex;
    };
    std::mutex mutex_;
    std::unordered_map<const void*, std::unique_ptr<Entry>> entries_;
};

// One tessellation pass. The main pass meshes `jobs`; the fallback pass meshes `bodies`
// with precomputed deflections under one ceiling.
struct TessellationContext {
    const std::vector<MeshJob>* jobs = nullptr;
    const std::vector<TopoDS_Shape>* bodies = nullptr;
    std::vector<double> deflections;      // main pass: written by the workers
    double ceiling = 0;                   // fallback pass
    ImportTuning tuning;
    std::vector<std::vector<MeshData>> outputs;
    std::atomic<std::int32_t> faceCounter{0};
    MeshCallback callback;
    std::mutex callbackMutex;
    std::atomic<std::int64_t> done{0};
    std::int64_t lastReported = 0;        // guarded by consoleMutex
    GeometryLocks locks;

    std::size_t size() const { return jobs ? jobs->size() : bodies->size(); }
};

// Forgets which geometries were meshed (before each pass).
void clearMeshedGeometryTable();
// Runs every job of the context; raises the first job error after all have finished.
void runTessellationPool(TessellationContext& context, unsigned threadLimit);
