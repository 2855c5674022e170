// Server pieces used by the executable and the tests only.
#pragma once

#include "server/server.h"

#include <optional>
#include <string>
#include <vector>

// Per-receive size while the header block is read.
inline constexpr std::size_t kHeaderReceiveSize = 65536;
// A header block that has not ended after this many bytes is abandoned.
inline constexpr std::size_t kMaxHeaderBytes = 16u * 1024 * 1024;

// false: incomplete request (close without reply). Throws when the body cannot be held.
bool readRequest(Connection& connection, HttpRequest& request);

// Exact endpoint, or the endpoint followed by a query.
bool pathMatches(std::string_view path, std::string_view endpoint);
void routeRequest(Connection& connection, HttpRequest& request);

// 500 with {"success":false,"error":"<escaped message>"}.
void sendJsonError(Connection& connection, std::string_view message);

// Positional command-line values of server mode.
struct ServerOptions {
    int port = 8765;
    bool logFile = false;
};
// Applies arguments 2 to 4 to engineSettings. nullopt with a message in error when the
// port is unusable.
std::optional<ServerOptions> parseServerArguments(const std::vector<std::string>& args,
                                                  std::string& error);

// A connected TCP socket with the engine's options (no delay, 30 s time-outs).
class SocketConnection final : public Connection {
public:
    explicit SocketConnection(int fd);
    ~SocketConnection() override;
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;
    std::ptrdiff_t receive(char* buffer, std::size_t size) override;
    std::ptrdiff_t send(const char* bytes, std::size_t size) override;
    int descriptor() const override { return fd_; }

private:
    int fd_;
};

// Binds 127.0.0.1:port and listens. Returns the socket, or -1 with the start-up failure
// line in error. boundPort receives the port actually bound (differs when port is 0).
int openListener(int port, int& boundPort, std::string& error);
[[noreturn]] void serveForever(int listener);

// Lets freed memory serve the next request instead of going back to the system at once.
void keepFreedMemoryBetweenRequests();
// The same, when the process holds more than the kept amount over its idle size.
void releaseFreedMemoryOverBound();
