#include "server/worker.h"

#include "server/server_internal.h"

#include "common/common.h"
#include "log/log.h"
#include "mesh_document/mesh_document.h"
#include "step_import/step_import.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// The worker's end of its socket.
constexpr int kWorkerFd = 3;
// A worker that holds more than this after a request, its freed memory given back (all
// of it after an import), is replaced: the toolkit's caches and fragments of a large
// model would otherwise stay.
constexpr long kIdleBoundKb = 384L * 1024;
// After an import, a worker that holds this much more than when it started is replaced
// too. glibc gives the top of a mesher thread's heap back only when a large free reaches
// it; when the model's last frees are small ones, tens of MB stay there with nothing in
// use (about 60 MB after the largest file of the corpus) and would count in every later
// import's peak.
constexpr long kImportResidueKb = 48L * 1024;

enum class FrameType : char {
    Request = 'R',  // server -> worker: tuning, flags, then the STEP body
    MeshRequest = 'Q', // server -> worker: CORS grant, path, then the body of a mesh request
    Log = 'L',      // one insertion into the worker's error stream
    Mesh = 'M',     // one stream record (streaming imports)
    Figures = 'S',  // ImportFigures, always before Document or Error
    Document = 'D', // the TMSH1 document (whole-document imports); a mesh request's reply
    Error = 'E',    // first byte '1': std::exception with message; '0': anything else
    Done = 'Z',     // the request's peak RSS (KiB) and whether the worker now retires
};
constexpr std::size_t kFrameHeadBytes = 9; // type, then a 64-bit little-endian length

template <typename T>
void append(std::string& out, const T& value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
T take(std::string_view in, std::size_t& at)
{
    T value{};
    if (at + sizeof value <= in.size()) std::memcpy(&value, in.data() + at, sizeof value);
    at += sizeof value;
    return value;
}

std::string frameHead(FrameType type, std::uint64_t length)
{
    std::string head(1, static_cast<char>(type));
    append(head, length);
    return head;
}

// ---------------------------------------------------------------- worker side

std::mutex frameMutex; // the import thread and tessellation workers write frames

// An import redraws its progress lines hundreds of times, and every write also wakes the
// server. A redraw is therefore held back for a moment and goes out in one write with
// those that follow it; any other frame first sends what is held, so the order stays and
// log lines leave at once. Only redraws can be lost when the worker dies, and the next
// redraw would have replaced them anyway.
std::string heldFrames; // whole frames, guarded by frameMutex
std::chrono::steady_clock::time_point heldSince;
std::condition_variable heldFramesWaiting;
constexpr auto kRedrawHold = std::chrono::milliseconds(25);
// Larger payloads are written from where they are rather than copied behind what is held.
constexpr std::size_t kCopiedPayloadBytes = std::size_t{64} << 10;

void writeFully(int fd, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t r = ::write(fd, bytes, size);
        if (r < 0 && errno == EINTR) continue;
        // The server is gone or gave up on this request: nobody waits for it any more.
        if (r <= 0) _exit(0);
        bytes += r;
        size -= static_cast<std::size_t>(r);
    }
}

void sendHeldFrames()
{
    writeFully(kWorkerFd, heldFrames.data(), heldFrames.size());
    heldFrames.clear();
}

void writeFrame(FrameType type, std::string_view payload)
{
    const std::string head = frameHead(type, payload.size());
    std::lock_guard lock(frameMutex);
    if (payload.size() > kCopiedPayloadBytes) {
        if (!heldFrames.empty()) sendHeldFrames();
        writeFully(kWorkerFd, head.data(), head.size());
        writeFully(kWorkerFd, payload.data(), payload.size());
        return;
    }
    const bool redraw = type == FrameType::Log && !payload.empty() && payload.front() == '\r';
    const auto now = std::chrono::steady_clock::now();
    if (heldFrames.empty()) heldSince = now;
    heldFrames.append(head).append(payload);
    if (redraw && now - heldSince < kRedrawHold) {
        heldFramesWaiting.notify_one();
        return;
    }
    sendHeldFrames();
}

// Sends held redraws once they have waited long enough, so that a phase that then goes
// quiet (one large body meshing) still shows where it is.
[[noreturn]] void sendHeldFramesWhenDue()
{
    std::unique_lock lock(frameMutex);
    for (;;) {
        heldFramesWaiting.wait(lock, [] { return !heldFrames.empty(); });
        const auto due = heldSince + kRedrawHold;
        if (std::chrono::steady_clock::now() < due) {
            heldFramesWaiting.wait_until(lock, due);
            continue;
        }
        sendHeldFrames();
    }
}

bool readFully(int fd, char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t r = ::read(fd, bytes, size);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        bytes += r;
        size -= static_cast<std::size_t>(r);
    }
    return true;
}

void sendFigures(const ImportResult& result)
{
    std::string payload;
    append(payload, static_cast<std::int32_t>(result.faceCount));
    append(payload, result.elapsedMs);
    append(payload, runawayMesherCount.load());
    append(payload, result.rootCap);
    payload += result.metadata;
    writeFrame(FrameType::Figures, payload);
}

void importOne(ImportRequest& request, bool streaming)
{
    ImportResult result;
    try {
        if (streaming)
            request.onMesh = [](const MeshData& mesh) {
                const std::vector<std::uint8_t> record = meshRecord(mesh);
                writeFrame(FrameType::Mesh,
                           std::string_view(reinterpret_cast<const char*>(record.data()), record.size()));
            };
        importStep(request, result);
        sendFigures(result);
        if (!streaming)
            writeFrame(FrameType::Document, std::string_view(reinterpret_cast<const char*>(result.document.data()),
                                                             result.document.size()));
    } catch (const std::exception& e) {
        sendFigures(result);
        writeFrame(FrameType::Error, std::string("1") + e.what());
    } catch (...) {
        sendFigures(result);
        writeFrame(FrameType::Error, "0");
    }
}

// Gathers a handler's reply, head and body, for the server to send on.
class ReplyBuffer final : public Connection {
public:
    std::ptrdiff_t receive(char*, std::size_t) override { return 0; }
    std::ptrdiff_t send(const char* bytes, std::size_t size) override
    {
        reply_.append(bytes, size);
        return static_cast<std::ptrdiff_t>(size);
    }
    const std::string& reply() const { return reply_; }

private:
    std::string reply_;
};

// `payload`: the CORS grant and the path, each after its 32-bit length, then the body.
void serveMeshRequest(std::string& payload)
{
    std::size_t at = 0;
    const auto field = [&] {
        const std::uint32_t length = take<std::uint32_t>(payload, at);
        std::string text = payload.substr(std::min(at, payload.size()), length);
        at += length;
        return text;
    };
    ReplyBuffer connection;
    connection.setAllowOrigin(field());
    HttpRequest request;
    request.method = "POST";
    request.path = field();
    payload.erase(0, std::min(at, payload.size()));
    request.contentLength = payload.size();
    request.body = std::move(payload);
    routeRequest(connection, request);
    writeFrame(FrameType::Document, connection.reply());
}

// A "Vm...:" figure of /proc/self/status in KiB; 0 when it cannot be read.
long statusKb(const char* key)
{
    FILE* status = std::fopen("/proc/self/status", "re");
    if (!status) return 0;
    char line[256];
    long value = 0;
    const std::size_t keyLength = std::strlen(key);
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, key, keyLength) == 0) {
            value = std::strtol(line + keyLength, nullptr, 10);
            break;
        }
    std::fclose(status);
    return value;
}

// Starts a new peak for VmHWM (Linux 4.0 and later; on older kernels the figure stays the
// worker's lifetime peak).
void resetPeakResident()
{
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t n = ::write(fd, "5", 1);
    ::close(fd);
}

// ---------------------------------------------------------------- server side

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
// exit) and its lifetime peak in peakKb.
std::string reap(Worker& worker, bool kill, long& peakKb)
{
    ::close(worker.fd);
    if (kill) ::kill(worker.pid, SIGKILL);
    int status = 0;
    rusage usage{};
    while (::wait4(worker.pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    peakKb = usage.ru_maxrss;
    if (kill) return {};
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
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
        reap(*readyWorker, true, ignored);
        readyWorker.reset();
    }
    if (!readyWorker) readyWorker = spawnWorker();
    if (!readyWorker) throw std::system_error(errno, std::generic_category(), "cannot start the worker process");
    const Worker worker = *readyWorker;
    readyWorker.reset();
    return worker;
}

ImportFigures decodeFigures(std::string_view payload)
{
    ImportFigures f;
    std::size_t at = 0;
    f.faceCount = take<std::int32_t>(payload, at);
    f.elapsedMs = take<double>(payload, at);
    f.runawayMeshers = take<std::int32_t>(payload, at);
    f.rootCap = take<double>(payload, at);
    if (at < payload.size()) f.metadata = std::string(payload.substr(at));
    return f;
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
    // The next whole frame, if one has arrived.
    bool next(FrameType& type, std::string& payload)
    {
        const std::size_t available = buffer_.size() - start_;
        if (available < kFrameHeadBytes) return false;
        std::uint64_t length = 0;
        std::memcpy(&length, buffer_.data() + start_ + 1, sizeof length);
        if (available - kFrameHeadBytes < length) {
            wanted_ = start_ + kFrameHeadBytes + length; // read the rest in large pieces
            return false;
        }
        type = static_cast<FrameType>(buffer_[start_]);
        payload.assign(buffer_, start_ + kFrameHeadBytes, length);
        start_ += kFrameHeadBytes + length;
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

std::string requestHead(const ImportJob& job)
{
    std::string fields;
    append(fields, job.tuning.deviation);
    append(fields, job.tuning.triangleBudget);
    append(fields, job.tuning.forcedDeflection);
    append(fields, job.rootCap);
    append(fields, job.runawayMeshers);
    append(fields, static_cast<std::uint8_t>(job.streaming ? 1 : 0));
    return frameHead(FrameType::Request, fields.size() + job.body->size()) + fields;
}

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
};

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
    bool finished = false, retire = false, ended = false;

    while (!ended) {
        while (part < 2 && pending[part].empty()) ++part;
        pollfd fds[2] = {{worker.fd, static_cast<short>(POLLIN | (part < 2 ? POLLOUT : 0)), 0},
                         {watch.clientSocket, POLLRDHUP, 0}};
        const int ready = ::poll(fds, watch.clientSocket >= 0 ? 2 : 1, millisecondsUntil(watch.deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (watch.clientSocket >= 0 && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            outcome.end = WorkerOutcome::End::Cancelled;
            break;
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
        FrameType type{};
        std::string payload;
        while (!ended && reader.next(type, payload)) {
            switch (type) {
            case FrameType::Log:
                if (watch.onLog) (*watch.onLog)(payload);
                break;
            case FrameType::Mesh:
                if (watch.onRecord) (*watch.onRecord)(payload);
                break;
            case FrameType::Figures:
                outcome.figures = decodeFigures(payload);
                outcome.figuresReceived = true;
                break;
            case FrameType::Document:
                outcome.document = std::move(payload);
                break;
            case FrameType::Error:
                outcome.end = WorkerOutcome::End::Error;
                outcome.message = !payload.empty() && payload[0] == '1' ? payload.substr(1) : std::string();
                break;
            case FrameType::Done: {
                std::size_t at = 0;
                outcome.peakRssKb = static_cast<long>(take<std::int64_t>(payload, at));
                retire = take<std::uint8_t>(payload, at) != 0;
                finished = ended = true;
                break;
            }
            case FrameType::Request:
            case FrameType::MeshRequest:
                break;
            }
        }
        if (!open && !ended) ended = true; // the worker died before it finished
        if (!ended && watch.clientLost && *watch.clientLost && (*watch.clientLost)()) {
            outcome.end = WorkerOutcome::End::Cancelled; // a stalled reader of a stream
            break;
        }
    }

    long lifetimePeakKb = 0;
    if (finished && !retire) {
        readyWorker = worker;
        return outcome;
    }
    const bool stopped = outcome.end == WorkerOutcome::End::Cancelled || outcome.end == WorkerOutcome::End::TimedOut;
    const std::string how = reap(worker, stopped, lifetimePeakKb);
    if (!finished && !stopped) {
        outcome.end = WorkerOutcome::End::Crashed;
        outcome.message = how.empty() ? std::string("closing early") : how;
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
    return exchange(requestHead(job), *job.body, watch);
}

WorkerOutcome runMeshRequestInWorker(const MeshRequestJob& job)
{
    std::string fields;
    for (const std::string* text : {&job.allowOrigin, &job.request->path}) {
        append(fields, static_cast<std::uint32_t>(text->size()));
        fields += *text;
    }
    const std::string_view body = std::string_view(job.request->body).substr(0, job.request->contentLength);
    Watch watch;
    watch.clientSocket = job.clientSocket;
    watch.deadline = job.deadline;
    watch.onLog = &job.onLog;
    return exchange(frameHead(FrameType::MeshRequest, fields.size() + body.size()) + fields, body, watch);
}

int runWorker(const std::string& colours, const std::string& serverPid)
{
    consoleColors = colours == "1";
    // Dies with the server rather than working for nobody.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::to_string(::getppid()) != serverPid) return 0;
    std::signal(SIGPIPE, SIG_IGN);
    forwardLogTo([](std::string_view piece) { writeFrame(FrameType::Log, piece); });
    std::thread(sendHeldFramesWhenDue).detach();
    silenceToolkitMessenger();
    prepareStepReader();
    keepFreedMemoryBetweenRequests();
    const long startKb = statusKb("VmRSS:");

    std::string request;
    bool keptForBooleans = true;
    for (;;) {
        char head[kFrameHeadBytes];
        if (!readFully(kWorkerFd, head, sizeof head)) return 0;
        std::uint64_t length = 0;
        std::memcpy(&length, head + 1, sizeof length);
        request.resize(length);
        if (!readFully(kWorkerFd, request.data(), length)) return 0;

        const bool meshRequest = static_cast<FrameType>(head[0]) == FrameType::MeshRequest;
        // An import starts from the worker's idle size, without what booleans kept.
        if (!meshRequest && keptForBooleans) ::malloc_trim(0);
        keptForBooleans = meshRequest;
        keepFreedMemory(meshRequest);
        resetPeakResident();
        std::int32_t runawayBefore = runawayMesherCount.load();
        if (meshRequest) {
            serveMeshRequest(request);
        } else {
            std::size_t at = 0;
            ImportRequest import;
            import.tuning.deviation = take<double>(request, at);
            import.tuning.triangleBudget = take<std::int64_t>(request, at);
            import.tuning.forcedDeflection = take<double>(request, at);
            import.rootCap = take<double>(request, at);
            // Mesher threads are process-wide, and so is their count: this process's
            // count goes on from the server's.
            runawayBefore = take<std::int32_t>(request, at);
            runawayMesherCount = runawayBefore;
            const bool streaming = take<std::uint8_t>(request, at) != 0;
            import.body = std::string_view(request).substr(std::min(at, request.size()));
            importOne(import, streaming);
        }
        const long peakKb = statusKb("VmHWM:");
        request = std::string();
        // The next boolean or smoothing is much like the last: its pages are kept for it
        // (faulting them in again costs a large share of a request), up to a bound. An
        // import's memory, the toolkit's caches and all, goes back at once.
        if (meshRequest)
            releaseFreedMemoryOverBound();
        else
            ::malloc_trim(0);
        const long idleKb = statusKb("VmRSS:");
        // A mesher thread that ran away goes on in this process; ending it stops the thread.
        const bool retire = runawayMesherCount > runawayBefore || idleKb > kIdleBoundKb ||
                            (!meshRequest && idleKb > startKb + kImportResidueKb);
        std::string done;
        append(done, static_cast<std::int64_t>(peakKb));
        append(done, static_cast<std::uint8_t>(retire ? 1 : 0));
        writeFrame(FrameType::Done, done);
        if (retire) _exit(0);
    }
}
