// Process entry: console set-up, diagnostic modes, log hub, command line, listening
// socket, banner, then the accept loop for the life of the process.
#include "server/server_internal.h"

#include "common/common.h"
#include "log/log.h"
#include "colour/colour.h"
#include "mesh_services/mesh_services.h"
#include "server/mesh_endpoints.h"
#include "server/worker.h"
#include "server/step_endpoints.h"
#include "step_import/step_import.h"
#include "tessellation/tessellation.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The mesher's angular deflection in degrees, as the banner shows it.
constexpr double kMeshAngleDegrees = kAngularDeflectionRad * 180.0 / 3.14159265358979323846;

// The port shown is the one really bound, which differs from the requested one when that was 0.
// The two log flags together select one of three log lines.
void printBanner(const LogFileLocation& logFile, bool logFileRequested, bool logFileOpen, int port,
                 const std::vector<std::string>& allowedOrigins)
{
    const char* reset = resetCode();
    const std::string title = "=== TERVANE ORLIMO ENGINE 3.1 ===";
    // The frame takes its width from the title, so the two stay aligned when the title changes.
    const std::string frame(title.size(), '=');
    std::cerr << colourCode(Colour::Grey) << frame << reset << "\n";
    std::cerr << colourCode(Colour::BoldWhite) << title << reset << "\n";
    std::cerr << colourCode(Colour::Grey) << frame << reset << "\n";
    std::cerr << colourCode(Colour::Grey) << "[INFO] Architecture: x64 (64-bit)" << reset << "\n";
    std::cerr << colourCode(Colour::Grey)
              << "native /repair (batch, parallel, mirror of /smooth) \u2014 STEP tessellation now "
                 "parallel too (pool size = "
              << usableCores() << " threads)" << reset << "\n";

    // An open file is tested first, so the second branch means that a file was asked for but could
    // not be opened, and the last that none was asked for.
    if (logFileOpen) {
        printTagged(Colour::Green, "[OK]",
                    " Log file: " + logFile.path +
                        (logFile.downloadsKnown ? "" : " (Downloads detection failed, using local fallback)") +
                        "\n");
    } else if (logFileRequested) {
        printTagged(Colour::Yellow, "[WARN]",
                    " " + logFile.path +
                        " could not be opened \u2014 console only, no file backup this session.\n");
    } else {
        printTagged(Colour::Green, "[OK]",
                    " Log: memory only, last " + std::to_string(kLogRingCapacity) +
                        " lines \u2014 GET /log to read it, --logfile to also write a file.\n");
    }
    printTagged(Colour::Green, "[OK]",
                " Listening on http://127.0.0.1:" + std::to_string(port) + " (strict localhost bind)\n");
    if (!allowedOrigins.empty()) {
        std::string list;
        // The separator is added only once the list holds something, so two origins give "a, b"
        // with no leading comma.
        for (const std::string& origin : allowedOrigins) list += (list.empty() ? "" : ", ") + origin;
        printTagged(Colour::Green, "[OK]",
                    " Allowed origins: " + printableText(list) + " (Host must be 127.0.0.1:" + std::to_string(port) +
                        " or localhost:" + std::to_string(port) + ")\n");
    }

    const EngineSettings& s = engineSettings;
    // Only a value above 0 counts as forced; zero or less leaves the adaptive deflection in use.
    if (s.forcedDeflection > 0) {
        std::cerr << "Deflection: FORCED to " << formatNumber(s.forcedDeflection)
                  << " mm (CLI argument - test mode)\n";
    } else {
        // The deviation is held as a fraction and shown as a percentage: 0.005 prints as 0.5%.
        printTagged(Colour::Cyan, "[INFO]",
                    " Deflection: adaptive per body, deviation " + formatNumber(s.deviation * 100.0) +
                        "% of bounding box, angular " + formatNumber(kMeshAngleDegrees) +
                        " deg, triangle budget/body=" + std::to_string(s.triangleBudget) + "\n");
    }
    printTagged(Colour::Cyan, "[INFO]",
                " Endpoints: GET /ping | POST /step | POST /stepstream | POST /csg | POST /csgtree | "
                "POST /smooth | POST /repair\n");
    printTagged(Colour::Cyan, "[INFO]",
                " Live tuning on /step and /stepstream: ?deviation=<%>&budget=<n>&deflection=<mm>\n");
    // The socket is already listening at this point, so a client that connects now waits in the
    // listen queue until the serving loop starts.
    printTagged(Colour::Green, "[OK]", " Ready.\n");
}

// The defaults and ranges are plain text here, so a change to the argument parser has to be
// repeated by hand.
constexpr const char* kUsage =
    "Usage:\n"
    "  orlimo-engine [port [deflection-mm [deviation [triangle-budget]]]] [--logfile]\n"
    "                [--allow-origin <origin>]... [--body-memory <MB>]\n"
    "  orlimo-engine --decode-colors file.step\n"
    "  orlimo-engine --selftest-colors\n"
    "  orlimo-engine --help\n"
    "\n"
    "  port             leading integer, 0-65535 (default 8765; 0: the system chooses)\n"
    "  deflection-mm    forced deflection when above 0 (default: adaptive per body)\n"
    "  deviation        a fraction (0 < v < 1) or a percentage (1 <= v < 100); default 0.5%\n"
    "  triangle-budget  per body, taken when the argument starts with a digit; default 600000\n"
    "  --logfile        also write the log to orlimo-logs-<start time>.txt in Downloads\n"
    "  --body-memory    request bodies held at once, in MB (default a quarter of memory);\n"
    "                   a request past it is answered 503 with Retry-After\n"
    "  --allow-origin   only this origin (repeatable, e.g. http://localhost:5173) gets a CORS\n"
    "                   grant, and requests must name 127.0.0.1:<port> or localhost:<port> as\n"
    "                   their Host; without it any web page may call the engine\n"
    "\n"
    "The engine serves http://127.0.0.1:<port> only: GET /ping, GET /log?n=N, POST /step,\n"
    "/stepstream (the raw STEP file as the body), /csg, /csgtree, /smooth, /repair.\n";

// The decoding runs in a child: a file that crashes the toolkit then ends the command
// with an error line and exit code 1, like any other unreadable file. The child says
// through a pipe that it finished, so a crash is told apart from an ordinary failure
// however the crash ends the process (a sanitizer turns a signal into an exit code).
int decodeColoursIsolated(const std::string& path)
{
    // Anything still buffered at the fork would be copied into the child and printed by both
    // processes.
    std::cout.flush();
    std::cerr.flush();
    int done[2];
    // Without a pipe the outcome could not be reported, so the file is decoded in this process,
    // without isolation. A failed fork falls back in the same way.
    if (::pipe2(done, O_CLOEXEC) != 0) return decodeColours(path);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(done[0]);
        // The streams are flushed by hand after this because _exit() does not flush them. _exit()
        // also skips the static destructors and exit handlers inherited from the parent.
        const int code = decodeColours(path);
        std::cout.flush();
        std::cerr.flush();
        const char finished = 1;
        // Written only once decoding has returned and its output is flushed. Its arrival is the
        // signal, whatever exit code follows; the value of the byte is not looked at.
        [[maybe_unused]] const ssize_t n = ::write(done[1], &finished, 1);
        _exit(code);
    }
    ::close(done[1]);
    if (child < 0) {
        ::close(done[0]);
        return decodeColours(path);
    }
    char finished = 0;
    ssize_t n;
    // Waits until the byte arrives (n is 1) or the pipe ends without one (n is 0). The end is seen
    // only because the parent has closed its own write end; otherwise a crashed child would leave
    // this read blocked. A read interrupted by a signal is repeated.
    while ((n = ::read(done[0], &finished, 1)) < 0 && errno == EINTR) {
    }
    ::close(done[0]);
    int status = 0;
    // Collects the child's status, which the lines below need, and leaves no zombie behind.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The byte came, so decoding ran to its end and the child's own exit code is passed on,
    // including a 1 for an ordinary failure. If the child was killed after writing the byte, the
    // result is 1.
    if (n == 1) return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    std::string how = "it ended early";
    // A crash by signal 11 reads "signal 11, Segmentation fault". A child that exited without
    // sending its byte keeps the general wording.
    if (WIFSIGNALED(status)) how = "signal " + std::to_string(WTERMSIG(status)) + ", " + strsignal(WTERMSIG(status));
    printTagged(Colour::Red, "[ERROR]",
                " --decode-colors: the geometry toolkit crashed reading " + path + " (" + how + ")\n");
    return 1;
}

} // namespace

// The order matters: the modes that end at once come first, then the log, the options, the
// handlers, the worker and the socket. Serving starts last and does not return.
int main(int argc, char** argv)
{
    // A terminal accepts ANSI colours; a redirected error stream gets plain text.
    consoleColors = ::isatty(STDERR_FILENO) == 1;

    const std::vector<std::string> args(argv, argv + argc);
    // The worker flag and exactly two values after it. Tested before everything else, so a worker
    // process opens no log file and no listening socket.
    if (args.size() == 4 && args[1] == kWorkerFlag) {
        return runWorker(args[2], args[3]);
    }
    if (args.size() > 1 && args[1] == "--decode-colors") {
        if (args.size() < 3) {
            std::cerr << "Usage: " << args[0] << " --decode-colors file.step\n";
            return 1;
        }
        // Called before the fork, so that the child that does the decoding inherits the setting.
        silenceToolkitMessenger();
        return decodeColoursIsolated(args[2]);
    }
    if (args.size() > 1 && args[1] == "--selftest-colors") return runColourSelfTest();
    // Recognised here only as the first argument. The text goes to standard output, since it is
    // the requested result and not an error.
    if (args.size() > 1 && (args[1] == "--help" || args[1] == "-h")) {
        std::cout << kUsage;
        return 0;
    }

    bool logFileRequested = false;
    // The flag is searched for ahead of the real parsing, at any position, because the log hub is
    // installed before the options are parsed.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--logfile") logFileRequested = true;
    const LogFileLocation logFile = logFileLocation(logFileRequested);
    // A file that cannot be opened does not stop the start; the banner reports it and the engine
    // goes on with the console.
    const bool logFileOpen = installLogHub(logFile.path, logFileRequested);

    keepOneHeap();
    std::string error;
    // An empty result means the arguments were rejected and `error` holds the text to print. The
    // process then ends before a worker or a socket exists.
    const std::optional<ServerOptions> options = parseServerArguments(args, error);
    if (!options) {
        std::cerr << error;
        return 1;
    }

    // The handlers are registered before the serving loop starts, so the first request already
    // finds its route.
    setPostHandler("/step", handleStep);
    setPostHandler("/stepstream", handleStepStream);
    // The endpoints that run the boolean library go through the worker; smoothing is the
    // engine's own code and its large replies are not worth a second copy.
    for (const char* endpoint : {"/csg", "/csgtree", "/repair"}) setPostHandler(endpoint, handleMeshRequestInWorker);
    setPostHandler("/smooth", meshEndpointHere(handleSmooth));

    // Started before anything is served, and from the executable itself: the worker holds
    // none of this process's heap.
    startWorker();
    // Send failures are handled where they happen; a vanished client must not kill us.
    std::signal(SIGPIPE, SIG_IGN);

    int boundPort = options->port;
    // With port 0 the system picks a free port, and openListener() puts its number in boundPort.
    // The code below must use that, not options->port.
    const int listener = openListener(options->port, boundPort, error);
    if (listener < 0) {
        std::cerr << error;
        return 1;
    }
    // Takes the bound port, because a client's Host header names the port it really connected to.
    // It is set before serveForever() reads any request.
    setAccessPolicy(options->allowedOrigins, boundPort);
    printBanner(logFile, logFileRequested, logFileOpen, boundPort, options->allowedOrigins);
    // These are warnings only: the start continues with the values the parser took.
    for (const std::string& unknown : options->unknownOptions)
        printTagged(Colour::Yellow, "[WARN]",
                    " Unknown option \"" + printableText(unknown) +
                        "\", taken as a position as every argument is. Usage: " + args[0] +
                        " [port [deflection-mm [deviation [triangle-budget]]]] [--logfile] [--allow-origin <origin>]... "
                        "(--help for more)\n");
    keepFreedMemoryBetweenRequests();
    // A body memory of 0 makes the server take a quarter of physical memory, for example 4 GB on a
    // 16 GB machine, or 1 GB when the system does not report its size.
    serveForever(listener, options->bodyMemoryBytes);
}
