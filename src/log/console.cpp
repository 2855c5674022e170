// Console colours and the in-place progress line.
#include "log/log.h"
#include "log/log_internal.h"

#include "common/common.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <mutex>

bool consoleColors = false;

namespace {

// Cells of the progress bar; with the tag and a short text the line stays within 78 columns.
constexpr int kBarCells = 24;
// Widest progress line: fits an 80-column console and can be redrawn in place.
constexpr std::size_t kMaxProgressColumns = 78;

// Width in code points of the last progress line drawn; guarded by consoleMutex (callers).
std::size_t progressWidth = 0;

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

} // namespace

const char* colourCode(Colour colour)
{
    if (!consoleColors) return "";
    switch (colour) {
    case Colour::Grey: return "\x1b[90m";
    case Colour::BoldWhite: return "\x1b[1;97m";
    case Colour::Green: return "\x1b[92m";
    case Colour::Yellow: return "\x1b[93m";
    case Colour::Cyan: return "\x1b[96m";
    case Colour::Red: return "\x1b[91m";
    case Colour::BoldMagenta: return "\x1b[1;95m";
    }
    return "";
}

const char* resetCode() { return consoleColors ? "\x1b[0m" : ""; }

void printTagged(Colour colour, std::string_view tag, std::string_view rest)
{
    std::cerr << colourCode(colour) << tag << resetCode() << rest;
}

void printProgress(std::string_view tag, double fraction, std::string_view text)
{
    // NaN compares false everywhere; treat it as no progress.
    const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    const int filled = static_cast<int>(clamped * kBarCells + 0.5);

    std::string line = "\r  ";
    line += tag;
    line += " [";
    for (int i = 0; i < kBarCells; ++i) line += i < filled ? "\u2588" : "\u2591";
    line += "] ";
    line += text;

    // Count code points after the leading carriage return.
    std::size_t columns = 0;
    std::size_t cutAt = 0;
    for (std::size_t i = 1; i < line.size(); ++i) {
        if (isContinuationByte(line[i])) continue;
        ++columns;
        if (columns == kMaxProgressColumns - 2) cutAt = i; // start of code point 76
    }
    if (columns > kMaxProgressColumns) {
        line.resize(cutAt);
        line += "...";
        columns = kMaxProgressColumns;
    }
    if (columns < progressWidth) {
        line.append(progressWidth - columns, ' ');
        columns = progressWidth;
    }
    progressWidth = columns;

    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
}

void endProgressLine()
{
    if (progressLineOpen) {
        std::cerr.write(logForwarded ? &kEndProgressMarker : "\n", 1);
        std::cerr.flush();
    }
    progressWidth = 0;
}

std::function<void(std::uint64_t, std::uint64_t)> batchProgressLine(std::string tag, std::string countSuffix,
                                                                    const std::atomic<std::uint32_t>* repairedCount)
{
    return [tag = std::move(tag), countSuffix = std::move(countSuffix), repairedCount](std::uint64_t d,
                                                                                      std::uint64_t n) {
        if (d == 0) {
            endProgressLine();
            return;
        }
        if (tag.empty()) return;
        const auto p = static_cast<std::uint64_t>(static_cast<double>(d) * 100.0 / static_cast<double>(n));
        std::string text = std::to_string(p) + "%  (" + std::to_string(d) + "/" + std::to_string(n) + countSuffix + ")";
        if (repairedCount) text += "  R:" + std::to_string(repairedCount->load());
        std::lock_guard lock(consoleMutex);
        printProgress(tag, static_cast<double>(d) / static_cast<double>(n), text);
    };
}
