// Budgeted mesher: the toolkit's incremental mesher kept inside time and size bounds.
//
// Every pass runs on a thread of its own and is told to stop at a deadline through the
// progress indicator. A pass that does not stop within 1.5x its budget is abandoned: its
// thread is detached (it owns its own references to the shape and the indicator) and
// counted as a runaway. A body that times out is retried up to three times, coarser each
// time, up to a ceiling; a body whose mesh exceeds the triangle budget is re-meshed
// coarser up to twice. A body that still fails is dropped with a warning; the import
// goes on.
#include "tessellation/tessellation_internal.h"

#include "common/common.h"
#include "log/log.h"

#include <BRepMesh_IncrementalMesh.hxx>
#include <BRep_Tool.hxx>
#include <IMeshTools_Parameters.hxx>
#include <Message_ProgressIndicator.hxx>
#include <Poly_Triangulation.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <iostream>
#include <thread>

namespace {

constexpr double kFirstPassSeconds = 60.0;
constexpr double kRetrySeconds[3] = {10.0, 10.0, 5.0};
// A pass is abandoned once it overruns its budget by half again.
constexpr double kWaitFactor = 1.5;
// Coarser deflections are tried only when they are more than 5% coarser.
constexpr double kRoomFactor = 1.05;
// The timeout ceiling grows to 5% of the body's diagonal: a coarse mesh beats none.
constexpr double kCeilingFromDiagonal = 0.05;
constexpr double kTinyLength = 1e-7;
constexpr int kBudgetPasses = 2;

using Clock = std::chrono::steady_clock;

// Cancels the mesher once the deadline has passed; the first break latches.
class DeadlineProgress : public Message_ProgressIndicator {
public:
    explicit DeadlineProgress(double budgetSeconds)
        : deadline_(Clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(budgetSeconds * 1e6)))
    {
    }
    Standard_Boolean UserBreak() override
    {
        if (!cancelled_.load() && Clock::now() >= deadline_) cancelled_ = true;
        return cancelled_.load();
    }
    void Show(const Message_ProgressScope&, const Standard_Boolean) override {}
    bool cancelled() const { return cancelled_.load(); }

private:
    Clock::time_point deadline_;
    std::atomic<bool> cancelled_{false};
};

IMeshTools_Parameters meshParameters(double deflection, bool allowQualityDecrease)
{
    IMeshTools_Parameters p;
    p.MeshAlgo = IMeshTools_MeshAlgoType_DEFAULT;
    p.Angle = kAngularDeflectionRad;
    p.Deflection = deflection;
    p.AngleInterior = -1.0;
    p.DeflectionInterior = -1.0;
    p.MinSize = -1.0;
    p.InParallel = true;
    p.Relative = false;
    p.InternalVerticesMode = true;
    p.ControlSurfaceDeflection = true;
    p.CleanModel = true;
    p.AdjustMinSize = false;
    p.ForceFaceDeflection = false;
    p.AllowQualityDecrease = allowQualityDecrease;
    return p;
}

// True when the pass completed before its deadline.
bool runMesherWithDeadline(const TopoDS_Shape& shape, double deflection, double budgetSeconds,
                           bool allowDecrease, bool& detached)
{
    Handle(DeadlineProgress) progress = new DeadlineProgress(budgetSeconds);
    const IMeshTools_Parameters params = meshParameters(deflection, allowDecrease);
    // The task owns its shape and indicator, so an abandoned thread never dangles.
    auto task = std::make_shared<std::packaged_task<void()>>([shape, progress, params]() {
        try {
            BRepMesh_IncrementalMesh mesher(shape, params, progress->Start());
        } catch (...) {
            // A mesher error leaves faces without triangulation; extraction skips them.
        }
    });
    std::future<void> finished = task->get_future();
    std::thread thread([task]() { (*task)(); });
    const auto wait = std::chrono::microseconds(static_cast<std::int64_t>(budgetSeconds * kWaitFactor * 1e6));
    if (finished.wait_for(wait) != std::future_status::ready) {
        thread.detach();
        countRunawayMesher();
        detached = true;
        return false;
    }
    thread.join();
    return !progress->cancelled();
}

std::int64_t triangleCount(const TopoDS_Shape& shape)
{
    std::int64_t total = 0;
    TopLoc_Location location;
    for (TopExp_Explorer f(shape, TopAbs_FACE); f.More(); f.Next()) {
        const Handle(Poly_Triangulation) t = BRep_Tool::Triangulation(TopoDS::Face(f.Current()), location);
        if (!t.IsNull()) total += t->NbTriangles();
    }
    return total;
}

bool everyFaceTriangulated(const TopoDS_Shape& shape)
{
    TopLoc_Location location;
    for (TopExp_Explorer f(shape, TopAbs_FACE); f.More(); f.Next())
        if (BRep_Tool::Triangulation(TopoDS::Face(f.Current()), location).IsNull()) return false;
    return true;
}

std::string cut40(const std::string& name) { return name.substr(0, 40); }

void warn(const std::string& line)
{
    std::lock_guard lock(consoleMutex);
    std::cerr << line;
}

void logBudget(const std::string& line)
{
    std::lock_guard lock(consoleMutex);
    logOnly(line);
}

MeshStatus applyTriangleBudget(const TopoDS_Shape& s, double t, double c, const std::string& name,
                               const ImportTuning& tuning, bool& detached)
{
    const std::int64_t budget = tuning.triangleBudget;
    if (tuning.forcedDeflection > 0 || budget <= 0) return kMeshed;
    const double v = std::max(c, t);
    for (int pass = 0; pass < kBudgetPasses; ++pass) {
        const std::int64_t triangles = triangleCount(s);
        if (triangles <= budget) return kMeshed;
        const double coarser =
            std::min(v, std::sqrt(static_cast<double>(triangles) / static_cast<double>(budget)) * t);
        if (t * kRoomFactor >= coarser) return kMeshed; // no room: keep the larger mesh
        logBudget("  BUDGET       " + std::to_string(triangles) + " triangles > " + std::to_string(budget) +
                  " - deflection " + formatNumber(t) + " -> " + formatNumber(coarser) + " mm\n");
        if (runMesherWithDeadline(s, coarser, kFirstPassSeconds, true, detached)) {
            t = coarser;
            continue;
        }
        logBudget("  BUDGET       [timeout] \"" + cut40(name) + "\" - keeping the finer mesh" +
                  (detached ? " (cancellation not honoured)" : "") + "\n");
        if (detached) return kMeshFailedDetached;
        if (everyFaceTriangulated(s)) return kMeshed;
        // The cancelled pass dropped some faces: restore the finer mesh.
        if (runMesherWithDeadline(s, t, kFirstPassSeconds, false, detached)) return kMeshed;
        return detached ? kMeshFailedDetached : kMeshFailed;
    }
    return kMeshed;
}

MeshStatus abandonAtOnce(const std::string& name, const std::string& reason, double t, double v, double g,
                         bool detached, ImportCounters& counters)
{
    ++counters.missingBodies;
    std::string line = "[WARN] Body \"" + cut40(name) + "\" abandoned at once: " + reason + " - d=" +
                       formatNumber(t) + " mm, ceiling=" + formatNumber(v) + " mm";
    if (g > kTinyLength) {
        char size[64];
        std::snprintf(size, sizeof size, "%f", g);
        line += std::string(" , body size=") + size + " mm";
    }
    warn(line + ". Import continues without it.\n");
    return detached ? kMeshFailedDetached : kMeshFailed;
}

MeshStatus retryCoarser(const TopoDS_Shape& s, double t, double c, const std::string& name, bool& detached,
                        ImportCounters& counters)
{
    const BodySize size = estimateBodySize(s);
    double v = std::max(c, t);
    if (size.diagonal > kTinyLength) v = std::max(kCeilingFromDiagonal * size.diagonal, v);
    if (detached)
        return abandonAtOnce(name, "mesher did not honour cancellation (thread detached)", t, v, size.diagonal,
                             detached, counters);
    if (v <= t * kRoomFactor)
        return abandonAtOnce(name, "no room above the deflection ceiling", t, v, size.diagonal, detached, counters);

    const double r = std::cbrt(v / t);
    double f = t;
    for (int k = 1; k <= 3; ++k) {
        f = k == 3 ? v : f * r;
        warn("[WARN] Tessellation timeout on \"" + cut40(name) + "\" - retry " + std::to_string(k) + "/3 at " +
             formatNumber(f) + " mm (was " + formatNumber(t) + ", ceiling " + formatNumber(v) + ").\n");
        if (runMesherWithDeadline(s, f, kRetrySeconds[k - 1], false, detached)) return kMeshed;
        if (detached || k == 3) {
            ++counters.missingBodies;
            warn("[WARN] Body \"" + cut40(name) + "\" abandoned: no triangulation within the time budget, even at " +
                 formatNumber(v) + " mm" + (detached ? " (cancellation not honoured on the last try)" : "") +
                 ". Import continues without it.\n");
            return detached ? kMeshFailedDetached : kMeshFailed;
        }
    }
    return kMeshFailed;
}

} // namespace

MeshStatus meshBodyWithBudget(const TopoDS_Shape& shape, double d, double c, const std::string& name,
                              const ImportTuning& tuning, ImportCounters& counters)
{
    // Triangulations land on the un-placed geometry that every instance shares.
    const TopoDS_Shape s = shape.Located(TopLoc_Location());
    const double t = tuning.forcedDeflection > 0 ? tuning.forcedDeflection : d;
    bool detached = false;
    if (runMesherWithDeadline(s, t, kFirstPassSeconds, false, detached))
        return applyTriangleBudget(s, t, c, name, tuning, detached);
    return retryCoarser(s, t, c, name, detached, counters);
}
