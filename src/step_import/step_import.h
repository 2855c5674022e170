// STEP import as the server sees it.
#pragma once

#include "tessellation/tessellation.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One import as the caller asks for it.
struct ImportRequest {
    std::string_view body;
    ImportTuning tuning;
    double rootCap = 1.0; // mm: the deflection cap in force before this import
    // Processes that transfer the solids: 0 as many as the cores where the model is worth
    // it, 1 this one alone, N up to N whatever the model's size.
    unsigned transferProcesses = 0;
    // Set: told the process id of each helper that transfers solids, as it starts.
    std::function<void(int)> onTransferHelper;
    // Set: each mesh is handed to it instead of a document, from the worker that finished
    // it, one call at a time.
    MeshCallback onMesh;
    // Set: told where the import is, often (see ImportProgress).
    ProgressCallback onProgress;
};

// What an import gives back.
struct ImportResult {
    std::vector<std::uint8_t> document; // TMSH1; empty when onMesh was set
    int faceCount = 0;
    double elapsedMs = 0;
    double rootCap = 1.0; // mm: the cap in force after this import (the next one starts from it)
    std::string metadata; // header JSON of a successful import
    // kB: resident while the transfer helpers ran, theirs and this process's together
    long helpersPeakKb = 0;
};

// Imports one STEP file. Throws std::runtime_error with the import's fixed messages;
// toolkit exceptions pass through. `result` holds what the import reached either way
// (a cap read before a failure stays in force, as the faces counted so far).
void importStep(const ImportRequest& request, ImportResult& result);

// Removes every printer from the toolkit's default messenger, so that the geometry
// toolkit never writes to the console on its own.
void silenceToolkitMessenger();

// Sets up the STEP reader's process-wide tables once, when the import worker starts: every
// import it runs then finds them ready, and the reader is never first used from two
// threads at once.
void prepareStepReader();

// --decode-colors: lists the decided colour of every placed part. Exit code.
int decodeColours(const std::string& path);

// Version of the geometry toolkit this engine was built against ("7.6.3").
std::string_view toolkitVersion();
