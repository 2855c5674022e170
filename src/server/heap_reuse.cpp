// Keeping freed memory between requests.
//
// The front end sends requests of much the same size one after another: a mesh to smooth
// after each edit, the next boolean. A fresh page costs a fault and zeroing on first
// touch, which for a 50 MB request body and its arrays is a large share of the request
// (on a paravirtualised machine about 4 ms per MB). glibc gives large blocks back to the
// system on every free, so each request paid for all its pages again. Large blocks now
// come from the heap and stay there after the request, up to a bound; past it, all free
// memory goes back, so one huge request does not pin its peak for the life of the process.
//
// An import is different: its model is gone when it ends, and the worker must come back to
// its idle size. malloc_trim gives back free chunks and the main heap's top, but never the
// top of a mesher thread's heap, which glibc shrinks only while blocks are freed and only
// past the trim threshold; with the threshold above, those tops kept a large model's
// memory for good (about 100 MB after a 3 MB assembly, counted in every later import's
// peak). During an import the threshold is therefore small, so tops shrink as the model
// is freed; a few MB stay, since trimming on every free costs more than it saves.
#include "server/server_internal.h"
#include "server/limits.h"

#include <cstdio>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace {

// Free memory at the top of a heap that an import's frees leave in place.
constexpr int kImportTopBytes = 4 << 20;
// Blocks above this still get their own mapping and go back as soon as they are freed.
constexpr int kOwnMappingBytes = 1 << 30;

std::size_t idleResidentBytes = 0;

// Resident size of the process; 0 when it cannot be read. Counting the free chunks
// instead (mallinfo2) walks every one of them, which after a boolean can take long.
std::size_t residentBytes()
{
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace

void keepFreedMemoryBetweenRequests()
{
    // Setting either also stops glibc from adapting the mapping threshold on its own.
    ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptBytes));
    idleResidentBytes = residentBytes();
}

void releaseFreedMemoryOverBound()
{
    if (residentBytes() > idleResidentBytes + kKeptBytes) ::malloc_trim(0);
}

void keepOneHeap()
{
    // Each thread that reads a request would otherwise get a heap of its own, whose top
    // glibc never gives back on malloc_trim: 64 uploads that stopped halfway kept 700 MB
    // after their clients had gone. With one heap, what they freed goes back past the
    // bound like any other free memory; the server's threads allocate little else
    // (smoothing, the one parallel work done here, measured the same).
    ::mallopt(M_ARENA_MAX, 1);
}

void keepFreedMemory(bool keep)
{
    ::mallopt(M_TRIM_THRESHOLD, keep ? static_cast<int>(kKeptBytes) : kImportTopBytes);
}
