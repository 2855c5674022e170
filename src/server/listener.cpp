// The listening socket on 127.0.0.1 and the serving loop: one request per connection,
// then close. Requests are read on threads of their own, many at once. POST requests (the
// imports and mesh services) are handled on the serving thread one at a time in the order
// they arrived whole; everything else (GET /ping, GET /log, OPTIONS, what answers 404,
// and requests refused from their head) touches no import state and is answered at once
// on the thread that read it, so a front end's health check never waits behind an import. The drain after a reply runs off
// the serving thread too. A client that sends its head or body slowly, or never closes,
// then holds only its own connection, never the requests of others.
#include "server/server_internal.h"
#include "server/limits.h"

#include "common/common.h"
#include "log/log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <semaphore>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A connection whose request has arrived whole, or why it was refused (logged by the
// serving thread, which owns the console).
struct Arrived {
    std::unique_ptr<SocketConnection> connection;
    HttpRequest request;
    std::string refusal; // non-empty: nothing to serve
};

class ArrivalQueue {
public:
    void push(Arrived arrived)
    {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(arrived));
        }
        ready_.notify_one();
    }
    Arrived pop()
    {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        Arrived arrived = std::move(queue_.front());
        queue_.pop_front();
        return arrived;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Arrived> queue_;
};

std::counting_semaphore<kConnectionThreads> connectionThreads(kConnectionThreads);

void serveOne(SocketConnection& connection, HttpRequest& request)
{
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

// On a connection thread: the request, or why there is none.
void readArriving(int fd, ArrivalQueue& arrivals)
{
    Arrived arrived{std::make_unique<SocketConnection>(fd), {}, {}};
    try {
        if (!readRequest(*arrived.connection, arrived.request, admissible)) return; // closed or timed out: nothing to say
    } catch (const std::exception& e) {
        arrived.refusal = std::string(colourCode(Colour::Red)) + "[HTTP] requete rejetee:" + resetCode() + " " +
                          printableText(e.what()) + "\n";
    } catch (...) {
        arrived.refusal = std::string(colourCode(Colour::Red)) + "[HTTP] request rejected (non-standard exception)" +
                          resetCode() + "\n";
    }
    if (!arrived.refusal.empty()) {
        arrived.connection.reset(); // closed before the line is logged
    } else if (arrived.request.method != "POST" || arrived.request.refusedAtHead) {
        serveOne(*arrived.connection, arrived.request);
        return; // drained and closed here
    }
    arrivals.push(std::move(arrived));
}

// The drain after a reply (up to 2 s) and the close, off the serving thread when a
// connection thread is free.
void closeLater(std::unique_ptr<SocketConnection> connection)
{
    if (!connectionThreads.try_acquire()) return; // closed here, now
    std::thread([connection = std::move(connection)]() mutable {
        connection.reset();
        connectionThreads.release();
    }).detach();
}


[[noreturn]] void acceptForever(int listener, ArrivalQueue& arrivals)
{
    for (;;) {
        connectionThreads.acquire();
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            connectionThreads.release();
            // Out of descriptors or memory would otherwise spin this thread.
            if (errno != EINTR && errno != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        try {
            std::thread([fd, &arrivals] {
                readArriving(fd, arrivals);
                connectionThreads.release();
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: this connection is dropped, the next one tried.
            ::close(fd);
            connectionThreads.release();
        }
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
    static ArrivalQueue arrivals;
    std::thread(acceptForever, listener, std::ref(arrivals)).detach();
    for (;;) {
        Arrived arrived = arrivals.pop();
        if (!arrived.connection) {
            std::cerr << arrived.refusal;
            continue;
        }
        serveOne(*arrived.connection, arrived.request);
        closeLater(std::move(arrived.connection));
        releaseFreedMemoryOverBound();
    }
}
