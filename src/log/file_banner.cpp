// The [FILE] line announcing a posted STEP body: the file name and originating system
// from the header's FILE_NAME entity, and the body size.
#include "log/log.h"

#include "common/common.h"

#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <vector>

namespace {

// The header sits at the top of a STEP file; nothing beyond this is scanned.
constexpr std::size_t kHeaderScanLimit = 65536;
// FILE_NAME has seven parameters; the scan stops once it has them.
constexpr std::size_t kFileNameParameters = 7;
// Both limits count bytes, not characters, and include the "..." that marks a cut.
constexpr std::size_t kMaxNameBytes = 120;
constexpr std::size_t kMaxOriginBytes = 60;

// Quoted strings written directly at the top level of FILE_NAME's parameter list; a
// nested list (such as the author list) or an unquoted value gives an empty parameter.
std::vector<std::string> fileNameParameters(std::string_view body)
{
    std::vector<std::string> params;
    const std::size_t at = body.find("FILE_NAME");
    const std::size_t limit = std::min(body.size(), kHeaderScanLimit);
    if (at == std::string_view::npos || at >= limit) return params;
    const std::size_t open = body.find('(', at);
    if (open == std::string_view::npos) return params;

    // Commas, parentheses and quotes only have structural meaning in Plain, so 'a,b (c)' stays one
    // parameter and an apostrophe inside a comment opens no string.
    enum class State { Plain, String, Comment } state = State::Plain;
    int depth = 0;
    // The first parameter exists before any comma is seen, so an empty list still yields one empty
    // entry. Each top-level comma adds the next, which keeps positions right even where a nested
    // list leaves its entry empty.
    params.emplace_back();
    for (std::size_t i = open + 1; i < limit && params.size() <= kFileNameParameters; ++i) {
        const char c = body[i];
        switch (state) {
        case State::Plain:
            if (c == '\'') {
                state = State::String;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')') {
                if (depth == 0) return params;
                --depth;
            } else if (c == ',' && depth == 0) {
                if (params.size() == kFileNameParameters) return params;
                params.emplace_back();
            } else if (c == '/' && i + 1 < limit && body[i + 1] == '*') {
                state = State::Comment;
                ++i;
            }
            break;
        case State::String:
            if (c == '\'') {
                // A doubled apostrophe stands for one inside a string: 'O''Brien' gives O'Brien.
                // Both are consumed here, otherwise the second would end the string.
                if (i + 1 < limit && body[i + 1] == '\'') {
                    if (depth == 0) params.back() += '\'';
                    ++i;
                } else {
                    state = State::Plain;
                }
            } else if (depth == 0) {
                params.back() += c;
            }
            break;
        case State::Comment:
            if (c == '*' && i + 1 < limit && body[i + 1] == '/') {
                state = State::Plain;
                ++i;
            }
            break;
        }
    }
    // Reached when the scan limit comes before the closing parenthesis; the last entry may then be
    // incomplete.
    return params;
}

} // namespace

std::string cleanText(std::string_view text, std::size_t maxBytes)
{
    std::string out = printableText(text);
    if (out.size() > maxBytes) {
        // out[cut] is the first byte dropped. With maxBytes 60 the cut starts at 57; if that byte
        // continues a two-byte character begun at 56, it moves back to 56 and the result is 59
        // bytes long.
        std::size_t cut = maxBytes >= 3 ? maxBytes - 3 : 0;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut; // whole code points
        out.resize(cut);
        out += "...";
    }
    return out;
}

// Units are powers of 1024, chosen before rounding: 1536 gives "1.5 KB", and 1048575 still gives
// "1024.0 KB".
std::string formatByteSize(std::uint64_t n)
{
    char buf[48];
    if (n >= 1073741824ULL)
        std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(n) / 1073741824.0);
    else if (n >= 1048576ULL)
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
    else if (n >= 1024ULL)
        std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024.0);
    else
        std::snprintf(buf, sizeof buf, "%" PRIu64 " B", n);
    return buf;
}

StepFileName readStepFileName(std::string_view body)
{
    StepFileName result;
    // "FILE_NAME" alone takes nine bytes, so a body this short cannot contain it.
    if (body.size() <= 8) return result;
    const std::vector<std::string> params = fileNameParameters(body);
    if (params.empty()) return result;
    result.name = cleanText(decodeStepString(params[0]), kMaxNameBytes);
    // Either separator counts, whatever system wrote the path: "C:\parts\a.stp" becomes "a.stp". A
    // path ending in a separator leaves the name empty.
    if (const std::size_t slash = result.name.find_last_of("/\\"); slash != std::string::npos)
        result.name = result.name.substr(slash + 1);
    // The originating system is the sixth parameter; a shorter list leaves it empty.
    if (params.size() >= 6) result.originatingSystem = cleanText(decodeStepString(params[5]), kMaxOriginBytes);
    return result;
}

void printFileBanner(std::string_view body, std::string_view endpoint)
{
    const StepFileName file = readStepFileName(body);
    std::string line = colourCode(Colour::Cyan);
    line += "[FILE]";
    line += resetCode();
    line += ' ';
    line += colourCode(Colour::BoldMagenta);
    line += file.name.empty() ? "(no name in STEP header)" : file.name;
    line += resetCode();
    line += colourCode(Colour::Grey);
    line += "  ";
    line += formatByteSize(body.size());
    if (!file.originatingSystem.empty()) {
        line += "  |  ";
        line += file.originatingSystem;
    }
    line += "  |  ";
    line += endpoint;
    line += resetCode();
    line += '\n';
    // Written as one insertion, which the hub handles under one mutex, so output from other
    // threads cannot land inside the banner.
    std::cerr << line;
}
