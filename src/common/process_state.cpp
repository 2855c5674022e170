#include "common/common.h"

#include <thread>

std::mutex consoleMutex;
std::atomic<std::int32_t> runawayMesherCount{0};

unsigned hardwareThreads() { return std::thread::hardware_concurrency(); }
