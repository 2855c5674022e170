// Parallel batch runner: a fixed list of independent items on a few worker threads.
//
// Threads claim item indices one at a time from an atomic cursor, so threads that draw
// cheap items take more of them (no static split). Progress is told once per whole
// percentage step: done counts can reach the progress step out of order, and the
// "d > last reported" test keeps the told count increasing, so the last item is always
// told and nothing after it.
#include "common/batch_runner.h"

#include "common/common.h"

#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Worker count when the platform does not report its hardware threads.
constexpr unsigned kFallbackThreads = 4;

struct BatchState {
    std::uint64_t itemCount = 0;
    std::atomic<std::uint64_t> cursor{0};
    std::atomic<std::uint64_t> done{0};
    std::mutex progressMutex;
    std::uint64_t lastReported = 0; // guarded by progressMutex
    std::exception_ptr error;
    std::mutex errorMutex;
};

void reportProgress(BatchState& state, const BatchOptions& options, std::uint64_t d)
{
    std::lock_guard lock(state.progressMutex);
    if (d <= state.lastReported) return;
    const std::uint64_t n = state.itemCount;
    const auto p = static_cast<std::uint64_t>(static_cast<double>(d) * 100.0 / static_cast<double>(n));
    const auto q = static_cast<std::uint64_t>(static_cast<double>(state.lastReported) * 100.0 /
                                              static_cast<double>(n));
    if (p != q || d == n) options.onProgress(d, n);
    state.lastReported = d;
}

void workerLoop(BatchState& state, const std::function<void(std::uint64_t)>& item,
                const BatchOptions& options)
{
    for (;;) {
        const std::uint64_t i = state.cursor.fetch_add(1);
        if (i >= state.itemCount) return;
        try {
            item(i);
        } catch (...) {
            std::lock_guard lock(state.errorMutex);
            if (!state.error) state.error = std::current_exception();
        }
        const std::uint64_t d = state.done.fetch_add(1) + 1;
        if (options.onProgress) reportProgress(state, options, d);
    }
}

} // namespace

unsigned batchWorkerCount(std::uint64_t itemCount, unsigned threadLimit)
{
    const unsigned hardware = hardwareThreads() == 0 ? kFallbackThreads : hardwareThreads();
    std::uint64_t count = std::min<std::uint64_t>(itemCount, hardware);
    if (threadLimit != 0) count = std::min<std::uint64_t>(count, threadLimit);
    return static_cast<unsigned>(count);
}

void runParallelBatch(std::uint64_t itemCount, const std::function<void(std::uint64_t)>& item,
                      const BatchOptions& options)
{
    if (itemCount == 0) return;
    const unsigned workers = batchWorkerCount(itemCount, options.threadLimit);
    if (options.inlineWhenSingleThread && workers <= 1) {
        for (std::uint64_t i = 0; i < itemCount; ++i) item(i);
        return;
    }

    if (options.onProgress) options.onProgress(0, itemCount);
    BatchState state;
    state.itemCount = itemCount;
    // One worker: the calling thread is that worker, and no thread is started for it.
    if (workers <= 1) {
        workerLoop(state, item, options);
        if (state.error) std::rethrow_exception(state.error);
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(workers);
    bool startFailed = false;
    for (unsigned t = 0; t < workers; ++t) {
        try {
            threads.emplace_back(workerLoop, std::ref(state), std::cref(item), std::cref(options));
        } catch (const std::system_error&) {
            startFailed = true;
            break;
        }
    }
    // Out of threads: the caller works through the remaining items itself rather than
    // leaving them undone.
    if (startFailed) workerLoop(state, item, options);
    for (std::thread& thread : threads) thread.join();
    if (state.error) std::rethrow_exception(state.error);
}
