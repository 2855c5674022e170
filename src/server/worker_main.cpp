// The worker process: it reads one request frame at a time, runs it, and answers in
// frames (worker_protocol.h). It owns no socket of a client and no console: its log
// pieces, mesh records and results go to the server, which writes them.
#include "server/worker.h"
#include "server/limits.h"

#include "server/server_internal.h"
#include "server/worker_protocol.h"

#include "common/common.h"
#include "log/log.h"
#include "mesh_document/mesh_document.h"
#include "mesh_services/mesh_services.h"
#include "step_import/step_import.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <string_view>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <utility>

using namespace worker_protocol;

namespace {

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
    const std::string head = encodeFrameHead(type, payload.size());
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
    ImportFigures figures;
    figures.faceCount = static_cast<std::int32_t>(result.faceCount);
    figures.elapsedMs = result.elapsedMs;
    figures.rootCap = result.rootCap;
    figures.metadata = result.metadata;
    writeFrame(FrameType::Figures, encodeFigures(figures));
}

// The progress of a streaming import, as the JSON of a stream record: each new phase, then
// at most every kProgressInterval, and the last body. The server forwards them to clients
// that asked for them.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

ProgressCallback progressFrames()
{
    struct Last {
        std::string phase;
        std::chrono::steady_clock::time_point at;
    };
    return [last = std::make_shared<Last>()](const ImportProgress& p) {
        const auto now = std::chrono::steady_clock::now();
        const bool lastBody = p.bodiesTotal > 0 && p.bodiesDone == p.bodiesTotal;
        if (last->phase == p.phase && now - last->at < kProgressInterval && !lastBody) return;
        last->phase = p.phase;
        last->at = now;
        std::string json = std::string("{\"progress\":true,\"phase\":\"") + p.phase + "\",\"fraction\":";
        appendNumber(json, p.fraction);
        if (p.bodiesTotal > 0)
            json += ",\"bodiesDone\":" + std::to_string(p.bodiesDone) + ",\"bodiesTotal\":" + std::to_string(p.bodiesTotal);
        writeFrame(FrameType::Progress, json + "}");
    };
}

// What serving one request leaves for the worker to decide on.
struct Served {
    long helpersPeakKb = 0;   // what the transfer helpers and this process held together
    bool outOfMemory = false; // the worker is replaced: what it holds now is anyone's guess
};

// Runs one import and sends what it gave; returns what its transfer helpers and this
// process held together while they ran (the import's peak when above this process's own),
// however the import ended.
Served importOne(ImportRequest& request, bool streaming)
{
    ImportResult result;
    Served served;
    try {
        if (streaming) request.onProgress = progressFrames();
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
    } catch (const std::bad_alloc&) {
        sendFigures(result);
        writeFrame(FrameType::Error, encodeError({true, "STEP: the import ran out of memory"}));
        served.outOfMemory = true;
    } catch (const std::exception& e) {
        sendFigures(result);
        writeFrame(FrameType::Error, encodeError({true, e.what()}));
    } catch (...) {
        sendFigures(result);
        writeFrame(FrameType::Error, encodeError({false, {}}));
    }
    served.helpersPeakKb = result.helpersPeakKb;
    return served;
}

// `request` is the frame's payload: the path, then the body, which the endpoint takes
// over (without a copy) and lets go of once decoded.
bool serveMeshRequest(std::string& request)
{
    std::string_view body;
    const MeshRequestFields fields = decodeMeshRequest(request, body);
    request.erase(0, request.size() - body.size());
    try {
        const MeshHandler handler = meshHandlerFor(fields.path);
        if (!handler) throw ProtocolError("worker frame 'Q': no mesh endpoint at " + fields.path);
        const MeshReply reply = handler(fields.path, std::move(request));
        writeFrame(FrameType::MeshReply, encodeMeshReply({reply.chunked, reply.blocks}));
    } catch (const ProtocolError&) {
        throw;
    } catch (const std::bad_alloc&) {
        writeFrame(FrameType::Error,
                   encodeError({true, "the mesh services ran out of memory on this input; the engine goes on"}));
        return false;
    } catch (const std::exception& e) {
        writeFrame(FrameType::Error, encodeError({true, e.what()}));
    } catch (...) {
        writeFrame(FrameType::Error, encodeError({false, {}}));
    }
    return true;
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

} // namespace

// The next request frame, its type and payload. False when the server has gone (the
// worker then ends); a frame no server sends ends the worker as a crash of the request.
bool readRequestFrame(std::string& payload, bool& meshRequest)
{
    char headBytes[kFrameHeadBytes];
    if (!readFully(kWorkerFd, headBytes, sizeof headBytes)) return false;
    FrameHead head;
    try {
        head = decodeFrameHead(std::string_view(headBytes, sizeof headBytes));
        if (head.type != FrameType::ImportRequest && head.type != FrameType::MeshRequest)
            throw ProtocolError("worker frame: a reply's type sent as a request");
    } catch (const ProtocolError& e) {
        // Server and worker are one executable: this is a fault of ours, and the
        // server treats the exit as a crash of the request.
        writeFrame(FrameType::Log, std::string(e.what()) + "\n");
        _exit(2);
    }
    payload.resize(head.length);
    meshRequest = head.type == FrameType::MeshRequest;
    return readFully(kWorkerFd, payload.data(), head.length);
}

// Serves one request frame.
Served serveRequest(std::string& request, bool meshRequest, unsigned transferProcesses)
{
    try {
        if (meshRequest) return Served{0, !serveMeshRequest(request)};
        std::string_view body;
        const ImportRequestFields fields = decodeImportRequest(request, body);
        ImportRequest import;
        import.tuning = fields.tuning;
        import.rootCap = fields.rootCap;
        import.transferProcesses = transferProcesses;
        import.body = body;
        return importOne(import, fields.streaming);
    } catch (const ProtocolError& e) {
        writeFrame(FrameType::Log, std::string(e.what()) + "\n");
        _exit(2);
    }
}

// Whether this worker should be replaced after a request: a mesher thread that ran away
// goes on in this process (ending it stops the thread), a request that ran out of memory
// may have left any state half built, and what a large request leaves behind would count
// in every later one.
bool shouldRetire(bool meshRequest, bool ranAway, bool outOfMemory, long startKb, long idleKb)
{
    return ranAway || outOfMemory || idleKb > kIdleBoundKb || (!meshRequest && idleKb > startKb + kImportResidueKb);
}

int runWorker(const std::string& colours, const std::string& serverPid)
{
    consoleColors = colours == "1";
    // Dies with the server rather than working for nobody.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::to_string(::getppid()) != serverPid) return 0;
    std::signal(SIGPIPE, SIG_IGN);
    forwardLogTo([](std::string_view piece) { writeFrame(FrameType::Log, piece); });
    onRunawayMesher = [] { writeFrame(FrameType::RunawayMeshers, encodeRunawayMeshers(1)); };
    std::thread(sendHeldFramesWhenDue).detach();
    silenceToolkitMessenger();
    prepareStepReader();
    keepFreedMemoryBetweenRequests();
    const long startKb = statusKb("VmRSS:");
    // How many processes transfer an import's solids: unset, as many as the cores; 1, this
    // worker alone (the A/B of the benchmarks and the tests).
    unsigned transferProcesses = 0;
    if (const char* v = std::getenv("ORLIMO_TRANSFER_PROCESSES"))
        transferProcesses = static_cast<unsigned>(parseLeadingInteger(v).value_or(0));

    std::string request;
    bool keptForBooleans = true;
    for (bool meshRequest = false; readRequestFrame(request, meshRequest);) {
        // An import starts from the worker's idle size, without what booleans kept.
        if (!meshRequest && keptForBooleans) ::malloc_trim(0);
        keptForBooleans = meshRequest;
        keepFreedMemory(meshRequest);
        resetPeakResident();
        const std::int32_t runawayBefore = runawayMesherCount.load();
        const Served served = serveRequest(request, meshRequest, transferProcesses);
        const long peakKb = std::max(statusKb("VmHWM:"), served.helpersPeakKb);
        request = std::string();
        // The next boolean or smoothing is much like the last: its pages are kept for it
        // (faulting them in again costs a large share of a request), up to a bound. An
        // import's memory, the toolkit's caches and all, goes back at once.
        if (meshRequest)
            releaseFreedMemoryOverBound();
        else
            ::malloc_trim(0);
        const bool retire = shouldRetire(meshRequest, runawayMesherCount > runawayBefore, served.outOfMemory, startKb,
                                         statusKb("VmRSS:"));
        writeFrame(FrameType::Done, encodeDone({peakKb, retire}));
        if (retire) _exit(0);
    }
    return 0;
}
