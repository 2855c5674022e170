// Parallel batch runner: a fixed list of independent items on a few worker threads,
// shared by the STEP tessellation and the mesh services.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

struct BatchOptions {
    BatchOptions() = default;
    explicit BatchOptions(std::string_view tag, std::string_view suffix = {}) : progressTag(tag), countSuffix(suffix) {}

    // Progress line tag; empty when the items report their own progress.
    std::string_view progressTag;
    // Appended after "d/n" in the progress text (" leaves" for the CSG-tree welding).
    std::string_view countSuffix;
    // Shown as "  R:<count>" after the progress text when set (the repair batch).
    const std::atomic<std::uint32_t>* repairedCount = nullptr;
    // Upper bound on the worker count; 0 means none.
    unsigned threadLimit = 0;
    // With one worker or less, run the items in order on the calling thread, without error
    // capture: the first error ends the batch at once (tessellation).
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
