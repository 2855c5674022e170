// Server pieces used by the executable and the tests only.
#pragma once

#include "server/server.h"
#include "server/limits.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>


// false: incomplete request (close without reply). Throws when the body cannot be held.
// With `admitted`, a head it refuses ends the read there: the body is neither read nor
// kept, and the request comes back as its head alone (`refusedAtHead`).
bool readRequest(Connection& connection, HttpRequest& request,
                 const std::function<bool(const HttpRequest&)>& admitted = {});

// Exact endpoint, or the endpoint followed by a query.
bool pathMatches(std::string_view path, std::string_view endpoint);
void routeRequest(Connection& connection, HttpRequest& request);

// 500 with {"success":false,"error":"<escaped message>"}.
void sendJsonError(Connection& connection, std::string_view message);
// {"success":false,"error":"<message>"}, the message escaped.
std::string jsonErrorBody(std::string_view message);

// Command-line values of server mode.
struct ServerOptions {
    int port = 8765;
    bool logFile = false;
    std::vector<std::string> allowedOrigins; // --allow-origin, in order; empty: any origin
    std::uint64_t bodyMemoryBytes = 0;       // --body-memory; 0: a share of physical memory
    // Arguments that look like options and are none of them ("--port", "--version"): they
    // still count as positions, as always, but start-up names each with the usage.
    std::vector<std::string> unknownOptions;
};
// Applies arguments 2 to 4 to engineSettings. nullopt with a message in error when the
// port is unusable.
std::optional<ServerOptions> parseServerArguments(const std::vector<std::string>& args,
                                                  std::string& error);

// A connected TCP socket with the engine's options (no delay, time-outs). One client holds
// the serving thread at most 30 s waiting to send its whole reply, summed over every send,
// and waits on its request as long as the receive deadline allows.
class SocketConnection final : public Connection {
public:
    explicit SocketConnection(int fd);
    // Closes after finish().
    ~SocketConnection() override;
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;
    std::ptrdiff_t receive(char* buffer, std::size_t size) override;
    std::ptrdiff_t send(const char* bytes, std::size_t size) override;
    int descriptor() const override { return fd_; }
    void setReceiveDeadline(std::chrono::steady_clock::time_point deadline) override { receiveDeadline_ = deadline; }
    bool sendsFailed() const override { return sendBudget_ <= std::chrono::steady_clock::duration::zero(); }
    // Ends the reply: the sending side is shut down and what the client still sends is read
    // and dropped (a bounded amount), so that closing with unread bytes does not reset the
    // connection before the client has read the reply.
    void finish();

private:
    int fd_;
    bool finished_ = false;
    std::chrono::steady_clock::duration sendBudget_;
    std::optional<std::chrono::steady_clock::time_point> receiveDeadline_;
};

// Who may use the engine. By default any origin (the reply block's "*") and any Host.
// With allowed origins, only they get a CORS grant, and a request whose Host is not the
// engine's own loopback name and port is refused (a page that rebinds its own name to
// 127.0.0.1 then gets nothing).
void setAccessPolicy(std::vector<std::string> allowedOrigins, int port);
// false: answered already (refused).
bool admitRequest(Connection& connection, const HttpRequest& request);
// 503 with Retry-After and the JSON error `message`: the engine cannot take the request now.
void sendBusyResponse(Connection& connection, std::string_view message);
// Whether admitRequest would let the request through, from its head alone.
bool admissible(const HttpRequest& request);

// Binds 127.0.0.1:port and listens. Returns the socket, or -1 with the start-up failure
// line in error. boundPort receives the port actually bound (differs when port is 0).
int openListener(int port, int& boundPort, std::string& error);
[[noreturn]] void serveForever(int listener, std::uint64_t bodyMemoryBytes);

// Lets freed memory serve the next request instead of going back to the system at once.
void keepFreedMemoryBetweenRequests();
// The same, when the process holds more than the kept amount over its idle size.
void releaseFreedMemoryOverBound();
// One heap for all of the server's threads, set before the first of them starts.
void keepOneHeap();
// Whether memory freed at the top of a heap stays for the next request (booleans) or goes
// back as it is freed (imports).
void keepFreedMemory(bool keep);
