/*
 * Checks the bytes that writeMeshDocument and meshRecord produce for small hand-made triangles. A
 * document is read as a 16-byte header (magic, version word, JSON length, binary length), then the
 * JSON, then each mesh's float positions followed by its 32-bit indices. The tests build a mesh,
 * serialise it, cut the JSON out by its stored length and compare it as text, so key order and
 * number formatting count too. Offsets in the JSON are relative to the start of the binary part.
 */
#include "mesh_document/mesh_document.h"

#include "common/common.h"
#include "log/log.h"

#include "support/capture.h"

#include <gtest/gtest.h>

#include <limits>

#include <cstring>
#include <iostream>
#include <sstream>

namespace {

MeshData triangle(const std::string& name)
{
    MeshData m;
    m.name = name;
    m.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    m.indices = {0, 1, 2};
    return m;
}

std::uint32_t u32(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    // Copied rather than cast because the offset may be unaligned. The bytes are taken in host
    // order.
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// Relies on the JSON length at byte 8. The result keeps any trailing padding spaces, so callers
// compare a prefix or search in it.
std::string jsonOf(const std::vector<std::uint8_t>& doc)
{
    return std::string(doc.begin() + 16, doc.begin() + 16 + u32(doc, 8));
}

} // namespace

TEST(MeshDocument, OneColouredTriangleByteForByte)
{
    CerrToString quiet;
    MeshData m = triangle("tri");
    m.hasColor = true;
    m.r = 1;
    const std::vector<std::uint8_t> doc = writeMeshDocument({m}, 1234.5678, "");
    const std::string json = jsonOf(doc);
    const std::string expected =
        "{\"success\":true,\"source\":\"tervane-orlimo-engine/3.1\",\"meshCount\":1,\"tessMs\":1234.57,\"meshes\":["
        "{\"name\":\"tri\",\"color\":{\"r\":1,\"g\":0,\"b\":0},\"posOffset\":0,\"posCount\":9,\"idxOffset\":36,"
        "\"idxCount\":3}]}";
    EXPECT_EQ(json.substr(0, expected.size()), expected);
    EXPECT_EQ(json.size() % 4, 0u);
    // What follows the expected text may only be spaces, which bring the JSON to a multiple of 4
    // bytes.
    EXPECT_EQ(json.substr(expected.size()), std::string(json.size() - expected.size(), ' '));
    EXPECT_EQ(std::string(doc.begin(), doc.begin() + 4), "TMSH");
    EXPECT_EQ(u32(doc, 4), 1u);
    EXPECT_EQ(u32(doc, 12), 48u);
    // 64 is the 16-byte header plus 36 bytes of positions (9 floats) and 12 bytes of indices.
    ASSERT_EQ(doc.size(), 64u + json.size());
    float x1;
    // Skipping 12 bytes passes vertex 0 and lands on the x of vertex 1.
    std::memcpy(&x1, doc.data() + 16 + json.size() + 12, 4);
    EXPECT_EQ(x1, 1.0f);
    EXPECT_EQ(u32(doc, 16 + json.size() + 36 + 8), 2u);
}

TEST(MeshDocument, OffsetsAlphaRangesMetadataAndNames)
{
    CerrToString quiet;
    // The quote, backslash and tab come back escaped, the control byte 0x01 is dropped, and the
    // two-byte UTF-8 character passes through unchanged.
    MeshData a = triangle("q\"b\\t\tc\x01\xc3\xa9");
    a.hasColor = true;
    a.a = 0.5f;
    // The last value is alpha: 1.0 is left out of the JSON entry, 0.5 is appended as a sixth
    // number.
    a.faceColors = {{1, 0, 0, 0, 3, 1.0f}, {0, 0, 1, 3, 3, 0.5f}};
    a.indices = {0, 1, 2, 2, 1, 0};
    MeshData b = triangle("plain");
    b.a = 0.25f; // no colour: alpha is not written

    const std::vector<std::uint8_t> doc = writeMeshDocument({a, b}, 0.5, "{\"file\":\"x\"}");
    const std::string json = jsonOf(doc);
    EXPECT_NE(json.find("\"source\":\"tervane-orlimo-engine/3.1\",\"metadata\":{\"file\":\"x\"},\"meshCount\":2,"),
              std::string::npos);
    EXPECT_NE(json.find("{\"name\":\"q\\\"b\\\\t\\tc\xc3\xa9\",\"color\":{\"r\":0,\"g\":0,\"b\":0,\"a\":0.5},"
                        "\"faces\":[[1,0,0,0,3],[0,0,1,3,3,0.5]],\"posOffset\":0,\"posCount\":9,\"idxOffset\":36,"
                        "\"idxCount\":6}"),
              std::string::npos)
        << json;
    // The first mesh takes 36 + 6 * 4 = 60 bytes, so this one starts at 60 and its indices at 60 +
    // 36 = 96.
    EXPECT_NE(json.find("{\"name\":\"plain\",\"color\":null,\"posOffset\":60,\"posCount\":9,\"idxOffset\":96,"),
              std::string::npos);
    EXPECT_EQ(u32(doc, 12), 108u);
}

// A file may declare any number for a colour; the JSON stays valid and in range.
TEST(MeshDocument, ColoursFromAnyInputAreFiniteAndInRange)
{
    CerrToString quiet;
    MeshData m = triangle("c");
    m.hasColor = true;
    m.r = std::numeric_limits<float>::quiet_NaN();
    m.g = std::numeric_limits<float>::infinity();
    m.b = -3;
    // A NaN alpha is left out of the colour, whereas the face's -0.5 below is clamped and written
    // as 0.
    m.a = std::numeric_limits<float>::quiet_NaN();
    m.faceColors = {{2, -1, std::numeric_limits<float>::quiet_NaN(), 0, 3, -0.5f}};
    const std::string json = jsonOf(writeMeshDocument({m}, 1, ""));
    EXPECT_NE(json.find("\"color\":{\"r\":0,\"g\":1,\"b\":0},\"faces\":[[1,0,0,0,3,0]]"), std::string::npos) << json;
}

TEST(MeshDocument, EmptyListIsAValidDocument)
{
    CerrToString quiet;
    const std::vector<std::uint8_t> doc = writeMeshDocument({}, 2, "");
    EXPECT_NE(jsonOf(doc).find("\"meshCount\":0,\"tessMs\":2,\"meshes\":[]}"), std::string::npos);
    EXPECT_EQ(u32(doc, 12), 0u);
}

TEST(MeshRecord, LayoutWithoutAlpha)
{
    MeshData m = triangle("r");
    m.hasColor = true;
    m.g = 1;
    // Neither this alpha nor the face's appears in the record's JSON, unlike in a document.
    m.a = 0.5f;
    m.faceColors = {{1, 0, 0, 0, 3, 0.5f}};
    const std::vector<std::uint8_t> record = meshRecord(m);
    const std::string json = "{\"name\":\"r\",\"color\":{\"r\":0,\"g\":1,\"b\":0},\"faces\":[[1,0,0,0,3]],"
                             "\"posCount\":9,\"idxCount\":3}";
    ASSERT_EQ(u32(record, 0), json.size());
    EXPECT_EQ(std::string(record.begin() + 4, record.begin() + 4 + json.size()), json);
    // A record has only a 4-byte JSON length in front, and its JSON gives counts but no offsets.
    EXPECT_EQ(record.size(), 4 + json.size() + 36 + 12);
    EXPECT_EQ(u32(record, 4 + json.size() + 36 + 4), 1u);
}
