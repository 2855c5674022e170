// STEP imports and mesh requests run in a long-lived worker process, so that a crash
// inside the geometry toolkit or the boolean library ends that request, not the server,
// and a request does not pay for starting a process. The worker is the engine's own
// executable started in worker mode: it holds none of the server's heap. It does the work
// only; the server keeps every socket write and every console line: the worker sends its
// log pieces, mesh records, final figures and result back as frames (worker_protocol.h).
// This side is worker_host.cpp; the worker's loop is worker_main.cpp.
//
// The worker is replaced when it crashes, when it is stopped (client gone, deadline), when
// a mesher thread ran away in it, or when it stays large after a request; the next one is
// started at once, so that it is ready before the next request.
#pragma once

#include "mesh_services/mesh_services.h"
#include "server/server.h"
#include "server/worker_protocol.h"
#include "step_import/step_import.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// What the worker reports at the end of an import, successful or not.
using ImportFigures = worker_protocol::ImportFigures;

struct WorkerOutcome {
    enum class End {
        Done,      // document, stream or reply complete
        Error,     // the import threw; message holds its text (empty: not a std::exception)
        Crashed,   // the worker died; message says how, endedFromOutside whether another process ended it
        Cancelled, // the client closed its connection; nothing more is sent to it
        TimedOut,  // the whole import or request passed its deadline
    };
    End end = End::Done;
    std::string message;
    ImportFigures figures;
    bool figuresReceived = false;
    bool standardError = false; // Error: a std::exception, whose text is `message`
    bool endedFromOutside = false; // Crashed: by a signal another process sends
    std::string document; // whole-document imports
    MeshReply meshReply;  // mesh requests
    long peakRssKb = 0;   // the import's own peak
};

struct ImportJob {
    const std::string* body = nullptr;
    worker_protocol::ImportRequestFields fields; // encoded once, into the request's frame
    int clientSocket = -1; // watched for a client that leaves; -1 for none
    std::chrono::steady_clock::time_point deadline;
    std::function<void(const std::string&)> onRecord; // each mesh record (streaming)
    std::function<void(const std::string&)> onProgress; // each progress record's JSON (streaming)
    std::function<bool()> clientLost;                 // nothing more can reach the client
    std::function<void(const std::string&)> onLog;    // each log piece, in order
};

// A POST to a mesh endpoint, answered in the worker by that endpoint's handler.
struct MeshRequestJob {
    const HttpRequest* request = nullptr;
    int clientSocket = -1;   // watched for a client that leaves; -1 for none
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::function<void(const std::string&)> onLog;
};

// Starts the first worker; called once at start-up, before anything is served.
void startWorker();
// Runs one import in the worker (starting one when none is ready).
WorkerOutcome runImportInWorker(const ImportJob& job);
// Runs one mesh request in the worker: Done with its reply, Error when the endpoint threw,
// Crashed, Cancelled or TimedOut.
WorkerOutcome runMeshRequestInWorker(const MeshRequestJob& job);

// Worker mode: the process entry when the executable is started as a worker
// (`kWorkerFlag`, then the colour flag and the server's process id).
inline constexpr const char* kWorkerFlag = "--worker";
int runWorker(const std::string& colours, const std::string& serverPid);
