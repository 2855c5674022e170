// Solids transferred in forked helper processes: the import must answer exactly what one
// process answers, also when a helper dies.
#include "step_import/step_import.h"
#include "step_import/step_import_internal.h"
#include "support/capture.h"

#include <BRepPrimAPI_MakeCone.hxx>
#include <BRepPrimAPI_MakeCylinder.hxx>
#include <BRepPrimAPI_MakeTorus.hxx>
#include <BRep_Tool.hxx>
#include <BinTools.hxx>
#include <Geom2d_Line.hxx>
#include <Geom_Conic.hxx>
#include <Geom_ElementarySurface.hxx>
#include <Geom_Line.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Returns the bytes unchanged. A file that cannot be opened gives an empty string and no error.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The document without its one timing field: its JSON (whose padding follows the
// field's length) without the field, then its binary section.
std::string timeless(const std::vector<std::uint8_t>& document)
{
    const std::string bytes(document.begin(), document.end());
    // Shorter than the 16-byte header, so there is no JSON to find; the bytes are compared as they
    // are.
    if (bytes.size() < 16) return bytes;
    std::uint32_t jsonBytes = 0;
    // The JSON length stands at offset 8 of the header and includes the padding, so the binary
    // section begins at 16 + jsonBytes. The header itself is left out of the result, because this
    // length can change with the timing field.
    std::memcpy(&jsonBytes, bytes.data() + 8, 4);
    std::string json = bytes.substr(16, jsonBytes);
    json.erase(json.find_last_not_of(' ') + 1);
    return std::regex_replace(json, std::regex("\"tessMs\":[-0-9.e+]+"), "") + bytes.substr(16 + jsonBytes);
}

struct Imported {
    std::string document;
    int helpers = 0;
};

// Imports the body with the given number of processes and returns the comparable document with the
// number of helpers started. The callback holds references to locals, which is sound because they
// outlive importStep.
Imported import(const std::string& body, unsigned processes, bool killFirstHelper = false)
{
    ImportRequest request;
    request.body = body;
    request.transferProcesses = processes;
    Imported imported;
    request.onTransferHelper = [&](int pid) {
        // The counter is read before it goes up, so only the first helper meets 0 and is killed,
        // while all of them are counted. SIGKILL cannot be caught, so that helper has no chance to
        // finish or clean up.
        if (imported.helpers++ == 0 && killFirstHelper) ::kill(pid, SIGKILL);
    };
    ImportResult result;
    importStep(request, result);
    imported.document = timeless(result.document);
    return imported;
}

// Multi-body files of other writers, where the shared corpus is at hand.
std::vector<std::filesystem::path> corpusFiles()
{
    std::vector<std::filesystem::path> paths;
    for (const char* name : {"Hall_Effect_XY_Endstop.step", "bug31670_russian.stp", "Toolhead pcb v3 v12.step",
                             "as1-oc-214.stp"}) {
        const std::filesystem::path path = std::filesystem::path(ORLIMO_STEP_CORPUS) / name;
        if (std::filesystem::exists(path)) paths.push_back(path);
    }
    return paths;
}

// Compares an import done in one process with one that may use three. The helper counts matter as
// much as the documents: without at least two helpers the equality would prove nothing about the
// transfer.
void expectOneProcessAnswers(const std::filesystem::path& path)
{
    SCOPED_TRACE(path.filename().string());
    const std::string body = readFile(path);
    const Imported alone = import(body, 1);
    const Imported helped = import(body, 3);
    EXPECT_EQ(alone.helpers, 0);
    EXPECT_GE(helped.helpers, 2);
    // Comparing inside EXPECT_TRUE keeps two large binary documents out of the failure message.
    EXPECT_TRUE(helped.document == alone.document);
}

// The bytes of every elementary axis system of a shape's faces and edges, in order.
std::string axesBytes(const TopoDS_Shape& shape)
{
    std::string bytes;
    // Takes the memory of the axis system, not rounded numbers, so a difference in the last bit
    // shows.
    auto add = [&](const auto& axes) { bytes.append(reinterpret_cast<const char*>(&axes), sizeof axes); };
    for (TopExp_Explorer f(shape, TopAbs_FACE); f.More(); f.Next()) {
        const TopoDS_Face& face = TopoDS::Face(f.Current());
        if (const auto s = Handle(Geom_ElementarySurface)::DownCast(BRep_Tool::Surface(face)); !s.IsNull())
            add(s->Position());
        // An edge shared by two faces is visited once for each, which is needed because its curve
        // in parameter space belongs to the face. Edges and faces with other kinds of geometry, or
        // with no curve, give a null handle and are passed over.
        for (TopExp_Explorer e(face, TopAbs_EDGE); e.More(); e.Next()) {
            const TopoDS_Edge& edge = TopoDS::Edge(e.Current());
            double first, last;
            const Handle(Geom_Curve) curve = BRep_Tool::Curve(edge, first, last);
            if (const auto c = Handle(Geom_Conic)::DownCast(curve); !c.IsNull()) add(c->Position());
            if (const auto l = Handle(Geom_Line)::DownCast(curve); !l.IsNull()) add(l->Position());
            const auto p = Handle(Geom2d_Line)::DownCast(BRep_Tool::CurveOnSurface(edge, face, first, last));
            if (!p.IsNull()) add(p->Position());
        }
    }
    return bytes;
}

// Solids on tilted axes: their directions are not exactly what normalising them again gives.
std::vector<ShapeBinding> tiltedSolids()
{
    // gp_Dir scales its input to unit length: (1, 2, 3) is divided by the square root of 14, which
    // has no exact binary form. Normalising the stored result again can therefore change its last
    // bits.
    const gp_Ax2 tilted(gp_Pnt(0.1, 0.2, 0.3), gp_Dir(1, 2, 3), gp_Dir(-2, 1, 0.3));
    return {{1, BRepPrimAPI_MakeCylinder(tilted, 1.1, 2.3).Shape()},
            {2, BRepPrimAPI_MakeCone(tilted, 1.3, 0.4, 2.0).Shape()},
            {3, BRepPrimAPI_MakeTorus(tilted, 3.0, 0.7).Shape()}};
}

TEST(ShapeTransport, ElementaryAxesComeBackBitForBit)
{
    const std::vector<ShapeBinding> sent = tiltedSolids();
    std::stringstream bytes;
    ASSERT_TRUE(writeShapeBindings(sent, bytes));
    std::vector<ShapeBinding> received;
    ASSERT_TRUE(readShapeBindings(bytes, 3, received));
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(received[i].entity, sent[i].entity);
        EXPECT_TRUE(axesBytes(received[i].shape) == axesBytes(sent[i].shape)) << "solid " << i;
        // The toolkit's format alone does not give them back so (why the axes travel).
        std::stringstream plain;
        BinTools::Write(sent[i].shape, plain);
        TopoDS_Shape rebuilt;
        BinTools::Read(rebuilt, plain);
        // Expects a difference on purpose: if the plain format gave the axes back exactly, these
        // solids would no longer test the separate transport of the axes.
        EXPECT_FALSE(axesBytes(rebuilt) == axesBytes(sent[i].shape)) << "solid " << i;
    }
}

TEST(ShapeTransport, RefusesWhatItCannotCarryAndCutBytes)
{
    std::vector<ShapeBinding> placed = tiltedSolids();
    gp_Trsf turn;
    turn.SetRotation(gp_Ax1(gp_Pnt(), gp_Dir(0, 0, 1)), 0.3);
    // Moving a shape gives it a location of its own, which the writer does not carry. One such
    // solid among three makes the whole write return false, so the caller learns that it must
    // transfer them another way.
    placed[1].shape.Move(TopLoc_Location(turn));
    std::stringstream refused;
    EXPECT_FALSE(writeShapeBindings(placed, refused));

    std::stringstream whole;
    ASSERT_TRUE(writeShapeBindings(tiltedSolids(), whole));
    const std::string bytes = whole.str();
    std::vector<ShapeBinding> received;
    // One cut falls early in the data, the other drops just the final byte; even that must not
    // pass as a complete set.
    for (const std::size_t keep : {bytes.size() / 3, bytes.size() - 1}) {
        std::stringstream cut(bytes.substr(0, keep));
        EXPECT_FALSE(readShapeBindings(cut, 3, received)) << keep;
    }
    std::stringstream tooFew(bytes);
    // The stream holds three solids but the reader is told two, so the mismatch is refused instead
    // of the third being ignored.
    EXPECT_FALSE(readShapeBindings(tooFew, 2, received));
}

class SolidHelpers : public ::testing::Test {
protected:
    // Runs once, before the first import of the suite, so the reader is ready when helpers are
    // forked and they inherit that state.
    static void SetUpTestSuite()
    {
        silenceToolkitMessenger();
        prepareStepReader();
    }
};

TEST_F(SolidHelpers, AnswerWhatOneProcessAnswers)
{
    expectOneProcessAnswers(std::filesystem::path(ORLIMO_STEP_FIXTURES) / "assembly.step");
}

TEST_F(SolidHelpers, CorpusFilesAnswerWhatOneProcessAnswers)
{
    const std::vector<std::filesystem::path> paths = corpusFiles();
    // The larger files are optional, so their absence is reported as a skip and not as a pass.
    if (paths.empty()) GTEST_SKIP() << "no STEP corpus at " << ORLIMO_STEP_CORPUS;
    for (const std::filesystem::path& path : paths) expectOneProcessAnswers(path);
}

// The first helper is killed as soon as it is announced, and the document must still equal that of
// a single process, so its solids may be neither lost nor put in another order.
TEST_F(SolidHelpers, AKilledHelpersSolidsAreTransferredHere)
{
    const std::string body = readFile(std::filesystem::path(ORLIMO_STEP_FIXTURES) / "assembly.step");
    const Imported alone = import(body, 1);
    const CerrToString log;
    const Imported helped = import(body, 3, true);
    EXPECT_GE(helped.helpers, 2);
    EXPECT_TRUE(helped.document == alone.document);
    // Signal 9 is SIGKILL. The log line proves that the loss was noticed and made good; equal
    // documents alone would also result if the helper had finished before the signal.
    EXPECT_NE(log.text().find("[TRANSFER] a helper process ended without its solids (signal 9)"), std::string::npos)
        << log.text();
}

} // namespace
