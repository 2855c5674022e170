// The tessellation as the import driver calls it: the jobs it meshes, the pass that
// meshes them in parallel, and the counters and sizes the driver reads. Toolkit types
// stay in the toolkit folders.
#pragma once

#include "colour/colour_toolkit.h"
#include "tessellation/tessellation.h"

#include <Standard_Handle.hxx>
#include <Standard_Transient.hxx>
#include <TopoDS_Shape.hxx>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

// One solid, free shell or whole shape handed to tessellation.
struct MeshJob {
    TopoDS_Shape shape;           // placed
    std::string name;
    OptionalColor color;          // after the per-solid refinement
    double cap = 1.0;             // mm: upper bound of this job's deflection
    SharedFaceColorMap faceMap;
    float alpha = 1.0f;
};

// Counters of one import, owned by it; the jobs of its passes count into them.
struct ImportCounters {
    std::atomic<std::int32_t> missingBodies{0};
    std::atomic<std::int32_t> repairedBodies{0};
    std::atomic<std::int32_t> partialRepairs{0};
    std::atomic<std::int32_t> rawManifold{0};
};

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

// One tessellation pass. The main pass meshes `jobs`, each with the deflection
// `deflectionOf` gives it (the import's rule, from its size under its cap); the fallback
// pass meshes `bodies` with precomputed deflections under one ceiling.
struct TessellationContext {
    const std::vector<MeshJob>* jobs = nullptr;
    const std::vector<TopoDS_Shape>* bodies = nullptr;
    std::function<double(const TopoDS_Shape& shape, double cap)> deflectionOf; // main pass
    std::vector<double> deflections;      // main pass: written by the workers
    double ceiling = 0;                   // fallback pass
    ImportTuning tuning;
    std::vector<std::vector<MeshData>> outputs;
    std::atomic<std::int32_t> faceCounter{0};
    MeshCallback callback;
    ProgressCallback progress; // told each body done, under consoleMutex
    std::mutex callbackMutex;
    std::atomic<std::int64_t> done{0};
    std::int64_t lastReported = 0;        // guarded by consoleMutex
    GeometryLocks locks;
    ImportCounters* counters = nullptr;   // the import's; required
    // Geometry -> how its first meshing in this pass went (a status of the mesher). Entries
    // keep their geometry alive: a repaired shape dies with its job, and its address must
    // not be taken for another geometry's later in the pass.
    std::mutex meshedMutex;
    std::unordered_map<const void*, std::pair<Handle(Standard_Transient), int>> meshed;

    std::size_t size() const { return jobs ? jobs->size() : bodies->size(); }
};

// Runs every job of the context; raises the first job error after all have finished.
void runTessellationPool(TessellationContext& context, unsigned threadLimit);
