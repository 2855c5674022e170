/*
 * Serves mesh POST requests either by calling a handler in this process or by handing the request
 * to the worker process and waiting for its outcome. Both paths write their result through
 * sendMeshReply. Nothing is sent until that result exists, so a failure can be thrown and
 * runGuarded in the router still has an untouched connection for its 500 reply.
 */
#include "server/mesh_endpoints.h"
#include "server/limits.h"

#include "common/common.h"
#include "log/log.h"
#include "server/worker.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <stdexcept>

namespace {

std::chrono::seconds meshRequestTimeLimit(std::size_t bodyBytes)
{
    // Integer arithmetic, so multiplying comes before dividing: a body of 1572864 bytes adds 1.5
    // times kMeshSecondsPerMb, rounded down, where dividing first would count 1 MB.
    return std::chrono::seconds(kMeshBaseSeconds + kMeshSecondsPerMb * bodyBytes / (1 << 20));
}

// Thrown for a mesh request that failed in the worker with no std::exception, so that the
// router answers it as it would have answered it here.
struct NonStandardFailure {};

} // namespace

void sendMeshReply(Connection& connection, const MeshReply& reply)
{
    if (!reply.chunked) {
        // The head promises reply.size() bytes, so the blocks must add up to exactly that.
        sendResponseHead(connection, 200, "OK", "application/octet-stream", reply.size());
        for (const std::string_view block : reply.blocks) sendAll(connection, block.data(), block.size());
        return;
    }
    sendChunkedHead(connection);
    for (const std::string_view block : reply.blocks) sendChunk(connection, block.data(), block.size());
    sendChunkedEnd(connection);
}

PostHandler meshEndpointHere(MeshHandler handler)
{
    return [handler](Connection& connection, HttpRequest& request) {
        // Cuts surplus bytes, 10 received with 8 declared leaving 8; the min keeps resize from
        // padding a shorter body with zeros.
        request.body.resize(std::min(request.body.size(), request.contentLength));
        sendMeshReply(connection, handler(request.path, std::move(request.body)));
    };
}

void handleMeshRequestInWorker(Connection& connection, HttpRequest& request)
{
    const auto start = std::chrono::steady_clock::now();
    const std::chrono::seconds limit = meshRequestTimeLimit(request.body.size());
    MeshRequestJob job;
    // The job only points at the request, which must stay alive until the worker call returns.
    job.request = &request;
    job.clientSocket = connection.descriptor();
    job.deadline = start + limit;
    job.onLog = [](const std::string& piece) {
        std::cerr.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        std::cerr.flush();
    };
    const WorkerOutcome outcome = runMeshRequestInWorker(job);
    const double elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // "/csg?a=1" gives "/csg"; without a "?" find returns npos and substr keeps the whole path.
    const std::string endpoint = request.path.substr(0, request.path.find('?'));
    switch (outcome.end) {
    case WorkerOutcome::End::Done:
        sendMeshReply(connection, outcome.meshReply);
        return;
    // Returns instead of throwing, since an exception would make the router send an error to a
    // client that has gone.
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
    case WorkerOutcome::End::Error:
        // The endpoint refused the request: the router answers as it would have here.
        if (!outcome.standardError) throw NonStandardFailure{};
        throw std::runtime_error(outcome.message);
    // Leaves the switch for the throws below, which word the error by who ended the process.
    case WorkerOutcome::End::Crashed:
        break;
    }
    endProgressLine();
    // The router logs this and answers with the endpoint's JSON error.
    if (outcome.endedFromOutside)
        throw std::runtime_error("the mesh process was ended by " + outcome.message +
                                 " from outside the engine (out of memory, or another program); the engine goes on");
    throw std::runtime_error("the mesh kernel crashed on this input (" + outcome.message +
                             "); the engine goes on");
}
