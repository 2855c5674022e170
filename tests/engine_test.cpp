// Black-box checks of the built engine: start-up, banner, routes, log tail and bad input,
// over real loopback connections.
#include "support/engine_process.h"
#include "support/mesh_bodies.h"
#include "support/shared_engine.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace engine_test;
namespace fs = std::filesystem;

namespace {

// Returns the lines that end in a newline; a last piece without one is left out, so output caught
// in mid-line adds no half line. "a\n\nb" gives "a" and "".
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    return out;
}

// A directory that lives as long as the object and is removed with its contents. The tests declare
// it before the engine that uses it, so the engine object is destroyed first.
struct TempDir {
    // The process id keeps test programs running at the same time apart, the counter keeps
    // directories of one program apart.
    fs::path path = fs::temp_directory_path() / ("orlimo-test-" + std::to_string(getpid()) + "-" +
                                                 std::to_string(counter++));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
    static inline int counter = 0;
};

// The engine's worker process: its only child.

// The cores /ping says the engine may use; 0 when it says none.
unsigned pingedCores(int port)
{
    const std::string ping = bodyOf(get(port, "/ping"));
    const std::size_t at = ping.find("\"cores\":");
    return at == std::string::npos ? 0u : static_cast<unsigned>(std::stoul(ping.substr(at + 8)));
}

// A union that keeps the kernel busy for seconds: a long chain of overlapping spheres.
std::string slowUnion()
{
    std::vector<mesh_bodies::Mesh> spheres;
    // Centres move by 0.7 per sphere, up to 279.3 for the last, so neighbours overlap and the
    // union has to work through the whole chain.
    for (int i = 0; i < 400; ++i) spheres.push_back(mesh_bodies::sphere(3, 1, 0.7f * static_cast<float>(i)));
    return mesh_bodies::csgBody(0, spheres);
}

} // namespace

// Pinned to two cores, the engine says two and sizes its pools by them, whatever the
// machine has.
TEST(Startup, CoresFollowTheAffinity)
{
    unsigned unpinned = 0;
    {
        EngineProcess engine({{"0"}});
        unpinned = pingedCores(engine.start());
    }
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "this machine lets the tests use one core";
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
        if (CPU_ISSET(cpu, &mine)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0); // the engine inherits it
    EngineProcess engine({{"0"}});
    const int port = engine.start();
    sched_setaffinity(0, sizeof mine, &mine);
    const unsigned expected = std::min(2u, unpinned);
    EXPECT_EQ(pingedCores(port), expected);
    EXPECT_NE(engine.output().find("(pool size = " + std::to_string(expected) + " threads)"), std::string::npos);
}

TEST(Startup, BannerLinesExactly)
{
    EngineProcess engine({{"0"}});
    const int port = engine.start();
    const std::vector<std::string> banner = lines(unstamped(engine.output()));
    // The pool is as large as the cores the engine may use, as /ping reports them.
    const unsigned threads = pingedCores(port);
    ASSERT_GT(threads, 0u);
    const std::vector<std::string> expected = {
        "=================================",
        "=== TERVANE ORLIMO ENGINE 3.1 ===",
        "=================================",
        "[INFO] Architecture: x64 (64-bit)",
        "native /repair (batch, parallel, mirror of /smooth) \u2014 STEP tessellation now parallel too "
        "(pool size = " + std::to_string(threads) + " threads)",
        "[OK] Log: memory only, last 20000 lines \u2014 GET /log to read it, --logfile to also write a file.",
        "[OK] Listening on http://127.0.0.1:" + std::to_string(port) + " (strict localhost bind)",
        "[INFO] Deflection: adaptive per body, deviation 0.5% of bounding box, angular 28.5 deg, "
        "triangle budget/body=600000",
        "[INFO] Endpoints: GET /ping | POST /step | POST /stepstream | POST /csg | POST /csgtree | "
        "POST /smooth | POST /repair",
        "[INFO] Live tuning on /step and /stepstream: ?deviation=<%>&budget=<n>&deflection=<mm>",
        "[OK] Ready.",
    };
    EXPECT_EQ(banner, expected);
    // The error stream is a pipe here, not a terminal: no colour codes anywhere.
    EXPECT_EQ(engine.output().find('\x1b'), std::string::npos);
    for (const std::string& line : lines(engine.output())) EXPECT_EQ(line[0], '[') << line;
}

TEST(Startup, PositionalArgumentsReachTheBanner)
{
    struct Row { std::vector<std::string> args; std::string deflectionLine; };
    // The arguments are port, forced deflection in mm, deviation and triangle budget. A deflection
    // of 0 or -1 leaves the adaptive rule on. A deviation of 20 means 20% and 0.3 means 30%, while
    // 0 and 100 fall back to 0.5%. A budget of -3 falls back to 600000, and "12k" reads as 12.
    const Row rows[] = {
        {{"0", "0", "20"}, "[INFO] Deflection: adaptive per body, deviation 20% of bounding box, angular 28.5 deg, "
                           "triangle budget/body=600000"},
        {{"0", "-1", "0.3", "250000"}, "[INFO] Deflection: adaptive per body, deviation 30% of bounding box, "
                                       "angular 28.5 deg, triangle budget/body=250000"},
        {{"0", "0", "100", "-3"}, "[INFO] Deflection: adaptive per body, deviation 0.5% of bounding box, "
                                  "angular 28.5 deg, triangle budget/body=600000"},
        {{"0", "0", "0", "12k"}, "[INFO] Deflection: adaptive per body, deviation 0.5% of bounding box, "
                                 "angular 28.5 deg, triangle budget/body=12"},
        {{"0", "0.05"}, "Deflection: FORCED to 0.05 mm (CLI argument - test mode)"},
    };
    for (const Row& row : rows) {
        EngineProcess engine(EngineProcess::Options(row.args));
        engine.start();
        // Index 7 is the eighth banner line, the one on deflection; at() throws if the banner is
        // shorter.
        EXPECT_EQ(lines(unstamped(engine.output())).at(7), row.deflectionLine);
    }
}

TEST(Startup, FailuresEndWithExitCodeOne)
{
    // A listener that does not share its address keeps the port busy.
    const int busy = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes bind pick a free one, which getsockname reads back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t length = sizeof address;
    getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));

    EngineProcess taken({{port}});
    EXPECT_EQ(taken.waitExit(), 1);
    EXPECT_NE(taken.output().find("bind() failed on 127.0.0.1:" + port + " \u2014 port already in use?\n"),
              std::string::npos);
    EXPECT_EQ(taken.output().find("Ready."), std::string::npos);
    // Held until the engine has exited, or its bind could succeed.
    close(busy);

    // Ports end at 65535. Cut to 16 bits, 70000 would become 4464, so the engine must refuse it
    // and name the value.
    EngineProcess outOfRange({{"70000"}});
    EXPECT_EQ(outOfRange.waitExit(), 1);
    EXPECT_NE(outOfRange.output().find("70000"), std::string::npos);

    EngineProcess usage({{"--decode-colors"}});
    EXPECT_EQ(usage.waitExit(), 1);
    // The usage line is the entire output: no banner comes before it.
    EXPECT_EQ(usage.output(), std::string("Usage: ") + ORLIMO_ENGINE_PATH + " --decode-colors file.step\n");
}

TEST(Startup, HelpPrintsUsageAndStartsNothing)
{
    for (const char* flag : {"--help", "-h"}) {
        EngineProcess help({{flag}, {}, {}, true});
        EXPECT_EQ(help.waitExit(), 0) << flag;
        // rfind from position 0 can match only at the start, so this tests that the output begins
        // with the usage text.
        EXPECT_EQ(help.output().rfind("Usage:\n", 0), 0u) << help.output();
        EXPECT_NE(help.output().find("--allow-origin"), std::string::npos);
        EXPECT_EQ(help.output().find("Listening"), std::string::npos);
    }
}

// Goes through three home directories: one with a Downloads folder, one whose folder is named in
// user-dirs.dirs, and one with neither. HOME points into a temporary directory in each case, so no
// log lands in the real one.
TEST(Startup, LogFileInDownloadsOrWorkingDirectory)
{
    TempDir home;
    fs::create_directories(home.path / "Downloads");
    {
        // The inner scope ends the engine object before the folder is listed and the file read.
        EngineProcess engine({{"0", "--logfile"}, {{"HOME", home.path.string()}}, home.path.string()});
        engine.start();
        const std::string banner = unstamped(engine.output());
        EXPECT_NE(banner.find("[OK] Log file: " + (home.path / "Downloads").string() + "/orlimo-logs-"),
                  std::string::npos);
        EXPECT_EQ(banner.find("local fallback"), std::string::npos);
        get(engine.port(), "/ping");
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(home.path / "Downloads")) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    // The whole name must match, with date and time in it; the single file found above shows that
    // one run makes one log.
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex(R"(orlimo-logs-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.txt)")));
    std::ifstream in(files[0]);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file gets the banner from its first rule of 33 equals signs, with the stamp directly
    // before it.
    EXPECT_TRUE(std::regex_search(content, std::regex(R"(^\[\d\d:\d\d:\d\d\]={33}\n)")));
    // The bracket and the word are adjacent, so no colour code stands between them in the file.
    EXPECT_NE(content.find("] Ready.\n"), std::string::npos);

    // A localised desktop names its own folder in user-dirs.dirs.
    TempDir french;
    fs::create_directories(french.path / ".config");
    // The literal is split after \xA9 because the "c" that follows is a hex digit and would join
    // the escape.
    fs::create_directories(french.path / "T\xC3\xA9l\xC3\xA9" "chargements");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the engine starts. Its $HOME must be expanded for the path expected below.
    std::ofstream(french.path / ".config/user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
           "XDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9" "chargements\"\n";
    {
        EngineProcess localised({{"0", "--logfile"}, {{"HOME", french.path.string()}}, french.path.string()});
        localised.start();
        EXPECT_NE(unstamped(localised.output())
                      .find("[OK] Log file: " + (french.path / "T\xC3\xA9l\xC3\xA9" "chargements").string() + "/orlimo-logs-"),
                  std::string::npos);
    }

    TempDir bare;
    EngineProcess fallback({{"0", "--logfile"}, {{"HOME", bare.path.string()}}, bare.path.string()});
    fallback.start();
    // With no folder found, the name is printed without a directory.
    EXPECT_NE(unstamped(fallback.output()).find("[OK] Log file: orlimo-logs-"), std::string::npos);
    EXPECT_NE(fallback.output().find(" (Downloads detection failed, using local fallback)\n"), std::string::npos);
}

using Served = SharedEngine<>;

TEST_F(Served, RoutesAndCorsBlock)
{
    const std::string ping = get(port_, "/ping");
    // Compares the head with its closing blank line, whose four bytes are the + 4. The body varies
    // by machine and is matched separately, so Content-Length is computed from the body received.
    EXPECT_EQ(ping.substr(0, ping.find("\r\n\r\n") + 4),
              "HTTP/1.1 200 OK\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
              "Access-Control-Allow-Headers: *\r\n"
              "Access-Control-Allow-Private-Network: true\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: " + std::to_string(bodyOf(ping).size()) + "\r\n"
              "Connection: close\r\n\r\n");
    // Figures that depend on the machine are matched by form: ramMB must not be zero, availMB may
    // be. The runawayThreads count must be 0.
    EXPECT_TRUE(std::regex_match(
        bodyOf(ping),
        std::regex(R"(\{"engine":"tervane-orlimo-engine","version":"3\.1","occt":"7\.6\.\d+","protocol":"TMSH1",)"
                   R"("csgtree":true,"ramMB":[1-9]\d*,"availMB":\d+,"cores":\d+,"runawayThreads":0,)"
                   R"("deviationPct":0\.500000\})")))
        << bodyOf(ping);

    // A preflight is answered for any path, even one without a route, and has no body.
    const std::string options = exchange(port_, "OPTIONS /never/heard/of HTTP/1.1\r\n\r\n");
    EXPECT_EQ(statusLine(options), "HTTP/1.1 204 No Content");
    EXPECT_NE(options.find("Access-Control-Allow-Private-Network: true\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(options), "");

    // Method and path must match exactly: a wrong method, a query on /ping, lower case, a missing
    // path and plain garbage all get a 404 instead of a dropped connection.
    for (const std::string request :
         {"GET /step HTTP/1.1\r\n\r\n", "POST /ping HTTP/1.1\r\n\r\n", "GET /ping?x=1 HTTP/1.1\r\n\r\n",
          "get /ping HTTP/1.1\r\n\r\n", "GET\r\n\r\n", "garbage\r\n\r\n"}) {
        const std::string reply = exchange(port_, request);
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 404 Not Found") << request;
        EXPECT_EQ(bodyOf(reply), "Not Found") << request;
    }

    // The three bytes do arrive in full, so the endpoint itself refuses them, with a JSON error
    // instead of the plain text of a 404.
    const std::string tooShort = exchange(port_, "POST /csg HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(statusLine(tooShort), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(bodyOf(tooShort), "{\"success\":false,\"error\":\"/csg request body too short\"}");
}

TEST_F(Served, LogTails)
{
    // n=0 asks for every line held. The equalities below also need that reading the log adds no
    // line to it.
    const std::string all = bodyOf(get(port_, "/log?n=0"));
    const std::vector<std::string> allLines = lines(all);
    // The start-up banner alone is eleven lines.
    ASSERT_GE(allLines.size(), 11u);
    for (const std::string& line : allLines)
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\[\d\d:\d\d:\d\d\])"))) << line;
    // A value that is no number falls back to the default tail, which here still covers the whole
    // log; a negative one gives everything.
    EXPECT_EQ(bodyOf(get(port_, "/log?n=abc")), all);
    EXPECT_EQ(bodyOf(get(port_, "/log")), all);   // fewer than 2000 lines
    EXPECT_EQ(bodyOf(get(port_, "/log?n=-3")), all);

    const std::vector<std::string> two = lines(bodyOf(get(port_, "/log?n=2")));
    ASSERT_EQ(two.size(), 2u);
    // The tail holds the newest lines, in their original order.
    EXPECT_EQ(two, std::vector<std::string>(allLines.end() - 2, allLines.end()));
    EXPECT_NE(get(port_, "/log?n=1").find("text/plain; charset=utf-8"), std::string::npos);
}

TEST_F(Served, BadClientsNeverStopTheServer)
{
    // Half a request line, then gone.
    int fd = connectTo(port_);
    sendBytes(fd, "GET /pi");
    close(fd);
    EXPECT_EQ(statusLine(get(port_, "/ping")), "HTTP/1.1 200 OK");

    // A body that never arrives in full.
    fd = connectTo(port_);
    sendBytes(fd, "POST /csg HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort");
    // Ends the sending side but keeps the reading side open: the engine sees the end after 5 of
    // 100 bytes, and the test can see it close without a reply.
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(readAll(fd), "");
    close(fd);

    // A declared length no machine can hold: the reader's error path, logged.
    const std::string huge = exchange(port_, "POST /csg HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n");
    EXPECT_EQ(huge, "");
    EXPECT_TRUE(engine_->waitFor("[HTTP] requete rejetee: "));

    // A header block past 16 MiB without its end.
    fd = connectTo(port_);
    // 17u << 20 is 17 MiB in one header line, without the blank line that would end the head.
    sendBytes(fd, "GET /ping HTTP/1.1\r\n" + std::string(17u << 20, 'h'));
    EXPECT_EQ(readAll(fd), "");
    close(fd);

    // A client that resets the connection before reading its reply.
    for (int i = 0; i < 5; ++i) {
        fd = connectTo(port_);
        sendBytes(fd, "GET /log?n=0 HTTP/1.1\r\n\r\n");
        // Lingering for zero seconds makes close() send a reset instead of the usual orderly end,
        // so the engine may meet an error while it writes the log.
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
    }

    // The same engine process must still answer after all of the above.
    EXPECT_EQ(statusLine(get(port_, "/ping")), "HTTP/1.1 200 OK");
    EXPECT_TRUE(engine_->alive());
}

// Slow clients hold only their own connections: with half-sent heads, a body that stops
// halfway and idle connections open, /ping is answered at once (each of them alone used
// to hold the serving thread for 30 s, one after the other).
TEST_F(Served, SlowClientsHoldNoOneElse)
{
    std::vector<int> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(connectTo(port_));
        sendBytes(slow.back(), "GET /pi");
    }
    slow.push_back(connectTo(port_));
    sendBytes(slow.back(), "POST /csg HTTP/1.1\r\nContent-Length: 1000000\r\n\r\nabc");
    // Twenty connections that send nothing bring the total to 25, all held open until /ping has
    // been answered.
    for (int i = 0; i < 20; ++i) slow.push_back(connectTo(port_));

    // Bounded well below what the slow clients could hold the engine for, and far above
    // what /ping takes: a wrong answer here is a hang, not a slow machine.
    const int fd = connectTo(port_);
    const timeval bound{10, 0};
    // The receive timeout turns a hang into a failed comparison instead of a test that does not
    // end.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sendBytes(fd, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(statusLine(readAll(fd)), "HTTP/1.1 200 OK");
    close(fd);
    // Closing them earlier would free whatever they hold and leave the test without meaning.
    for (const int s : slow) close(s);
}

// Replies reach clients that send more than they declared, and a burst of clients is
// queued rather than refused.
TEST_F(Served, RepliesArriveWhateverTheClientSends)
{
    // 8 MiB beyond the four declared bytes. Closing a socket with unread input makes TCP send a
    // reset, which can destroy a reply still on its way, so the engine has to deal with the
    // surplus for the reply to arrive.
    const std::string extra(8u << 20, 'x');
    const std::string reply = engine_test::exchange(port_, "POST /smooth HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd" + extra);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 500 Internal Server Error");
    EXPECT_NE(reply.find("{\"success\":false,"), std::string::npos);

    constexpr int kClients = 50;
    // Sized before the threads start: each writes its own element, so no lock is needed and
    // nothing is reallocated under them.
    std::vector<std::string> statuses(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] { statuses[i] = statusLine(post(port_, "/smooth", std::string(46000, 'm'))); });
    for (std::thread& client : clients) client.join();
    // The body is no valid mesh, so a 500 shows that the request was read and answered; a refused
    // client would leave another text here.
    for (const std::string& status : statuses) EXPECT_EQ(status, "HTTP/1.1 500 Internal Server Error");
}

// Booleans run in the worker: a crash there costs its request, answered with the
// endpoint's JSON error, and a client that leaves stops the work at once.
TEST(MeshRequests, KernelCrashOrVanishedClientCostsOnlyThatRequest)
{
    EngineProcess engine(EngineProcess::Options({"0"}));
    const int port = engine.start();
    const std::string body = slowUnion();

    const pid_t worker = workerOf(engine.pid());
    ASSERT_GT(worker, 0);
    std::string reply;
    std::thread client([&] { reply = post(port, "/csg", body); });
    ASSERT_TRUE(waitUntilRead(worker, body.size())); // the union is under way
    kill(worker, SIGSEGV);
    client.join();
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 500 Internal Server Error");
    // A sanitizer build turns the signal into its own exit code.
    EXPECT_TRUE(std::regex_match(bodyOf(reply), std::regex(R"(\{"success":false,"error":"the mesh kernel crashed )"
                                                           R"(on this input \((signal 11 \(Segmentation fault\)|)"
                                                           R"(exit code \d+)\); the engine goes on"\})")))
        << bodyOf(reply);
    EXPECT_TRUE(engine.waitFor("[POST /csg] ERROR: the mesh kernel crashed"));

    const int fd = connectTo(port);
    sendBytes(fd, "POST /csg HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(waitUntilRead(workerOf(engine.pid()), body.size()));
    close(fd);
    EXPECT_EQ(statusLine(get(port, "/ping")), "HTTP/1.1 200 OK");
    EXPECT_TRUE(engine.waitFor("[POST /csg] client left after "));

    // A client that half-closed, then closed entirely while the work ran, is gone too.
    const int half = connectTo(port);
    sendBytes(half, "POST /csg HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    shutdown(half, SHUT_WR);
    EXPECT_TRUE(waitUntilRead(workerOf(engine.pid()), body.size()));
    close(half);
    const auto departures = [&] {
        const std::string out = engine.output();
        int n = 0;
        for (std::size_t at = out.find("[POST /csg] client left after "); at != std::string::npos;
             at = out.find("[POST /csg] client left after ", at + 1))
            ++n;
        return n;
    };
    for (int tries = 0; tries < 600 && departures() < 2; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(departures(), 2);

    const std::string next = post(port, "/csg", mesh_bodies::csgBody(0, {mesh_bodies::cube(), mesh_bodies::cube(0.5f, 0.5f, 0.5f)}));
    EXPECT_EQ(statusLine(next), "HTTP/1.1 200 OK");
    EXPECT_NE(next.find("\"volume\":1.875"), std::string::npos);
}

// Bodies held at once are bounded across connections: a request whose declared body does
// not fit beside those being read is answered 503 from its head, with Retry-After, and
// the room comes back when they are done.
TEST(Access, BodiesHeldAtOnceAreBounded)
{
    EngineProcess engine(EngineProcess::Options({"0", "--body-memory", "2"}));
    const int port = engine.start();
    const auto head = [](std::size_t length) {
        return "POST /csg HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    const std::string tooLarge = engine_test::exchange(port, head(3u << 20) + "abc");
    EXPECT_EQ(statusLine(tooLarge), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(tooLarge.find("\r\nRetry-After: 1\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(tooLarge).rfind("{\"success\":false,\"error\":\"the engine is busy: ", 0), 0u) << bodyOf(tooLarge);

    // One upload under way holds its share...
    const int slow = connectTo(port);
    sendBytes(slow, head(3u << 19) + "abc");
    std::string second;
    for (int tries = 0; tries < 100; ++tries) { // until the slow head has been read (served till then)
        second = engine_test::exchange(port, head(1u << 20) + std::string(1u << 20, 'x'));
        if (statusLine(second) == "HTTP/1.1 503 Service Unavailable") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(statusLine(second), "HTTP/1.1 503 Service Unavailable");
    // ...and gives it back when its client goes.
    close(slow);
    std::string third;
    for (int tries = 0; tries < 100; ++tries) {
        const int fd = connectTo(port);
        sendBytes(fd, head(1u << 20) + std::string(1u << 20, 'x'));
        third = readAll(fd);
        close(fd);
        if (statusLine(third) != "HTTP/1.1 503 Service Unavailable") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(statusLine(third), "HTTP/1.1 500 Internal Server Error"); // served: a body /csg refuses
    EXPECT_TRUE(engine.alive());
}

// A page the engine refuses gets its 403 from the head: its body is neither waited for
// nor held (a 300 MB declaration, 1 MB of it sent, is answered at once).
TEST(Access, RefusedOriginIsAnsweredFromTheHead)
{
    EngineProcess engine(EngineProcess::Options({"0", "--allow-origin", "http://localhost:5173"}));
    const int port = engine.start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const auto send = [&](const std::string& origin) {
        const int fd = connectTo(port);
        const timeval bound{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        sendBytes(fd, "POST /step HTTP/1.1\r\n" + host + "Origin: " + origin +
                          "\r\nContent-Length: 314572800\r\n\r\n" + std::string(1 << 20, 's'));
        const std::string reply = readAll(fd);
        close(fd);
        return reply;
    };
    EXPECT_EQ(statusLine(send("http://evil.example")), "HTTP/1.1 403 Forbidden");
    EXPECT_TRUE(engine.waitFor("[HTTP] request refused: Origin \"http://evil.example\" is not on the allow-list"));
    // The allowed origin is served as before.
    EXPECT_EQ(statusLine(engine_test::exchange(port, "GET /ping HTTP/1.1\r\n" + host +
                                                        "Origin: http://localhost:5173\r\n\r\n")),
              "HTTP/1.1 200 OK");
    EXPECT_TRUE(engine.alive());
}

// A health check, the log, a preflight and a 404 never wait behind a boolean: each is
// answered while the union still runs, which then answers as usual.
TEST(MeshRequests, CheapRequestsAreAnsweredWhileABooleanRuns)
{
    EngineProcess engine(EngineProcess::Options({"0"}));
    const int port = engine.start();
    const std::string body = slowUnion();
    const int busy = connectTo(port);
    sendBytes(busy, "POST /csg HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(waitUntilRead(workerOf(engine.pid()), body.size())); // the union is under way
    const struct {
        const char* request;
        const char* status;
    } rows[] = {
        {"GET /ping HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /log?n=5 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {"OPTIONS /csg HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content"},
        {"GET /step HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(statusLine(engine_test::exchange(port, row.request)), row.status) << row.request;
        pollfd reply{busy, POLLIN, 0};
        EXPECT_EQ(poll(&reply, 1, 0), 0) << row.request << ": answered only after the union";
    }
    EXPECT_EQ(statusLine(readAll(busy)), "HTTP/1.1 200 OK");
    close(busy);
}

// Inputs known to crash the boolean library still get an answer, and the engine serves on.
TEST(MeshRequests, OpenFindingsAreAnsweredByARunningEngine)
{
    EngineProcess engine(EngineProcess::Options({"0"}));
    const int port = engine.start();
    for (const auto& entry : fs::directory_iterator(ORLIMO_FUZZ_OPEN_FINDINGS)) {
        const std::string name = entry.path().filename().string();
        const std::string endpoint = name.substr(0, name.find('-'));
        if (endpoint != "csg" && endpoint != "csgtree" && endpoint != "repair" && endpoint != "smooth" &&
            endpoint != "step")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string reply = post(port, "/" + endpoint, body);
        const std::string status = statusLine(reply);
        EXPECT_TRUE(status == "HTTP/1.1 200 OK" ||
                    (status == "HTTP/1.1 500 Internal Server Error" && bodyOf(reply).rfind("{\"success\":false,", 0) == 0))
            << name << ": " << status;
        // Those still past the limit are stopped at it, and say so.
        if (name.ends_with("past-the-time-limit")) {
            EXPECT_NE(bodyOf(reply).find("did not finish this input within its time limit of"), std::string::npos)
                << name << ": " << bodyOf(reply);
        }
        EXPECT_EQ(statusLine(get(port, "/ping")), "HTTP/1.1 200 OK") << name;
    }
    EXPECT_TRUE(engine.alive());
}
