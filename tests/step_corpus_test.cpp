// Real STEP files from real CAD systems through POST /step and POST /stepstream, checked
// as a client would check them. The corpus lives beside the project (ORLIMO_STEP_CORPUS).
#include "support/engine_process.h"
#include "support/shared_engine.h"
#include "support/mesh_replies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace engine_test;
using namespace mesh_replies;

namespace {

// Posts real STEP files to the engine over HTTP and compares both replies with a table of expected
// mesh counts, colours and error texts. The parameterised test takes one table row per case: it
// reads the file, posts it to the document endpoint, then to the streaming one, and matches the
// two mesh sets by key. The other tests start engine processes of their own, since they kill a
// worker or read the console output and exit code of a single run. Each test first checks that the
// corpus directory exists and is skipped when it does not.
bool corpusAvailable() { return std::filesystem::is_directory(ORLIMO_STEP_CORPUS); }

// A macro, because GTEST_SKIP returns from the function it stands in: inside a helper function it
// would leave only the helper, and the test would run on.
#define REQUIRE_CORPUS()                                                                  \
    do {                                                                                  \
        if (!corpusAvailable()) GTEST_SKIP() << "STEP corpus not found at " << ORLIMO_STEP_CORPUS; \
    } while (false)

// Reads in binary mode so that the bytes posted are the bytes on disk. A missing file throws,
// which fails the test with the file's name instead of posting an empty body.
std::string corpusFile(const std::string& name)
{
    std::ifstream in(std::filesystem::path(ORLIMO_STEP_CORPUS) / name, std::ios::binary);
    if (!in) throw std::runtime_error("corpus file missing: " + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The flags are checked in both directions: a row that leaves one out expects false, so a mesh
// that unexpectedly gains colours fails the test just as a lost colour does.
struct CorpusRow {
    const char* file;
    int meshes;          // expected mesh count; 0 when the import must fail
    const char* error;   // the error text when it must fail
    bool colours = false;
    // True when at least one mesh carries a "faces" array.
    bool faceRanges = false;
    bool alpha = false;  // some colour or face range below full opacity
};

// Mesh counts follow the manifest's placed bodies (one mesh per solid, or per free
// shell, or per leaf without either that has faces).
const CorpusRow kCorpus[] = {
    {"13_5_hinge_l_assy.stp", 7, nullptr, true, true},
    {"ExpansionCard_ThreadedInsert.stp", 6, nullptr},
    {"Hall_Effect_XY_Endstop.step", 28, nullptr, true, true},
    {"LED_XINGLIGHT_1204_3210Metric_SideView.step", 2, nullptr, true, true, true},
    {"L_TDK_SLF7032.step", 1, nullptr, true, true},
    {"RJ12_6pin.step", 1, nullptr, true, true},
    {"Toolhead pcb v3 v12.step", 14, nullptr, true, true},
    {"as1-oc-214.stp", 18, nullptr, true},
    {"bug25169_box-openshell.stp", 1, nullptr},
    {"bug28454_directives.stp", 15, nullptr},
    {"bug31000_InSensitive.stp", 1, nullptr, true},
    {"bug31670_russian.stp", 17, nullptr, true, true},
    {"bug32314_corrupted.stp", 12, nullptr},
    {"bug33638.stp", 0, "STEP: no shape transferred"},
    {"bug33665.step", 0, "STEP: import crashed in the geometry toolkit"},
    {"nist_ctc_01_asme1_ap203.stp", 1, nullptr, true},
    {"nist_ctc_02_asme1_ap242-e2.stp", 3, nullptr, true, false, true},
    {"nist_ftc_08_asme1_ap242-e1-tg.stp", 0, "STEP: no shape transferred"},
    {"nist_ftc_11_asme1_rb.stp", 1, nullptr, true},
    {"screw.step", 1, nullptr},
    {"trj12_gd1-id-214.stp", 1, nullptr, true, true},
    {"trj12_is1-oc-214.stp", 5, nullptr, true},
    {"trj3_s1-pe-203.stp", 11, nullptr, true, true},
    {"trj4_k1_geo-ac-214.stp", 1, nullptr, true},
    {"trj5_k1-ct-214.stp", 58, nullptr, true},
    {"trj6_as1-tu-214.stp", 18, nullptr, true},
    {"video.step", 167, nullptr, true, true},
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// CorpusRow. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const CorpusRow& row, std::ostream* os) { *os << row.file; }

// An opaque colour has no "a" key and an opaque face range has five numbers, so a sixth number
// means alpha. Since meta is const, [] may not be used on a missing key: "faces" is looked up with
// contains first, while "color" is read directly and must be present in each mesh.
bool hasAlpha(const json& meta)
{
    if (meta["color"].is_object() && meta["color"].contains("a")) return true;
    if (meta.contains("faces"))
        for (const json& range : meta["faces"])
            if (range.size() == 6) return true;
    return false;
}

// Name, counts and the first vertex identify a mesh across the two endpoints.
using MeshKey = std::tuple<std::string, std::size_t, std::size_t, float>;
// Only the first x coordinate is taken, and it is compared exactly, so both endpoints must deliver
// the same float. A mesh without vertices makes at(0) throw.
MeshKey keyOf(const Mesh& mesh)
{
    return {mesh.meta["name"], mesh.positions.size(), mesh.indices.size(), mesh.positions.at(0)};
}

using Corpus = SharedEngine<::testing::TestWithParam<CorpusRow>>;

} // namespace

TEST_P(Corpus, DocumentAndStreamAgree)
{
    REQUIRE_CORPUS();
    const CorpusRow& row = GetParam();
    const std::string body = corpusFile(row.file);
    const HttpReply reply = splitReply(post(port_, "/step", body));

    if (row.meshes == 0) {
        // On failure the document endpoint answers with an error status. The stream still answers
        // 200 and puts the error into its end record, so a client has to read that record to learn
        // of it.
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(reply.body, std::string("{\"success\":false,\"error\":\"") + row.error + "\"}");
        const HttpReply streamed = splitReply(post(port_, "/stepstream", body));
        EXPECT_EQ(streamed.statusLine, "HTTP/1.1 200 OK");
        const Stream stream = parseStream(streamed);
        EXPECT_TRUE(stream.meshes.empty());
        // Compares the whole record, so an extra key such as a mesh count would fail here.
        EXPECT_EQ(stream.end, json({{"end", true}, {"error", row.error}}));
        // The server must still answer after a failed import, including the one that crashed the
        // toolkit.
        EXPECT_EQ(statusLine(get(port_, "/ping")), "HTTP/1.1 200 OK");
        return;
    }

    // The start of the body is printed because it holds the error text; a full document would
    // flood the output.
    ASSERT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << reply.body.substr(0, 200);
    Document doc;
    ASSERT_NO_THROW(doc = parseDocument(reply.body));
    EXPECT_EQ(doc.meshes.size(), static_cast<std::size_t>(row.meshes));
    EXPECT_TRUE(doc.top["success"].get<bool>());
    EXPECT_EQ(doc.top["source"], "tervane-orlimo-engine/3.1");
    EXPECT_TRUE(doc.top["metadata"].is_object());

    bool coloured = false, ranges = false, alpha = false;
    for (const Mesh& mesh : doc.meshes) {
        EXPECT_TRUE(validUtf8(mesh.meta["name"].get<std::string>()));
        EXPECT_FALSE(mesh.indices.empty());
        coloured = coloured || mesh.meta["color"].is_object();
        ranges = ranges || mesh.meta.contains("faces");
        alpha = alpha || hasAlpha(mesh.meta);
    }
    EXPECT_EQ(coloured, row.colours);
    EXPECT_EQ(ranges, row.faceRanges);
    EXPECT_EQ(alpha, row.alpha);

    // The streamed import delivers the same meshes, in completion order.
    if (body.size() > (8u << 20)) return; // the largest file is checked through /step only
    const HttpReply streamed = splitReply(post(port_, "/stepstream", body));
    Stream stream;
    ASSERT_NO_THROW(stream = parseStream(streamed));
    EXPECT_EQ(stream.end["meshCount"], row.meshes);
    // Multisets, because two instances of a part can have equal keys; a plain set would hide a
    // lost or doubled one.
    std::multiset<MeshKey> fromDocument, fromStream;
    for (const Mesh& m : doc.meshes) fromDocument.insert(keyOf(m));
    for (const Mesh& m : stream.meshes) {
        fromStream.insert(keyOf(m));
        // The stream leaves alpha out even where the document has it. keyOf does not look at
        // colours, so this difference does not disturb the comparison below.
        EXPECT_FALSE(m.meta["color"].is_object() && m.meta["color"].contains("a"));
        if (m.meta.contains("faces")) {
            for (const json& range : m.meta["faces"]) EXPECT_EQ(range.size(), 5u);
        }
    }
    EXPECT_EQ(fromStream, fromDocument);
}

// Test names may hold only letters, digits and underscores and must be unique: "as1-oc-214.stp"
// becomes "as1_oc_214_stp". Two files that differ only in punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Files, Corpus, ::testing::ValuesIn(kCorpus), [](const auto& info) {
    std::string name = info.param.file;
    // isalnum is undefined for negative values, which a plain char can have, hence the cast.
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
});

// The import runs in a worker process: a client that leaves stops its import, a worker
// killed from outside ends only its import, and each progress phase keeps its own console
// line.
TEST(StepEndpoints, ImportWorkerOutlivesLeavingClientsAndKills)
{
    REQUIRE_CORPUS();
    EngineProcess engine({{"0"}});
    const int port = engine.start();
    const std::string large = corpusFile("video.step");
    const std::string small = corpusFile("trj12_is1-oc-214.stp");

    for (const std::string path : {"/step", "/stepstream"}) {
        const int fd = connectTo(port);
        // Written by hand on a raw socket, because the connection has to be closed while the
        // import is still running.
        sendBytes(fd, "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" +
                          large);
        EXPECT_TRUE(waitUntilRead(workerOf(engine.pid()), large.size())); // the import is under way
        close(fd);
        EXPECT_TRUE(engine.waitFor("[POST " + path + "] client left after "));
        EXPECT_EQ(statusLine(get(port, "/ping")), "HTTP/1.1 200 OK");
    }

    // The kill needs its own thread, since post blocks this one until the reply is there. The
    // worker is looked up anew after the two departures above. If it never reads the whole file
    // nothing is killed, and the comparison of the error text fails.
    std::thread killer([&] {
        const pid_t worker = workerOf(engine.pid());
        if (waitUntilRead(worker, large.size())) kill(worker, SIGKILL);
    });
    const HttpReply killed = splitReply(post(port, "/step", large));
    killer.join();
    EXPECT_EQ(killed.body, "{\"success\":false,\"error\":\"STEP: the import process was ended by signal 9 (Killed) "
                           "from outside the engine (out of memory, or another program)\"}");
    // An import after the kill succeeds, so the engine has a working worker again.
    EXPECT_EQ(splitReply(post(port, "/step", small)).statusLine, "HTTP/1.1 200 OK");

    EXPECT_TRUE(engine.waitFor("[POST /step] "));
    std::istringstream console(engine.output());
    for (std::string line; std::getline(console, line);) {
        // Ordinary lines hold none of the tags and count 0; a line with 2 would show two phases
        // written into each other.
        int phases = 0;
        for (const char* tag : {"PARSING [", "RESOLUTION [", "TESSELLATION [", "STEP -> TMSH ["})
            phases += line.find(tag) != std::string::npos;
        EXPECT_LE(phases, 1) << line;
    }
}

// Output is read after waitExit, so that it is complete. The part counts, 5 and 6, equal the mesh
// counts of the same files in kCorpus.
TEST(ColourCommands, DecodeListsEveryPart)
{
    REQUIRE_CORPUS();
    const std::string corpus = ORLIMO_STEP_CORPUS;
    EngineProcess coloured({{"--decode-colors", corpus + "/trj12_is1-oc-214.stp"}});
    EXPECT_EQ(coloured.waitExit(), 0);
    EXPECT_NE(coloured.output().find(" : 5 part(s) ---\n"), std::string::npos);
    EXPECT_NE(coloured.output().find("  \"SOLID\" : floats=(1.000000, 0.000000, 0.000000)  RGB=(255,0,0)  #FF0000\n"),
              std::string::npos);
    EXPECT_NE(coloured.output().find("--- 5/5 part(s) colored ---\n"), std::string::npos);

    // A file without colours is a valid result, not an error: the exit code stays 0.
    EngineProcess bare({{"--decode-colors", corpus + "/ExpansionCard_ThreadedInsert.stp"}});
    EXPECT_EQ(bare.waitExit(), 0);
    EXPECT_NE(bare.output().find("no color found (label/proto/face all empty)"), std::string::npos);
    EXPECT_NE(bare.output().find("--- 0/6 part(s) colored ---\n"), std::string::npos);

    EngineProcess missing({{"--decode-colors", "/no/such/file.step"}});
    EXPECT_EQ(missing.waitExit(), 1);
    EXPECT_EQ(missing.output(), "[ERROR] file not found: /no/such/file.step\n");

    // A readable file that is not STEP has its own message, distinct from that of a missing path.
    EngineProcess notStep({{"--decode-colors", corpus + "/MANIFEST.md"}});
    EXPECT_EQ(notStep.waitExit(), 1);
    EXPECT_EQ(notStep.output(), "[ERROR] STEP read failed (corrupted or non-STEP file?)\n");

    // The crash must end in exit code 1 and a message, not in the death of the command itself.
    EngineProcess crasher({{"--decode-colors", corpus + "/bug33665.step"}});
    EXPECT_EQ(crasher.waitExit(), 1);
    EXPECT_NE(crasher.output().find("[ERROR] --decode-colors: the geometry toolkit crashed reading "),
              std::string::npos);
}
