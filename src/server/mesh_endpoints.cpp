#include "server/mesh_endpoints.h"

#include "common/common.h"
#include "log/log.h"
#include "server/worker.h"

#include <chrono>
#include <iostream>
#include <stdexcept>

void handleMeshRequestInWorker(Connection& connection, HttpRequest& request)
{
    const auto start = std::chrono::steady_clock::now();
    MeshRequestJob job;
    job.request = &request;
    job.allowOrigin = connection.allowOrigin();
    job.clientSocket = connection.descriptor();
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
    case WorkerOutcome::End::Crashed:
    case WorkerOutcome::End::Error:
    case WorkerOutcome::End::TimedOut:
        break;
    }
    endProgressLine();
    // The router logs this and answers with the endpoint's JSON error.
    throw std::runtime_error("the mesh kernel crashed on this input (" + outcome.message +
                             "); the engine goes on");
}
