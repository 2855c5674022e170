// Reads one HTTP/1.1 request: header block up to the first empty line, the request line,
// the Content-Length header, then the body. Only Content-Length is interpreted.
#include "server/server_internal.h"
#include "server/limits.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <sys/sysinfo.h>
#include <vector>

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// Physical memory plus swap: a body beyond it can never be held, so it is refused before
// anything is reserved (rather than trusting the allocator to fail).
std::uint64_t memoryLimitBytes()
{
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return std::numeric_limits<std::uint64_t>::max();
    return (static_cast<std::uint64_t>(info.totalram) + info.totalswap) * info.mem_unit;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(std::string_view value)
{
    while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
    while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
    return std::string(value);
}

std::vector<std::string_view> splitWords(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (isBlank(line[i]) || line[i] == '\v' || line[i] == '\f')) ++i;
        const std::size_t start = i;
        while (i < line.size() && !(isBlank(line[i]) || line[i] == '\v' || line[i] == '\f')) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Value of a content-length header line, or nullopt when the line must be ignored
// (no digit, or a value beyond 64 bits).
std::optional<std::uint64_t> contentLengthValue(std::string_view value)
{
    std::size_t i = 0;
    while (i < value.size() && isBlank(value[i])) ++i;
    std::uint64_t result = 0;
    std::size_t digits = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i, ++digits) {
        const auto digit = static_cast<std::uint64_t>(value[i] - '0');
        if (result > (kMax - digit) / 10) return std::nullopt;
        result = result * 10 + digit;
    }
    if (digits == 0) return std::nullopt;
    return result;
}

void parseHeaderBlock(std::string_view block, HttpRequest& request)
{
    bool firstLine = true;
    std::size_t pos = 0;
    while (pos <= block.size()) {
        std::size_t end = block.find('\n', pos);
        if (end == std::string_view::npos) end = block.size();
        std::string_view line = block.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = end + 1;

        if (firstLine) {
            firstLine = false;
            const auto words = splitWords(line);
            if (words.size() > 0) request.method = words[0];
            if (words.size() > 1) request.path = words[1];
            continue;
        }
        const std::size_t colon = line.find(':');
        if (line.empty() || colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        // Names exactly in any case; no trimming before the colon.
        const auto named = [&](std::string_view wanted) {
            return name.size() == wanted.size() &&
                   std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
                       return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
                   });
        };
        if (named("content-length")) {
            if (const auto value = contentLengthValue(line.substr(colon + 1))) request.contentLength = *value;
        } else if (named("host")) {
            request.host = trimmed(line.substr(colon + 1));
        } else if (named("origin")) {
            request.origin = trimmed(line.substr(colon + 1));
        } else if (named("expect")) {
            const std::string value = trimmed(line.substr(colon + 1));
            request.expectsContinue = value.size() == 12 && std::equal(value.begin(), value.end(), "100-continue",
                                                                       [](char a, char b) { return (a | 0x20) == b; });
        }
    }
}

} // namespace

bool readRequest(Connection& connection, HttpRequest& request, const std::function<bool(const HttpRequest&)>& admitted)
{
    // The head arrives whole within this time however its bytes are paced.
    const auto start = std::chrono::steady_clock::now();
    connection.setReceiveDeadline(start + kHeadTime);
    std::string buffer;
    std::size_t headerEnd = std::string::npos;
    char chunk[kHeaderReceiveSize];
    while (headerEnd == std::string::npos) {
        const std::ptrdiff_t r = connection.receive(chunk, sizeof chunk);
        if (r <= 0) return false;
        // Search only where the delimiter can newly appear: the last 3 old bytes onwards.
        const std::size_t searchFrom = buffer.size() >= 3 ? buffer.size() - 3 : 0;
        buffer.append(chunk, static_cast<std::size_t>(r));
        if (buffer.size() >= kHeaderEnd.size()) headerEnd = buffer.find(kHeaderEnd, searchFrom);
        if (headerEnd == std::string::npos && buffer.size() > kMaxHeaderBytes) return false;
    }

    parseHeaderBlock(std::string_view(buffer).substr(0, headerEnd), request);
    buffer.erase(0, headerEnd + kHeaderEnd.size());
    // Declared lengths beyond what can ever be held fail here, on the reader's error path,
    // before anything is received.
    if (buffer.size() < request.contentLength &&
        (request.contentLength > buffer.max_size() || request.contentLength > memoryLimitBytes()))
        throw std::length_error("content length " + std::to_string(request.contentLength) +
                                " exceeds what this machine can hold");
    if (admitted && !admitted(request)) {
        // A request the engine refuses (a page it does not serve, or no room for its
        // body) is answered from its head: what it sends after is never held (six 300 MB
        // bodies from a hostile page would otherwise be).
        request.refusedAtHead = true;
        return true;
    }
    request.body = std::move(buffer);

    if (request.body.size() >= request.contentLength) return true;

    // Room is reserved for what a header alone can be trusted with; the body grows
    // (geometrically) as it really arrives.
    // curl asks before it sends a body over a kilobyte, and waits a second for the answer.
    if (request.expectsContinue) {
        constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (connection.send(kContinue.data(), kContinue.size()) != static_cast<std::ptrdiff_t>(kContinue.size()))
            return false;
    }
    request.body.reserve(std::min<std::size_t>(static_cast<std::size_t>(request.contentLength), kInitialBodyRoom));
    const auto total = static_cast<std::size_t>(request.contentLength);
    const auto bodyStart = std::chrono::steady_clock::now();
    const std::size_t arrivedWithHead = request.body.size();
    while (request.body.size() < total) {
        const std::size_t have = request.body.size();
        const double earnedSeconds = static_cast<double>(have - arrivedWithHead) / kMinimumBodyRate;
        connection.setReceiveDeadline(bodyStart + kHeadTime +
                                      std::chrono::milliseconds(static_cast<std::int64_t>(earnedSeconds * 1000)));
        const std::size_t want = std::min(total - have, kBodyReceiveSize);
        request.body.resize(have + want);
        const std::ptrdiff_t r = connection.receive(request.body.data() + have, want);
        if (r <= 0) return false;
        request.body.resize(have + static_cast<std::size_t>(r));
    }
    return true;
}
