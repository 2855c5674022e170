// The listening socket on 127.0.0.1 and the serving loop: one request per connection,
// then close. Requests are read on threads of their own, many at once. POST requests (the
// imports and mesh services) are handled on the serving thread one at a time in the order
// they arrived whole; everything else (GET /ping, GET /log, OPTIONS, what answers 404,
// and requests refused from their head) touches no import state and is answered at once
// on the thread that read it, so a front end's health check never waits behind an
// import. The drain after a reply runs off the serving thread too. A client that sends its
// head or body slowly, or never closes, then holds only its own connection, never the
// requests of others.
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
#include <optional>
#include <semaphore>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// The request bodies the server holds at once, being read or waiting to be served, and
// how many requests wait. A request's declared length is taken from the budget when its
// head arrives and given back when its body is let go of; one that does not fit is
// answered 503 from its head, so memory stays bounded whatever clients declare and send.
class BodyBudget {
public:
    explicit BodyBudget(std::uint64_t bytes) : bytes_(bytes) {}

    class Share {
    public:
        Share() = default;
        Share(BodyBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        Share(Share&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
        Share& operator=(Share&& other) noexcept
        {
            std::swap(budget_, other.budget_);
            std::swap(bytes_, other.bytes_);
            return *this;
        }
        ~Share()
        {
            if (budget_) budget_->giveBack(bytes_);
        }

    private:
        BodyBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    // The bytes a head declares, or nothing when they do not fit.
    std::optional<Share> take(std::uint64_t bytes)
    {
        std::lock_guard lock(mutex_);
        if (bytes > bytes_ - held_) return std::nullopt;
        held_ += bytes;
        return Share(this, bytes);
    }
    std::uint64_t bytes() const { return bytes_; }

private:
    void giveBack(std::uint64_t bytes)
    {
        std::lock_guard lock(mutex_);
        held_ -= bytes;
    }
    std::mutex mutex_;
    const std::uint64_t bytes_;
    std::uint64_t held_ = 0;
};

// A connection whose request has arrived whole, or why it was refused (logged by the
// serving thread, which owns the console).
struct Arrived {
    BodyBudget::Share share; // first, so that it is given back once the body is gone
    std::unique_ptr<SocketConnection> connection;
    HttpRequest request;
    std::string refusal; // non-empty: nothing to serve
};

class ArrivalQueue {
public:
    // False, leaving `arrived` as it was, when as many requests wait as may.
    bool push(Arrived& arrived)
    {
        {
            std::lock_guard lock(mutex_);
            if (queue_.size() >= kMaxWaitingRequests) return false;
            queue_.push_back(std::move(arrived));
        }
        ready_.notify_one();
        return true;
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

// On a connection thread: the request, or why there is none. Requests that wait for the
// serving thread are queued; the rest are answered here. True when a body was read and
// dropped here.
bool readArriving(int fd, ArrivalQueue& arrivals, BodyBudget& budget)
{
    Arrived arrived;
    arrived.connection = std::make_unique<SocketConnection>(fd);
    bool overBudget = false;
    const auto admitted = [&](const HttpRequest& request) {
        if (!admissible(request)) return false;
        std::optional<BodyBudget::Share> share = budget.take(request.contentLength);
        if (!share) {
            overBudget = true;
            return false;
        }
        arrived.share = std::move(*share);
        return true;
    };
    try {
        if (!readRequest(*arrived.connection, arrived.request, admitted)) // closed or timed out: nothing to say
            return !arrived.request.body.empty();
    } catch (const std::exception& e) {
        arrived.refusal = std::string(colourCode(Colour::Red)) + "[HTTP] requete rejetee:" + resetCode() + " " +
                          printableText(e.what()) + "\n";
    } catch (...) {
        arrived.refusal = std::string(colourCode(Colour::Red)) + "[HTTP] request rejected (non-standard exception)" +
                          resetCode() + "\n";
    }
    const auto busy = [&](const std::string& why) {
        std::cerr << colourCode(Colour::Yellow) << "[HTTP] request put off:" << resetCode() << " " << why << "\n";
        sendBusyResponse(*arrived.connection, "the engine is busy: " + why + "; try again shortly");
    };
    if (!arrived.refusal.empty()) {
        arrived.connection.reset(); // closed before the line is logged
    } else if (overBudget) {
        busy("request bodies held already fill its " + std::to_string(budget.bytes() >> 20) + " MB for them");
        return false;
    } else if (arrived.request.method != "POST" || arrived.request.refusedAtHead) {
        serveOne(*arrived.connection, arrived.request);
        return !arrived.request.body.empty(); // drained and closed here
    }
    if (arrivals.push(arrived)) return false;
    if (!arrived.connection) std::cerr << arrived.refusal; // nothing to answer: its line only
    else busy(std::to_string(kMaxWaitingRequests) + " requests wait already");
    return !arrived.request.body.empty();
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


[[noreturn]] void acceptForever(int listener, ArrivalQueue& arrivals, BodyBudget& budget)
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
            std::thread([fd, &arrivals, &budget] {
                // A body read and dropped here (its client gone, or answered here) goes
                // back as a served one's does.
                if (readArriving(fd, arrivals, budget)) releaseFreedMemoryOverBound();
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

void serveForever(int listener, std::uint64_t bodyMemoryBytes)
{
    static ArrivalQueue arrivals;
    if (bodyMemoryBytes == 0) {
        const auto pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
        bodyMemoryBytes = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) *
                                                          static_cast<std::uint64_t>(pageSize) / kBodyMemoryShare
                                                    : std::uint64_t{1} << 30;
    }
    static BodyBudget budget(bodyMemoryBytes);
    std::thread(acceptForever, listener, std::ref(arrivals), std::ref(budget)).detach();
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
