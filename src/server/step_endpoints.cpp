// The two STEP endpoints: live tuning, the [FILE] banner, the import (in a child
// process, see import_child.h), and the reply: one TMSH1 document, or a chunked stream
// of mesh records closed by an end or error record.
#include "server/step_endpoints.h"

#include "common/common.h"
#include "log/log.h"
#include "server/import_child.h"

#include <chrono>
#include <iostream>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

double commandLineDeflection = -1.0;

constexpr const char* kCrashMessage = "STEP: import crashed in the geometry toolkit";

// An import error that was not a std::exception in the child; answered with the
// endpoint's fixed non-standard reply.
struct NonStandardImportError {};

double requestDeflection(std::string_view path)
{
    const double fromQuery = parseTuningQuery(path);
    // -1 is what a query without a deflection key yields.
    return fromQuery == -1.0 && commandLineDeflection > 0 ? commandLineDeflection : fromQuery;
}

double elapsedMsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string kib(std::size_t bytes) { return formatNumber(static_cast<double>(bytes) / 1024.0); }

// Brings the figures of the child's import into this process's state.
void adopt(const ImportFigures& figures)
{
    runawayMesherCount = figures.runawayMeshers;
    engineSettings.forcedDeflection = figures.forcedDeflection;
    engineSettings.rootCap = figures.rootCap;
    setImportMetadata(figures.metadata);
}

struct ImportEnd {
    ImportFigures figures;
    std::string document;
    bool failed = false;
    bool standardError = true;
    std::string message;
};

// Runs the import in a child; forwards log pieces (and mesh records to `onRecord`).
ImportEnd runImport(const HttpRequest& request, double deflection, bool streaming,
                    const std::function<void(const std::string&)>& onRecord)
{
    ImportChild child(request.body, deflection, streaming);
    ImportEnd end;
    bool finished = false;
    ImportChild::Frame frame;
    while (child.next(frame)) {
        switch (frame.type) {
        case ImportChild::FrameType::Log:
            std::cerr.write(frame.payload.data(), static_cast<std::streamsize>(frame.payload.size()));
            std::cerr.flush();
            break;
        case ImportChild::FrameType::Mesh:
            onRecord(frame.payload);
            break;
        case ImportChild::FrameType::Figures:
            end.figures = ImportChild::decodeFigures(frame.payload);
            adopt(end.figures);
            break;
        case ImportChild::FrameType::Document:
            end.document = std::move(frame.payload);
            finished = true;
            break;
        case ImportChild::FrameType::Error:
            end.failed = true;
            end.standardError = !frame.payload.empty() && frame.payload[0] == '1';
            end.message = end.standardError ? frame.payload.substr(1) : std::string();
            finished = true;
            break;
        }
    }
    const std::string how = child.abnormalEnd();
    logOnly("[MEMORY] import process peak RSS=" + std::to_string(child.peakRssKb() / 1024) + " MB\n");
    if (streaming && !end.failed && how.empty()) finished = true;
    if (!finished || !how.empty()) {
        endProgressLine();
        logOnly("[WARN] import process ended by " + (how.empty() ? std::string("closing early") : how) + "\n");
        end.failed = true;
        end.standardError = true;
        end.message = kCrashMessage;
    }
    return end;
}

} // namespace

void setCommandLineDeflection(double deflectionMm) { commandLineDeflection = deflectionMm; }

void handleStepStream(Connection& connection, HttpRequest& request)
{
    sendChunkedHead(connection);
    const double deflection = requestDeflection(request.path);
    printFileBanner(request.body, "/stepstream");
    const Clock::time_point start = Clock::now();
    int meshCount = 0;
    const ImportEnd end = runImport(request, deflection, true, [&](const std::string& record) {
        sendChunk(connection, record.data(), record.size());
        ++meshCount;
    });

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
    const ImportEnd end = runImport(request, deflection, false, [](const std::string&) {});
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
