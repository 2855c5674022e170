#include "common/common.h"

#include <thread>

std::mutex consoleMutex;
std::atomic<std::int32_t> runawayMesherCount{0};

namespace {
std::string& metadataHolder()
{
    static std::string metadata;
    return metadata;
}
} // namespace

const std::string& importMetadata() { return metadataHolder(); }

void setImportMetadata(std::string json) { metadataHolder() = std::move(json); }

unsigned hardwareThreads() { return std::thread::hardware_concurrency(); }
