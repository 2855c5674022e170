// The log hub under std::cerr (console, memory ring, optional log file, clock stamps),
// console colours, in-place progress lines and the [FILE] banner of posted STEP files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Decided once at start-up (the error stream is a terminal) and never changed afterwards.
// When false every colour code below is the empty string.
extern bool consoleColors;

enum class Colour { Grey, BoldWhite, Green, Yellow, Cyan, Red, BoldMagenta };
const char* colourCode(Colour colour);
const char* resetCode();

// Ring capacity; the start-up banner prints it.
inline constexpr std::size_t kLogRingCapacity = 20000;

// A write whose first byte is this marker reaches the file and the ring but not the console.
inline constexpr char kLogOnlyMarker = '\x01';
// A write of this byte alone ends the hub's progress line if one is open, and is nothing
// otherwise: a process that forwards its log cannot know whether the receiving hub's line
// is still open (lines of the receiver's own may have closed it), so it asks.
inline constexpr char kEndProgressMarker = '\x02';

// Where the log file goes: the user's Downloads folder when one is known, else the
// working directory. downloadsKnown is false in the second case (the banner says so).
struct LogFileLocation {
    std::string path;
    bool downloadsKnown = false;
};
LogFileLocation logFileLocation(bool logFileRequested);

// Installs the hub as std::cerr's buffer; opens the file (truncating) when openFile is
// set. Returns whether the file is open. The hub lives until the process ends.
bool installLogHub(const std::string& filePath, bool openFile);

// For a process whose log another process keeps: every write to std::cerr goes to `sink`
// as one piece, bytes unchanged, and in-place progress lines are tracked as the hub tracks
// them, so that endProgressLine() still closes one. Replaces installLogHub.
void forwardLogTo(std::function<void(std::string_view)> sink);

// The last n complete lines of the ring, oldest first (all of them when n is 0), each
// with a line feed, then the pending partial line and a line feed when there is one.
std::string logTail(std::size_t n);

// Diagnostic detail: file and ring only, stamped like every other line.
void logOnly(std::string_view text);

// Writes colour code, tag, reset code and rest as separate insertions (one line part).
void printTagged(Colour colour, std::string_view tag, std::string_view rest);

// One in-place progress line: "  TAG [bar] text", capped at 78 columns. Callers on worker
// threads hold consoleMutex around it.
void printProgress(std::string_view tag, double fraction, std::string_view text);
// Ends an open progress line so that ordinary lines start on a fresh line.
void endProgressLine();
// A batch's progress (common/batch_runner.h) on the console: an open progress line is
// ended as the batch starts, then each step draws "TAG [bar] p%  (d/n<countSuffix>)",
// with "  R:<repaired>" after it when `repairedCount` is given. An empty tag draws nothing.
std::function<void(std::uint64_t done, std::uint64_t total)> batchProgressLine(
    std::string tag = {}, std::string countSuffix = {}, const std::atomic<std::uint32_t>* repairedCount = nullptr);

struct StepFileName {
    std::string name;
    std::string originatingSystem;
};
// Name (last path component) and originating system from the FILE_NAME entity of the
// first 64 KiB of a STEP body; both empty when the header cannot be read.
StepFileName readStepFileName(std::string_view body);
// printableText, cut to maxBytes (on a code point boundary) with "..." at the end.
std::string cleanText(std::string_view text, std::size_t maxBytes);
std::string formatByteSize(std::uint64_t bytes);
// "[FILE] name  size  |  origin  |  endpoint" for a posted STEP body.
void printFileBanner(std::string_view body, std::string_view endpoint);
