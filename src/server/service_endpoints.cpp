// GET /ping (identity, memory, cores, tuning) and GET /log (tail of the memory ring).
#include "server/server_internal.h"

#include "common/common.h"
#include "log/log.h"
#include "step_import/step_import.h"

#include <atomic>
#include <cstdio>
#include <fstream>

namespace {

// Lines a GET /log returns when the query does not say.
constexpr std::size_t kDefaultLogTail = 2000;

struct MemoryStatus {
    std::uint64_t totalMb = 0;
    std::uint64_t availableMb = 0;
};

// MemTotal and MemAvailable of /proc/meminfo (kB); zeros when it cannot be read.
MemoryStatus readMemoryStatus()
{
    MemoryStatus status;
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kb = 0;
    std::string unit;
    while (meminfo >> key >> kb) {
        std::getline(meminfo, unit);
        if (key == "MemTotal:") status.totalMb = kb >> 10;
        else if (key == "MemAvailable:") status.availableMb = kb >> 10;
    }
    return status;
}

} // namespace

void handlePing(Connection& connection)
{
    const MemoryStatus memory = readMemoryStatus();
    char deviationPct[64];
    // Answered on any thread while the serving thread may apply a query's tuning.
    const double deviation = std::atomic_ref<double>(engineSettings.deviation).load(std::memory_order_relaxed);
    std::snprintf(deviationPct, sizeof deviationPct, "%.6f", deviation * 100.0);

    std::string body = "{\"engine\":\"tervane-orlimo-engine\",\"version\":\"3.1\",\"occt\":\"";
    body += toolkitVersion();
    body += "\",\"protocol\":\"TMSH1\",\"csgtree\":true,\"ramMB\":";
    body += std::to_string(memory.totalMb);
    body += ",\"availMB\":" + std::to_string(memory.availableMb);
    body += ",\"cores\":" + std::to_string(usableCores());
    body += ",\"runawayThreads\":" + std::to_string(runawayMesherCount.load());
    body += ",\"deviationPct\":";
    body += deviationPct;
    body += "}";
    sendResponse(connection, 200, "OK", "application/json", body);
}

void handleLogTail(Connection& connection, const HttpRequest& request)
{
    std::size_t n = kDefaultLogTail;
    const std::string& path = request.path;
    if (const std::size_t at = path.find("n="); path.size() >= 2 && at != std::string::npos) {
        // No digits means all lines, like an explicit 0; a negative count keeps the default.
        const std::int64_t value = parseLeadingInteger(std::string_view(path).substr(at + 2)).value_or(0);
        if (value >= 0) n = static_cast<std::size_t>(value);
    }
    sendResponse(connection, 200, "OK", "text/plain; charset=utf-8", logTail(n));
}
