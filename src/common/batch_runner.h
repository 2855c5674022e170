// Parallel batch runner: a fixed list of independent items on a few worker threads,
// shared by the STEP tessellation and the mesh services.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

// Told how far a batch is: (0, total) as a batch on worker threads starts, then
// (done, total) once per whole percentage step and for the last item. Done counts only
// increase, and calls never overlap.
using BatchProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct BatchOptions {
    BatchOptions() = default;
    explicit BatchOptions(BatchProgress progress) : onProgress(std::move(progress)) {}

    BatchProgress onProgress; // empty: nothing is told
    // Upper bound on the worker count; 0 means none.
    unsigned threadLimit = 0;
    // With one worker or less, run the items in order on the calling thread, without error
    // capture or progress: the first error ends the batch at once (tessellation).
    bool inlineWhenSingleThread = false;
};

// min(items, hardware threads or 4 when unknown), lowered to the thread limit if any.
unsigned batchWorkerCount(std::uint64_t itemCount, unsigned threadLimit = 0);

// Runs item(i) for every i in [0, itemCount) on worker threads that claim indices from a
// shared cursor, and returns once all have finished; a batch that gets one worker runs on
// the calling thread. The first error any item raised (of
// any type) is raised again here after the join; the other items still run to the end.
void runParallelBatch(std::uint64_t itemCount, const std::function<void(std::uint64_t)>& item,
                      const BatchOptions& options = {});
