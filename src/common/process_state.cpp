/*
 * Holds process-wide state; a runaway mesher is counted before the optional callback runs, so the
 * callback finds it included.
 */
#include "common/common.h"

#include <thread>

std::mutex consoleMutex;
std::atomic<std::int32_t> runawayMesherCount{0};
void (*onRunawayMesher)() = nullptr;

void countRunawayMesher()
{
    ++runawayMesherCount;
    if (onRunawayMesher) onRunawayMesher();
}

unsigned hardwareThreads() { return std::thread::hardware_concurrency(); }
