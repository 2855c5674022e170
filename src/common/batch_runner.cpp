// Parallel batch runner: a fixed list of independent items on a few worker threads.
//
// Threads claim runs of item indices from an atomic cursor, so threads that draw cheap
// items take more of them (no static split); a run is one item unless the batch has
// hundreds per thread, whose items are then too cheap for one claim each (a million empty
// leaves spent more time on the cursor than in the items). Progress is told once per
// whole percentage step: done counts can reach the step out of order, and the "d > last
// reported" test keeps the told count increasing, so the last item is always told and
// nothing after it. Only a count that reaches the next step takes the lock.
#include "common/batch_runner.h"

#include "common/common.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Worker count when the platform does not report its hardware threads.
constexpr unsigned kFallbackThreads = 4;
// Items per claim: enough runs per thread to keep the threads even, at most this many.
constexpr std::uint64_t kRunsPerThread = 256;
constexpr std::uint64_t kLongestRun = 1024;

std::uint64_t percentOf(std::uint64_t d, std::uint64_t n)
{
    return static_cast<std::uint64_t>(static_cast<double>(d) * 100.0 / static_cast<double>(n));
}

// The least done count whose percentage is above that of d (n when none is).
std::uint64_t nextStepAfter(std::uint64_t d, std::uint64_t n)
{
    const std::uint64_t p = percentOf(d, n);
    if (p >= 100) return n;
    std::uint64_t next = std::min(n, (p + 1) * n / 100);
    while (next > d + 1 && percentOf(next - 1, n) > p) --next;
    while (next < n && percentOf(next, n) <= p) ++next;
    return next;
}

struct BatchState {
    std::uint64_t itemCount = 0;
    std::uint64_t run = 1;
    std::atomic<std::uint64_t> cursor{0};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> nextStep{0}; // the done count worth telling next
    std::mutex progressMutex;
    std::uint64_t lastReported = 0; // guarded by progressMutex
    std::exception_ptr error;
    std::mutex errorMutex;
};

void reportProgress(BatchState& state, const BatchOptions& options, std::uint64_t d)
{
    const std::uint64_t n = state.itemCount;
    if (d < state.nextStep.load(std::memory_order_relaxed) && d != n) return;
    std::lock_guard lock(state.progressMutex);
    if (d <= state.lastReported) return;
    if (percentOf(d, n) != percentOf(state.lastReported, n) || d == n) options.onProgress(d, n);
    state.lastReported = d;
    state.nextStep.store(nextStepAfter(d, n), std::memory_order_relaxed);
}

void workerLoop(BatchState& state, const std::function<void(std::uint64_t)>& item,
                const BatchOptions& options)
{
    for (;;) {
        const std::uint64_t first = state.cursor.fetch_add(state.run);
        if (first >= state.itemCount) return;
        const std::uint64_t end = std::min(state.itemCount, first + state.run);
        for (std::uint64_t i = first; i < end; ++i) {
            try {
                item(i);
            } catch (...) {
                std::lock_guard lock(state.errorMutex);
                if (!state.error) state.error = std::current_exception();
            }
        }
        const std::uint64_t d = state.done.fetch_add(end - first) + end - first;
        if (options.onProgress) reportProgress(state, options, d);
    }
}

} // namespace

unsigned batchWorkerCount(std::uint64_t itemCount, unsigned threadLimit)
{
    const unsigned hardware = usableCores() == 0 ? kFallbackThreads : usableCores();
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
    state.run = std::clamp<std::uint64_t>(itemCount / (std::uint64_t{std::max(workers, 1u)} * kRunsPerThread), 1,
                                          kLongestRun);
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
