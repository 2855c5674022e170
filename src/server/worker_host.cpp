// The server's side of the worker process: starting it, one request at a time through
// it, and ending it when it dies, is stopped or retires. The frames it exchanges are in
// worker_protocol.h; the worker's own loop is worker_main.cpp.
#include "server/worker.h"

#include "server/server_internal.h"
#include "server/limits.h"
#include "server/worker_protocol.h"

#include "common/common.h"
#include "log/log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

using namespace worker_protocol;

namespace {

struct Worker {
    pid_t pid = -1;
    int fd = -1;
};

std::optional<Worker> readyWorker;

std::optional<Worker> spawnWorker()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kWorkerFd); // dup2 clears close-on-exec
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string colours = consoleColors ? "1" : "0";
    const std::string serverPid = std::to_string(::getpid());
    char* argv[] = {const_cast<char*>("orlimo-engine"), const_cast<char*>(kWorkerFlag),
                    const_cast<char*>(colours.c_str()), const_cast<char*>(serverPid.c_str()), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (error != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return Worker{pid, fds[0]};
}

// Ends the worker (when `kill`) and waits for it. Returns how it ended (empty for a normal
// exit), its lifetime peak in peakKb and the signal that ended it (0 for none) in endSignal.
std::string reap(Worker& worker, bool kill, long& peakKb, int& endSignal)
{
    endSignal = 0;
    ::close(worker.fd);
    if (kill) ::kill(worker.pid, SIGKILL);
    int status = 0;
    rusage usage{};
    while (::wait4(worker.pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    peakKb = usage.ru_maxrss;
    if (kill) return {};
    if (WIFSIGNALED(status)) {
        const int signal = endSignal = WTERMSIG(status);
        return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return "exit code " + std::to_string(WEXITSTATUS(status));
    return {};
}

// An idle worker sends nothing: anything to read, or a hang-up, means it is gone.
bool idleWorkerAlive(const Worker& worker)
{
    pollfd p{worker.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

Worker takeReadyWorker()
{
    if (readyWorker && !idleWorkerAlive(*readyWorker)) {
        long ignored = 0;
        int signal = 0;
        reap(*readyWorker, true, ignored, signal);
        readyWorker.reset();
    }
    if (!readyWorker) readyWorker = spawnWorker();
    if (!readyWorker) throw std::system_error(errno, std::generic_category(), "cannot start the worker process");
    const Worker worker = *readyWorker;
    readyWorker.reset();
    return worker;
}

// Frames read from the worker's socket as bytes arrive.
class FrameReader {
public:
    // Reads what is there; false at end of stream or on an error.
    bool fill(int fd)
    {
        constexpr std::size_t kRead = 1 << 20;
        for (;;) {
            const std::size_t old = buffer_.size();
            buffer_.resize(old + std::max(kRead, wanted_ > old ? wanted_ - old : 0));
            const ssize_t r = ::read(fd, buffer_.data() + old, buffer_.size() - old);
            buffer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(r, 0)));
            if (r > 0) continue;
            if (r < 0 && errno == EINTR) continue;
            return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
    // The next whole frame, if one has arrived. Throws ProtocolError on a head of no
    // known type.
    bool next(FrameType& type, std::string& payload)
    {
        const std::size_t available = buffer_.size() - start_;
        if (available < kFrameHeadBytes) return false;
        const FrameHead head = decodeFrameHead(std::string_view(buffer_).substr(start_, kFrameHeadBytes));
        if (available - kFrameHeadBytes < head.length) {
            wanted_ = start_ + kFrameHeadBytes + head.length; // read the rest in large pieces
            return false;
        }
        type = head.type;
        payload.assign(buffer_, start_ + kFrameHeadBytes, head.length);
        start_ += kFrameHeadBytes + head.length;
        if (start_ == buffer_.size()) {
            buffer_.clear();
            start_ = 0;
        } else if (start_ > (std::size_t{64} << 20)) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        wanted_ = 0;
        return true;
    }

private:
    std::string buffer_;
    std::size_t start_ = 0;
    std::size_t wanted_ = 0;
};

std::string requestHead(const ImportJob& job) { return encodeImportRequest(job.fields, job.body->size()); }

int millisecondsUntil(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000));
}

// What an exchange with the worker watches besides the worker itself.
struct Watch {
    int clientSocket = -1;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    const std::function<bool()>* clientLost = nullptr;
    const std::function<void(const std::string&)>* onLog = nullptr;
    const std::function<void(const std::string&)>* onRecord = nullptr;
    const std::function<void(const std::string&)>* onProgress = nullptr;
};

// How far the worker has come with a request.
struct Progress {
    bool finished = false; // its Done frame arrived
    bool retire = false;   // and says the worker exits now
    bool ended = false;    // nothing more will be read for this request
};

// Hands on every whole frame that has arrived, up to the request's Done.
void readFrames(FrameReader& reader, const Watch& watch, WorkerOutcome& outcome, Progress& progress)
{
    FrameType type{};
    std::string payload;
    while (!progress.ended && reader.next(type, payload)) {
        switch (type) {
        case FrameType::Log:
            if (watch.onLog) (*watch.onLog)(payload);
            break;
        case FrameType::Mesh:
            if (watch.onRecord) (*watch.onRecord)(payload);
            break;
        case FrameType::Progress:
            if (watch.onProgress) (*watch.onProgress)(payload);
            break;
        case FrameType::RunawayMeshers:
            // The server keeps the total: it outlives every worker, including one it ends
            // at a deadline while the thread still runs.
            runawayMesherCount += decodeRunawayMeshers(payload);
            break;
        case FrameType::Figures:
            outcome.figures = decodeFigures(payload);
            outcome.figuresReceived = true;
            break;
        case FrameType::Document:
            outcome.document = std::move(payload);
            break;
        case FrameType::MeshReply: {
            // The blocks point into the payload, which the reply keeps.
            auto kept = std::make_shared<const std::string>(std::move(payload));
            const MeshReplyFields fields = decodeMeshReply(*kept);
            outcome.meshReply.chunked = fields.chunked;
            outcome.meshReply.blocks = fields.blocks;
            outcome.meshReply.owners.push_back(std::move(kept));
            break;
        }
        case FrameType::Error: {
            const ImportError error = decodeError(payload);
            outcome.end = WorkerOutcome::End::Error;
            outcome.standardError = error.standard;
            outcome.message = error.message;
            break;
        }
        case FrameType::Done: {
            const DoneFields done = decodeDone(payload);
            outcome.peakRssKb = static_cast<long>(done.peakRssKb);
            progress.retire = done.retire;
            progress.finished = progress.ended = true;
            break;
        }
        case FrameType::ImportRequest:
        case FrameType::MeshRequest:
            throw ProtocolError("worker frame: a request's type sent as a reply");
        }
    }
}

// The client's side of the connection ended. A client that half-closed after sending its
// request (plain tools and scripts do) still waits for the reply; one that closed entirely
// (a browser reload) is gone, and its work must stop. The end of stream alone does not
// tell them apart, and no byte may be sent to find out (an urgent byte reaches a client
// with SO_OOBINLINE as data, and inside a stream nothing else can be sent). The engine
// listens on loopback only, so the client's own socket is on this machine: it is gone
// when the kernel lists it with no process holding it (closed, left to the kernel to end)
// or no longer lists it at all. When the table cannot be read, the client is taken to be
// there. A client that half-closed is looked at again while the work runs.
bool clientStillThere(int socket)
{
    sockaddr_in ours{}, theirs{};
    socklen_t length = sizeof ours;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&ours), &length) != 0 || ours.sin_family != AF_INET)
        return true;
    length = sizeof theirs;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return false; // reset already
    // /proc/net/tcp writes an address as the 32-bit word in memory order, in hex, and the
    // port as a number, in hex.
    const auto endpoint = [](const sockaddr_in& a) {
        char text[32];
        std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                      static_cast<unsigned>(ntohs(a.sin_port)));
        return std::string(text);
    };
    const std::string client = endpoint(theirs), server = endpoint(ours);
    std::ifstream table("/proc/net/tcp");
    if (!table) return true;
    bool sawOurs = false;
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (local == server && remote == client) sawOurs = true;
        if (local == client && remote == server) return inode != "0";
    }
    return !sawOurs; // our own socket listed and the client's not: it is gone
}

// Sends one request (its head, then its body as it stands) and reads the worker's frames
// until it is done, it dies, the client leaves or the deadline passes. The worker is
// kept for the next request when it finished and does not retire; otherwise it is ended
// and a new one started.
WorkerOutcome exchange(const std::string& head, std::string_view body, const Watch& watch)
{
    Worker worker = takeReadyWorker();
    WorkerOutcome outcome;
    std::string_view pending[2] = {head, body};
    int part = 0;
    FrameReader reader;
    Progress progress;
    std::string malformed;

    const auto now = [] { return std::chrono::steady_clock::now(); };
    bool clientProbed = false;
    std::chrono::steady_clock::time_point lookAgain{};
    while (!progress.ended) {
        while (part < 2 && pending[part].empty()) ++part;
        pollfd fds[2] = {{worker.fd, static_cast<short>(POLLIN | (part < 2 ? POLLOUT : 0)), 0},
                         {watch.clientSocket, static_cast<short>(clientProbed ? 0 : POLLRDHUP), 0}};
        const int wait = clientProbed ? std::min(millisecondsUntil(watch.deadline), millisecondsUntil(lookAgain))
                                      : millisecondsUntil(watch.deadline);
        const int ready = ::poll(fds, watch.clientSocket >= 0 ? 2 : 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (watch.clientSocket >= 0 && (fds[1].revents & (POLLHUP | POLLERR))) {
            outcome.end = WorkerOutcome::End::Cancelled;
            break;
        }
        if (watch.clientSocket >= 0 && ((fds[1].revents & POLLRDHUP) || (clientProbed && lookAgain <= now()))) {
            clientProbed = true;
            lookAgain = now() + kHalfClosedLook;
            if (!clientStillThere(watch.clientSocket)) {
                outcome.end = WorkerOutcome::End::Cancelled;
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= watch.deadline) {
            outcome.end = WorkerOutcome::End::TimedOut;
            break;
        }
        if (fds[0].revents & POLLOUT) {
            const ssize_t w = ::send(worker.fd, pending[part].data(), pending[part].size(), MSG_NOSIGNAL);
            if (w > 0) pending[part].remove_prefix(static_cast<std::size_t>(w));
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const bool open = reader.fill(worker.fd);
        try {
            readFrames(reader, watch, outcome, progress);
        } catch (const ProtocolError& e) {
            // Server and worker are one executable: a frame that breaks the layout is a
            // fault of ours, ended like a crash of the request.
            malformed = e.what();
            progress.ended = true;
        }
        if (!open) progress.ended = true; // the worker died, perhaps before it finished
        if (!progress.ended && watch.clientLost && *watch.clientLost && (*watch.clientLost)()) {
            outcome.end = WorkerOutcome::End::Cancelled; // a stalled reader of a stream
            break;
        }
    }

    long lifetimePeakKb = 0;
    const bool finished = progress.finished && malformed.empty();
    if (finished && !progress.retire) {
        readyWorker = worker;
        return outcome;
    }
    const bool stopped = outcome.end == WorkerOutcome::End::Cancelled || outcome.end == WorkerOutcome::End::TimedOut;
    int signal = 0;
    const std::string how = reap(worker, stopped || !malformed.empty(), lifetimePeakKb, signal);
    if (!finished && !stopped) {
        outcome.end = WorkerOutcome::End::Crashed;
        outcome.message = !malformed.empty() ? malformed : how.empty() ? std::string("closing early") : how;
        // Signals a fault in the process raises itself are its crash; these come from
        // another process (the kernel's out-of-memory killer sends SIGKILL).
        outcome.endedFromOutside = signal == SIGKILL || signal == SIGTERM || signal == SIGINT ||
                                   signal == SIGHUP || signal == SIGQUIT;
    }
    if (!finished) outcome.peakRssKb = lifetimePeakKb;
    startWorker(); // ready before the next request
    return outcome;
}

} // namespace

void startWorker()
{
    if (!readyWorker) readyWorker = spawnWorker();
}

WorkerOutcome runImportInWorker(const ImportJob& job)
{
    Watch watch;
    watch.clientSocket = job.clientSocket;
    watch.deadline = job.deadline;
    watch.clientLost = &job.clientLost;
    watch.onLog = &job.onLog;
    watch.onRecord = &job.onRecord;
    watch.onProgress = &job.onProgress;
    return exchange(requestHead(job), *job.body, watch);
}

WorkerOutcome runMeshRequestInWorker(const MeshRequestJob& job)
{
    const std::string_view body = std::string_view(job.request->body).substr(0, job.request->contentLength);
    Watch watch;
    watch.clientSocket = job.clientSocket;
    watch.deadline = job.deadline;
    watch.onLog = &job.onLog;
    return exchange(encodeMeshRequest({job.request->path}, body.size()), body, watch);
}

