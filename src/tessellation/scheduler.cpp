// Tessellation scheduler: meshes the bodies of one import on a pool of workers.
//
// Each job repairs open shells, meshes its geometry at most once per import (instances
// of one prototype share the un-placed geometry and so its triangulation), extracts its
// mesh, and reports progress. A per-geometry lock serialises the meshing of one
// geometry: the toolkit crashes when one geometry is meshed from two threads at once,
// and a geometry whose mesher thread was abandoned is never touched again.
// Lock order: geometry lock, then the table mutex or consoleMutex (never both).
#include "tessellation/tessellation_internal.h"

#include "common/common.h"
#include "log/log.h"
#include "common/batch_runner.h"

#include <iostream>

namespace {

// Names in the progress text are cut to this many bytes.
constexpr std::size_t kProgressNameBytes = 18;

bool meshOnce(TessellationContext& context, const TopoDS_Shape& shape, double deflection, double ceiling,
              const std::string& name)
{
    const void* key = shape.TShape().get();
    std::optional<MeshStatus> previous;
    {
        std::lock_guard lock(context.meshedMutex);
        if (auto found = context.meshed.find(key); found != context.meshed.end())
            previous = static_cast<MeshStatus>(found->second.second);
    }
    if (!previous) {
        const MeshStatus status = meshBodyWithBudget(shape, deflection, ceiling, name, context.tuning, *context.counters);
        std::lock_guard lock(context.meshedMutex);
        context.meshed[key] = {Handle(Standard_Transient)(shape.TShape()), status};
        return status == kMeshed;
    }
    if (*previous == kMeshed) return true;
    ++context.counters->missingBodies;
    std::lock_guard lock(consoleMutex);
    std::cerr << "[WARN] Body \"" << name.substr(0, 40) << "\" skipped: same geometry as a body "
              << (*previous == kMeshFailedDetached ? "whose mesher is still running" : "that could not be tessellated")
              << ". Import continues without it.\n";
    return false;
}

void reportProgress(TessellationContext& context, const std::string& name)
{
    const std::int64_t d = context.done.fetch_add(1) + 1;
    const auto n = static_cast<std::int64_t>(context.size());
    std::lock_guard lock(consoleMutex);
    if (context.progress)
        context.progress({"meshing", static_cast<double>(d) / static_cast<double>(n), d, static_cast<std::int64_t>(n)});
    if (d <= context.lastReported) return;
    const auto p = static_cast<std::int64_t>(static_cast<double>(d) * 100.0 / static_cast<double>(n));
    const auto q = static_cast<std::int64_t>(static_cast<double>(context.lastReported) * 100.0 / static_cast<double>(n));
    if (p != q || d == n) {
        std::string text = std::to_string(p) + "%  (" + std::to_string(d) + "/" + std::to_string(n) + ")  " + name;
        const ImportCounters& counters = *context.counters;
        if (const int repaired = counters.repairedBodies + counters.partialRepairs; repaired > 0)
            text += " R:" + std::to_string(repaired);
        if (const int raw = counters.rawManifold; raw > 0) text += " M:" + std::to_string(raw);
        printProgress("TESSELLATION", static_cast<double>(d) / static_cast<double>(n), text);
    }
    context.lastReported = d;
}

void deliver(TessellationContext& context, const MeshData& mesh)
{
    if (!context.callback) return;
    std::lock_guard lock(context.callbackMutex);
    context.callback(mesh);
}

void tessellateJob(TessellationContext& context, std::size_t i)
{
    const MeshJob& job = (*context.jobs)[i];
    const double d = context.deflectionOf(job.shape, job.cap);
    context.deflections[i] = d;
    const TopoDS_Shape shape = repairShell(job.shape, job.name, *context.counters);
    bool ok;
    {
        std::lock_guard geometry(context.locks.lockFor(shape));
        ok = meshOnce(context, shape, d, job.cap, job.name);
    }
    const int faces = ok ? extractMesh(shape, job.name, job.color, context.outputs[i], job.faceMap.get(), job.alpha) : 0;
    context.faceCounter += faces;
    if (!context.outputs[i].empty()) {
        checkRawManifold(context.outputs[i].back(), *context.counters);
        deliver(context, context.outputs[i].back());
    }
    reportProgress(context, job.name.substr(0, kProgressNameBytes));
}

void tessellateShape(TessellationContext& context, std::size_t i)
{
    const std::string name = "Body_" + std::to_string(i + 1);
    const TopoDS_Shape shape = repairShell((*context.bodies)[i], name, *context.counters);
    bool ok;
    {
        std::lock_guard geometry(context.locks.lockFor(shape));
        ok = meshOnce(context, shape, context.deflections[i], context.ceiling, name);
    }
    const int faces = ok ? extractMesh(shape, name, std::nullopt, context.outputs[i], nullptr, 1.0f) : 0;
    context.faceCounter += faces;
    if (!context.outputs[i].empty()) deliver(context, context.outputs[i].back());
    reportProgress(context, name);
}

} // namespace

std::mutex& GeometryLocks::lockFor(const TopoDS_Shape& shape)
{
    std::lock_guard lock(mutex_);
    std::unique_ptr<Entry>& entry = entries_[shape.TShape().get()];
    if (!entry) {
        entry = std::make_unique<Entry>();
        entry->geometry = Handle(Standard_Transient)(shape.TShape());
    }
    return entry->mutex;
}

void runTessellationPool(TessellationContext& context, unsigned threadLimit)
{
    const std::size_t n = context.size();
    context.outputs.resize(n);
    if (context.jobs) context.deflections.assign(n, 0.0);
    BatchOptions options{batchProgressLine()}; // the jobs draw their own progress
    options.threadLimit = threadLimit;
    options.inlineWhenSingleThread = true;
    const bool fallback = context.jobs == nullptr;
    runParallelBatch(
        n,
        [&context, fallback](std::uint64_t i) {
            if (fallback) tessellateShape(context, i);
            else tessellateJob(context, i);
        },
        options);
}
