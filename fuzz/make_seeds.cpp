// Writes the seed corpus of every fuzz target into <dir>/<target>/: small valid requests
// of each kind (touching, pinched and mirrored solids among them) for the mutators to
// start from.
#include "server/worker_protocol.h"
#include "support/mesh_bodies.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace mesh_bodies;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& dir, const std::string& name, const std::string& bytes)
{
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path root = argc > 1 ? argv[1] : "seeds";
    const Mesh corner = joined({cube(), cube(1, 1, 1)}); // pinched at a vertex

    write(root / "http_request", "get", "\x07GET /ping HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n");
    write(root / "http_request", "post",
          "\x20POST /step?deviation=1&budget=2e5&deflection=-1 HTTP/1.1\r\nContent-Length: 5\r\n"
          "Origin: http://localhost:5173\r\nHost: localhost:8765\r\n\r\nhello");
    write(root / "http_request", "options", "\x01OPTIONS /csg HTTP/1.1\r\ncontent-length:0\r\n\r\n");

    write(root / "csg", "union", csgBody(0, {cube(), cube(0.5f, 0.5f, 0.5f)}));
    write(root / "csg", "touching", csgBody(0, {cube(), cube(1, 1, 0), cube(5, 5, 5)}));
    write(root / "csg", "subtract", csgBody(1, {cube(0, 0, 0, 2), cube(0.5f, 0.5f, -1), inverted(cube(1, 1, 1))}, 1));
    write(root / "csg", "pinched", csgBody(2, {corner, sphere(1, 0.8f, 1, 1, 1)}));

    write(root / "csgtree", "tree",
          tree(internalNode(1, 1, {leafNode(cube(0, 0, 0, 2)),
                                   internalNode(0, 0, {leafNode(cube(0.5f, 0.5f, -1)), leafNode(corner)})})));
    write(root / "csgtree", "leaf", tree(leafNode(sphere(1))));

    write(root / "repair", "soups", repairBody({soupOf(cube()), soupOf(corner), soupOf(inverted(cube(3)))}));
    write(root / "smooth", "meshes", smoothBody(30, {cylinder(12), sphere(1)}));

    write(root / "step_text", "header",
          "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('part'),'2;1');\n"
          "FILE_NAME('Sf\xe4r_part.stp','2024-01-01T00:00:00',('me'),('org'),'pre','CAD \x1b[2J','auth');\n"
          "FILE_SCHEMA(('AUTOMOTIVE_DESIGN'));\nENDSEC;\nDATA;\n#1=PRODUCT('a','b','',(#2));\nENDSEC;\n");

    // Texts both STEP readers read: the scanner's corners (typed and nested lists, complex
    // entities, texts that run over quotes, comments, reals and enumerations side by side).
    write(root / "step_records", "entities",
          "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('part'),'2;1');\nFILE_NAME('a','b',('c'),('d'),'e','f','g');\n"
          "FILE_SCHEMA(('AUTOMOTIVE_DESIGN'));\nENDSEC;\nDATA;\n#1=CARTESIAN_POINT('',(0.,1.5,-2.E-3));\n"
          "#2=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT(.MILLI.,.METRE.));\n#3=X(LENGTH_MEASURE(1.),((1,(2)),()),$,#1);\n"
          "/* c */#4 = PRODUCT('it''s','a'/*b*/,'c' ,\"0F\",T.,!U(1));\nENDSEC;\nEND-ISO-10303-21;\n");
    // Style rewrites: the bytes pick entities and build their parameters, so any bytes do;
    // these start from one edit, several, and a long run of them.
    write(root / "step_styles", "one", std::string("\x0a\x03\x07\x00", 4));
    write(root / "step_styles", "several", "\x01\x07\x05\x03\x0e\x41\x42\x09\x02\x00\x15\x04\x03\x00\x07\x01\x0a");
    write(root / "step_styles", "long", std::string(512, '\x07'));

    // Worker frames, each as its sender writes it.
    using namespace worker_protocol;
    const auto frame = [](FrameType type, const std::string& payload) {
        return encodeFrameHead(type, payload.size()) + payload;
    };
    write(root / "worker_frames", "import", encodeImportRequest({0.005, 600000, -1, 1, true}, 5) + "ISO-1");
    write(root / "worker_frames", "mesh", encodeMeshRequest({"/csg?legacy=1"}, 3) + "abc");
    write(root / "worker_frames", "figures", frame(FrameType::Figures, encodeFigures({21, 62.3, 1.5, "{}"})));
    write(root / "worker_frames", "runaway", frame(FrameType::RunawayMeshers, encodeRunawayMeshers(1)));
    write(root / "worker_frames", "reply", frame(FrameType::MeshReply, encodeMeshReply({true, {"\x02\0\0\0", "{}"}})));
    write(root / "worker_frames", "error", frame(FrameType::Error, encodeError({true, "STEP parsing failed"})));
    write(root / "worker_frames", "done", frame(FrameType::Done, encodeDone({41000, false})));
    return 0;
}
