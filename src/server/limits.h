// Every time limit and size bound of the server, with its reason: what a client, a
// request or a worker may hold, and for how long.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>

// --- Clients and connections ---

// Clients that may wait in the queue while others are read: as many as the system allows
// (it caps the value at net.core.somaxconn), so a burst of requests is queued, not reset.
inline constexpr int kListenBacklog = SOMAXCONN;
// Connections read or drained at once. Each holds one thread and what its client sent;
// beyond this, new connections wait in the listen queue.
inline constexpr std::ptrdiff_t kConnectionThreads = 64;
// A stalled client holds the single serving thread for at most this long: per receive,
// and for the whole reply.
inline constexpr auto kSocketTimeout = std::chrono::seconds(30);
// What a connection's finish reads at most after the reply, and for how long.
inline constexpr std::size_t kDrainBytes = std::size_t{64} << 20;
inline constexpr auto kDrainTime = std::chrono::seconds(2);

// A client that half-closed after its request is looked at this often while its work
// runs, to stop the work soon after it closes entirely.
inline constexpr auto kHalfClosedLook = std::chrono::milliseconds(500);

// --- Requests as they arrive ---

// Per-receive size while the header block is read.
inline constexpr std::size_t kHeaderReceiveSize = 65536;
// A header block that has not ended after this many bytes is abandoned.
inline constexpr std::size_t kMaxHeaderBytes = 16u * 1024 * 1024;
// A request head must arrive whole within this time. A body gets the same time to start,
// and then as long as it keeps arriving at kMinimumBodyRate (bytes per second) on
// average: its deadline follows the bytes received, never the declared length, so a
// client that declares gigabytes and trickles them cannot hold the serving thread.
inline constexpr auto kHeadTime = std::chrono::seconds(30);
inline constexpr double kMinimumBodyRate = 1 << 20;
// The body tail is received in pieces of at most this size, so that memory grows with
// what the client actually sends, not with what it declared.
inline constexpr std::size_t kBodyReceiveSize = 4u * 1024 * 1024;
// Reserved at once for a body, whatever its declared length: a declaration alone earns no
// more (a fuzzer's or a stranger's 2 GB header costs nothing). Larger bodies grow
// geometrically as they arrive, a few extra copies of what really came.
inline constexpr std::size_t kInitialBodyRoom = std::size_t{16} << 20;

// Request bodies held at once (being read or waiting to be served), by default this
// share of physical memory: past it a request is answered 503 from its head, so a burst
// of large uploads cannot take the machine's memory. `--body-memory <MB>` sets it.
inline constexpr unsigned kBodyMemoryShare = 4;
// Requests waiting for the serving thread at most; past it, 503 too.
inline constexpr std::size_t kMaxWaitingRequests = 1024;

// --- Work in the worker ---

// A mesh request ends by 10 s plus 10 s per MB of body. The kernel can run long on some
// inputs that touch themselves, and the worker serves one request at a time: without a
// bound, every later mesh request and import would wait behind such a one. No real request
// comes near it: two operands of 200k triangles each (about 7 MB) take about a second.
inline constexpr std::size_t kMeshBaseSeconds = 10, kMeshSecondsPerMb = 10;
// The whole import, reading and transfer included, ends by 120 s plus 10 s per MB. No real
// model comes near it (the largest of the test corpus, 41 MB, imports in about 25 s);
// fuzzed files have held the toolkit's healing for twenty minutes.
inline constexpr double kImportBaseSeconds = 120, kImportSecondsPerMb = 10;

// --- Memory kept between requests ---

// Memory the server keeps beyond what it holds idle; about what a million-triangle
// request uses.
inline constexpr std::size_t kKeptBytes = std::size_t{256} << 20;
// A worker that holds more than this after a request, its freed memory given back (all
// of it after an import), is replaced: the toolkit's caches and fragments of a large
// model would otherwise stay.
inline constexpr long kIdleBoundKb = 384L * 1024;
// After an import, a worker that holds this much more than when it started is replaced
// too. glibc gives the top of a mesher thread's heap back only when a large free reaches
// it; when the model's last frees are small ones, tens of MB stay there with nothing in
// use (about 60 MB after the largest file of the corpus) and would count in every later
// import's peak.
inline constexpr long kImportResidueKb = 48L * 1024;
