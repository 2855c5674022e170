// The STEP endpoints on small files written with the toolkit's own writer at build time
// (tests/support/make_step_fixtures.cpp): every STEP path of the engine, no corpus needed.
#include "support/engine_process.h"
#include "support/mesh_bodies.h"
#include "support/mesh_replies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

using namespace engine_test;
using namespace mesh_replies;

namespace {

std::string fixture(const std::string& name)
{
    std::ifstream in(std::filesystem::path(ORLIMO_STEP_FIXTURES) / name, std::ios::binary);
    if (!in) throw std::runtime_error("STEP fixture missing: " + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// Repeated instances, product, instance and face colours, alpha, a non-ASCII name, an
// open shell: the whole document and the stream, as a client reads them.
TEST(StepFixtures, AssemblyAndOpenShellAsAClientSeesThem)
{
    EngineProcess engine({{"0"}});
    const int port = engine.start();
    const HttpReply reply = splitReply(post(port, "/step", fixture("assembly.step")));
    ASSERT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << reply.body.substr(0, 200);
    const Document doc = parseDocument(reply.body);
    ASSERT_EQ(doc.meshes.size(), 4u);
    std::map<std::string, std::vector<json>> colours; // name -> colour of each instance
    for (const Mesh& m : doc.meshes) colours[m.meta["name"]].push_back(m.meta["color"]);
    EXPECT_EQ(colours["Block"], (std::vector<json>{{{"r", 1}, {"g", 0}, {"b", 0}}, {{"r", 0}, {"g", 0}, {"b", 1}}}));
    ASSERT_EQ(colours["Scheibe \xC3\x98" "40"].size(), 1u);
    EXPECT_EQ(colours["Scheibe \xC3\x98" "40"][0]["a"], 0.4);
    const auto shaft = std::find_if(doc.meshes.begin(), doc.meshes.end(), [](const Mesh& m) { return m.meta["name"] == "Welle"; });
    ASSERT_NE(shaft, doc.meshes.end());
    ASSERT_TRUE(shaft->meta.contains("faces"));
    EXPECT_EQ(shaft->meta["faces"][0], json({0, 1, 0, 0, shaft->meta["faces"][0][4]}));
    EXPECT_EQ(doc.top["metadata"]["originatingSystem"], "Open CASCADE 7.6");

    const Stream stream = parseStream(splitReply(post(port, "/stepstream", fixture("assembly.step"))));
    EXPECT_EQ(stream.meshes.size(), 4u);
    EXPECT_EQ(stream.end["meshCount"], 4);

    const Document open = parseDocument(splitReply(post(port, "/step", fixture("open_shell.step"))).body);
    ASSERT_EQ(open.meshes.size(), 1u);
    EXPECT_EQ(open.meshes[0].meta["name"], "Open box");
    EXPECT_EQ(open.meshes[0].indices.size(), 3u * 10); // five faces of two triangles
}

TEST(StepEndpoints, NotStepAnswersWithTheNativeReaderError)
{
    EngineProcess engine({{"0"}});
    const int port = engine.start();
    for (const std::string& body : {std::string("this is not a STEP file"), std::string()}) {
        const HttpReply reply = splitReply(post(port, "/step", body));
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(reply.body, "{\"success\":false,\"error\":\"STEP parsing failed (native reader)\"}");
        const Stream stream = parseStream(splitReply(post(port, "/stepstream", body)));
        EXPECT_TRUE(stream.meshes.empty());
        EXPECT_EQ(stream.end["error"], "STEP parsing failed (native reader)");
    }
    // A file cut in half ends in the reader's error, logged for this request, and the
    // server goes on.
    const std::string marker = "[POST /step] ERROR: STEP parsing failed (native reader)";
    const auto logged = [&] {
        std::size_t n = 0;
        const std::string out = engine.output();
        for (std::size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(engine.waitFor("[POST /stepstream] ERROR: STEP parsing failed (native reader)"));
    const std::size_t before = logged();
    const std::string full = fixture("assembly.step");
    const HttpReply cut = splitReply(post(port, "/step", full.substr(0, full.size() / 2)));
    EXPECT_EQ(cut.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(cut.body, "{\"success\":false,\"error\":\"STEP parsing failed (native reader)\"}");
    for (int i = 0; i < 1000 && logged() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(logged(), before + 1);
    EXPECT_EQ(statusLine(get(port, "/ping")), "HTTP/1.1 200 OK");
}

TEST(StepEndpoints, LiveTuningPersistsAcrossRequests)
{
    EngineProcess engine({{"0"}});
    const int port = engine.start();
    const std::string cube = fixture("open_shell.step");
    ASSERT_EQ(splitReply(post(port, "/step?deviation=1&budget=250000", cube)).statusLine, "HTTP/1.1 200 OK");
    EXPECT_NE(get(port, "/ping").find("\"deviationPct\":1.000000}"), std::string::npos);
    ASSERT_EQ(splitReply(post(port, "/step", cube)).statusLine, "HTTP/1.1 200 OK");
    const std::string log = bodyOf(get(port, "/log?n=0"));
    EXPECT_NE(log.find("[INFO] deviation = 1% (URL)\n"), std::string::npos);
    EXPECT_NE(log.find("[INFO] triangle budget/body = 250000 (URL)\n"), std::string::npos);
    // The second import, without a query, still meshes with the new values.
    const std::size_t last = log.rfind("[DEFLECTION]");
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(log.find("deviation=1% | budget/body=250000", last), std::string::npos);
    EXPECT_NE(log.find("[FILE] "), std::string::npos);
    EXPECT_NE(log.find("[PHASES] parsing="), std::string::npos);
    EXPECT_NE(log.find("[POST /step] "), std::string::npos);
    EXPECT_EQ(log.find("PARSING ["), std::string::npos); // progress lines stay out of the ring
}

TEST(ColourCommands, SelfTestPasses)
{
    EngineProcess selftest({{"--selftest-colors"}, {}, {}, true});
    EXPECT_EQ(selftest.waitExit(), 0);
    const std::string& out = selftest.output();
    std::size_t ok = 0;
    for (std::size_t at = out.find("\n ok  "); at != std::string::npos; at = out.find("\n ok  ", at + 1)) ++ok;
    EXPECT_EQ(ok, 11u);
    EXPECT_NE(out.find("\nALL PASS \u2014 0 failure(s)\n\n"), std::string::npos);
}


TEST(ColourCommands, DecodeListsTheFixtureParts)
{
    EngineProcess coloured({{"--decode-colors", std::string(ORLIMO_STEP_FIXTURES) + "/assembly.step"}});
    EXPECT_EQ(coloured.waitExit(), 0);
    EXPECT_NE(coloured.output().find(" : 4 part(s) ---\n"), std::string::npos);
    EXPECT_NE(coloured.output().find("  \"Block\" : floats=(0.000000, 0.000000, 1.000000)  RGB=(0,0,255)  #0000FF\n"),
              std::string::npos);
    EXPECT_NE(coloured.output().find("--- 4/4 part(s) colored ---\n"), std::string::npos);
}

// A bad style is one bad colour: a component or transparency out of 0..1 is taken into
// range, and a style whose links name nothing readable is ignored; each is logged. The
// toolkit would otherwise throw or crash on it and end the whole import.
TEST(StepEndpoints, BadStylesCostTheirColourNotTheImport)
{
    EngineProcess engine({{"0"}});
    const int port = engine.start();
    const std::string good = fixture("assembly.step");
    struct Row {
        std::string from, to, logged;
    };
    const std::string ignored = "has a link that names nothing readable, ignored";
    // Patterns, not texts: the writer's entity numbers differ from one build to another.
    const Row rows[] = {
        {R"(COLOUR_RGB\('',0\.199999998682,)", "COLOUR_RGB('',-0.0001,", "red=-0.0001 out of 0..1, taken as 0"},
        {R"(COLOUR_RGB\('',0\.199999998682,)", "COLOUR_RGB('',1.E400,", "red=inf out of 0..1, taken as 1"},
        {R"(SURFACE_STYLE_TRANSPARENT\(0\.59999999404\))", "SURFACE_STYLE_TRANSPARENT(-0.5)",
         "transparency=-0.5 out of 0..1, taken as 0"},
        // Entities the reader cannot read, so that the links to them are empty.
        {R"(FILL_AREA_STYLE_COLOUR\('',#[0-9]+\))", "FILL_AREA_STYLE_COLOUR()", ignored},
        {R"(SURFACE_SIDE_STYLE\('',\(#[0-9]+\)\))", "SURFACE_SIDE_STYLE('',$)", ignored},
        {R"(DRAUGHTING_PRE_DEFINED_COLOUR\('red'\))", "DRAUGHTING_PRE_DEFINED_COLOUR($)", ignored},
    };
    for (const Row& row : rows) {
        std::smatch found;
        ASSERT_TRUE(std::regex_search(good, found, std::regex(row.from))) << row.from;
        std::string bad = good;
        bad.replace(static_cast<std::size_t>(found.position(0)), static_cast<std::size_t>(found.length(0)), row.to);
        const HttpReply reply = splitReply(post(port, "/step", bad));
        ASSERT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << row.to << ": " << reply.body.substr(0, 200);
        EXPECT_EQ(parseDocument(reply.body).meshes.size(), 4u) << row.to;
        EXPECT_NE(bodyOf(get(port, "/log?n=0")).find(row.logged), std::string::npos) << row.to;
    }
}

// A file our own reader does not read token for token ("ENDSTEP;" ends it here) is read by
// the toolkit's reader, with the same bodies, and the log says where ours stopped.
TEST(StepEndpoints, FilesOurReaderDeclinesAreReadByTheToolkit)
{
    EngineProcess engine({{"0"}});
    const int port = engine.start();
    const std::string good = fixture("assembly.step");
    std::string declined = good;
    const std::size_t end = declined.find("END-ISO-10303-21;");
    ASSERT_NE(end, std::string::npos);
    declined.replace(end, 17, "ENDSTEP;");

    const std::string marker = "[READ] the toolkit's reader reads this file: ours stopped at line ";
    ASSERT_EQ(parseDocument(splitReply(post(port, "/step", good)).body).meshes.size(), 4u);
    EXPECT_EQ(bodyOf(get(port, "/log?n=0")).find(marker), std::string::npos);
    const HttpReply reply = splitReply(post(port, "/step", declined));
    ASSERT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(parseDocument(reply.body).meshes.size(), 4u);
    EXPECT_NE(bodyOf(get(port, "/log?n=0")).find(marker), std::string::npos);
}

// Entity numbers past a 32-bit int crash the toolkit's model load, so neither reader gets
// such a file: it is refused with the number. The largest the toolkit holds still imports.
TEST(StepEndpoints, EntityNumbersTheToolkitCannotHoldAreRefused)
{
    EngineProcess engine({{"0"}});
    const int port = engine.start();
    const std::string good = fixture("assembly.step");
    const std::size_t data = good.find("DATA;\n");
    ASSERT_NE(data, std::string::npos);
    const auto with = [&](const std::string& entity) {
        std::string text = good;
        text.insert(data + 6, entity + "\n");
        return text;
    };
    const struct {
        const char* entity;
        const char* refused; // the number in the error, or null: it imports
    } rows[] = {
        {"#2147483647=CARTESIAN_POINT('',(0.,0.,0.));", nullptr},
        {"#00002147483647=CARTESIAN_POINT('',(0.,0.,0.));", nullptr},
        {"#2147483648=CARTESIAN_POINT('',(0.,0.,0.));", "#2147483648"},
        {"#7777777774=CARTESIAN_POINT('',(0.,0.,0.));", "#7777777774"},
        {"#2147483646=VERTEX_POINT('',#99999999999999999999);", "#99999999999999999999"},
    };
    for (const auto& row : rows) {
        const HttpReply reply = splitReply(post(port, "/step", with(row.entity)));
        if (!row.refused) {
            ASSERT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << row.entity;
            EXPECT_EQ(parseDocument(reply.body).meshes.size(), 4u) << row.entity;
            continue;
        }
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 Internal Server Error") << row.entity;
        EXPECT_EQ(reply.body, std::string("{\"success\":false,\"error\":\"STEP: entity number ") + row.refused +
                                  " is out of range\"}")
            << row.entity;
    }
    EXPECT_TRUE(engine.alive());
}

// Progress records come only to a client that asks, before and between the mesh records:
// each phase in order, fractions within 0..1 that never go back inside a phase, and the
// bodies counted to their total.
TEST(StepEndpoints, ProgressRecordsOnlyWhenAsked)
{
    EngineProcess engine({{"0"}});
    const int port = engine.start();
    const std::string step = fixture("assembly.step");
    const Stream plain = parseStream(splitReply(post(port, "/stepstream", step)));
    EXPECT_TRUE(plain.progress.empty());
    EXPECT_EQ(plain.meshes.size(), 4u);

    const Stream asked = parseStream(splitReply(post(port, "/stepstream?progress=1", step)));
    EXPECT_EQ(asked.meshes.size(), 4u);
    EXPECT_EQ(asked.end["meshCount"], 4);
    ASSERT_FALSE(asked.progress.empty());
    const std::vector<std::string> order = {"reading", "transfer", "meshing"};
    std::size_t phase = 0;
    double last = 0;
    for (const json& p : asked.progress) {
        const auto at = std::find(order.begin(), order.end(), p["phase"].get<std::string>());
        ASSERT_NE(at, order.end()) << p.dump();
        const auto k = static_cast<std::size_t>(at - order.begin());
        ASSERT_GE(k, phase) << p.dump();
        if (k > phase) last = 0;
        phase = k;
        const double fraction = p["fraction"];
        EXPECT_TRUE(fraction >= last && fraction <= 1) << p.dump();
        last = fraction;
    }
    const json& final = asked.progress.back();
    EXPECT_EQ(final["phase"], "meshing");
    EXPECT_EQ(final["bodiesDone"], 4);
    EXPECT_EQ(final["bodiesTotal"], 4);
}

// Every import but a worker's first used to leave a line holding only its time stamp
// after the [FILE] line: the worker closed a progress line the server had closed already.
TEST(StepEndpoints, ImportsInOneWorkerLeaveNoEmptyLogLines)
{
    EngineProcess engine({{"0"}});
    const int port = engine.start();
    const std::string step = fixture("assembly.step");
    for (const char* path : {"/step", "/stepstream", "/step"}) post(port, path, step);
    std::istringstream log(bodyOf(get(port, "/log?n=0")));
    int files = 0;
    for (std::string line; std::getline(log, line);) {
        files += line.find("[FILE]") != std::string::npos;
        EXPECT_FALSE(line.size() == 10 && line.front() == '[' && line.back() == ']') << "a bare stamp: " << line;
    }
    EXPECT_EQ(files, 3);
}

// A client that half-closes after its request (plain tools and scripts do) gets the whole
// reply on every endpoint; the end of its read side is not taken for a departure.
TEST(StepEndpoints, HalfClosedClientsGetTheirReplies)
{
    using namespace mesh_bodies;
    EngineProcess engine({{"0"}});
    const int port = engine.start();
    const std::string step = fixture("assembly.step");
    const std::pair<std::string, std::string> rows[] = {
        {"/step", step},
        {"/stepstream", step},
        {"/csg", csgBody(0, {cube(), cube(0.5f, 0.5f, 0.5f)})},
        {"/csgtree", tree(internalNode(1, 1, {leafNode(cube(0, 0, 0, 2)), leafNode(cube())}))},
        {"/repair", repairBody({soupOf(cube())})},
        {"/smooth", smoothBody(30, {cube()})},
    };
    for (const auto& [path, body] : rows) {
        const int fd = connectTo(port);
        // Urgent data, were any sent, would reach this client as data.
        const int inline_ = 1;
        setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &inline_, sizeof inline_);
        sendBytes(fd, "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        shutdown(fd, SHUT_WR);
        const std::string raw = readAll(fd);
        const HttpReply reply = splitReply(raw);
        close(fd);
        EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << path << ": a byte before the reply";
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << path;
        if (path == "/stepstream") {
            const Stream stream = parseStream(reply);
            EXPECT_EQ(stream.end["meshCount"], 4) << path; // the end record arrived
        } else if (path == "/step") {
            EXPECT_EQ(parseDocument(reply.body).meshes.size(), 4u);
        } else {
            EXPECT_FALSE(reply.body.empty()) << path;
        }
    }
    EXPECT_EQ(engine.output().find("client left"), std::string::npos);
}
