// The two STEP endpoints: live tuning, the [FILE] banner, the import (in the worker
// process, see worker.h), and the reply: one TMSH1 document, or a chunked stream of
// mesh records closed by an end or error record.
#include "server/step_endpoints.h"
#include "server/limits.h"

#include "common/common.h"
#include "log/log.h"
#include "server/worker.h"

#include <chrono>
#include <functional>
#include <iostream>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCrashMessage = "STEP: import crashed in the geometry toolkit";

// An import error that was not a std::exception in the worker; answered with the
// endpoint's fixed non-standard reply.
struct NonStandardImportError {};

// The query's own deflection applies to its request whatever its value (one <= 0 asks for
// the adaptive rule); without one, the command line's, which nothing else changes.
double requestDeflection(std::string_view path)
{
    return applyTuning(engineSettings, parseTuningQuery(path)).value_or(engineSettings.forcedDeflection);
}

double elapsedMsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string kib(std::size_t bytes) { return formatNumber(static_cast<double>(bytes) / 1024.0); }

// Brings the figures of the worker's import into this process's state.
void adopt(const ImportFigures& figures)
{
    engineSettings.rootCap = figures.rootCap;
}

Clock::time_point importDeadline(std::size_t bodyBytes)
{
    const double seconds = kImportBaseSeconds + kImportSecondsPerMb * static_cast<double>(bodyBytes) / (1 << 20);
    return Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

struct ImportEnd {
    ImportFigures figures;
    std::string document;
    bool cancelled = false; // the client left: nothing more goes to it
    bool failed = false;
    bool standardError = true;
    std::string message;
};

// Runs the import in the worker; forwards log pieces (and mesh records to `onRecord`, the
// JSON of progress records to `onProgress`).
ImportEnd runImport(Connection& connection, const HttpRequest& request, double deflection, bool streaming,
                    std::string_view endpoint, const std::function<void(const std::string&)>& onRecord,
                    const std::function<void(const std::string&)>& onProgress = {})
{
    ImportJob job;
    job.body = &request.body;
    const ImportTuning tuning{engineSettings.deviation, engineSettings.triangleBudget, deflection};
    job.fields = worker_protocol::ImportRequestFields{tuning, engineSettings.rootCap, streaming};
    job.clientSocket = connection.descriptor();
    const Clock::time_point start = Clock::now();
    job.deadline = importDeadline(request.body.size());
    job.onRecord = onRecord;
    job.onProgress = onProgress;
    job.clientLost = [&connection] { return connection.sendsFailed(); };
    job.onLog = [](const std::string& piece) {
        std::cerr.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        std::cerr.flush();
    };
    WorkerOutcome outcome = runImportInWorker(job);

    ImportEnd end;
    if (outcome.figuresReceived) {
        end.figures = outcome.figures;
        adopt(end.figures);
    }
    logOnly("[MEMORY] import process peak RSS=" + std::to_string(outcome.peakRssKb / 1024) + " MB\n");
    switch (outcome.end) {
    case WorkerOutcome::End::Done:
        end.document = std::move(outcome.document);
        break;
    case WorkerOutcome::End::Error:
        end.failed = true;
        end.standardError = !outcome.message.empty();
        end.message = outcome.message;
        break;
    case WorkerOutcome::End::Crashed:
        endProgressLine();
        logOnly("[WARN] import process ended by " + outcome.message + "\n");
        end.failed = true;
        end.message = outcome.endedFromOutside ? "STEP: the import process was ended by " + outcome.message +
                                                     " from outside the engine (out of memory, or another program)"
                                               : kCrashMessage;
        break;
    case WorkerOutcome::End::Cancelled:
        endProgressLine();
        printTagged(Colour::Yellow, "[WARN]",
                    " [POST " + std::string(endpoint) + "] client left after " + formatNumber(elapsedMsSince(start)) +
                        " ms (connection closed, or the reply not read); import stopped\n");
        end.cancelled = true;
        break;
    case WorkerOutcome::End::TimedOut: {
        endProgressLine();
        const auto limit = std::chrono::duration_cast<std::chrono::seconds>(job.deadline - start).count();
        end.failed = true;
        end.message = "STEP: import stopped after its time limit of " + std::to_string(limit) + " s";
        printTagged(Colour::Yellow, "[WARN]", " [POST " + std::string(endpoint) + "] " + end.message + "\n");
        break;
    }
    }
    return end;
}

} // namespace


void handleStepStream(Connection& connection, HttpRequest& request)
{
    sendChunkedHead(connection);
    const double deflection = requestDeflection(request.path);
    printFileBanner(request.body, "/stepstream");
    const Clock::time_point start = Clock::now();
    int meshCount = 0;
    // Progress records only for a client that asks (?progress=1): the stream of every
    // other client is exactly mesh records and the end.
    const bool progress = queryHas(request.path, "progress", "1");
    const ImportEnd end = runImport(
        connection, request, deflection, true, "/stepstream",
        [&](const std::string& record) {
            sendChunk(connection, record.data(), record.size());
            ++meshCount;
        },
        [&](const std::string& json) {
            if (progress) sendStreamRecord(connection, json);
        });
    if (end.cancelled) return;
    if (end.failed) {
        std::string record = "{\"end\":true,\"error\":\"";
        if (end.standardError) {
            appendJsonEscaped(record, end.message);
            record += "\"}";
        } else {
            record = "{\"end\":true,\"error\":\"non-standard exception\"}";
        }
        sendStreamRecord(connection, record);
        sendChunkedEnd(connection);
        if (end.standardError)
            std::cerr << colourCode(Colour::Red) << "[POST /stepstream] ERROR:" << resetCode() << " " << end.message
                      << "\n";
        else
            std::cerr << colourCode(Colour::Red) << "[POST /stepstream] non-standard ERROR" << resetCode() << "\n";
        return;
    }
    std::string record = "{\"end\":true,\"meshCount\":" + std::to_string(meshCount) + ",\"tessMs\":";
    appendNumber(record, end.figures.elapsedMs);
    record += "}";
    sendStreamRecord(connection, record);
    sendChunkedEnd(connection);
    printTagged(Colour::Cyan, "[POST /stepstream]",
                " " + kib(request.body.size()) + " KB STEP -> " + std::to_string(meshCount) + " mesh(es) streamed, " +
                    std::to_string(end.figures.faceCount) + " faces, " + formatNumber(elapsedMsSince(start)) +
                    " ms total\n");
}

void handleStep(Connection& connection, HttpRequest& request)
{
    const double deflection = requestDeflection(request.path);
    printFileBanner(request.body, "/step");
    const Clock::time_point start = Clock::now();
    const ImportEnd end = runImport(connection, request, deflection, false, "/step", [](const std::string&) {});
    if (end.cancelled) return;
    if (end.failed) {
        if (!end.standardError) throw NonStandardImportError{};
        throw std::runtime_error(end.message);
    }
    printTagged(Colour::Cyan, "[POST /step]",
                " " + kib(request.body.size()) + " KB STEP -> " + kib(end.document.size()) + " KB TMSH, " +
                    std::to_string(end.figures.faceCount) + " faces, " + formatNumber(elapsedMsSince(start)) +
                    " ms total\n");
    sendResponse(connection, 200, "OK", "application/octet-stream", end.document);
}
