// The HTTP side of the engine: the request record, the byte stream a request arrives on,
// the five response operations, the process-wide tuning record, and the registration of
// POST handlers.
//
// One thread serves one request at a time (listener.cpp, router.cpp). The work of an
// import or a boolean runs in a worker process, so that a crash in a toolkit costs only
// its request: worker.h is the server's side of it (worker_host.cpp), worker_main.cpp the
// worker's loop, worker_protocol.h the frames between them. The endpoints that hand work
// to it are step_endpoints.h and mesh_endpoints.h; main.cpp wires them up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One request per connection: no keep-alive, no chunked request bodies, no decoding.
struct HttpRequest {
    std::string method;            // first word of the request line, case kept
    std::string path;              // second word, query included, not decoded
    std::uint64_t contentLength = 0; // last valid Content-Length, 0 without one
    std::string host;              // last Host header, as sent; empty without one
    std::string origin;            // last Origin header, as sent; empty without one
    std::string body;              // at least contentLength bytes; bytes beyond are kept
    bool expectsContinue = false;  // "Expect: 100-continue": the client waits for a go-ahead
    bool refusedAtHead = false;    // refused from its head: the body was never read
};

// A connected byte stream: a socket in the server, memory in the tests.
class Connection {
public:
    virtual ~Connection() = default;
    // Bytes received (> 0); 0 when the peer closed; < 0 on error or time-out.
    virtual std::ptrdiff_t receive(char* buffer, std::size_t size) = 0;
    // Bytes sent (> 0); <= 0 when the connection failed or timed out.
    virtual std::ptrdiff_t send(const char* bytes, std::size_t size) = 0;
    // The socket, for a handler that waits on other work and watches for a client that
    // leaves meanwhile; -1 when there is none.
    virtual int descriptor() const { return -1; }
    // Receives give up at this time, however the client paces its bytes.
    virtual void setReceiveDeadline(std::chrono::steady_clock::time_point) {}
    // Nothing more can reach the client (it stopped reading for the whole send budget, or
    // it is gone).
    virtual bool sendsFailed() const { return false; }

    // The Access-Control-Allow-Origin value of this connection's replies; empty grants
    // nothing (no CORS headers at all).
    const std::string& allowOrigin() const { return allowOrigin_; }
    void setAllowOrigin(std::string origin) { allowOrigin_ = std::move(origin); }

private:
    std::string allowOrigin_ = "*";
};

// Response operations. None reports failure: a client that went away makes each send
// loop stop at its first failing send, and the handler carries on.
void sendAll(Connection& connection, const char* bytes, std::size_t length);
void sendResponse(Connection& connection, int status, std::string_view reason,
                  std::string_view contentType, const char* body, std::size_t length);
// The head of such a response alone, for a body of `length` bytes the caller then sends
// in pieces with sendAll (large replies are not gathered into one buffer first).
void sendResponseHead(Connection& connection, int status, std::string_view reason, std::string_view contentType,
                      std::size_t length);
void sendResponse(Connection& connection, int status, std::string_view reason,
                  std::string_view contentType, std::string_view body);
// The answer to a preflight (OPTIONS): 204 with the CORS block and how long a browser may
// keep it, so that it does not ask again before every POST.
void sendPreflightResponse(Connection& connection);
// Status 200 with chunked transfer; failures found later are reported inside the stream.
void sendChunkedHead(Connection& connection);
// Sends nothing for length 0, so an empty payload is never taken for the last chunk.
void sendChunk(Connection& connection, const char* bytes, std::size_t length);
// One chunk: a 4-byte little-endian length, then the text.
void sendStreamRecord(Connection& connection, std::string_view text);
void sendChunkedEnd(Connection& connection);

// Process-wide tuning of STEP tessellation. Written on the serving thread only (command
// line, query string, import start) and read there; GET /ping, answered on the thread
// that read it, reads `deviation` atomically.
struct EngineSettings {
    double deviation = 0.005;         // body deflection as a fraction of its mean extent
    double rootCap = 1.0;             // mm: ceiling of any body's deflection in the model
    double forcedDeflection = -1.0;   // mm: > 0 meshes every body with it; else adaptive
    std::int64_t triangleBudget = 600000; // per body; <= 0 switches the budget off
};
extern EngineSettings engineSettings;

// POST endpoints are served by other subsystems; the executable registers them at
// start-up. A path without a handler answers 404 like any unknown path.
using PostHandler = std::function<void(Connection&, HttpRequest&)>;
void setPostHandler(std::string_view endpoint, PostHandler handler);

// The tuning keys of a STEP endpoint's query: the settings they change, in query order
// (each accepted value is applied and logged in turn), and the request's own deflection,
// whatever its value (nothing when the query gives none).
struct TuningChange {
    enum Setting { Deviation, Budget };
    struct Step {
        Setting setting;
        double value;       // the deviation as a fraction; the budget before truncation
        double shown;       // what the log says: the deviation in percent as written
        const char* source; // how the log names where it came from
    };
    std::vector<Step> steps;
    std::optional<double> deflection;
};
TuningChange parseTuningQuery(std::string_view path);
// Applies a query's change to the settings, where it stays in force for later imports;
// returns the request's own deflection.
std::optional<double> applyTuning(EngineSettings& settings, const TuningChange& change);
