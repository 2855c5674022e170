// STEP import as the server sees it.
#pragma once

#include "tessellation/tessellation.h"

#include <cstdint>
#include <string_view>
#include <vector>

// Imports one STEP file. forcedDeflection > 0 meshes every body with it (mm). Returns
// the TMSH1 document, or nothing when onMesh is set (each mesh is handed to it instead,
// from the worker that finished it, one call at a time). Throws std::runtime_error with
// the import's fixed messages; toolkit exceptions pass through.
std::vector<std::uint8_t> importStep(std::string_view body, double forcedDeflection, double& elapsedMs,
                                     int& faceCount, MeshCallback onMesh);

// Removes every printer from the toolkit's default messenger, so that the geometry
// toolkit never writes to the console on its own.
void silenceToolkitMessenger();

// Sets up the STEP reader's process-wide tables once, when the import worker starts: every
// import it runs then finds them ready, and the reader is never first used from two
// threads at once.
void prepareStepReader();

// Version of the geometry toolkit this engine was built against ("7.6.3").
std::string_view toolkitVersion();
