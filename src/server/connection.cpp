/*
 * Carries one client's bytes over a connected TCP socket and bounds how long that client can hold
 * it. Reads run against an optional deadline, while all sends draw on one shared time budget; both
 * set the socket timeout from the time left and retry after a signal. Closing first ends the
 * sending side, then discards late input for a limited time, since closing with unread data can
 * reset the connection and cost the client its reply.
 */
#include "server/server_internal.h"
#include "server/limits.h"

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

void setTimeout(int fd, int option, Clock::duration wait)
{
    // The lower bound matters because a zero timeval means wait forever; 1.5 s splits into 1 and
    // 500000.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::max(wait, Clock::duration(1000)));
    const timeval timeout{static_cast<time_t>(us.count() / 1000000), static_cast<suseconds_t>(us.count() % 1000000)};
    setsockopt(fd, SOL_SOCKET, option, &timeout, sizeof timeout);
}

} // namespace

SocketConnection::SocketConnection(int fd) : fd_(fd), sendBudget_(kSocketTimeout)
{
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setTimeout(fd_, SO_RCVTIMEO, kSocketTimeout);
    setTimeout(fd_, SO_SNDTIMEO, kSocketTimeout);
}

SocketConnection::~SocketConnection()
{
    finish();
    ::close(fd_);
}

std::ptrdiff_t SocketConnection::receive(char* buffer, std::size_t size)
{
    for (;;) {
        // Recomputed on each pass, so neither signals nor a slow trickle of bytes extend the
        // deadline.
        if (receiveDeadline_) {
            const auto left = *receiveDeadline_ - Clock::now();
            if (left <= Clock::duration::zero()) return -1;
            setTimeout(fd_, SO_RCVTIMEO, std::min<Clock::duration>(left, kSocketTimeout));
        }
        const ssize_t r = ::recv(fd_, buffer, size, 0);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// May accept fewer bytes than asked; the caller compares the result with size.
std::ptrdiff_t SocketConnection::send(const char* bytes, std::size_t size)
{
    for (;;) {
        // The budget is shared by every send of the reply, so a reply in many pieces is
        // bounded as a whole.
        if (sendBudget_ <= Clock::duration::zero()) return -1;
        setTimeout(fd_, SO_SNDTIMEO, sendBudget_);
        const Clock::time_point start = Clock::now();
        // MSG_NOSIGNAL: a client that vanished mid-reply must not raise SIGPIPE.
        const ssize_t r = ::send(fd_, bytes, size, MSG_NOSIGNAL);
        // Interrupted attempts are charged too: of 10 s, a 4 s wait leaves 6 s.
        sendBudget_ -= Clock::now() - start;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) sendBudget_ = Clock::duration::zero(); // nothing more reaches this client
        return r;
    }
}

void SocketConnection::finish()
{
    // Makes an explicit call followed by the destructor's harmless.
    if (finished_) return;
    finished_ = true;
    if (::shutdown(fd_, SHUT_WR) != 0) return;
    const Clock::time_point until = Clock::now() + kDrainTime;
    char sink[65536];
    for (std::size_t drained = 0; drained < kDrainBytes;) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) return;
        setTimeout(fd_, SO_RCVTIMEO, left);
        const ssize_t r = ::recv(fd_, sink, sizeof sink, 0);
        if (r < 0 && errno == EINTR) continue;
        // Zero means the client has closed its side, so nothing is left to drain.
        if (r <= 0) return;
        drained += static_cast<std::size_t>(r);
    }
}
