#include "common/common.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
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

namespace {

// The CPU time a cgroup's quota allows, in cores (rounded up); none without a quota.
std::optional<unsigned> quotaCores(double quota, double period)
{
    if (!(quota > 0) || !(period > 0)) return std::nullopt;
    return static_cast<unsigned>(std::max(1.0, std::ceil(quota / period)));
}

// cgroup v2: "max 100000" or "<quota> <period>" in cpu.max, from this process's group up
// to the root (the tightest limit holds); v1: cpu.cfs_quota_us over cpu.cfs_period_us.
std::optional<unsigned> cgroupCores()
{
    std::optional<unsigned> cores;
    const auto tighten = [&](std::optional<unsigned> c) {
        if (c && (!cores || *c < *cores)) cores = c;
    };
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        if (line.rfind("0::", 0) != 0) continue;
        std::string path = line.substr(3);
        for (;;) {
            std::ifstream max("/sys/fs/cgroup" + path + (path.ends_with("/") ? "" : "/") + "cpu.max");
            std::string quota;
            double period = 0;
            if (max >> quota >> period && quota != "max") tighten(quotaCores(std::atof(quota.c_str()), period));
            if (path.empty() || path == "/") break;
            path = path.substr(0, path.find_last_of('/'));
        }
    }
    double quota = 0, period = 0;
    std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    if (q >> quota && p >> period) tighten(quotaCores(quota, period));
    return cores;
}

} // namespace

unsigned usableCores()
{
    // Read once: the affinity and quota a process starts with are those it is given.
    static const unsigned cores = [] {
        unsigned n = hardwareThreads();
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
            n = static_cast<unsigned>(CPU_COUNT(&set));
        if (const std::optional<unsigned> quota = cgroupCores()) n = n == 0 ? *quota : std::min(n, *quota);
        return n;
    }();
    return cores;
}
