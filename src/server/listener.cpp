// The listening socket on 127.0.0.1 and the accept loop: one connection at a time, one
// request per connection, then close.
#include "server/server_internal.h"

#include "common/common.h"
#include "log/log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Clients that may wait in the queue while one is served: as many as the system allows
// (it caps the value at net.core.somaxconn), so a burst of requests is queued, not reset.
constexpr int kListenBacklog = SOMAXCONN;

void logRejected(std::string_view detail)
{
    std::cerr << colourCode(Colour::Red) << "[HTTP] requete rejetee:" << resetCode() << " "
              << printableText(detail) << "\n";
}

void serveOne(int fd)
{
    SocketConnection connection(fd);
    HttpRequest request;
    try {
        if (!readRequest(connection, request)) return;
    } catch (const std::exception& e) {
        logRejected(e.what());
        return;
    } catch (...) {
        std::cerr << colourCode(Colour::Red) << "[HTTP] request rejected (non-standard exception)"
                  << resetCode() << "\n";
        return;
    }
    // Handlers answer their own errors; this guard only keeps an error in the small
    // endpoints (or before a handler's own guard) from ending the process.
    try {
        routeRequest(connection, request);
    } catch (const std::exception& e) {
        std::cerr << colourCode(Colour::Red) << "[HTTP] request failed:" << resetCode() << " "
                  << printableText(e.what()) << "\n";
    } catch (...) {
        std::cerr << colourCode(Colour::Red) << "[HTTP] request failed (non-standard exception)"
                  << resetCode() << "\n";
    }
}

} // namespace

int openListener(int port, int& boundPort, std::string& error)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "socket() failed\n";
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = "bind() failed on 127.0.0.1:" + std::to_string(port) + " \u2014 port already in use?\n";
        ::close(fd);
        return -1;
    }
    if (::listen(fd, kListenBacklog) != 0) {
        error = "listen() failed\n";
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    boundPort = port;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        boundPort = ntohs(address.sin_port);
    return fd;
}

void serveForever(int listener)
{
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory would otherwise spin the serving thread.
            if (errno != EINTR && errno != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        serveOne(fd);
        releaseFreedMemoryOverBound();
    }
}
