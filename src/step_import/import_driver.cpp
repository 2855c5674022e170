// STEP import driver: bytes of a STEP file -> placed, named, coloured, tessellated bodies.
//
// The XCAF road reads names, colours and the assembly; when it yields no mesh at all,
// the plain reader reads the file again and its one shape is meshed body by body. The
// driver owns the phase timing, the summary lines and the reset of the per-import
// toolkit state (which relies on one import at a time).
#include "step_import/step_import.h"
#include "step_import/step_import_detail.h"
#include "step_import/step_import_internal.h"

#include "common/common.h"
#include "log/console_progress.h"
#include "log/log.h"
#include "mesh_document/mesh_document.h"

#include <IFSelect_ReturnStatus.hxx>
#include <STEPCAFControl_Reader.hxx>
#include <STEPControl_Reader.hxx>
#include <TDF_LabelSequence.hxx>
#include <TDocStd_Document.hxx>
#include <XCAFApp_Application.hxx>
#include <XCAFDoc_DocumentTool.hxx>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <string_view>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kProgressNameBytes = 18;

// The cast drops the fraction instead of rounding: 1.9 ms gives 1.
long long wholeMs(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Closes the XCAF document however the import ends.
struct DocumentScope {
    Handle(XCAFApp_Application) app = XCAFApp_Application::GetApplication();
    Handle(TDocStd_Document) doc;
    DocumentScope() { app->NewDocument("MDTV-XCAF", doc); }
    ~DocumentScope()
    {
        // The destructor also runs while an exception unwinds, where a second one escaping would
        // end the process; a failed close is therefore swallowed.
        try {
            if (!doc.IsNull() && doc->IsOpened()) app->Close(doc);
        } catch (...) {
        }
    }
};

// `k` counts from 1 and `n` must not be zero. Prints only when the whole percent moves: of 1000
// bodies, number 10 prints (0 to 1 percent) and number 11 does not. Up to 100 bodies, each one
// prints.
void reportResolution(std::size_t k, std::size_t n, const std::string& name)
{
    const std::size_t pct = k * 100 / n;
    if (pct == (k - 1) * 100 / n && k != n) return;
    printProgress("RESOLUTION", static_cast<double>(k) / static_cast<double>(n),
                  std::to_string(pct) + "%  (" + std::to_string(k) + "/" + std::to_string(n) + ")  " +
                      name.substr(0, kProgressNameBytes));
}

// Flattens the per-slot outputs in slot order. The meshes are moved out, so the context's outputs
// are spent afterwards.
void collectMeshes(TessellationContext& context, std::vector<MeshData>& meshes)
{
    for (std::vector<MeshData>& slot : context.outputs)
        for (MeshData& mesh : slot) meshes.push_back(std::move(mesh));
}

// What one import keeps while it runs: the colour decision's tools and face analyses, and
// the counters its tessellation passes count into. It holds the whole model, and goes
// with the import however that ends, so that a long-lived process keeps nothing of it.
struct ImportSession {
    ColourSession colours;
    ImportCounters counters;
};

// Reads the body and transfers it into the document, solids first in the helpers when
// there are any. False when either fails (the plain reader then gets the file).
bool readIntoDocument(STEPCAFControl_Reader& reader, DocumentScope& document, const ImportRequest& request,
                      ImportResult& result)
{
    std::function<void(double)> onRead;
    if (request.onProgress) {
        request.onProgress({"reading"});
        onRead = [&request](double fraction) { request.onProgress({"reading", fraction}); };
    }
    const IFSelect_ReturnStatus read = readStepBody(reader.ChangeReader(), request.body, onRead);
    result.faceCount = 0;
    if (read != IFSelect_RetDone) return false;
    makeFileStylesSafe(reader.ChangeReader().Model());

    // With helpers, their solids are most of the transfer and the reader's own transfer
    // after them the rest of the phase.
    constexpr double kHelpersShare = 0.9;
    int shownPercent = -1;
    const HelperTransfer helpers = transferSolidsInHelpers(reader, request, [&](double fraction) {
        const int percent = static_cast<int>(fraction * 100);
        if (percent != shownPercent) {
            shownPercent = percent;
            printProgress("PARSING", fraction, std::to_string(percent) + "%  solids");
        }
        if (request.onProgress) request.onProgress({"transfer", fraction * kHelpersShare});
    });
    result.helpersPeakKb = helpers.peakKb;
    Handle(ConsoleProgress) progress = new ConsoleProgress;
    if (request.onProgress)
        progress->onPosition = [&request, helped = helpers.bound > 0](double position) {
            request.onProgress({"transfer", helped ? kHelpersShare + position * (1 - kHelpersShare) : position});
        };
    return reader.Transfer(document.doc, progress->Start());
}

// The placed bodies of the document's free shapes, in assembly order, each solid a job
// with its own colour.
std::vector<MeshJob> resolvedJobs(ImportSession& session, const DocumentScope& document, ImportResult& result)
{
    ImportTools& tools = session.colours.tools;
    tools.shapes = XCAFDoc_DocumentTool::ShapeTool(document.doc->Main());
    tools.colors = XCAFDoc_DocumentTool::ColorTool(document.doc->Main());

    std::vector<BodyEntry> entries;
    TDF_LabelSequence roots;
    tools.shapes->GetFreeShapes(roots);
    for (int i = 1; i <= roots.Length(); ++i) {
        const TopoDS_Shape root = XCAFDoc_ShapeTool::GetShape(roots.Value(i));
        if (!root.IsNull()) result.rootCap = rootDeflectionCap(root);
        collectBodies(session.colours, roots.Value(i), TopLoc_Location(), entries, result.rootCap, 0);
    }

    endProgressLine();
    std::vector<MeshJob> jobs;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const BodyEntry& entry = entries[k];
        for (const auto& [placed, prototype] : expandEntry(entry)) {
            const JobColor colour = refineJobColor(session.colours, entry, prototype);
            jobs.push_back(MeshJob{placed, entry.name, colour.color, entry.rootCap, entry.faceMap, colour.alpha});
        }
        reportResolution(k + 1, entries.size(), entry.name);
    }
    return jobs;
}

// The warnings an import ends with: bodies it could not mesh, and mesher threads that
// never stopped.
void warnOfLostBodies(const ImportCounters& counters)
{
    if (const int missing = counters.missingBodies; missing > 0) {
        std::lock_guard lock(consoleMutex);
        std::cerr << "[WARN] " << missing << " body(ies) could not be tessellated "
                  << "and are MISSING from this import (see the [WARN] lines above).\n";
    }
    if (const int runaway = runawayMesherCount; runaway > 0) {
        std::lock_guard lock(consoleMutex);
        std::cerr << "[WARN] " << runaway << " runaway mesher thread(s) still alive since this server started. "
                  << "They keep burning cores and slow down EVERY later import. "
                  << "Restart ORLIMO to get full speed back.\n";
    }
}

// XCAF road; leaves `meshes` empty when it produced nothing.
void importWithXcaf(ImportSession& session, const ImportRequest& request, ImportResult& result,
                    std::vector<MeshData>& meshes, Clock::time_point parsingStart)
{
    DocumentScope document;
    STEPCAFControl_Reader reader;
    configureXcafReader(reader);
    const bool transferred = readIntoDocument(reader, document, request, result);
    const Clock::time_point parsingEnd = Clock::now();
    const Clock::time_point resolutionStart = parsingEnd;
    if (!transferred) return;

    std::vector<MeshJob> jobs = resolvedJobs(session, document, result);
    const Clock::time_point resolutionEnd = Clock::now();
    TessellationContext context;
    context.counters = &session.counters;
    context.jobs = &jobs;
    context.deflectionOf = [deviation = request.tuning.deviation](const TopoDS_Shape& shape, double cap) {
        return bodyDeflection(shape, cap, deviation);
    };
    context.tuning = request.tuning;
    context.callback = request.onMesh;
    context.progress = request.onProgress;
    endProgressLine();
    runTessellationPool(context, 0);
    const Clock::time_point tessellationEnd = Clock::now();

    if (!jobs.empty()) {
        double rootCap = 0;
        for (const MeshJob& job : jobs) rootCap = std::max(rootCap, job.cap);
        logOnly(deflectionSummary(context.deflections, rootCap, request.tuning.deviation,
                                  request.tuning.triangleBudget));
    }
    logOnly("[PHASES] parsing=" + std::to_string(wholeMs(parsingStart, parsingEnd)) +
            " ms | resolution=" + std::to_string(wholeMs(resolutionStart, resolutionEnd)) +
            " ms | tessellation=" + std::to_string(wholeMs(resolutionEnd, tessellationEnd)) + " ms\n");

    result.faceCount += context.faceCounter;
    collectMeshes(context, meshes);
    warnOfLostBodies(session.counters);
}

void importWithPlainReader(ImportSession& session, const ImportRequest& request, ImportResult& result,
                           std::vector<MeshData>& meshes)
{
    STEPControl_Reader reader;
    if (readStepBody(reader, request.body) != IFSelect_RetDone)
        throw std::runtime_error("STEP parsing failed (native reader)");
    reader.TransferRoots();
    const TopoDS_Shape shape = reader.OneShape();
    if (shape.IsNull()) throw std::runtime_error("STEP: no shape transferred");

    result.rootCap = rootDeflectionCap(shape);
    session.counters.missingBodies = 0;

    const std::vector<TopoDS_Shape> bodies = fallbackBodies(shape);
    TessellationContext context;
    context.counters = &session.counters;
    context.bodies = &bodies;
    context.ceiling = result.rootCap;
    context.tuning = request.tuning;
    context.deflections.reserve(bodies.size());
    for (const TopoDS_Shape& b : bodies)
        context.deflections.push_back(bodyDeflection(b, result.rootCap, request.tuning.deviation));
    context.callback = request.onMesh;
    context.progress = request.onProgress;
    endProgressLine();
    runTessellationPool(context, 0);
    result.faceCount += context.faceCounter;
    collectMeshes(context, meshes);
}

} // namespace

void importStep(const ImportRequest& request, ImportResult& result)
{
    ImportSession session;
    const Clock::time_point start = Clock::now();
    result.rootCap = request.rootCap;
    const StepHeader header = readStepHeader(request.body);

    std::vector<MeshData> meshes;
    importWithXcaf(session, request, result, meshes, start);
    if (meshes.empty()) importWithPlainReader(session, request, result, meshes);
    if (meshes.empty()) throw std::runtime_error("STEP: no tessellable geometry found");

    result.metadata = metadataJson(header);
    result.elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!request.onMesh) result.document = writeMeshDocument(meshes, result.elapsedMs, result.metadata);
}
