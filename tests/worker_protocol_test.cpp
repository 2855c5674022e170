// The frames between the server and its worker: every payload round-trips, every cut
// inside its fields is refused, and so are bytes where a layout has none.
#include "server/worker_protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace worker_protocol;

namespace {

// Drives the worker's wire format from one table. Each row holds an encoded payload, how many of
// its bytes are mandatory and how to check it. The first test decodes a row whole through
// `decodesBack`, then feeds shortened and lengthened copies through `decodeAs`, which picks the
// decoder by `name`. The other tests pin down what a round trip cannot show, such as byte order
// and the refusal of bad flags, lengths and frame types.
struct PayloadCase {
    const char* name;
    std::string payload;    // as the sending side encodes it, frame head stripped
    std::size_t fieldBytes; // the bytes before its rest: every shorter cut must throw
    bool hasRest;           // whether bytes may follow the fields
    std::function<void(std::string_view)> decodesBack; // decodes and checks every field
};

// The request encoders return head and fields without the body, yet the head must announce the
// body too. The import row has 33 field bytes and a 13-byte body: its frame is 9 + 33 = 42 bytes
// long, and the head must say 46.
std::string withoutHead(const std::string& frame, std::size_t bodyBytes)
{
    const FrameHead head = decodeFrameHead(frame);
    EXPECT_EQ(head.length, frame.size() - kFrameHeadBytes + bodyBytes);
    return frame.substr(kFrameHeadBytes);
}

// The checks capture by copy because they run after this function's locals are gone.
std::vector<PayloadCase> cases()
{
    std::vector<PayloadCase> rows;

    // Every number differs from the others, so two fields swapped on the way fail the comparison.
    ImportRequestFields import;
    import.tuning.deviation = 0.0125;
    import.tuning.triangleBudget = -5'000'000'000LL; // beyond 32 bits, and negative
    import.tuning.forcedDeflection = -1;
    import.rootCap = 3.75;
    import.streaming = true;
    const std::string stepBody = "ISO-10303-21;";
    rows.push_back({"import request", withoutHead(encodeImportRequest(import, stepBody.size()), stepBody.size()) + stepBody,
                    8 + 8 + 8 + 8 + 1, true, [=](std::string_view p) {
                        std::string_view body;
                        const ImportRequestFields f = decodeImportRequest(p, body);
                        // Exact comparison is right even for 0.0125, which has no exact binary
                        // form, because the double's bits travel unchanged.
                        EXPECT_EQ(f.tuning.deviation, import.tuning.deviation);
                        EXPECT_EQ(f.tuning.triangleBudget, import.tuning.triangleBudget);
                        EXPECT_EQ(f.tuning.forcedDeflection, import.tuning.forcedDeflection);
                        EXPECT_EQ(f.rootCap, import.rootCap);
                        EXPECT_EQ(f.streaming, import.streaming);
                        EXPECT_EQ(body, stepBody);
                    }});

    const MeshRequestFields mesh{"/csg?legacy=1"};
    // The length is explicit because the text starts with a zero byte, where a plain C string
    // would end at once.
    const std::string meshBody("\0\1\2binary", 9);
    // Four bytes of text length, then the 13 of the path: cuts 0 to 16 must throw, while 17 leaves
    // a valid request with an empty body.
    rows.push_back({"mesh request", withoutHead(encodeMeshRequest(mesh, meshBody.size()), meshBody.size()) + meshBody,
                    4 + mesh.path.size(), true, [=](std::string_view p) {
                        std::string_view body;
                        const MeshRequestFields f = decodeMeshRequest(p, body);
                        EXPECT_EQ(f.path, mesh.path);
                        EXPECT_EQ(body, meshBody);
                    }});

    const std::string prefix("\x05\0\0\0", 4), meshJson = "{\"a\":1}", empty;
    const std::string meshReply = encodeMeshReply({true, {prefix, meshJson, empty}});
    // The whole payload counts as fields. The last block is empty, so it must still come back as a
    // third block, and losing even the final byte must be noticed.
    rows.push_back({"mesh reply", meshReply, meshReply.size(), false, [=](std::string_view p) {
                        const MeshReplyFields f = decodeMeshReply(p);
                        EXPECT_TRUE(f.chunked);
                        EXPECT_EQ(f.blocks, (std::vector<std::string_view>{prefix, meshJson, empty}));
                    }});

    rows.push_back({"runaway meshers", encodeRunawayMeshers(2), 4, false,
                    [](std::string_view p) { EXPECT_EQ(decodeRunawayMeshers(p), 2); }});

    const ImportFigures figures{123456, 987.5, 0.25, R"({"name":"part"})"};
    rows.push_back({"figures", encodeFigures(figures), 4 + 8 + 8, true, [=](std::string_view p) {
                        const ImportFigures f = decodeFigures(p);
                        EXPECT_EQ(f.faceCount, figures.faceCount);
                        EXPECT_EQ(f.elapsedMs, figures.elapsedMs);
                        EXPECT_EQ(f.rootCap, figures.rootCap);
                        EXPECT_EQ(f.metadata, figures.metadata);
                    }});

    rows.push_back({"error with a message", encodeError({true, "cannot read the file"}), 1, true,
                    [](std::string_view p) {
                        const ImportError e = decodeError(p);
                        EXPECT_TRUE(e.standard);
                        EXPECT_EQ(e.message, "cannot read the file");
                    }});
    // With the flag false the message is not sent: the payload ends after the flag byte, and the
    // decoder returns an empty message.
    rows.push_back({"error of no std::exception", encodeError({false, "ignored"}), 1, false, [](std::string_view p) {
                        const ImportError e = decodeError(p);
                        EXPECT_FALSE(e.standard);
                        EXPECT_EQ(e.message, "");
                    }});

    // 5,000,000,000 exceeds 32 bits, so a narrowed field would fail here.
    rows.push_back({"done", encodeDone({5'000'000'000LL, true}), 8 + 1, false, [](std::string_view p) {
                        const DoneFields d = decodeDone(p);
                        EXPECT_EQ(d.peakRssKb, 5'000'000'000LL);
                        EXPECT_TRUE(d.retire);
                    }});
    return rows;
}

// Decodes `payload` the way the row's receiver does, discarding the result.
void decodeAs(const char* name, std::string_view payload)
{
    std::string_view body;
    const std::string n = name;
    // Names must match the rows exactly. Both error rows rely on the final `else`, and so would a
    // new row without a branch here, which would then be tested against the wrong decoder.
    if (n == "import request") decodeImportRequest(payload, body);
    else if (n == "mesh request") decodeMeshRequest(payload, body);
    else if (n == "runaway meshers") decodeRunawayMeshers(payload);
    else if (n == "figures") decodeFigures(payload);
    else if (n == "mesh reply") decodeMeshReply(payload);
    else if (n == "done") decodeDone(payload);
    else decodeError(payload);
}

} // namespace

TEST(WorkerProtocol, PayloadsRoundTripAndRefuseEveryCutAndSurplus)
{
    for (const PayloadCase& row : cases()) {
        SCOPED_TRACE(row.name);
        // `substr` clamps a count that is too large, so with a shorter payload some cuts would be
        // the whole payload and no cut at all.
        ASSERT_GE(row.payload.size(), row.fieldBytes);
        row.decodesBack(row.payload);
        // The loop stops before `fieldBytes`, since a payload of just that length is complete with
        // an empty rest: figures must throw at 0 to 19 but not at 20.
        for (std::size_t cut = 0; cut < row.fieldBytes; ++cut)
            EXPECT_THROW(decodeAs(row.name, std::string_view(row.payload).substr(0, cut)), ProtocolError)
                << "cut at " << cut;
        // Where a rest is allowed, one more byte would only lengthen it, so surplus can be refused
        // only in the other layouts.
        if (!row.hasRest) {
            EXPECT_THROW(decodeAs(row.name, row.payload + '\0'), ProtocolError);
        }
    }
}

TEST(WorkerProtocol, FlagsAndTextLengthsAreChecked)
{
    std::string done = encodeDone({1, false});
    done.back() = 2; // a flag byte must be 0 or 1
    EXPECT_THROW(decodeDone(done), ProtocolError);

    // A text length that runs past the payload.
    std::string mesh = encodeMeshRequest({"/csg"}, 0).substr(kFrameHeadBytes);
    // The length now claims at least 255 bytes where only the four of "/csg" follow.
    mesh[0] = '\xFF';
    std::string_view body;
    EXPECT_THROW(decodeMeshRequest(mesh, body), ProtocolError);
}

TEST(WorkerProtocol, HeadIsLittleEndianAndKnowsItsTypes)
{
    const std::string head = encodeFrameHead(FrameType::Mesh, 0x0102030405060708ULL);
    ASSERT_EQ(head.size(), kFrameHeadBytes);
    // Eight different bytes make any wrong order visible; the type letter comes first, then the
    // length from its low byte up.
    EXPECT_EQ(head, std::string("M\x08\x07\x06\x05\x04\x03\x02\x01", 9));
    const FrameHead decoded = decodeFrameHead(head);
    EXPECT_EQ(decoded.type, FrameType::Mesh);
    EXPECT_EQ(decoded.length, 0x0102030405060708ULL);

    // All nine bytes are present and the length is zero, so only the unknown type can cause the
    // refusal.
    EXPECT_THROW(decodeFrameHead(std::string("X\0\0\0\0\0\0\0\0", 9)), ProtocolError);
    for (std::size_t cut = 0; cut < kFrameHeadBytes; ++cut)
        EXPECT_THROW(decodeFrameHead(head.substr(0, cut)), ProtocolError) << "cut at " << cut;

    // Doubles travel as their bit pattern, low byte first.
    const std::string figures = encodeFigures({0, 1.0, 0, ""});
    // Skips the four bytes of the face count. 1.0 is 0x3FF0000000000000, so its two nonzero bytes
    // come last, F0 before 3F.
    EXPECT_EQ(figures.substr(4, 8), std::string("\0\0\0\0\0\0\xF0\x3F", 8));
}
