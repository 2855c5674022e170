// The toolkit floor of a STEP import: read and transfer with the XCAF reader, then mesh
// every distinct solid (or free shell) with the toolkit's mesher on all hardware threads,
// with the engine's own deflection rule (its root cap and body size functions) and mesher
// parameters, so that both make the same triangles. No colours, names, documents or
// safety nets: what the engine adds on top is measured against this.
//
// Usage: step_floor file.step   -> one JSON line on standard output. `triangles` counts
// every placed occurrence, as the engine's document does.
#include "step_import/step_import_internal.h"

#include <BRepMesh_IncrementalMesh.hxx>
#include <BRep_Tool.hxx>
#include <IFSelect_ReturnStatus.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Message_Printer.hxx>
#include <Poly_Triangulation.hxx>
#include <STEPCAFControl_Reader.hxx>
#include <STEPControl_Reader.hxx>
#include <TDF_LabelSequence.hxx>
#include <TDocStd_Document.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>
#include <XCAFApp_Application.hxx>
#include <XCAFDoc_DocumentTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// The engine's defaults: deviation 0.5% of a body's size, 28.5 degrees.
constexpr double kDeviation = 0.005;
constexpr double kAngle = 0.497419;

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

struct Body {
    TopoDS_Shape shape;
    double deflection;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s file.step\n", argv[0]);
        return 2;
    }
    Message::DefaultMessenger()->RemovePrinters(STANDARD_TYPE(Message_Printer));
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();

    const Clock::time_point start = Clock::now();
    Handle(XCAFApp_Application) app = XCAFApp_Application::GetApplication();
    Handle(TDocStd_Document) doc;
    app->NewDocument("MDTV-XCAF", doc);
    STEPCAFControl_Reader reader;
    reader.SetNameMode(true);
    reader.SetColorMode(true);
    reader.SetLayerMode(false);
    reader.SetGDTMode(false);
    std::istringstream stream(content.str(), std::ios::in | std::ios::binary);
    if (reader.ChangeReader().ReadStream("floor.step", stream) != IFSelect_RetDone) return 1;
    const Clock::time_point read = Clock::now();
    if (!reader.Transfer(doc)) return 1;
    const Clock::time_point transferred = Clock::now();

    // Distinct geometries, each with the finest deflection any of its roots asks for.
    Handle(XCAFDoc_ShapeTool) shapes = XCAFDoc_DocumentTool::ShapeTool(doc->Main());
    TDF_LabelSequence roots;
    shapes->GetFreeShapes(roots);
    std::vector<Body> bodies;
    std::unordered_map<const void*, std::size_t> bodyOf; // geometry -> its body
    std::vector<std::size_t> occurrences;                // body of every placed occurrence
    for (int i = 1; i <= roots.Length(); ++i) {
        const TopoDS_Shape root = XCAFDoc_ShapeTool::GetShape(roots.Value(i));
        const double cap = rootDeflectionCap(root);
        const auto add = [&](const TopoDS_Shape& s) {
            const TopoDS_Shape bare = s.Located(TopLoc_Location());
            const auto [at, added] = bodyOf.emplace(bare.TShape().get(), bodies.size());
            if (added) bodies.push_back({bare, bodyDeflection(bare, cap, kDeviation)});
            occurrences.push_back(at->second);
        };
        int found = 0;
        for (TopExp_Explorer e(root, TopAbs_SOLID); e.More(); e.Next(), ++found) add(e.Current());
        for (TopExp_Explorer e(root, TopAbs_SHELL, TopAbs_SOLID); e.More(); e.Next(), ++found) add(e.Current());
        if (found == 0) add(root);
    }

    std::atomic<std::size_t> next{0};
    std::vector<long long> bodyTriangles(bodies.size(), 0);
    // When the first body is meshed: the earliest moment a streaming import could send one.
    std::atomic<Clock::rep> firstMeshed{Clock::time_point::max().time_since_epoch().count()};
    std::vector<std::thread> workers;
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&]() {
            for (std::size_t i = next++; i < bodies.size(); i = next++) {
                IMeshTools_Parameters p;
                p.Deflection = bodies[i].deflection;
                p.Angle = kAngle;
                p.InParallel = true;
                p.InternalVerticesMode = true;
                p.ControlSurfaceDeflection = true;
                p.CleanModel = true;
                p.AdjustMinSize = false;
                BRepMesh_IncrementalMesh mesh(bodies[i].shape, p);
                TopLoc_Location l;
                for (TopExp_Explorer f(bodies[i].shape, TopAbs_FACE); f.More(); f.Next())
                    if (const auto tri = BRep_Tool::Triangulation(TopoDS::Face(f.Current()), l); !tri.IsNull())
                        bodyTriangles[i] += tri->NbTriangles();
                Clock::rep now = Clock::now().time_since_epoch().count();
                Clock::rep seen = firstMeshed.load();
                while (now < seen && !firstMeshed.compare_exchange_weak(seen, now)) {
                }
            }
        });
    for (std::thread& w : workers) w.join();
    const Clock::time_point meshed = Clock::now();
    long long triangles = 0;
    for (const std::size_t b : occurrences) triangles += bodyTriangles[b];

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const Clock::time_point first{Clock::duration(firstMeshed.load())};
    std::printf("{\"readMs\":%.1f,\"transferMs\":%.1f,\"firstBodyMs\":%.1f,\"meshMs\":%.1f,\"totalMs\":%.1f,"
                "\"bodies\":%zu,\"triangles\":%lld,\"maxRssKb\":%ld}\n",
                ms(start, read), ms(read, transferred), bodies.empty() ? 0.0 : ms(transferred, first),
                ms(transferred, meshed), ms(start, meshed), bodies.size(), triangles, usage.ru_maxrss);
    std::fflush(stdout);
    std::_Exit(0);
}
