// Tessellation of STEP bodies with the toolkit's mesher: the pool that meshes jobs in
// parallel and once per distinct geometry, the deadline- and budget-bounded mesher, the
// extraction of triangle meshes, shell repair and the raw-mesh diagnostic.
#pragma once

#include "step_import/step_import_internal.h"
#include "tessellation/tessellation.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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

enum MeshStatus : int {
    kMeshed = 0,
    kMeshFailed = 1,
    kMeshFailedDetached = 2, // a mesher thread of this body may still be running
};
// Stores triangulations on the faces of the shape's un-placed geometry, within the time
// and triangle budgets; retries coarser up to the ceiling c. Logs what it gave up on.
MeshStatus meshBodyWithBudget(const TopoDS_Shape& shape, double d, double c, const std::string& name);

// Appends at most one MeshData built from the stored triangulations; returns the faces
// visited.
int extractMesh(const TopoDS_Shape& shape, const std::string& name, const OptionalColor& colour,
                std::vector<MeshData>& out, const FaceColorMap* faceColours, float alpha);

bool hasOpenFreeBounds(const TopoDS_Shape& shape);
// The shape itself, or a healed copy when it has open free boundaries. Never throws.
TopoDS_Shape repairShell(const TopoDS_Shape& shape, const std::string& name);
// Logs naked and over-valenced edges of an extracted mesh.
void checkRawManifold(const MeshData& mesh);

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
