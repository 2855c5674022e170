// The toolkit-facing pieces of the STEP import on small shapes made here: header
// scanning, deflection formulas, extraction, the raw-mesh diagnostic, body size, the
// triangle budget and shell repair.
#include "step_import/step_import_detail.h"
#include "step_import/step_import_internal.h"
#include "tessellation/tessellation_internal.h"

#include "log/log.h"

#include "support/capture.h"

#include <gtest/gtest.h>

#include <BRepBuilderAPI_MakeFace.hxx>
#include <BRepBuilderAPI_MakePolygon.hxx>
#include <BRepBuilderAPI_Sewing.hxx>
#include <BRepMesh_IncrementalMesh.hxx>
#include <BRepPrimAPI_MakeBox.hxx>
#include <BRepPrimAPI_MakeSphere.hxx>
#include <BRep_Builder.hxx>
#include <Poly_Triangulation.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>
#include <TopoDS_Compound.hxx>
#include <TopoDS_Face.hxx>

#include <array>
#include <cmath>
#include <iostream>
#include <sstream>

namespace {

// A planar triangle face carrying a one-triangle triangulation (1, 2, 3).
TopoDS_Face triangleFace(const gp_Pnt& a, const gp_Pnt& b, const gp_Pnt& c)
{
    // The polygon is closed by its last argument, so three points make a full wire. The
    // triangulation is attached by hand with BRep_Builder, so no mesher runs and the node order is
    // exactly a, b, c. Toolkit nodes and triangles count from 1.
    TopoDS_Face face = BRepBuilderAPI_MakeFace(BRepBuilderAPI_MakePolygon(a, b, c, true).Wire()).Face();
    Handle(Poly_Triangulation) t = new Poly_Triangulation(3, 1, false);
    t->SetNode(1, a);
    t->SetNode(2, b);
    t->SetNode(3, c);
    t->SetTriangle(1, Poly_Triangle(1, 2, 3));
    BRep_Builder().UpdateFace(face, t);
    return face;
}

// Returns the unnormalised cross product of two edges, so its direction follows the order of the
// three indices and swapping two corners flips it. Indices count vertices from 0, and vertex v has
// its coordinates at 3v, 3v+1 and 3v+2.
std::array<double, 3> triangleNormal(const MeshData& m, std::size_t t)
{
    const auto p = [&](std::size_t k) {
        const std::uint32_t v = m.indices[3 * t + k];
        return gp_Pnt(m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]);
    };
    const gp_Vec n = gp_Vec(p(0), p(1)).Crossed(gp_Vec(p(0), p(2)));
    return {n.X(), n.Y(), n.Z()};
}

} // namespace

TEST(StepHeader, QuotedStringsByNumber)
{
    const std::string header =
        "HEADER;FILE_NAME('part.stp','2024-01-05T10:00:00',('author1'),('org1'),'pp1','sys1','');"
        "FILE_SCHEMA(('AUTOMOTIVE_DESIGN { 1 0 10303 214 1 1 1 1 }'));ENDSEC;";
    const StepHeader h = readStepHeader(header);
    EXPECT_EQ(h.file, "part.stp");
    EXPECT_EQ(h.timestamp, "2024-01-05T10:00:00");
    EXPECT_EQ(h.author, "author1");
    EXPECT_EQ(h.organization, "org1");
    // The quoted strings of FILE_NAME count from 0: part.stp, the time, author1, org1, pp1, sys1.
    // The originating system is therefore number 5, and pp1 at number 4 is passed over.
    EXPECT_EQ(h.originatingSystem, "sys1");
    EXPECT_EQ(h.schema, "AUTOMOTIVE_DESIGN { 1 0 10303 214 1 1 1 1 }");

    // Two authors shift the later fields.
    EXPECT_EQ(stepHeaderField("FILE_NAME('a','t',('x','y'),('o'),'pp','sys');", "FILE_NAME", 3), "y");
    // With the strings a, t, x, y, o, pp, sys, number 5 is pp, where a header with one author has
    // its originating system.
    EXPECT_EQ(stepHeaderField("FILE_NAME('a','t',('x','y'),('o'),'pp','sys');", "FILE_NAME", 5), "pp");
    // White space before the parenthesis, as SolidWorks and ST-Developer write it; the
    // keyword must stand alone.
    EXPECT_EQ(stepHeaderField("FILE_NAME ('a');", "FILE_NAME", 0), "a");
    EXPECT_EQ(stepHeaderField("FILE_SCHEMA \r\n\t(('CONFIG_CONTROL_DESIGN'));", "FILE_SCHEMA", 0), "CONFIG_CONTROL_DESIGN");
    EXPECT_EQ(stepHeaderField("XFILE_NAME('x');FILE_NAME('a');", "FILE_NAME", 0), "a");
    EXPECT_EQ(stepHeaderField("FILE_NAME_X('x');", "FILE_NAME", 0), "");
    // A number past the last string gives an empty result, and so does a string whose closing
    // quote never comes.
    EXPECT_EQ(stepHeaderField("FILE_NAME('a');", "FILE_NAME", 3), "");
    EXPECT_EQ(stepHeaderField("FILE_NAME('unterminated;", "FILE_NAME", 0), "");
    // A doubled quote ends one string and starts the next for the count: it is number 0 and s is
    // number 1.
    EXPECT_EQ(stepHeaderField("FILE_NAME('it''s');", "FILE_NAME", 1), "s");

    // Escapes are decoded: UTF-16 with a surrogate pair, Latin-1 both ways, a backslash.
    EXPECT_EQ(stepHeaderField("FILE_NAME('\\X2\\00C4D83DDE00\\X0\\ \\X\\E4\\S\\d a\\\\b');", "FILE_NAME", 0),
              "\xc3\x84\xf0\x9f\x98\x80 \xc3\xa4\xc3\xa4 a\\b");

    // The keyword first appears at offset 8192, beyond the part of the text that readStepHeader
    // looks at, so the field stays empty.
    const std::string late = std::string(8192, ' ') + "FILE_NAME('late.stp');";
    EXPECT_EQ(readStepHeader(late).file, "");
}

TEST(StepHeader, MetadataJson)
{
    EXPECT_EQ(metadataJson({}),
              "{\"file\":\"\",\"timestamp\":\"\",\"author\":\"\",\"organization\":\"\",\"originatingSystem\":\"\","
              "\"schema\":\"\"}");
    StepHeader h;
    // Quote, backslash and tab come out escaped, while the form feed between d and e is dropped.
    // The rfind from position 0 below is a prefix test.
    h.file = "a\"b\\c\td\fe";
    EXPECT_EQ(metadataJson(h).rfind("{\"file\":\"a\\\"b\\\\c\\tde\",\"timestamp\":\"\",", 0), 0u);
}

TEST(Deflection, Formulas)
{
    // Sides of 100 give a thousandth of that, 0.1. At the same ratio sides of 1 would give 0.001,
    // but the result stops at 0.005. A first argument of true, or extents close to zero, gives the
    // fallback of 1.0.
    EXPECT_DOUBLE_EQ(rootCapFromExtents(false, 100, 100, 100), 0.1);
    EXPECT_DOUBLE_EQ(rootCapFromExtents(false, 1, 1, 1), 0.005);
    EXPECT_DOUBLE_EQ(rootCapFromExtents(true, 0, 0, 0), 1.0);
    EXPECT_DOUBLE_EQ(rootCapFromExtents(false, 1e-5, 1e-5, 1e-5), 1.0);

    // A size of 50 gives 50 * 0.001 = 0.05 as it is. 200 would give 0.2 and is held to the root
    // cap of 0.1; 0.5 would give 0.0005 and is raised to 0.001. Without a usable size the root cap
    // itself is taken.
    EXPECT_DOUBLE_EQ(bodyDeflectionFromSize(true, 50, 0.1, 0.001), 0.05);
    EXPECT_DOUBLE_EQ(bodyDeflectionFromSize(true, 200, 0.1, 0.001), 0.1);
    EXPECT_DOUBLE_EQ(bodyDeflectionFromSize(true, 0.5, 0.1, 0.001), 0.001);
    EXPECT_DOUBLE_EQ(bodyDeflectionFromSize(false, 0, 0.1, 0.001), 0.1);

    // The values are passed unsorted on purpose of the median: in order they are 0.1, 0.2, 0.3,
    // 0.4, and p50 is the upper of the two middle ones.
    EXPECT_EQ(deflectionSummary({0.3, 0.1, 0.4, 0.2}, 0.5, 0.005, 600000),
              "[DEFLECTION] 4 bodies | per-body min=0.1 p50=0.3 max=0.4 mm | root cap=0.5 mm | deviation=0.5% | "
              "budget/body=600000\n");
}

TEST(Extraction, ReversedFaceSwapsCornersAndBaseAdvancesByNodes)
{
    TopoDS_Compound body;
    BRep_Builder builder;
    builder.MakeCompound(body);
    builder.Add(body, triangleFace(gp_Pnt(0, 0, 0), gp_Pnt(1, 0, 0), gp_Pnt(0, 1, 0)));
    builder.Add(body, triangleFace(gp_Pnt(0, 0, 1), gp_Pnt(1, 0, 1), gp_Pnt(0, 1, 1)).Reversed());

    std::vector<MeshData> out;
    EXPECT_EQ(extractMesh(body, "pair", std::nullopt, out, nullptr, 0.5f), 2);
    ASSERT_EQ(out.size(), 1u);
    // The second face starts at index 3, after the three nodes of the first. Its nodes keep their
    // order, and only the last two corners are swapped to follow the reversed orientation.
    EXPECT_EQ(out[0].indices, (std::vector<std::uint32_t>{0, 1, 2, 3, 5, 4}));
    EXPECT_EQ(out[0].positions.size(), 18u);
    EXPECT_FALSE(out[0].hasColor);
    // The 0.5 passed as alpha has no effect without a body colour; the box test below passes a
    // colour and gets its alpha back.
    EXPECT_EQ(out[0].a, 1.0f);
    EXPECT_TRUE(out[0].faceColors.empty());
}

TEST(Extraction, BoxFacesPointOutwardAndCarryTheirColours)
{
    const TopoDS_Shape box = BRepPrimAPI_MakeBox(gp_Pnt(-1, -1, -1), 2, 2, 2).Shape();
    // The mesher stores its triangulation in the faces of the shape, where extractMesh then reads
    // it, so it must run first.
    BRepMesh_IncrementalMesh(box, 0.1);

    // The key is the address of the underlying face, without location or orientation, so it holds
    // only while the box lives. Colours alternate in explorer order, so no two successive faces
    // can merge into one range.
    FaceColorMap colours;
    int k = 0;
    for (TopExp_Explorer f(box, TopAbs_FACE); f.More(); f.Next(), ++k)
        colours[f.Current().TShape().get()] = k % 2 ? FaceRGB{0, 0, 1, 1} : FaceRGB{1, 0, 0, 0.5f};

    std::vector<MeshData> out;
    EXPECT_EQ(extractMesh(box, "box", Quantity_Color(Quantity_NOC_GREEN), out, &colours, 0.25f), 6);
    ASSERT_EQ(out.size(), 1u);
    const MeshData& m = out[0];
    EXPECT_TRUE(m.hasColor);
    EXPECT_EQ(m.a, 0.25f);
    EXPECT_EQ(m.indices.size(), 36u);
    EXPECT_EQ(m.positions.size(), 3u * 24u); // four corners per face, none shared
    // The box is centred on the origin, so a normal points outward exactly when its dot product
    // with a corner of the triangle is positive.
    for (std::size_t t = 0; t < m.indices.size() / 3; ++t) {
        const auto n = triangleNormal(m, t);
        const std::uint32_t v = m.indices[3 * t];
        const double outward = n[0] * m.positions[3 * v] + n[1] * m.positions[3 * v + 1] + n[2] * m.positions[3 * v + 2];
        EXPECT_GT(outward, 0) << "triangle " << t;
    }
    ASSERT_EQ(m.faceColors.size(), 6u);
    // Ranges count indices, not triangles. They must follow each other without gap or overlap: 0,
    // 6, 12 and so on up to 30, six indices for the two triangles of a face.
    std::uint32_t next = 0;
    for (const FaceColorRange& r : m.faceColors) {
        EXPECT_EQ(r.firstIndex, next);
        EXPECT_EQ(r.indexCount, 6u);
        next += r.indexCount;
    }
    EXPECT_EQ(m.faceColors[0].r, 1.0f);
    EXPECT_EQ(m.faceColors[0].a, 0.5f);
    EXPECT_EQ(m.faceColors[1].b, 1.0f);

    // Colours that quantise alike, or one coloured face, give no ranges.
    FaceColorMap nearlySame;
    for (TopExp_Explorer f(box, TopAbs_FACE); f.More(); f.Next())
        nearlySame[f.Current().TShape().get()] = FaceRGB{0.5f, 0.5f, 0.5f, 1};
    // One face differs by 0.001, unequal as a float but equal once quantised, so a comparison of
    // the raw values would wrongly produce ranges here.
    nearlySame.begin()->second.r = 0.501f;
    std::vector<MeshData> uniform;
    extractMesh(box, "box", std::nullopt, uniform, &nearlySame, 1.0f);
    EXPECT_TRUE(uniform.at(0).faceColors.empty());
}

TEST(Extraction, UnmeshedBodyYieldsNothing)
{
    const TopoDS_Shape box = BRepPrimAPI_MakeBox(1, 1, 1).Shape();
    std::vector<MeshData> out;
    // The return value counts the faces visited, with or without a triangulation, so it is 6 even
    // though no mesh is added.
    EXPECT_EQ(extractMesh(box, "bare", std::nullopt, out, nullptr, 1.0f), 6);
    EXPECT_TRUE(out.empty());
}

TEST(RawManifold, CountsNakedAndOverValencedEdges)
{
    // Edges are counted by how many triangles use them. Two triangles sharing edge 0-1 leave 6 - 2
    // = 4 edges used once. A third on the same edge makes it over-valenced and adds two more
    // single ones, giving 6.
    struct Row {
        std::vector<std::uint32_t> indices;
        const char* expected;
    };
    const Row rows[] = {
        {{0, 1, 2}, "3 naked edge(s), 0 over-valenced edge(s), 1 triangle(s)"},
        {{0, 1, 2, 1, 0, 3}, "4 naked edge(s), 0 over-valenced edge(s), 2 triangle(s)"},
        {{0, 1, 2, 1, 0, 3, 0, 1, 4}, "6 naked edge(s), 1 over-valenced edge(s), 3 triangle(s)"},
        {{0, 1}, nullptr},
    };
    for (const Row& row : rows) {
        ImportCounters counters;
        // Positions stay empty, since the check works on the indices alone. Two indices make no
        // whole triangle, so that row expects neither a log line nor a count.
        MeshData m;
        m.name = "m";
        m.indices = row.indices;
        CerrToString capture;
        checkRawManifold(m, counters);
        const std::string text = capture.buffer.str();
        if (!row.expected) {
            EXPECT_EQ(text, "");
            EXPECT_EQ(counters.rawManifold.load(), 0);
            continue;
        }
        EXPECT_NE(text.find(row.expected), std::string::npos) << text;
        EXPECT_EQ(text[0], kLogOnlyMarker);
        EXPECT_EQ(counters.rawManifold.load(), 1);
    }
}

TEST(BodySize, BoxAndEmptyShape)
{
    const BodySize box = estimateBodySize(BRepPrimAPI_MakeBox(10, 20, 30).Shape());
    EXPECT_TRUE(box.ok);
    // The mean side is (10 + 20 + 30) / 3, and the diagonal is the root of 100 + 400 + 900. The
    // tolerance of 1e-9 leaves no room for a bounding box widened by the toolkit's usual shape
    // tolerance of 1e-7.
    EXPECT_NEAR(box.meanSide, 20.0, 1e-9);
    EXPECT_NEAR(box.diagonal, std::sqrt(1400.0), 1e-9);
    TopoDS_Compound empty;
    BRep_Builder().MakeCompound(empty);
    EXPECT_FALSE(estimateBodySize(empty).ok);
}

TEST(BudgetedMesher, CoarsensToTheTriangleBudget)
{
    const TopoDS_Shape sphere = BRepPrimAPI_MakeSphere(10).Shape();
    ImportTuning tuning;
    tuning.triangleBudget = 2000;
    CerrToString capture;
    ImportCounters counters;
    EXPECT_EQ(meshBodyWithBudget(sphere, 0.005, 1.0, "sphere", tuning, counters), kMeshed);
    int triangles = 0;
    TopLoc_Location l;
    for (TopExp_Explorer f(sphere, TopAbs_FACE); f.More(); f.Next())
        triangles += BRep_Tool::Triangulation(TopoDS::Face(f.Current()), l)->NbTriangles();
    // Each pass logs the count it found over the budget; the deflection grows with the
    // square root of the excess, so each pass takes the count a good way down and the two
    // passes bring a body ten times over its budget to within twice it.
    std::vector<long> logged;
    const std::string log = capture.buffer.str();
    // The searched prefix is 15 characters long, so the number parsed at at + 15 is the triangle
    // count that opens the message.
    for (std::size_t at = log.find("  BUDGET       "); at != std::string::npos; at = log.find("  BUDGET       ", at + 1))
        logged.push_back(std::stol(log.substr(at + 15)));
    ASSERT_EQ(logged.size(), 2u) << log;
    EXPECT_NE(log.find(" triangles > 2000 - deflection 0.005 -> "), std::string::npos);
    EXPECT_GT(logged[0], 9 * 2000) << "the sphere no longer starts some ten times over the budget";
    EXPECT_LT(logged[1], logged[0] / 2);
    // The last logged count was taken before the final coarsening, so the mesh left on the sphere
    // must have fewer triangles than that.
    EXPECT_LT(triangles, logged[1]);
    EXPECT_LT(triangles, 2 * 2000);

    // A forced deflection switches the budget off.
    const TopoDS_Shape other = BRepPrimAPI_MakeSphere(10).Shape();
    tuning.forcedDeflection = 0.05;
    CerrToString quiet;
    EXPECT_EQ(meshBodyWithBudget(other, 0.005, 1.0, "forced", tuning, counters), kMeshed);
    EXPECT_EQ(counters.missingBodies.load(), 0);
    EXPECT_EQ(quiet.buffer.str().find("BUDGET"), std::string::npos);
}

TEST(ShellRepair, ClosedAndOpenShells)
{
    const TopoDS_Shape box = BRepPrimAPI_MakeBox(1, 1, 1).Shape();
    EXPECT_FALSE(hasOpenFreeBounds(box));
    CerrToString capture;
    ImportCounters counters;
    EXPECT_TRUE(repairShell(box, "box", counters).IsSame(box));
    EXPECT_EQ(capture.buffer.str(), "");

    // Free boundaries that close into loops (a shell missing faces) are not open: no healing.
    BRepBuilderAPI_Sewing sewing;
    // The two triangles share the edge from the origin to (0,1,0). Once sewn, their other four
    // edges form one closed loop, which is the case tested here.
    sewing.Add(triangleFace(gp_Pnt(0, 0, 0), gp_Pnt(1, 0, 0), gp_Pnt(0, 1, 0)));
    sewing.Add(triangleFace(gp_Pnt(0, 0, 0), gp_Pnt(0, 1, 0), gp_Pnt(0, 0, 1)));
    sewing.Perform();
    EXPECT_FALSE(hasOpenFreeBounds(sewing.SewedShape()));
    EXPECT_TRUE(repairShell(sewing.SewedShape(), "open", counters).IsSame(sewing.SewedShape()));
    // The same counters served the box as well, so a sum of zero covers both calls.
    EXPECT_EQ(counters.repairedBodies + counters.partialRepairs, 0);
}
