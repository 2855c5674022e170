/*
 * Tests an HTTP server's reading, writing, tuning, command line and routing without a socket.
 * MemoryConnection feeds scripted bytes in pieces of a chosen size and records the replies and
 * deadlines. The path under test runs from readRequest, which fills an HttpRequest, through
 * routeRequest to a handler, whose sendResponse output is then compared as text. Tuning, access
 * policy and mesh handlers are process-wide, so the suites that change them share the EngineState
 * fixture, which resets them around each test; the reader and writer suites run without it.
 */
#include "server/server_internal.h"
#include "support/memory_connection.h"
#include "http_request_target.h"

#include "log/log.h"

#include "support/capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <iostream>
#include <limits>
#include <sstream>

namespace {

// One input for the reader and what it must parse to. When complete is false the remaining
// expectations are placeholders: the test compares only the result of readRequest and goes on to
// the next run.
struct ReaderRow {
    const char* name;
    std::string input;
    bool complete;
    std::string method;
    std::string path;
    std::uint64_t contentLength;
    std::string body;
};

// The rows fix how lenient the parser is. A length is taken from its leading digits, so 42abc
// gives 42, while -5 or a number beyond 64 bits is skipped and leaves the earlier value, or 0, in
// force. A missing method or path stays empty and does not fail the read. Only a header block or
// body that stops early makes a request incomplete.
std::vector<ReaderRow> readerRows()
{
    return {
        {"whole body in first segment", "POST /step HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", true,
         "POST", "/step", 5, "hello"},
        {"mixed-case name, spaces, trailing letters",
         "POST /x HTTP/1.1\r\ncontent-LENGTH:   42abc\r\n\r\n" + std::string(42, 'b'), true, "POST", "/x", 42,
         std::string(42, 'b')},
        {"tab after colon", "POST /x HTTP/1.1\r\nContent-Length:\t3\r\n\r\nabc", true, "POST", "/x", 3, "abc"},
        {"space before colon not recognised", "POST /x HTTP/1.1\r\nContent-Length : 5\r\n\r\n", true, "POST",
         "/x", 0, ""},
        {"negative ignored", "POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n", true, "POST", "/x", 0, ""},
        {"overflow ignored, earlier value kept",
         "POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 99999999999999999999\r\n\r\nabc", true,
         "POST", "/x", 3, "abc"},
        {"last valid wins", "POST /x HTTP/1.1\r\nContent-Length: 9\r\ncontent-length: 2\r\n\r\nab", true,
         "POST", "/x", 2, "ab"},
        {"lower-case method kept", "get /ping HTTP/1.1\r\n\r\n", true, "get", "/ping", 0, ""},
        {"method only", "GET\r\n\r\n", true, "GET", "", 0, ""},
        {"empty request line", "\r\n\r\n", true, "", "", 0, ""},
        {"query kept whole", "POST /step?deviation=1 HTTP/1.1\r\n\r\n", true, "POST", "/step?deviation=1", 0, ""},
        {"bare LF lines", "GET /log?n=5 HTTP/1.1\nHost: x\r\n\r\n", true, "GET", "/log?n=5", 0, ""},
        {"header block never ends", "GET /ping HTTP/1.1\r\nHost: x\r\n", false, "", "", 0, ""},
        {"body cut short", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false, "", "", 0, ""},
        {"nothing sent", "", false, "", "", 0, ""},
    };
}

} // namespace

TEST(HttpReader, TableWholeAndInSmallPieces)
{
    for (const ReaderRow& row : readerRows()) {
        // The same bytes must parse alike however they are cut. The first size delivers a row in
        // one read; with 1 or 3 bytes the four-byte \r\n\r\n can never arrive in a single read, so
        // the search for it has to span reads.
        for (const std::size_t piece : {std::size_t(1) << 30, std::size_t(1), std::size_t(3)}) {
            MemoryConnection connection(row.input, piece);
            HttpRequest request;
            const bool complete = readRequest(connection, request);
            // A fatal check, because the fields below mean nothing once completeness itself is
            // wrong.
            ASSERT_EQ(complete, row.complete) << row.name << " piece " << piece;
            if (!complete) continue;
            EXPECT_EQ(request.method, row.method) << row.name;
            EXPECT_EQ(request.path, row.path) << row.name;
            EXPECT_EQ(request.contentLength, row.contentLength) << row.name;
            EXPECT_EQ(request.body, row.body) << row.name << " piece " << piece;
        }
    }
}

TEST(HttpReader, WholeRequestInOneSegmentNeedsOneReceive)
{
    MemoryConnection connection("POST /step HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    HttpRequest request;
    ASSERT_TRUE(readRequest(connection, request));
    // The read that finds the end of the header has already brought the five body bytes. Another
    // receive would wait for data the client has no reason to send.
    EXPECT_EQ(connection.receiveCalls, 1);

    // Bytes that came with the header block beyond the content length stay in the body.
    MemoryConnection longer("POST /csg HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789abcde");
    HttpRequest extra;
    // The reader keeps all 15 bytes although 10 were declared. The surplus is cut later, by
    // routeRequest, so code that takes a body straight from readRequest has to go by
    // contentLength.
    ASSERT_TRUE(readRequest(longer, extra));
    EXPECT_EQ(extra.body, "0123456789abcde");
}

// A client that asks ("Expect: 100-continue", as curl does for bodies over a kilobyte) is
// told to go on before its body is read; a body already there needs no answer.
TEST(HttpReader, AnswersExpectContinueBeforeTheBody)
{
    // Each input must end in the five-byte body hello, because the loop subtracts 5 from the size
    // to end the first read at the head. The second row shows that the header's name and value
    // match in either case and with spaces around the value.
    const struct {
        const char* name;
        std::string input;
        std::string sent;
    } rows[] = {
        {"asks", "POST /step HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
         "HTTP/1.1 100 Continue\r\n\r\n"},
        {"asks in other case", "POST /step HTTP/1.1\r\nexpect:  100-Continue \r\nContent-Length: 5\r\n\r\nhello",
         "HTTP/1.1 100 Continue\r\n\r\n"},
        {"does not ask", "POST /step HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", ""},
        {"asks for something else", "POST /step HTTP/1.1\r\nExpect: 200-ok\r\nContent-Length: 5\r\n\r\nhello", ""},
    };
    for (const auto& row : rows) {
        // The head alone first: the body "arrives" only in the reads after it.
        MemoryConnection connection(row.input, row.input.size() - 5);
        HttpRequest request;
        ASSERT_TRUE(readRequest(connection, request)) << row.name;
        EXPECT_EQ(request.body, "hello") << row.name;
        // Comparing all that was sent also proves that the interim answer goes out once, not once
        // per read.
        EXPECT_EQ(connection.sent, row.sent) << row.name;
    }
    // With no piece size given, head and body arrive together, so the client is not waiting for
    // leave to send and an interim answer would be pointless.
    MemoryConnection whole("POST /step HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello");
    HttpRequest request;
    ASSERT_TRUE(readRequest(whole, request));
    EXPECT_EQ(whole.sent, "");
}

// Cuts one valid request at each length from 0 to one byte short of the whole. That covers breaks
// inside the request line, a header, the blank line and the six-byte body; the full length is left
// out because it would succeed.
TEST(HttpReader, EveryTruncationIsIncomplete)
{
    const std::string full = "POST /csg?legacy=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\nabcdef";
    for (std::size_t n = 0; n < full.size(); ++n) {
        MemoryConnection connection(full.substr(0, n), 7);
        HttpRequest request;
        EXPECT_FALSE(readRequest(connection, request)) << n;
    }
}

TEST(HttpReader, HeaderCapAt16MiB)
{
    // Each filler line is 1010 bytes: 8 for the name and separator, 1000 for the value and 2 for
    // the line end.
    const std::string line = "X-Fill: " + std::string(1000, 'f') + "\r\n";
    std::string endless = "GET /ping HTTP/1.1\r\n";
    while (endless.size() <= kMaxHeaderBytes + kHeaderReceiveSize) endless += line;
    // The input is longer than the cap plus one read, so the reader passes the cap while there are
    // still bytes to deliver, and no blank line ever ends the header.
    MemoryConnection tooLong(endless, kHeaderReceiveSize);
    HttpRequest request;
    EXPECT_FALSE(readRequest(tooLong, request));

    // The loop stops within one filler line of the cap, less 4 bytes. The closing \r\n adds only
    // 2, so the whole header stays below the cap and must be accepted.
    std::string justUnder = "GET /ping HTTP/1.1\r\n";
    while (justUnder.size() + line.size() < kMaxHeaderBytes - 4) justUnder += line;
    MemoryConnection fits(justUnder + "\r\n", kHeaderReceiveSize);
    HttpRequest ok;
    EXPECT_TRUE(readRequest(fits, ok));
    EXPECT_EQ(ok.path, "/ping");
}

TEST(HttpReader, UnallocatableLengthRaisesInsteadOfCrashing)
{
    // These are 2^63, 2^64-1, 2^62 and 1000 TiB. All fit in 64 bits, so the parser accepts them
    // instead of skipping them as overflow, and the failure comes when room for the body is
    // needed. Either a length error or a failed allocation satisfies the check, and the caller of
    // readRequest has to be ready to catch it.
    for (const char* length : {"9223372036854775808", "18446744073709551615", "4611686018427387904", "1099511627776000"}) {
        MemoryConnection connection(std::string("POST /x HTTP/1.1\r\nContent-Length: ") + length + "\r\n\r\n");
        HttpRequest request;
        EXPECT_THROW(readRequest(connection, request), std::exception) << length;
    }
}

// The first reply is compared whole, so the order of the headers counts as well as their text. The
// * grant depends on the open access policy, which EngineState puts back after each test that
// narrows it. An empty body still gets its Content-Length of 0.
TEST(HttpWriter, CompleteResponseFraming)
{
    MemoryConnection c;
    sendResponse(c, 204, "No Content", "text/plain", "");
    EXPECT_EQ(c.sent,
              "HTTP/1.1 204 No Content\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
              "Access-Control-Allow-Headers: *\r\n"
              "Access-Control-Allow-Private-Network: true\r\n"
              "Content-Type: text/plain\r\n"
              "Content-Length: 0\r\n"
              "Connection: close\r\n\r\n");

    MemoryConnection big;
    const std::string body(1048576, 'z');
    sendResponse(big, 200, "OK", "application/octet-stream", body);
    // Adding 4 steps over the blank line, so that the rest must equal the 1 MiB body byte for
    // byte.
    const std::size_t headEnd = big.sent.find("\r\n\r\n") + 4;
    EXPECT_NE(big.sent.find("Content-Length: 1048576\r\n"), std::string::npos);
    EXPECT_EQ(big.sent.substr(headEnd), body);
}

TEST(HttpWriter, ChunkFramingBytes)
{
    MemoryConnection c;
    sendChunkedHead(c);
    // Starting at Content-Type leaves out the status line and access headers. A chunked head
    // carries no Content-Length, since the total is not known when it is sent.
    EXPECT_EQ(c.sent.substr(c.sent.find("Content-Type")),
              "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    c.sent.clear();

    // Chunk sizes are written in hexadecimal without padding: 255 becomes ff, and 4096 below
    // becomes 1000.
    sendChunk(c, std::string(255, 'a').data(), 255);
    EXPECT_EQ(c.sent, "ff\r\n" + std::string(255, 'a') + "\r\n");
    c.sent.clear();
    sendChunk(c, std::string(4096, 'b').data(), 4096);
    EXPECT_EQ(c.sent.substr(0, 6), "1000\r\n");
    c.sent.clear();
    // An empty chunk must write nothing. Its size line would be 0, which ends a chunked stream,
    // and the client would ignore whatever followed.
    sendChunk(c, "", 0);
    EXPECT_EQ(c.sent, "");
    sendStreamRecord(c, "abc");
    // A record is its length in four bytes, lowest first, then its data: 4 + 3 gives a chunk of 7.
    // The explicit 12 counts 3 bytes of size line, 7 of record and 2 of line end; without it the
    // string would stop at the first zero byte.
    EXPECT_EQ(c.sent, std::string("7\r\n\x03\0\0\0abc\r\n", 12));
    c.sent.clear();
    sendChunkedEnd(c);
    EXPECT_EQ(c.sent, "0\r\n\r\n");
}

// A client may leave in the middle of a reply. The writers must swallow the failed send, so
// callers get no exception and cannot learn from one that the reply was lost.
TEST(HttpWriter, FailingSendsAreSilent)
{
    MemoryConnection c;
    c.failSends = true;
    EXPECT_NO_THROW(sendResponse(c, 200, "OK", "text/plain", "body"));
    EXPECT_NO_THROW(sendStreamRecord(c, "x"));
}

// Settings the process keeps (tuning, the access policy, the mesh handlers) as a fresh
// engine has them, before and after each test that may change them: the tests then pass
// in any order and repeated.
class EngineState : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

private:
    // Empty origins mean the open policy, and a null handler turns its path back into a 404, which
    // the Router tests rely on. Any further process-wide setting that a test changes needs its own
    // line here, or its value leaks into later tests.
    static void reset()
    {
        engineSettings = EngineSettings{};
        setAccessPolicy({}, 8765);
        for (const char* path : {"/csg", "/csgtree", "/smooth", "/repair"}) setPostHandler(path, nullptr);
    }
};
using Tuning = EngineState;
using CommandLine = EngineState;
using Router = EngineState;

TEST_F(Tuning, QueryRules)
{
    // Expected outcome of one query. The deflection is optional because a given -1 has to stay
    // distinct from an absent key.
    struct Row {
        const char* path;
        std::optional<double> deflection;
        double deviation;
        std::int64_t budget;
    };
    const EngineSettings d;
    // In a URL, deviation is a percentage and k a fraction, so deviation=1 gives 0.01 and k=0.02
    // gives 0.02. Values out of range are skipped, which is why 150 and k=1 leave the default.
    // Budgets are cut to whole numbers, 2.9 to 2, and a huge one is clamped to the 64-bit maximum.
    // Keys are case-sensitive, and the last usable value wins.
    const Row rows[] = {
        {"/step", std::nullopt, d.deviation, d.triangleBudget},
        {"/step?", std::nullopt, d.deviation, d.triangleBudget},
        {"/step?deviation=1", std::nullopt, 0.01, d.triangleBudget},
        {"/step?deviation=0.5", std::nullopt, 0.005, d.triangleBudget},
        {"/step?k=0.02", std::nullopt, 0.02, d.triangleBudget},
        {"/step?deviation=150&k=1&budget=-5", std::nullopt, d.deviation, d.triangleBudget},
        {"/step?budget=1e6", std::nullopt, d.deviation, 1000000},
        {"/step?budget=2.9", std::nullopt, d.deviation, 2},
        {"/step?budget=1e300", std::nullopt, d.deviation, std::numeric_limits<std::int64_t>::max()},
        {"/step?deflection=0.25&deviation=abc", 0.25, d.deviation, d.triangleBudget},
        {"/step?deflection=-3", -3, d.deviation, d.triangleBudget},
        {"/step?deflection=-1", -1, d.deviation, d.triangleBudget}, // a value, not "no key"
        {"/step?deviation=&&=5&deviation", std::nullopt, d.deviation, d.triangleBudget},
        {"/step?deviation=1&deviation=2", std::nullopt, 0.02, d.triangleBudget},
        {"/step?Deviation=2&deflection=1e999", std::nullopt, d.deviation, d.triangleBudget},
    };
    for (const Row& row : rows) {
        EngineSettings settings;
        CerrToString quiet;
        // applyTuning returns the deflection instead of storing it, and changes settings in place,
        // so this call has to come before the two checks below.
        EXPECT_EQ(applyTuning(settings, parseTuningQuery(row.path)), row.deflection) << row.path;
        EXPECT_DOUBLE_EQ(settings.deviation, row.deviation) << row.path;
        EXPECT_EQ(settings.triangleBudget, row.budget) << row.path;
    }
}

TEST_F(Tuning, MessagesNameTheNewValues)
{
    // The fixture does not reset this flag, so a test that compares log text turns colours off
    // itself.
    consoleColors = false;
    CerrToString log;
    // Reading a query changes nothing and says nothing; applying it does both.
    const TuningChange change = parseTuningQuery("/stepstream?k=0.02&deviation=1&budget=250000&deviation=150");
    EXPECT_EQ(log.text(), "");
    EngineSettings settings;
    applyTuning(settings, change);
    // Each accepted value is reported, even one replaced later in the same query: k sets 2%, then
    // deviation sets 1%. The rejected 150 leaves no line.
    EXPECT_EQ(log.text(),
              "[INFO] deviation = 2% (URL, alias k)\n"
              "[INFO] deviation = 1% (URL)\n"
              "[INFO] triangle budget/body = 250000 (URL)\n");
}

TEST_F(CommandLine, PositionalArguments)
{
    // Expected result of one argument list, whose first entry is the program name. A forced value
    // of -1 means no deflection was imposed.
    struct Row {
        std::vector<std::string> args;
        int port;
        bool logFile;
        double forced;
        double deviation;
        std::int64_t budget;
    };
    const EngineSettings d;
    // The positions are port, deflection, deviation and budget, and --logfile takes none of them.
    // Unlike the URL, the third position accepts both forms: 20 is read as a percentage and gives
    // 0.2, while 0.3 is kept as a fraction. A deflection of 0 or below forces nothing, and
    // unusable words leave the defaults.
    const Row rows[] = {
        {{"e"}, 8765, false, -1, d.deviation, d.triangleBudget},
        {{"e", "9000", "0", "20"}, 9000, false, -1, 0.2, d.triangleBudget},
        {{"e", "9000", "-1", "0.3", "250000"}, 9000, false, -1, 0.3, 250000},
        {{"e", "9000", "0.05", "100", "-3"}, 9000, false, 0.05, d.deviation, d.triangleBudget},
        {{"e", "9000", "0", "-5", "12k"}, 9000, false, -1, d.deviation, 12},
        {{"e", "9000", "--logfile"}, 9000, true, -1, d.deviation, d.triangleBudget},
        {{"e", "--logfile"}, 8765, true, -1, d.deviation, d.triangleBudget},
        {{"e", "0", "x", "y", "z", "--logfile"}, 0, true, -1, d.deviation, d.triangleBudget},
    };
    for (const Row& row : rows) {
        // The parser writes straight into the global settings and leaves them alone where an
        // argument is unusable, so values from the previous row would otherwise show through.
        engineSettings = EngineSettings{};
        std::string error;
        const auto options = parseServerArguments(row.args, error);
        ASSERT_TRUE(options) << row.args.size();
        EXPECT_EQ(options->port, row.port);
        EXPECT_EQ(options->logFile, row.logFile);
        EXPECT_DOUBLE_EQ(engineSettings.forcedDeflection, row.forced);
        EXPECT_DOUBLE_EQ(engineSettings.deviation, row.deviation);
        EXPECT_EQ(engineSettings.triangleBudget, row.budget);
    }
    {
        // Options that are none of the engine's are named, and still count as positions.
        std::string error;
        const auto options = parseServerArguments({"e", "--port", "9000", "--logfile", "--version"}, error);
        ASSERT_TRUE(options);
        EXPECT_EQ(options->unknownOptions, (std::vector<std::string>{"--port", "--version"}));
        EXPECT_EQ(options->port, 8765);
        // --port fills the port position without being a number, so the default port stays and
        // 9000 slides into the deflection position.
        EXPECT_DOUBLE_EQ(engineSettings.forcedDeflection, 9000);
    }
    {
        std::string error;
        // The option may be repeated and may stand between positions. Each use consumes two words,
        // which leaves 9000 as the port and 0.05 as the deflection.
        const auto options = parseServerArguments(
            {"e", "--allow-origin", "http://localhost:5173", "9000", "--allow-origin", "https://cad.example", "0.05"},
            error);
        ASSERT_TRUE(options);
        EXPECT_EQ(options->port, 9000);
        EXPECT_DOUBLE_EQ(engineSettings.forcedDeflection, 0.05);
        EXPECT_EQ(options->allowedOrigins, (std::vector<std::string>{"http://localhost:5173", "https://cad.example"}));
        EXPECT_FALSE(parseServerArguments({"e", "--allow-origin"}, error));
        // The following word must look like an origin. Refusing 8000 keeps a forgotten value from
        // silently swallowing the port.
        EXPECT_FALSE(parseServerArguments({"e", "--allow-origin", "8000"}, error));
    }
    {
        // The body bound takes its size and is no position.
        std::string error;
        const auto options = parseServerArguments({"e", "--body-memory", "512", "9001"}, error);
        ASSERT_TRUE(options);
        // The size is given in MiB: 512 shifted left by 20 is 536870912 bytes.
        EXPECT_EQ(options->bodyMemoryBytes, std::uint64_t{512} << 20);
        EXPECT_EQ(options->port, 9001);
        for (const char* size : {"0", "-3", "lots"})
            EXPECT_FALSE(parseServerArguments({"e", "--body-memory", size}, error)) << size;
        EXPECT_FALSE(parseServerArguments({"e", "--body-memory"}, error));
    }
    // A port that is a number but out of range stops the parse, whereas a word that is no number
    // keeps the default. The last value is 2^32 + 1, which would turn into port 1 if it were
    // narrowed to 32 bits before the check.
    for (const char* port : {"70000", "-1", "4294967297"}) {
        std::string error;
        EXPECT_FALSE(parseServerArguments({"e", port}, error)) << port;
        EXPECT_NE(error.find(port), std::string::npos);
    }
}

// A route matches when the path equals it or goes on with a question mark. A plain prefix test
// would send /csgtree to /csg.
TEST_F(Router, PathRule)
{
    EXPECT_TRUE(pathMatches("/csg", "/csg"));
    EXPECT_TRUE(pathMatches("/csg?legacy=1", "/csg"));
    EXPECT_FALSE(pathMatches("/csgtree", "/csg"));
    EXPECT_FALSE(pathMatches("/step2", "/step"));
    EXPECT_FALSE(pathMatches("/cs", "/csg"));
}

namespace {
// Routes one request and returns the raw reply. Host and origin are left empty, which passes only
// under the open policy; with an origin list set, an empty host draws a 403. The declared length
// is set to the body's size because routing cuts the body to it.
std::string route(const std::string& method, const std::string& path, const std::string& body = {})
{
    MemoryConnection c;
    HttpRequest request{method, path, body.size(), {}, {}, body};
    routeRequest(c, request);
    return c.sent;
}
std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
// The reply must contain the blank line that ends the head, since the result of the search is used
// unchecked.
std::string bodyOf(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }
} // namespace

TEST_F(Router, UnknownMethodsAndPathsAre404)
{
    // Methods are case-sensitive, and /ping matches only without a query, unlike the mesh paths.
    // POST /csg belongs here because the fixture has removed its handler.
    const std::pair<const char*, const char*> rows[] = {
        {"GET", "/step"}, {"POST", "/ping"}, {"GET", "/ping?x=1"}, {"get", "/ping"},
        {"", ""},         {"POST", "/csg"}, {"POST", "/step2"},    {"DELETE", "/log"}};
    for (const auto& [method, path] : rows) {
        const std::string reply = route(method, path);
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 404 Not Found") << method << " " << path;
        EXPECT_EQ(bodyOf(reply), "Not Found");
    }
    // A preflight is answered even for a path that has no route.
    const std::string preflight = route("OPTIONS", "/anything");
    EXPECT_EQ(statusLine(preflight), "HTTP/1.1 204 No Content");
    EXPECT_NE(preflight.find("Access-Control-Max-Age: 600\r\n"), std::string::npos);
    EXPECT_NE(preflight.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
}

TEST_F(Router, AllowedOriginsGrantOnlyThemAndHostMustBeOurs)
{
    setAccessPolicy({"http://localhost:5173", "https://cad.example"}, 8765);
    struct Row {
        const char* host;
        const char* origin;
        const char* status;
        const char* grant; // expected Access-Control-Allow-Origin, "" for none
    };
    // With an origin list set, two checks apply. The host must be a local name with the configured
    // port, and an origin, if sent, must be on the list. A request without an origin still runs
    // but gets no grant, as from a client that is not a browser page.
    const Row rows[] = {
        {"127.0.0.1:8765", "http://localhost:5173", "HTTP/1.1 200 OK", "http://localhost:5173"},
        {"localhost:8765", "https://cad.example", "HTTP/1.1 200 OK", "https://cad.example"},
        {"127.0.0.1:8765", "https://evil.example", "HTTP/1.1 403 Forbidden", ""}, // refused, not run
        {"127.0.0.1:8765", "null", "HTTP/1.1 403 Forbidden", ""},                 // a file:// page
        {"127.0.0.1:8765", "", "HTTP/1.1 200 OK", ""},
        {"evil.example:8765", "http://localhost:5173", "HTTP/1.1 403 Forbidden", ""}, // rebinding
        {"127.0.0.1:9999", "http://localhost:5173", "HTTP/1.1 403 Forbidden", ""},
        {"", "", "HTTP/1.1 403 Forbidden", ""},
    };
    for (const Row& row : rows) {
        MemoryConnection c;
        HttpRequest request{"GET", "/ping", 0, row.host, row.origin, {}};
        CerrToString quiet;
        routeRequest(c, request);
        EXPECT_EQ(statusLine(c.sent), row.status) << row.host << " " << row.origin;
        const std::size_t at = c.sent.find("Access-Control-Allow-Origin: ");
        // 29 is the length of the header name with its colon and space, so the value runs from
        // there to the line end.
        const std::string grant = at == std::string::npos ? "" : c.sent.substr(at + 29, c.sent.find("\r\n", at) - at - 29);
        EXPECT_EQ(grant, row.grant) << row.host << " " << row.origin;
        // The private-network header must come and go with the origin grant.
        EXPECT_EQ(c.sent.find("Access-Control-Allow-Private-Network") != std::string::npos, *row.grant != 0);
    }
    // A refused origin's simple request runs nothing: no handler, no tuning change.
    bool ran = false;
    setPostHandler("/csg", [&](Connection&, HttpRequest&) { ran = true; });
    // The refused origin has to come first: ran is never set back to false, so after the allowed
    // request it could no longer show that a handler was skipped.
    for (const char* origin : {"https://evil.example", "http://localhost:5173"}) {
        MemoryConnection post;
        HttpRequest simple{"POST", "/csg?deviation=42", 0, "127.0.0.1:8765", origin, {}};
        CerrToString quiet;
        routeRequest(post, simple);
        EXPECT_EQ(ran, std::string(origin) == "http://localhost:5173") << origin;
    }

    // Emptying the list lifts the host check too, so a foreign host with a foreign origin is
    // answered again.
    setAccessPolicy({}, 8765);
    MemoryConnection c;
    HttpRequest request{"GET", "/ping", 0, "evil.example", "https://evil.example", {}};
    routeRequest(c, request);
    EXPECT_NE(c.sent.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos); // the default stays open
}

TEST_F(Router, PingReportsToolkitAndTuning)
{
    engineSettings.deviation = 0.02;
    const std::string body = bodyOf(route("GET", "/ping"));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The toolkit version is left open after its major number, and the memory figure below
    // is left out because it depends on the machine.
    EXPECT_EQ(body.rfind("{\"engine\":\"tervane-orlimo-engine\",\"version\":\"3.1\",\"occt\":\"7.", 0), 0u);
    EXPECT_NE(body.find("\"protocol\":\"TMSH1\",\"csgtree\":true,\"ramMB\":"), std::string::npos);
    EXPECT_NE(body.find(",\"deviationPct\":2.000000}"), std::string::npos);
}

// A handler sees the declared body, however the client's sends were cut: bytes that came
// with the head past it are dropped, not read as part of the request.
TEST_F(Router, HandlersSeeExactlyTheDeclaredBody)
{
    setPostHandler("/csg", [](Connection& c, HttpRequest& r) { sendResponse(c, 200, "OK", "text/plain", r.body); });
    for (const std::size_t piece : {std::size_t(1) << 30, std::size_t(7), std::size_t(1)}) {
        // Four bytes are declared and 17 follow the head. In one segment the reader keeps them
        // all, so this run depends on the cut in routeRequest; read byte by byte, the surplus need
        // not be received at all.
        MemoryConnection connection("POST /csg HTTP/1.1\r\nContent-Length: 4\r\n\r\nechoISO-10303-21;", piece);
        HttpRequest request;
        ASSERT_TRUE(readRequest(connection, request));
        routeRequest(connection, request);
        EXPECT_EQ(bodyOf(connection.sent), "echo") << "piece " << piece;
    }
}

TEST_F(Router, HandlerErrorsBecomeJsonReplies)
{
    consoleColors = false;
    setPostHandler("/smooth", [](Connection&, HttpRequest&) {
        // The message mixes characters that need different treatment. In the JSON reply the
        // quotes, newline and tab are escaped and the vertical tab is dropped; in the log the
        // newline and tab become spaces, so one error stays on one line.
        throw std::runtime_error("bad \"mesh\"\nline\vtab\t");
    });
    // An int is not derived from std::exception, so it has no message to pass on, and the reply
    // names the route instead.
    setPostHandler("/repair", [](Connection&, HttpRequest&) { throw 42; });
    setPostHandler("/csg", [](Connection& c, HttpRequest& r) {
        sendResponse(c, 200, "OK", "text/plain", r.body);
    });

    CerrToString log;
    std::string reply = route("POST", "/smooth?x=1");
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 500 Internal Server Error");
    EXPECT_NE(reply.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(reply), "{\"success\":false,\"error\":\"bad \\\"mesh\\\"\\nlinetab\\t\"}");

    reply = route("POST", "/repair");
    EXPECT_EQ(bodyOf(reply), "{\"success\":false,\"error\":\"non-standard exception (repair)\"}");
    // A handler that threw must not keep the router from serving the next request.
    EXPECT_EQ(bodyOf(route("POST", "/csg", "echo")), "echo");

    EXPECT_EQ(log.text(),
              "[POST /smooth] ERROR: bad \"mesh\" linetab \n"
              "[POST /repair] non-standard ERROR\n");
}

// The body's time follows the bytes that arrive, not the length the head declares: a
// client that declares a gigabyte and trickles it gets the head's 30 s, plus a second per
// MiB it really sent.
TEST(HttpReader, BodyDeadlineFollowsTheBytesReceived)
{
    constexpr std::size_t kMiB = 1 << 20;
    const std::string head = "POST /csg HTTP/1.1\r\nContent-Length: " + std::to_string(1024 * kMiB) + "\r\n\r\n";
    // The declared length is 1 GiB, but only 3 MiB follow, in reads of at most 1 MiB.
    // MemoryConnection records each deadline the reader sets: the first for the head, the next for
    // the start of the body, then more as bytes arrive.
    MemoryConnection c(head + std::string(3 * kMiB, 'x'), kMiB);
    HttpRequest request;
    EXPECT_FALSE(readRequest(c, request)); // the client stops after 3 MiB
    // Fatal, because the checks below index into the list and need at least two body deadlines
    // after the first one.
    ASSERT_GE(c.deadlines.size(), 4u);
    using std::chrono::milliseconds;
    const auto ms = [](auto d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
    EXPECT_LT(ms(c.deadlines[1] - c.deadlines[0]), 1000); // the body starts with the head's time
    for (std::size_t k = 2; k < c.deadlines.size(); ++k)
        EXPECT_LE(ms(c.deadlines[k] - c.deadlines[k - 1]), 1001) << k; // at most a second per MiB received
    EXPECT_LT(ms(c.deadlines.back() - c.deadlines[1]), 3001); // under 3 MiB arrived before the last
}

// Replays saved inputs through reading, admission and tuning. There is no result to compare: a run
// passes if it returns without crashing or throwing.
TEST(HttpReader, FuzzerFindingsStayFixed)
{
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ORLIMO_FUZZ_REGRESSIONS "/http_request")) {
        // Binary mode keeps line ends as stored, which matters to a parser that tells \r\n from
        // \n.
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        CerrToString quiet;
        readAdmitAndTune(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
        ++replayed;
    }
    // Without this count an empty folder would let the test pass with nothing replayed.
    EXPECT_GT(replayed, 0u); // the folder was found
}
