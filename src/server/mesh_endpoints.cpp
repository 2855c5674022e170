#include "server/mesh_endpoints.h"

#include "common/common.h"
#include "log/log.h"
#include "server/worker.h"

#include <chrono>
#include <iostream>
#include <stdexcept>

namespace {

// The boolean library can loop for ever on some inputs that touch themselves, and the
// worker serves one request at a time: without a bound, every later mesh request and
// import would wait behind such a one. No real request comes near it: two operands of
// 200k triangles each (about 7 MB) take about a second.
std::chrono::seconds meshRequestTimeLimit(std::size_t bodyBytes)
{
    constexpr std::size_t kBaseSeconds = 10, kSecondsPerMb = 10;
    return std::chrono::seconds(kBaseSeconds + kSecondsPerMb * bodyBytes / (1 << 20));
}

} // namespace

void handleMeshRequestInWorker(Connection& connection, HttpRequest& request)
{
    const auto start = std::chrono::steady_clock::now();
    const std::chrono::seconds limit = meshRequestTimeLimit(request.body.size());
    MeshRequestJob job;
    job.request = &request;
    job.allowOrigin = connection.allowOrigin();
    job.clientSocket = connection.descriptor();
    job.deadline = start + limit;
    job.onLog = [](const std::string& piece) {
        std::cerr.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        std::cerr.flush();
    };
    const WorkerOutcome outcome = runMeshRequestInWorker(job);
    const double elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const std::string endpoint = request.path.substr(0, request.path.find('?'));
    switch (outcome.end) {
    case WorkerOutcome::End::Done:
        sendAll(connection, outcome.document.data(), outcome.document.size());
        return;
    case WorkerOutcome::End::Cancelled:
        endProgressLine();
        printTagged(Colour::Yellow, "[WARN]",
                    " [POST " + endpoint + "] client left after " + formatNumber(elapsedMs) +
                        " ms (connection closed); request stopped\n");
        return;
    case WorkerOutcome::End::TimedOut:
        endProgressLine();
        throw std::runtime_error("the mesh kernel did not finish this input within its time limit of " +
                                 std::to_string(limit.count()) + " s; the engine goes on");
    case WorkerOutcome::End::Crashed:
    case WorkerOutcome::End::Error:
        break;
    }
    endProgressLine();
    // The router logs this and answers with the endpoint's JSON error.
    throw std::runtime_error("the mesh kernel crashed on this input (" + outcome.message +
                             "); the engine goes on");
}
