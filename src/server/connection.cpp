#include "server/server_internal.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// A stalled client holds the single serving thread for at most this long per call.
constexpr int kSocketTimeoutSeconds = 30;
} // namespace

SocketConnection::SocketConnection(int fd) : fd_(fd)
{
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval timeout{kSocketTimeoutSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

SocketConnection::~SocketConnection() { ::close(fd_); }

std::ptrdiff_t SocketConnection::receive(char* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t r = ::recv(fd_, buffer, size, 0);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

std::ptrdiff_t SocketConnection::send(const char* bytes, std::size_t size)
{
    for (;;) {
        // MSG_NOSIGNAL: a client that vanished mid-reply must not raise SIGPIPE.
        const ssize_t r = ::send(fd_, bytes, size, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}
